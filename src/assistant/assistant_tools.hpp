#pragma once

// The library operations AI assistants may call, as the application runs them under the
// library lock and the journal lock: the dispatch by tool name, the four reading tools and
// the four that change the library, and the routines that shape what an assistant sees.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture.hpp"
#include "core/json_write.hpp"
#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"
#include "store/bookmark_writes.hpp"
#include "store/collections.hpp"
#include "store/undo_journal.hpp"

namespace nt::assistant {

// What one tool run is given, and what it leaves for the caller to announce.
struct AssistantToolContext {
    db::Connection& connection;
    store::UndoJournal& journal;
    // The recognised display name of the calling assistant application.
    std::string client;
    // The result of a link the tool saved.
    std::optional<capture::CaptureResult> captured;
    // The full records of the bookmarks the tool changed, in order.
    std::vector<store::Bookmark> changed;
};

// A refusal or failure told to the person and the assistant.
struct ToolError {
    std::string text;
};
// Arguments the tool cannot take (answered as "invalid_params").
struct ArgumentError {
    std::string text;
};
// A result written already as compact JSON text, as write_json_value_compact writes a tree.
struct ResultText {
    std::string json;
};
using ToolOutcome = std::variant<nlohmann::json, ResultText, ToolError, ArgumentError>;

// Runs a tool of the shared tool table; null arguments are read as an empty object.
ToolOutcome run_assistant_tool(std::string_view name, const nlohmann::json& arguments,
                               AssistantToolContext& context);

using CollectionNames = store::CollectionNameMap;

// A bookmark as an assistant sees it, written as compact JSON (keys in ascending byte
// order), and the same as a tree.
void write_assistant_bookmark(json::JsonWriter& writer, const store::Bookmark& bookmark,
                              const CollectionNames& names);
nlohmann::json assistant_bookmark_json(const store::Bookmark& bookmark,
                                       const CollectionNames& names);

// How many leading items fit into one reply: 64 KiB of compact JSON, 1 KiB of it kept for
// the rest of the reply. The items as trees, or as their compact texts.
std::size_t count_items_within_reply_budget(std::span<const nlohmann::json> items);
std::size_t count_items_within_reply_budget(std::span<const std::string> item_texts);

// The collection an assistant named, by id (which wins) or by its name compared folded;
// none when neither was given; the text for the assistant when there is no such collection
// or the library failed.
std::expected<std::optional<std::int64_t>, std::string> find_collection_for_assistant(
    db::Connection& connection, const std::optional<std::string>& name,
    std::optional<std::int64_t> id);
// The same among names the caller has read already (a tool reads them once for both the
// lookup and its records); the library is read again only to order names that fold alike.
std::expected<std::optional<std::int64_t>, std::string> find_collection_among(
    db::Connection& connection, const CollectionNames& names,
    const std::optional<std::string>& name, std::optional<std::int64_t> id);

}  // namespace nt::assistant
