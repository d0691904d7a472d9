#pragma once

// Putting a backup copy in the library's place, keeping what must survive the replacement:
// a copy of the library as it was just before, the purges (deletions that must stay
// deleted), and the sync setup. The copy the person chose is never changed: every restore
// works on a prepared copy in the working folder "restoring" inside the backups folder, so
// only one restore may run at a time.
//
// When the library is open, call restore_backup_into_open_library on the blocking pool
// while holding the library lock, with the library connection; on success publish ready
// (not damaged). When the library failed to open (no connection of the application has the
// file open), call restore_backup_by_replacing_file; on success start the library thread,
// which opens the restored file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "store/db.hpp"
#include "store/library_inspection.hpp"

namespace nt::store {

// The steps of a restore a test can make fail.
enum class RestoreStep {
    prepare_folder,          // making the working folder
    prepare_read_copy,       // opening the chosen copy
    prepare_copy,            // writing the working copy
    prepare_inspect,         // judging the working copy as written
    prepare_open,            // opening (and migrating) the working copy
    prepare_clear_sync,      // emptying its sync tables
    prepare_capture_off,     // switching its change capture off
    prepare_clear_pictures,  // clearing picture addresses of private hosts
    prepare_checkpoint,      // folding its log into the file
    before_restore_vacuum,   // open library: the consistent copy with VACUUM INTO
    before_restore_backup,   // open library: the consistent copy with the backup interface
    move_library_aside,      // closed library: moving the file to the before-restore name
    query_only_off,          // open library: making the connection writable
    open_working_copy,       // open library: opening the prepared copy to read from
    copy_into_library,       // open library: the online backup into the library
    carry_over_purges,       // after the copy: keeping the replaced library's purges
    carry_over_sync,         // after the copy: setting sync up again
    clean_tag_names,         // after the copy: normalising tag names
    replace_file,            // closed library: renaming the prepared copy into place
};
std::string_view restore_step_name(RestoreStep step);

struct RestoreHooks {
    // Answers true to make that step fail as its operation would.
    std::function<bool(RestoreStep)> fail;
    // The pause between tries while the library is busy; sleeps the thread when empty.
    std::function<void(std::chrono::milliseconds)> wait;
};

// The rows of sync_meta other than 'replica', values of any SQL type, in table order.
using SyncSettings = std::vector<std::pair<std::string, db::SqlValue>>;

// None when sync was never turned on for the library (no replica id, or it cannot be read).
db::DbResult<std::optional<SyncSettings>> read_sync_meta_except_replica(db::Connection& connection);

// What carries the replaced library (read from its before-restore copy) over into the
// restored content. Each runs inside a transaction the restore opens and commits.
struct ReplacedLibraryCarryOver {
    // Its tombstones, and fresh uids for restored records whose uid it had purged.
    std::function<db::DbResult<void>(db::Connection& restored,
                                     const std::filesystem::path& replaced)>
        purges;
    // Sync set up again from its settings (with its bookmarks the restored content lacks
    // kept in the trash).
    std::function<db::DbResult<void>(db::Connection& restored, const SyncSettings& settings,
                                     const std::filesystem::path& replaced)>
        sync;
};

struct RestoreDone {
    std::filesystem::path before_restore_copy;
    std::uint32_t bookmarks = 0;  // live bookmarks of the restored copy
};

// The inspection refused the copy; nothing changed.
struct RestoreRefused {
    LibraryFileProblem problem;
};
// The library could not be copied (open) or moved (closed) aside; nothing changed.
struct BeforeRestoreCopyFailed {
    std::string text;
};
// Preparing the copy, copying it into the library or putting it in place failed; the
// library is as it was.
struct RestoreFailed {
    std::string text;
};
using RestoreError = std::variant<RestoreRefused, BeforeRestoreCopyFailed, RestoreFailed>;
using RestoreResult = std::expected<RestoreDone, RestoreError>;

// The working copy of the chosen copy, checked, migrated to this build's schema, with its
// sync state emptied, capture off and picture addresses of private hosts cleared. Answers
// its path and its live bookmark count.
struct PreparedCopy {
    std::filesystem::path path;
    std::uint32_t bookmarks = 0;
};
TextResult<PreparedCopy> prepare_restore_copy(const std::filesystem::path& copy,
                                              const std::filesystem::path& backups_folder,
                                              const RestoreHooks& hooks = {});

RestoreResult restore_backup_into_open_library(db::Connection& library, const LibraryPaths& paths,
                                               const std::filesystem::path& copy,
                                               const ReplacedLibraryCarryOver& carry_over,
                                               const RestoreHooks& hooks = {});

RestoreResult restore_backup_by_replacing_file(const LibraryPaths& paths,
                                               const std::filesystem::path& copy,
                                               const ReplacedLibraryCarryOver& carry_over,
                                               const RestoreHooks& hooks = {});

// Moves a database file and its logs, "-wal" and "-journal" (a "-shm" file is deleted);
// when a log cannot follow, what was moved goes back. A log left behind would be read into
// whatever file takes the name next.
std::error_code move_database_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// Clears image_url and favicon_url wherever they are not public web addresses, so that a
// copy from elsewhere cannot make the application fetch from this computer or its network.
db::DbResult<void> clear_non_public_picture_addresses(db::Connection& connection);

}  // namespace nt::store
