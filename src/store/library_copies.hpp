#pragma once

// Copies of the library file kept in the backups folder: the daily automatic copies and
// their thinning, the safety copy taken before a schema update or before a restore, and
// the pruning of older ones. Every copy is a consistent snapshot written through a partial
// file, so a half-written copy never carries a copy's name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace nt::store {

// Writes a consistent snapshot of the connection's database to `target` through a partial
// file ("<target stem>.db.partial") renamed into place; the partial file never survives a
// failure. The target's folder is created (0700) when missing.
TextResult<void> vacuum_library_into(db::Connection& connection,
                                     const std::filesystem::path& target);

// How an online backup (SQLite's backup interface) is driven.
struct OnlineBackupSteps {
    int max_steps = 100;
    int pages_per_step = -1;  // -1: every remaining page in one step
    std::chrono::milliseconds busy_pause{50};
    // Waits after a busy or locked step; sleeps the thread when empty.
    std::function<void(std::chrono::milliseconds)> wait;
};

// Replaces the destination's "main" database with the source's. A busy or locked step is
// retried after the pause; when max_steps pass without the copy completing the error is a
// busy error reading "the library stayed busy". Other failures carry the destination
// connection's error for the failing code.
db::DbResult<void> run_online_backup(db::Connection& source, db::Connection& destination,
                                     const OnlineBackupSteps& steps = {});

// The consistent copy of the connection's database for when VACUUM INTO cannot write one:
// the same partial-file discipline as vacuum_library_into, filled by an online backup.
TextResult<void> backup_library_into(db::Connection& connection,
                                     const std::filesystem::path& target,
                                     const OnlineBackupSteps& steps = {});

// ---- Automatic copies ------------------------------------------------------------------

inline constexpr std::string_view k_automatic_copy_prefix = "noraltac.auto-";

// "noraltac.auto-<%Y%m%d-%H%M%S of now, UTC>.db".
std::string automatic_copy_name(std::chrono::system_clock::time_point now);
// The UTC time in an automatic copy's name; none for any other name (noraltac.auto-x.db).
std::optional<std::chrono::sys_seconds> automatic_copy_time(std::string_view file_name);

// Writes the automatic copy for `now` into the folder, then thins the older ones out.
// Answers the new copy's path; a failed copy prunes nothing.
TextResult<std::filesystem::path> make_automatic_backup(db::Connection& connection,
                                                        const std::filesystem::path& backups_folder,
                                                        std::chrono::system_clock::time_point now);

struct DatedCandidate {
    std::filesystem::path path;
    std::chrono::sys_seconds at;
};

// The retention rule: the newest copy of each of the 7 newest dates, then the newest copy
// of each of up to 4 ISO weeks before the week of the 7th date. Answers the others (the
// paths to delete); the callers delete.
std::vector<std::filesystem::path> choose_backups_to_keep(
    std::span<const DatedCandidate> candidates);

// Deletes the automatic copies the retention rule does not keep; never touches other files
// and ignores every failure.
void prune_automatic_copies(const std::filesystem::path& backups_folder);

// Whether a new automatic copy is due: the folder holds none, or the newest (by the time
// in its name) is a day old or older. An unreadable folder counts as holding none. Names
// dated after `now` do not count: one copy named while the clock ran ahead must not stop
// the automatic copies until that time comes.
bool automatic_copy_due(const std::filesystem::path& backups_folder,
                        std::chrono::system_clock::time_point now);

// ---- Copies before a schema update -----------------------------------------------------

// "noraltac.before-v<target>.db" in the backups folder.
std::filesystem::path pre_update_copy_path(const std::filesystem::path& backups_folder,
                                           std::int64_t target_version);

// The safety copy before migrating to `target_version`; answers its path.
TextResult<std::filesystem::path> backup_library_before_migration(
    db::Connection& connection, const std::filesystem::path& backups_folder,
    std::int64_t target_version);

// Deletes the pre-update copies named with versions 1 .. target - 2; failures are ignored.
void prune_pre_update_copies(const std::filesystem::path& backups_folder,
                             std::int64_t target_version);

// ---- Copies before a restore -----------------------------------------------------------

inline constexpr std::string_view k_before_restore_prefix = "noraltac.before-restore-";

// "noraltac.before-restore-<%Y%m%d-%H%M%S%3f of now, UTC>Z.db" in the folder, at a name
// nothing occupies yet (waiting a millisecond for a new time while it is taken).
std::filesystem::path free_before_restore_backup_path(const std::filesystem::path& backups_folder);

// The time a before-restore copy's name carries: the UTC form with milliseconds, or the
// older local-time form without them (converted to UTC; the earlier of two times at a clock
// change, none for a local time that does not exist).
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> before_restore_copy_time(
    std::string_view file_name);

// Keeps the two newest before-restore copies and deletes the others with their "-wal"
// files; failures are ignored.
void prune_before_restore_backups(const std::filesystem::path& backups_folder);

// ---- Shared -------------------------------------------------------------------------------

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace nt::store
