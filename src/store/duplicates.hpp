#pragma once

// Duplicates: live bookmarks whose link keys are equal. The groups, the bookmark best kept in
// each, their count, marking members as not duplicates (and taking that back), and merging a
// group into its main bookmark. Every operation works on the library connection its caller
// holds under the library lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"
#include "store/undo_journal.hpp"

namespace nt::store {

struct DuplicateGroup {
    std::string key;
    // The main bookmark's id.
    std::int64_t main = 0;
    // Every live bookmark with the key, dismissed ones too: the main bookmark first, then the
    // others from the oldest to the newest.
    std::vector<Bookmark> bookmarks;
    friend bool operator==(const DuplicateGroup&, const DuplicateGroup&) = default;
};

// One group to merge: the bookmark that stays and the ones folded into it.
struct MergeGroup {
    std::int64_t main = 0;
    std::vector<std::int64_t> others;
    friend bool operator==(const MergeGroup&, const MergeGroup&) = default;
};

// The keys of the groups: live bookmarks with a key, more than one per key, at least one
// member not dismissed under the key; newest member first, then by key.
inline constexpr std::string_view k_duplicate_group_query =
    "SELECT g.url_key FROM (SELECT url_key, MAX(created_at) AS newest FROM bookmarks "
    "WHERE deleted_at IS NULL AND url_key IS NOT NULL GROUP BY url_key HAVING count(*) > 1) g "
    "WHERE EXISTS (SELECT 1 FROM bookmarks b WHERE b.url_key = g.url_key AND b.deleted_at IS "
    "NULL AND NOT EXISTS (SELECT 1 FROM duplicates_dismissed d WHERE d.url_key = b.url_key AND "
    "d.uid = b.uid)) ORDER BY g.newest DESC, g.url_key";

// Lower is better: one point each for a tracking parameter in the query, a fragment (an empty
// one too), the http scheme and a host beginning with "www."; an address that does not parse
// scores the largest value.
std::uint64_t score_link_for_main(std::string_view url);

db::DbResult<std::int64_t> count_duplicate_groups(db::Connection& connection);

// The group of one key.
db::DbResult<DuplicateGroup> build_duplicate_group(db::Connection& connection,
                                                   std::string_view key);

// Every group, in the order of the group query.
db::DbResult<std::vector<DuplicateGroup>> list_duplicate_groups(db::Connection& connection);

// Gives the bookmarks that lack a link key theirs; the listing command runs it first and
// ignores its failure.
db::DbResult<void> fill_missing_url_keys(db::Connection& connection);

// Marks the listed bookmarks that have this key as not duplicates under it; answers the
// number of rows written (a pair already dismissed keeps its first time).
db::DbResult<std::int64_t> dismiss_duplicate_bookmarks(db::Connection& connection,
                                                       std::string_view key,
                                                       std::span<const std::int64_t> ids);
// Answers the number of dismissals removed.
db::DbResult<std::int64_t> undismiss_duplicate_bookmarks(db::Connection& connection,
                                                         std::string_view key,
                                                         std::span<const std::int64_t> ids);

// A live bookmark with its link key; DbError::no_row() when it is missing, trashed or keyless.
db::DbResult<std::pair<Bookmark, std::string>> load_live_bookmark_with_key(
    db::Connection& connection, std::int64_t id);

// Folds each group's others into its main bookmark (tags, notes, collection, triage and
// favourite mark joined, the oldest save time kept) and moves the others to the trash, all in
// one transaction. A missing, trashed or keyless bookmark, an other of another key, or an id
// named twice fails with DbError::no_row() and changes nothing. Answers every main and other,
// read back after the merge.
db::DbResult<std::vector<Bookmark>> merge_duplicate_groups(db::Connection& connection,
                                                           std::span<const MergeGroup> groups);

// The merge as the command runs it, recorded as one "merge" journal entry (library lock,
// then journal lock, held by the caller).
db::DbResult<Journaled<std::vector<Bookmark>>> merge_duplicates_recorded(
    UndoJournal& journal, db::Connection& connection, std::span<const MergeGroup> groups);

}  // namespace nt::store
