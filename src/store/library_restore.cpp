/*
 * Puts a chosen backup copy in the library's place, either through an open connection or by
 * renaming a file over it. Both ways inspect the chosen copy, snapshot it into a working folder
 * under the backups folder, and strip sync state and non-public picture addresses from that
 * snapshot. The current library is then kept as a before-restore copy, and only after that is its
 * content replaced, so a failure up to that point leaves the library's content as it was. Carrying
 * over the replaced library's purges and sync settings is a lesser matter: a failure there is a
 * warning on stderr and the restore still counts as done. Hooks can make each named step fail on
 * demand.
 */
#include "store/library_restore.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "core/url/public_address.hpp"
#include "core/url/url.hpp"
#include "core/utf8.hpp"
#include "sqlite3.h"
#include "store/library_copies.hpp"
#include "store/migration_sql.hpp"
#include "store/migrations.hpp"
#include "store/sql_functions.hpp"
#include "store/tags.hpp"
#include "sync/baseline.hpp"
#include "sync/capture_functions.hpp"
#include "sync/store_error.hpp"

namespace nt::store {

namespace {

// One fixed name, so whatever an interrupted restore left behind is found and deleted by the next
// one.
constexpr std::string_view k_working_folder_name = "restoring";
constexpr std::string_view k_clear_sync_sql = sync::k_clear_sync_state_sql;
constexpr db::OpenFlags k_working_flags = db::OpenFlags::read_write | db::OpenFlags::create |
                                          db::OpenFlags::uri | db::OpenFlags::no_mutex;

// Without a hook no step fails. A hook is asked at the moment its step is reached, before the real
// work of that step runs.
bool injected(const RestoreHooks& hooks, RestoreStep step) {
    return hooks.fail && hooks.fail(step);
}

std::string injected_text(RestoreStep step) {
    return "injected failure: " + std::string(restore_step_name(step));
}

// Takes the shape of an SQLite I/O error, so callers handle it along the same path as a real
// failing disk.
DbError injected_error(RestoreStep step) {
    return DbError::from_sqlite(SQLITE_IOERR, injected_text(step));
}

std::filesystem::path working_folder_of(const std::filesystem::path& backups_folder) {
    return backups_folder / k_working_folder_name;
}

// Removes everything below the folder, including the backups folder nested in it for the working
// copy. A folder that does not exist is no error, and other errors are dropped.
void remove_working_folder(const std::filesystem::path& backups_folder) {
    std::error_code ignored;
    std::filesystem::remove_all(working_folder_of(backups_folder), ignored);
}

// Deletes the working folder when the restore ends, whatever its outcome.
struct WorkingFolderCleanup {
    // Held by value, so the destructor does not depend on the lifetime of the caller's path.
    std::filesystem::path backups_folder;
    ~WorkingFolderCleanup() { remove_working_folder(backups_folder); }
};

// Looks at the entry itself, so a symbolic link whose target is gone still counts as existing. Any
// failure of lstat reads as absent.
bool exists_no_follow(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Must be called straight after the failed call, before another system call can overwrite errno.
std::error_code errno_code() {
    return std::error_code(errno, std::system_category());
}

// The lengths are passed explicitly because a string_view need not end in a null byte.
void warn(std::string_view sentence, std::string_view error) {
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(sentence.size()), sentence.data(),
                 static_cast<int>(error.size()), error.data());
}

// Has one overload per alternative of the variant, so a new alternative without a text here does
// not compile. A FileNewer with schema 9 and supported 7 reads "schema 9, supported 7".
std::string problem_text(const LibraryFileProblem& problem) {
    struct Visitor {
        std::string operator()(const FileNotDatabase&) const { return "not a database"; }
        std::string operator()(const FileNotOurs&) const {
            return "not a library of this application";
        }
        std::string operator()(const FileNewer& p) const {
            return "schema " + std::to_string(p.schema) + ", supported " +
                   std::to_string(p.supported);
        }
        std::string operator()(const FileDamaged& p) const { return "damaged: " + p.detail; }
        std::string operator()(const FileUnreadable& p) const { return p.detail; }
    };
    return std::visit(Visitor{}, problem);
}

// The hook is asked first, so an injected failure leaves the database without any part of the
// batch.
db::DbResult<void> run_batch(db::Connection& c, std::string_view sql, const RestoreHooks& hooks,
                             RestoreStep step) {
    if (injected(hooks, step))
        return std::unexpected(injected_error(step));
    return c.exec_batch(sql);
}

// Turns the working copy into something that can become the library. The order matters: capture is
// switched off before the picture clean-up updates bookmarks, and the checkpoint comes last so
// that it covers all the earlier writes.
db::DbResult<void> prepare_opened_copy(db::Connection& c, const RestoreHooks& hooks) {
    NT_TRY(run_batch(c, k_clear_sync_sql, hooks, RestoreStep::prepare_clear_sync));
    if (injected(hooks, RestoreStep::prepare_capture_off))
        return std::unexpected(injected_error(RestoreStep::prepare_capture_off));
    NT_TRY_MAP(sync::set_sync_capture(c, false), sync::sync_library_error_to_sqlite_error);
    if (injected(hooks, RestoreStep::prepare_clear_pictures))
        return std::unexpected(injected_error(RestoreStep::prepare_clear_pictures));
    NT_TRY(clear_non_public_picture_addresses(c));
    // Moves the log's content into the main file and empties the log. Replacing the library by
    // rename takes only the main file, so changes still in "-wal" would be left behind.
    return run_batch(c, "PRAGMA wal_checkpoint(TRUNCATE);", hooks, RestoreStep::prepare_checkpoint);
}

// Read before the restore switches the setting off, so that a failed copy can put it back.
db::DbResult<bool> read_query_only(db::Connection& c) {
    return c.query_row("PRAGMA query_only", [](const db::Row& row) { return row.get<bool>(0); });
}

// The commit is reached only when the body succeeds; on an error the transaction object goes out
// of scope uncommitted.
db::DbResult<void> in_transaction(db::Connection& c,
                                  const std::function<db::DbResult<void>()>& body) {
    auto transaction = NT_TRY(db::Transaction::begin(c));
    NT_TRY(body());
    return transaction.commit();
}

// Serves both ways of restoring: the connection is the open library after its content was
// replaced, or the prepared copy before it is renamed into place. The replaced path is the
// before-restore copy, by then the only place the old purges can be read from. A missing callback
// is an error, which the callers turn into a warning.
db::DbResult<void> carry_over_purges(db::Connection& c, const ReplacedLibraryCarryOver& carry,
                                     const std::filesystem::path& replaced,
                                     const RestoreHooks& hooks) {
    if (injected(hooks, RestoreStep::carry_over_purges))
        return std::unexpected(injected_error(RestoreStep::carry_over_purges));
    if (!carry.purges)
        return std::unexpected(DbError::other("no carry-over of purges is available"));
    return in_transaction(c, [&] { return carry.purges(c, replaced); });
}

// The consistent copy of the open library before its content is replaced. A byte copy of
// a file that another connection may be writing is no copy to rely on, so when neither
// consistent way works the restore does not go ahead.
TextResult<void> write_before_restore_copy(db::Connection& library,
                                           const std::filesystem::path& target,
                                           const RestoreHooks& hooks) {
    // Kept rather than returned, because a failed VACUUM INTO still leaves the online backup to
    // try.
    std::string vacuum_error;
    if (injected(hooks, RestoreStep::before_restore_vacuum)) {
        vacuum_error = injected_text(RestoreStep::before_restore_vacuum);
    } else if (auto r = vacuum_library_into(library, target); r) {
        return {};
    } else {
        vacuum_error = r.error().message;
    }
    std::string backup_error;
    if (injected(hooks, RestoreStep::before_restore_backup)) {
        backup_error = injected_text(RestoreStep::before_restore_backup);
    } else {
        // The hook's wait takes the place of sleeping between busy steps; when it is empty the
        // backup sleeps the thread itself.
        OnlineBackupSteps steps;
        steps.wait = hooks.wait;
        if (auto r = backup_library_into(library, target, steps); r)
            return {};
        else
            backup_error = r.error().message;
    }
    // Names both failures, first the vacuum's and then the backup's, since either may hold the
    // real cause.
    return text_error(vacuum_error + "; " + backup_error);
}

// Copies the prepared copy's pages into the open library. While it runs the library's own
// busy wait is off: the loop does the waiting, so a busy library costs about five seconds,
// not five seconds for each try.
db::DbResult<void> copy_into_library(db::Connection& library, const std::filesystem::path& prepared,
                                     const RestoreHooks& hooks) {
    if (injected(hooks, RestoreStep::open_working_copy))
        return std::unexpected(injected_error(RestoreStep::open_working_copy));
    auto source = NT_TRY(db::Connection::open(prepared.string(),
                                              db::OpenFlags::read_only | db::OpenFlags::no_mutex));
    NT_TRY(harden_connection(source));
    if (injected(hooks, RestoreStep::copy_into_library))
        return std::unexpected(injected_error(RestoreStep::copy_into_library));
    // The default steps give the limit: 100 steps with a 50 ms pause wait about 5 seconds. With
    // the connection's own 5-second wait still on, the same 100 steps could take over 8 minutes.
    OnlineBackupSteps steps;
    steps.wait = hooks.wait;
    (void)library.busy_timeout(0);
    // The result is held instead of returned at once, so that the library gets its busy timeout
    // back after a failure too.
    auto copied = run_online_backup(source, library, steps);
    (void)library.busy_timeout(k_library_busy_timeout_ms);
    return copied;
}

// Answers nothing, because the content is already replaced and no failure here may report the
// restore as failed. The functions are registered first, so the steps after them run with
// functions set up for the new content. Purges and sync each get a transaction of their own, so a
// failed sync carry-over does not undo purges already kept.
void after_content_replaced(db::Connection& library, const std::filesystem::path& before,
                            const std::optional<SyncSettings>& sync_settings,
                            const ReplacedLibraryCarryOver& carry, const RestoreHooks& hooks) {
    (void)register_sort_functions_from_settings(library);
    (void)attach_sync_functions_to_library(library);

    if (auto r = carry_over_purges(library, carry, before, hooks); !r)
        warn("The purges of the replaced library were not kept: ", r.error().message);

    // None when the replaced library had no readable replica id or its settings could not be read.
    // The restored library then stays as it was prepared, with sync cleared and capture off.
    if (sync_settings) {
        // Called on the spot, so that its early returns end only this step and the tag clean-up
        // below still runs.
        auto r = [&]() -> db::DbResult<void> {
            if (injected(hooks, RestoreStep::carry_over_sync))
                return std::unexpected(injected_error(RestoreStep::carry_over_sync));
            if (!carry.sync)
                return std::unexpected(DbError::other("no carry-over of sync is available"));
            return in_transaction(library,
                                  [&] { return carry.sync(library, *sync_settings, before); });
        }();
        if (!r) {
            warn("Sync stays off after the restore: ", r.error().message);
            (void)attach_sync_functions_to_library(library);
        }
    }

    // Runs even when both carry-overs failed, since it depends only on the restored content.
    auto cleaned = [&]() -> db::DbResult<void> {
        if (injected(hooks, RestoreStep::clean_tag_names))
            return std::unexpected(injected_error(RestoreStep::clean_tag_names));
        NT_TRY(clean_tag_names_in_transaction(library));
        return {};
    }();
    if (!cleaned)
        warn("The tag names of the restored library were not cleaned: ", cleaned.error().message);
}

// The replaced library's purges into the prepared copy before it takes the library's
// place; a failure only loses them, never the restore.
void carry_purges_into_prepared(const std::filesystem::path& prepared,
                                const std::filesystem::path& before,
                                const ReplacedLibraryCarryOver& carry, const RestoreHooks& hooks) {
    // The connection lives only inside this lambda, so it is closed before the caller renames the
    // file.
    auto r = [&]() -> db::DbResult<void> {
        db::Connection c = NT_TRY(db::Connection::open(prepared.string(), k_working_flags));
        NT_TRY(c.busy_timeout(k_library_busy_timeout_ms));
        NT_TRY(harden_connection(c));
        // Indexes and views of the library call these functions, so they must exist before
        // anything is written.
        NT_TRY(register_library_sql_functions(c));
        NT_TRY(c.exec_batch(k_library_connection_options));
        NT_TRY(carry_over_purges(c, carry, before, hooks));
        // Without this the purges could still sit in the log, which the rename of the main file
        // does not take along.
        NT_TRY(c.exec_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
        return {};
    }();
    if (!r)
        warn("The purges of the replaced library were not kept: ", r.error().message);
}

}  // namespace

// These names end up in the text of injected failures. The switch has no default, so a compiler
// can warn about an enumerator without a name; "unknown" answers only values outside the
// enumeration.
std::string_view restore_step_name(RestoreStep step) {
    switch (step) {
        case RestoreStep::prepare_folder:
            return "prepare_folder";
        case RestoreStep::prepare_read_copy:
            return "prepare_read_copy";
        case RestoreStep::prepare_copy:
            return "prepare_copy";
        case RestoreStep::prepare_inspect:
            return "prepare_inspect";
        case RestoreStep::prepare_open:
            return "prepare_open";
        case RestoreStep::prepare_clear_sync:
            return "prepare_clear_sync";
        case RestoreStep::prepare_capture_off:
            return "prepare_capture_off";
        case RestoreStep::prepare_clear_pictures:
            return "prepare_clear_pictures";
        case RestoreStep::prepare_checkpoint:
            return "prepare_checkpoint";
        case RestoreStep::before_restore_vacuum:
            return "before_restore_vacuum";
        case RestoreStep::before_restore_backup:
            return "before_restore_backup";
        case RestoreStep::move_library_aside:
            return "move_library_aside";
        case RestoreStep::query_only_off:
            return "query_only_off";
        case RestoreStep::open_working_copy:
            return "open_working_copy";
        case RestoreStep::copy_into_library:
            return "copy_into_library";
        case RestoreStep::carry_over_purges:
            return "carry_over_purges";
        case RestoreStep::carry_over_sync:
            return "carry_over_sync";
        case RestoreStep::clean_tag_names:
            return "clean_tag_names";
        case RestoreStep::replace_file:
            return "replace_file";
    }
    return "unknown";
}

// Collects what the sync carry-over needs from the library about to be replaced. None and an empty
// list differ: a library with a replica id but no other rows gives an empty list, and the
// carry-over still runs for it.
db::DbResult<std::optional<SyncSettings>> read_sync_meta_except_replica(
    db::Connection& connection) {
    auto replica = sync::read_sync_replica_id(connection);
    // An error reading the id is treated like a missing one, so trouble with sync data does not
    // stop the restore.
    if (!replica || !*replica)
        return std::optional<SyncSettings>{};
    auto st = NT_TRY(connection.prepare("SELECT key, value FROM sync_meta WHERE key <> 'replica'"));
    SyncSettings settings;
    NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        auto key = NT_TRY(row.get<std::string>(0));
        auto type = NT_TRY(st.column_type(1));
        db::SqlValue value;
        // Each value keeps the storage type it has in the table, since different keys may hold
        // different types. A NULL leaves the value as it was constructed.
        switch (type) {
            case db::ValueType::integer:
                value = *st.column_int64(1);
                break;
            case db::ValueType::real:
                value = *st.column_double(1);
                break;
            case db::ValueType::text:
                value = *st.column_text(1);
                break;
            case db::ValueType::blob:
                value = *st.column_blob(1);
                break;
            case db::ValueType::null:
                break;
        }
        settings.emplace_back(std::move(key), std::move(value));
        return {};
    }));
    return std::optional<SyncSettings>(std::move(settings));
}

// Moves a database together with its logs, which keep the main file's name plus a suffix because
// SQLite finds them that way. Left behind, "-wal" would take committed transactions away from the
// moved database and lie beside whatever file next gets the old name. It relies on rename, so both
// paths must be on one file system.
std::error_code move_database_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
    // The main file first, then its logs; on a failure everything moved goes back.
    std::vector<std::pair<std::string, std::string>> moved;
    for (const char* suffix : {"", "-wal", "-journal"}) {
        // A part that does not exist is skipped, the main file included, so moving a database that
        // is not there succeeds without doing anything.
        const std::string source = from.string() + suffix;
        if (!exists_no_follow(source))
            continue;
        const std::string target = to.string() + suffix;
        if (std::rename(source.c_str(), target.c_str()) != 0) {
            // Taken before the renames below, which could change errno.
            const auto error = errno_code();
            // Goes back in reverse, so the main file returns last. If "-journal" fails after the
            // other two moved, "-wal" returns first and then the main file. Failures on the way
            // back are ignored, and the first error is the one reported.
            for (auto it = moved.rbegin(); it != moved.rend(); ++it)
                (void)std::rename(it->second.c_str(), it->first.c_str());
            return error;
        }
        moved.emplace_back(source, target);
    }
    // The shared-memory index holds no data of its own and SQLite rebuilds it from the log, so it
    // is deleted rather than moved. This waits until all the renames succeeded.
    std::error_code ignored;
    std::filesystem::remove(from.string() + "-shm", ignored);
    return {};
}

// Handles each column in two passes: it collects the ids to clear, then updates them once the
// reading is over, so the table does not change under the running query. There is no transaction
// around the two columns, so an error in the second leaves the first already cleared; the restore
// then gives up the working copy.
db::DbResult<void> clear_non_public_picture_addresses(db::Connection& connection) {
    for (const std::string_view column : {"image_url", "favicon_url"}) {
        // A column name cannot be bound as a parameter, so the two fixed names are put into the
        // SQL text.
        const std::string col(column);
        auto select = NT_TRY(connection.prepare("SELECT id, " + col + " FROM bookmarks WHERE " +
                                                col + " IS NOT NULL"));
        std::vector<std::int64_t> ids;
        NT_TRY(select.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            auto id = NT_TRY(row.get<std::int64_t>(0));
            // A value that cannot be read as an address text (a blob, a number, bytes
            // that are not UTF-8) means the copy is not what it claims: the clean-up
            // stops rather than judge it, and clears nothing for this column.
            auto type = NT_TRY(select.column_type(1));
            if (type != db::ValueType::text)
                return std::unexpected(DbError::other(
                    "the " + col + " of bookmark " + std::to_string(id) + " is not text"));
            // The view refers to the current row, so it is used only within this callback; just
            // the id outlives it.
            auto address = NT_TRY(row.get<std::string_view>(1));
            if (!utf8::is_valid(address))
                return std::unexpected(DbError::other(
                    "the " + col + " of bookmark " + std::to_string(id) + " is not UTF-8 text"));
            if (!url::is_fetchable_url_text(address))
                ids.push_back(id);
            return {};
        }));
        auto update =
            NT_TRY(connection.prepare("UPDATE bookmarks SET " + col + " = NULL WHERE id = ?1"));
        // One prepared statement serves all the ids. With no ids collected it is prepared but
        // never run.
        for (const std::int64_t id : ids) {
            NT_TRY(update.bind_all(id));
            NT_TRY(update.execute());
        }
    }
    return {};
}

// Makes the working copy both ways of restoring use and answers its path with its live bookmark
// count. The chosen file is only read; migration, clearing and clean-up all happen on the
// snapshot.
TextResult<PreparedCopy> prepare_restore_copy(const std::filesystem::path& copy,
                                              const std::filesystem::path& backups_folder,
                                              const RestoreHooks& hooks) {
    const auto folder = working_folder_of(backups_folder);
    // A leftover working copy must go first, so that nothing from an earlier restore, such as a
    // log beside the old file, mixes with the new one.
    remove_working_folder(backups_folder);
    if (injected(hooks, RestoreStep::prepare_folder))
        return text_error(injected_text(RestoreStep::prepare_folder));
    // create_directories also answers false for a folder that is already there, so only a set
    // error code counts as a failure.
    if (std::error_code ec; !std::filesystem::create_directories(folder, ec) && ec)
        return text_error(ec.message());
    const auto working = folder / "noraltac.db";

    {
        if (injected(hooks, RestoreStep::prepare_read_copy))
            return text_error(injected_text(RestoreStep::prepare_read_copy));
        // Lives only in this block, so the chosen file is closed again before the working copy is
        // inspected and opened.
        auto chosen = open_outside_library_copy(copy);
        if (!chosen)
            return text_error(chosen.error().message);
        if (injected(hooks, RestoreStep::prepare_copy))
            return text_error(injected_text(RestoreStep::prepare_copy));
        // The snapshot also takes in transactions still in the chosen file's log, and gives one
        // main file to work on.
        NT_TRY(vacuum_library_into(*chosen, working));
    }

    // The chosen file may have changed since it was inspected; what is restored is this
    // copy of it, so this copy is what must pass before it is opened as a library.
    if (injected(hooks, RestoreStep::prepare_inspect))
        return text_error(injected_text(RestoreStep::prepare_inspect));
    auto judged = inspect_library_file(working);
    if (!judged)
        return text_error("the copy changed while it was read: " + problem_text(judged.error()));

    if (injected(hooks, RestoreStep::prepare_open))
        return text_error(injected_text(RestoreStep::prepare_open));
    // The library opens with a backups folder inside the working folder, so copies made while
    // opening it do not mix with the user's backups and disappear with the working folder.
    auto opened = open_library({working, folder / "backups"}, library_migrations(),
                               k_library_schema_version, library_sql_hooks());
    if (!opened)
        return text_error(std::string(open_failure_code_name(opened.error().code)) + ": " +
                          opened.error().detail);
    // Works on the connection that opening produced. That connection is local to this function, so
    // it is closed by the time a caller opens or renames the file.
    if (auto r = prepare_opened_copy(opened->connection, hooks); !r)
        return text_error(r.error().message);
    return PreparedCopy{working, *judged};
}

namespace {

// Both ways of restoring begin alike: the chosen copy must pass inspection before a
// working copy of it is prepared.
std::expected<PreparedCopy, RestoreError> inspect_and_prepare_copy(
    const std::filesystem::path& copy, const std::filesystem::path& backups_folder,
    const RestoreHooks& hooks) {
    // Only a problem with the chosen file itself is a refusal that carries its reason in typed
    // form; whatever goes wrong afterwards is a failure with a text. Nothing on disk has been
    // touched when a file is refused.
    if (auto judged = inspect_library_file(copy); !judged)
        return std::unexpected(RestoreRefused{std::move(judged.error())});
    auto prepared = prepare_restore_copy(copy, backups_folder, hooks);
    if (!prepared)
        return std::unexpected(RestoreFailed{std::move(prepared.error().message)});
    return std::move(*prepared);
}

}  // namespace

// Keeps the caller's connection open throughout and replaces the content beneath it. A failure
// before or during the page copy is returned as an error; once the copy has succeeded the result
// is always done.
RestoreResult restore_backup_into_open_library(db::Connection& library, const LibraryPaths& paths,
                                               const std::filesystem::path& copy,
                                               const ReplacedLibraryCarryOver& carry_over,
                                               const RestoreHooks& hooks) {
    auto prepared = NT_TRY(inspect_and_prepare_copy(copy, paths.backups_folder, hooks));
    // Declared right after the preparation, so every return below deletes the working folder, and
    // not before the prepared copy has been read.
    const WorkingFolderCleanup cleanup{paths.backups_folder};

    const auto before = free_before_restore_backup_path(paths.backups_folder);
    if (auto r = write_before_restore_copy(library, before, hooks); !r)
        return std::unexpected(BeforeRestoreCopyFailed{std::move(r.error().message)});
    // Runs only after the new copy is written, so a failed copy costs no older one. The new copy
    // counts towards the two that are kept.
    prune_before_restore_backups(paths.backups_folder);

    // Must be read now, because the page copy replaces sync_meta along with everything else. Any
    // failure just leaves this empty, and sync stays off.
    std::optional<SyncSettings> sync_settings;
    if (auto has = library_table_exists(library, "sync_meta"); has && *has) {
        if (auto read = read_sync_meta_except_replica(library); read)
            sync_settings = std::move(*read);
    }

    // A setting that cannot be read counts as off. It is put back only when the copy fails; after
    // a success query_only is left off, as the steps that follow write to the library.
    const bool was_query_only = read_query_only(library).value_or(false);
    auto copied = [&]() -> db::DbResult<void> {
        if (injected(hooks, RestoreStep::query_only_off))
            return std::unexpected(injected_error(RestoreStep::query_only_off));
        NT_TRY(library.exec_batch("PRAGMA query_only = OFF;"));
        return copy_into_library(library, prepared.path, hooks);
    }();
    if (!copied) {
        (void)library.exec_batch(was_query_only ? "PRAGMA query_only = ON;"
                                                : "PRAGMA query_only = OFF;");
        return std::unexpected(RestoreFailed{std::move(copied.error().message)});
    }

    after_content_replaced(library, before, sync_settings, carry_over, hooks);
    return RestoreDone{before, prepared.bookmarks};
}

// Works on paths alone and needs the library closed: a connection still open would go on using the
// file that is moved aside. The sync carry-over is not called here, so the restored library starts
// with its sync state cleared.
RestoreResult restore_backup_by_replacing_file(const LibraryPaths& paths,
                                               const std::filesystem::path& copy,
                                               const ReplacedLibraryCarryOver& carry_over,
                                               const RestoreHooks& hooks) {
    auto prepared = NT_TRY(inspect_and_prepare_copy(copy, paths.backups_folder, hooks));
    const WorkingFolderCleanup cleanup{paths.backups_folder};

    const auto before = free_before_restore_backup_path(paths.backups_folder);
    if (injected(hooks, RestoreStep::move_library_aside))
        return std::unexpected(
            BeforeRestoreCopyFailed{injected_text(RestoreStep::move_library_aside)});
    // From here until the rename below no file has the library's name, so a failure in between has
    // to move the old one back.
    if (auto ec = move_database_file(paths.db_path, before))
        return std::unexpected(BeforeRestoreCopyFailed{ec.message()});

    // Has to come after the move, since the purges are read from the file at its new place, and
    // before the rename, while the prepared copy is still a separate file.
    carry_purges_into_prepared(prepared.path, before, carry_over, hooks);

    // The rename puts the prepared file in place in one step. It fails when the backups folder and
    // the library are on different file systems, and the old library then goes back.
    std::optional<std::string> rename_error;
    if (injected(hooks, RestoreStep::replace_file))
        rename_error = injected_text(RestoreStep::replace_file);
    else if (std::rename(prepared.path.c_str(), paths.db_path.c_str()) != 0)
        rename_error = errno_code().message();
    // The text reported is that of the failed rename, whatever comes of moving the old library
    // back.
    if (rename_error) {
        (void)move_database_file(before, paths.db_path);
        return std::unexpected(RestoreFailed{std::move(*rename_error)});
    }
    // Left until the restore has succeeded, because a failed one turns the new copy back into the
    // library. With older copies A and B and new copy C, pruning keeps B and C; done before a
    // failed rename, it would have left only B.
    prune_before_restore_backups(paths.backups_folder);
    return RestoreDone{before, prepared.bookmarks};
}

}  // namespace nt::store
