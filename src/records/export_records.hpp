#pragma once

// The library JSON document (collections, tags and bookmarks in one text) that the JSON
// export writes and that checks and restores read back, and the export format choice.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"

namespace nt::records {

struct JsonCollection {
    std::string uid;
    std::string name;
    std::optional<std::string> color;
    std::optional<std::string> icon;
    std::string created_at;
    // Left out of the text when none.
    std::optional<std::int64_t> position;
    // The parent's uid; left out of the text for a top-level collection.
    std::optional<std::string> parent;
    friend bool operator==(const JsonCollection&, const JsonCollection&) = default;
};

struct JsonTag {
    std::string uid;
    std::string name;
    std::string created_at;
    friend bool operator==(const JsonTag&, const JsonTag&) = default;
};

struct JsonBookmark {
    std::string uid;
    std::string url;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> notes;
    std::string domain;
    std::optional<std::string> image_url;
    std::optional<std::string> favicon_url;
    // Left out of the text when none.
    std::optional<std::string> site_name;
    bool is_favorite = false;
    // The collection's uid.
    std::optional<std::string> collection;
    std::vector<std::string> tags;
    std::optional<std::string> source;
    // Left out of the text when none.
    std::optional<std::string> source_name;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> triaged_at;
    std::optional<std::string> deleted_at;
    // Left out of the text when none.
    std::optional<std::string> reading_at;
    // Left out of the text when it is 0.
    double reading_progress = 0.0;
    // Left out of the text when none.
    std::optional<std::string> read_at;
    friend bool operator==(const JsonBookmark&, const JsonBookmark&) = default;
};

struct JsonLibrary {
    std::string format;
    std::uint32_t version = 0;
    std::string exported_at;
    std::string app_version;
    std::vector<JsonCollection> collections;
    std::vector<JsonTag> tags;
    std::vector<JsonBookmark> bookmarks;
    friend bool operator==(const JsonLibrary&, const JsonLibrary&) = default;
};

enum class ExportFormat { html, json, csv };

// The document in the pretty layout, ending with its closing brace.
std::string write_library_json(const JsonLibrary& library);
// The same text written piece by piece into a pretty writer, so that the bookmarks need not
// be held together: the head (everything up to the opening of `bookmarks`, whose own list in
// `library` is not looked at), each bookmark, then the tail.
void write_library_json_head(json::JsonWriter& writer, const JsonLibrary& library);
void write_library_json_bookmark(json::JsonWriter& writer, const JsonBookmark& bookmark);
void write_library_json_tail(json::JsonWriter& writer);
// Adds the one line feed that ends a stored document.
void finish_json_text_with_newline(std::string& text);

// Each reads its record from a JSON object or from an array of its fields in order.
json::ReadResult<JsonLibrary> deserialize_JsonLibrary_from_value(const nlohmann::json& value);
// The same reading on the fast path: false where the reader above would refuse the value
// (or where only it can tell).
bool read_JsonLibrary_fast(const json::detail::FastValue& value, JsonLibrary& out);
// What the reading below calls as the document passes: each list of collections and of tags
// once it is read, and each bookmark as soon as it is read, in its place in `bookmarks`.
// False from any of them ends the fast reading. Without `keep_bookmarks` each bookmark is
// read into one place of its own, handed on and dropped, and `bookmarks` stays empty.
struct JsonLibraryWatch {
    json::detail::FnRef<bool(std::vector<JsonCollection>&)> collections;
    json::detail::FnRef<bool(std::vector<JsonTag>&)> tags;
    json::detail::FnRef<bool(JsonBookmark&)> bookmark;
    bool keep_bookmarks = true;
    // Without `keep_bookmarks`: set, before the first bookmark, to the number the list holds
    // when the reading knows it without walking the list (0 otherwise).
    std::size_t* bookmarks_announced = nullptr;
};
bool read_JsonLibrary_fast(const json::detail::FastValue& value, JsonLibrary& out,
                           const JsonLibraryWatch& watch);
json::ReadResult<JsonCollection> deserialize_JsonCollection_from_value(const nlohmann::json& value);
json::ReadResult<JsonTag> deserialize_JsonTag_from_value(const nlohmann::json& value);
json::ReadResult<JsonBookmark> deserialize_JsonBookmark_from_value(const nlohmann::json& value);

json::ReadResult<ExportFormat> deserialize_ExportFormat_from_value(const nlohmann::json& value);
// The `format` argument of export_library; the error is the whole invalid-args text.
TextResult<ExportFormat> deserialize_ExportFormat_command_arg(const json::CommandArgs& args);

}  // namespace nt::records
