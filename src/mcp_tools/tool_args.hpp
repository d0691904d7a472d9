#pragma once

// What AI assistants send: the message of an assistant-tool pipe request, the argument
// records of the eight tools, and the access level the person grants them.
//
// Unlike command argument records, the tool argument records refuse keys they do not know,
// so an assistant that misspells an argument hears about it instead of having it ignored.
// They live in their own namespace because the browser extension has a `Message` and a
// search `Filter` of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"

namespace nt::mcp_tools {

// ---- Access ----------------------------------------------------------------------------

enum class Access : std::uint8_t { off, read, read_and_add };

// "off", "read", "read_and_add": also the stored value of the setting `mcp_access`.
std::string_view access_name(Access access);
// The access a text names exactly (case matters); none for anything else.
std::optional<Access> access_from_name(std::string_view name);
// A JSON string, or {"<name>": null}.
json::ReadResult<Access> deserialize_Access_from_value(const nlohmann::json& value);
void serialize_Access(Access access, json::JsonWriter& writer);
// The argument `access` of set_mcp_access.
TextResult<Access> deserialize_set_mcp_access_arg(const json::CommandArgs& args);

// ---- The pipe message ------------------------------------------------------------------

// {protocol, client, tool, arguments}; every key may be missing and unknown keys are
// skipped. Also read from [protocol, client, tool, arguments], which may end early.
struct Message {
    std::optional<std::uint32_t> protocol;
    std::string client;
    std::optional<std::string> tool;
    // The tool's arguments exactly as the assistant gave them; empty stands for null.
    std::shared_ptr<const nlohmann::json> arguments_value;

    // The arguments, null when none were given.
    const nlohmann::json& arguments() const;
};

json::ReadResult<Message> deserialize_Message_from_value(const nlohmann::json& value);

// ---- Tool arguments --------------------------------------------------------------------

// Which bookmarks a search looks in.
enum class Filter : std::uint8_t { all, inbox, favorites, reading };

std::string_view filter_name(Filter filter);
// A JSON string, or {"<name>": null}; null is refused.
json::ReadResult<Filter> deserialize_Filter_from_value(const nlohmann::json& value);

// search_bookmarks. Every key may be missing; the array form may end early.
struct SearchArgs {
    std::optional<std::string> query;
    std::optional<std::int64_t> collection_id;
    std::optional<std::string> collection;
    std::optional<std::string> tag;
    Filter filter = Filter::all;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> cursor;

    friend bool operator==(const SearchArgs&, const SearchArgs&) = default;
};

// get_bookmark: {id} or [id].
struct IdArgs {
    std::int64_t id = 0;

    friend bool operator==(const IdArgs&, const IdArgs&) = default;
};

// list_collections and list_tags: {} or [].
struct NoArgs {
    friend bool operator==(const NoArgs&, const NoArgs&) = default;
};

// add_bookmark: {url, title?}, or [url] / [url, title].
struct AddArgs {
    std::string url;
    std::optional<std::string> title;

    friend bool operator==(const AddArgs&, const AddArgs&) = default;
};

// tag_bookmark: {id, tags}, or exactly [id, tags].
struct TagArgs {
    std::int64_t id = 0;
    std::vector<std::string> tags;

    friend bool operator==(const TagArgs&, const TagArgs&) = default;
};

// move_to_collection: {id, collection_id?, collection?}, or [id] up to
// [id, collection_id, collection]. Both targets may be missing here; the tool refuses that.
struct MoveArgs {
    std::int64_t id = 0;
    std::optional<std::int64_t> collection_id;
    std::optional<std::string> collection;

    friend bool operator==(const MoveArgs&, const MoveArgs&) = default;
};

// set_favorite: {id, favorite}, or exactly [id, favorite].
struct FavoriteArgs {
    std::int64_t id = 0;
    bool favorite = false;

    friend bool operator==(const FavoriteArgs&, const FavoriteArgs&) = default;
};

json::ReadResult<SearchArgs> deserialize_SearchArgs_from_value(const nlohmann::json& value);
json::ReadResult<IdArgs> deserialize_IdArgs_from_value(const nlohmann::json& value);
json::ReadResult<NoArgs> deserialize_NoArgs_from_value(const nlohmann::json& value);
json::ReadResult<AddArgs> deserialize_AddArgs_from_value(const nlohmann::json& value);
json::ReadResult<TagArgs> deserialize_TagArgs_from_value(const nlohmann::json& value);
json::ReadResult<MoveArgs> deserialize_MoveArgs_from_value(const nlohmann::json& value);
json::ReadResult<FavoriteArgs> deserialize_FavoriteArgs_from_value(const nlohmann::json& value);

// The length rule of tag_bookmark: true when some tag has more than 60 characters (Unicode
// scalar values, not bytes); false for an empty list.
bool any_tag_longer_than_60_chars(std::span<const std::string> tags);

}  // namespace nt::mcp_tools
