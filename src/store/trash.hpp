#pragma once

// The trash: one bookmark in and out of it, and purging, the only way a bookmark row is
// removed. A purge leaves a tombstone per bookmark for restores and sync, and clears away the
// offline copies of the removed bookmarks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"
#include "store/undo_journal.hpp"

namespace nt::store {

// Offline copies live in "offline" beside the library file, one folder per bookmark id;
// a database without a file has none.
std::optional<std::filesystem::path> offline_folder_of_library(db::Connection& connection);

// Removes the copy folders of the ids (never following a link), failures ignored; their
// rows go with the bookmarks by the table's cascade.
void remove_offline_copy_folders(db::Connection& connection, std::span<const std::int64_t> ids);

// Sets deleted_at, updated_at and revision + 1 where the bookmark is live, then answers it
// read back (unchanged when it was already in the trash; DbError::no_row() when missing).
db::DbResult<Bookmark> trash_bookmark_row(db::Connection& connection, std::int64_t id);

// Moves one bookmark to the trash; a trashed one keeps its first trash time.
db::DbResult<Bookmark> move_bookmark_to_trash(db::Connection& connection, std::int64_t id);

// Takes one bookmark out of the trash; a live one is answered unchanged. back_to_inbox also
// clears triaged_at (a link captured again while in the trash); otherwise the bookmark goes
// back where it was.
db::DbResult<Bookmark> restore_bookmark_from_trash(db::Connection& connection, std::int64_t id,
                                                   bool back_to_inbox);

// The trash and restore commands, through the undo journal (library lock, then journal
// lock, held by the caller): a bookmark that was already where it is asked to go records no
// entry. The restore puts the bookmark back where it was, not into the Inbox.
db::DbResult<Journaled<Bookmark>> trash_bookmark_recorded(UndoJournal& journal,
                                                          db::Connection& connection,
                                                          std::int64_t id);
db::DbResult<Journaled<Bookmark>> restore_bookmark_recorded(UndoJournal& journal,
                                                            db::Connection& connection,
                                                            std::int64_t id);

// Which trashed bookmarks a purge removes.
struct PurgeOne {
    std::int64_t id = 0;
};
struct PurgeIds {
    std::vector<std::int64_t> ids;
};
// Trashed at or before the time stamp (compared as text, which orders like time).
struct PurgeTrashedBefore {
    std::string cutoff;
};
struct PurgeAll {};
using PurgeScope = std::variant<PurgeOne, PurgeIds, PurgeTrashedBefore, PurgeAll>;

struct PurgedBookmark {
    std::int64_t id = 0;
    std::int64_t revision = 0;  // the one it had when it was purged
    friend bool operator==(const PurgedBookmark&, const PurgedBookmark&) = default;
};

// Removes the trashed bookmarks of the scope for good in one transaction, each leaving a
// tombstone. After the commit each one's offline copy folder is removed (failures ignored)
// and, when anything was purged, wake_picture_cleanup is called so the picture cache drops
// pictures nobody refers to any more.
db::DbResult<std::vector<PurgedBookmark>> purge_trashed_bookmarks(
    db::Connection& connection, const PurgeScope& scope,
    const std::function<void()>& wake_picture_cleanup = {});

}  // namespace nt::store
