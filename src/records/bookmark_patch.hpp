#pragma once

// The edit of one bookmark sent by the front end (`update_bookmark`'s `patch`), and the JSON
// forms of tag records.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/collection_records.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "store/bookmark_writes.hpp"
#include "store/counts.hpp"

namespace nt::records {

using store::BookmarkPatch;
using store::CollectionPatch;
using store::TagCount;

// ---- CollectionPatch: {"action": "keep" | "clear" | "set", "id": <i64 for set>} ----

// The action named by a text; anything else is "unknown variant".
json::ReadResult<CollectionPatch::Action> visit_CollectionPatch_action_str(std::string_view name);
// The action given as a JSON string or as {"<name>": null}.
json::ReadResult<CollectionPatch::Action> visit_CollectionPatch_action_from_value(
    const nlohmann::json& value);
// deserialize_CollectionPatch_from_value is declared with the collection records.

// ---- BookmarkPatch: title, notes, is_favorite, tags, collection ----

// From a JSON object; no key is required.
json::ReadResult<BookmarkPatch> visit_BookmarkPatch_map_from_value(const nlohmann::json& value);
// From a JSON array of 4 (collection kept) or 5 elements.
json::ReadResult<BookmarkPatch> visit_BookmarkPatch_seq_from_value(const nlohmann::json& value);
// Either form; any other JSON type is refused with "struct BookmarkPatch".
json::ReadResult<BookmarkPatch> deserialize_BookmarkPatch_from_value(const nlohmann::json& value);

// ---- Tag records ----

// [{"id":..,"name":..,"count":..},...]
void serialize_TagCount_list(json::JsonWriter& writer, std::span<const TagCount> tags);

}  // namespace nt::records
