#pragma once

// The replies of the commands that change bookmarks, each carrying the id of the undo journal
// entry the change recorded ("command", null when nothing changed); the merge groups that
// merge_duplicates reads; and the page cursor read from a whole text or an argument value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "store/bookmark_query.hpp"
#include "store/bookmark_rows.hpp"
#include "store/bookmark_writes.hpp"
#include "store/collections.hpp"
#include "store/duplicates.hpp"

namespace nt::records {

// The journal's entry id as the front end gets it and hands it back.
std::optional<std::int64_t> journal_command_id(std::optional<std::uint64_t> entry_id);

// update_bookmark, trash_bookmark, restore_bookmark.
struct BookmarkCommandResult {
    store::Bookmark bookmark;
    std::optional<std::int64_t> command;
};

// add_bookmark.
struct AddBookmarkResult {
    store::Bookmark bookmark;
    // The address was in the trash and was brought back.
    bool restored = false;
    // The address was already in the library; nothing new was saved.
    bool existing = false;
};

// bulk_update.
struct BulkUpdateResult {
    std::uint32_t count = 0;
    std::uint32_t changed = 0;
    std::optional<std::int64_t> command;
    // The collection a new_collection change created.
    std::optional<store::Collection> collection;
};

// merge_duplicates.
struct MergeDuplicatesResult {
    std::uint32_t groups = 0;
    std::uint32_t trashed = 0;
    // The kept bookmark's title when exactly one group was merged.
    std::optional<std::string> title;
    std::optional<std::int64_t> command;
};

// replace_addresses.
struct ReplaceAddressesResult {
    std::uint32_t replaced = 0;
    std::uint32_t skipped = 0;
    // The new address when exactly one bookmark was replaced.
    std::optional<std::string> address;
    std::optional<std::int64_t> command;
};

std::string serialize_bookmark_command_result(BookmarkCommandResult result);
std::string serialize_add_bookmark_result(AddBookmarkResult result);
std::string serialize_bulk_update_result(BulkUpdateResult result);
std::string serialize_merge_duplicates_result(MergeDuplicatesResult result);
std::string serialize_replace_addresses_result(ReplaceAddressesResult result);

// count: the listed bookmarks in the state the change starts from; changed: the rows it
// changed (both capped at the 32-bit range).
BulkUpdateResult bulk_update_result(store::Journaled<store::BulkUpdateOutcome> done);

// groups: the groups with others (those the merge acted on); trashed: the changed rows now
// in the trash; title: the main bookmark's title, read from the changed rows, when exactly
// one group was given.
MergeDuplicatesResult merge_duplicates_result(std::span<const store::MergeGroup> groups,
                                              std::span<const store::Bookmark> changed,
                                              std::optional<std::uint64_t> entry_id);

// ---- Merge groups ----------------------------------------------------------------------

// {"main":4,"others":[9,12]} or [4,[9,12]]; both keys required, neither null.
json::ReadResult<store::MergeGroup> deserialize_MergeGroup_from_value(const nlohmann::json& value);
// The argument `groups` of merge_duplicates: a JSON array of groups (an empty one too).
TextResult<std::vector<store::MergeGroup>> deserialize_MergeGroup_list_arg(
    const json::CommandArgs& args);

// ---- Page cursor -----------------------------------------------------------------------

// A cursor from a whole JSON text: one object or array, then only JSON white space.
json::ReadResult<store::PageCursor> parse_json_PageCursor(std::string_view text);
// The cursor field of a query: null is no cursor.
json::ReadResult<std::optional<store::PageCursor>> value_to_option_PageCursor(
    const nlohmann::json& value);

}  // namespace nt::records
