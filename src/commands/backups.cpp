// Backup archives, backup destinations and library copies: rows whose bodies come with
// those subsystems.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backup/bucket_checks.hpp"
#include "backup/bucket_jobs.hpp"
#include "backup/bucket_places.hpp"
#include "backup/destinations.hpp"
#include "backup/folder_places.hpp"
#include "commands/archive_restore.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/frame.hpp"
#include "commands/library_restore.hpp"
#include "commands/registration.hpp"
#include "core/overloaded.hpp"
#include "core/time.hpp"
#include "library_io/backup_copies.hpp"
#include "library_io/carry_over.hpp"
#include "library_io/library_files.hpp"
#include "records/backup_args.hpp"
#include "records/bucket_ref.hpp"
#include "records/bucket_settings.hpp"
#include "records/file_replies.hpp"
#include "records/restore_file_problem.hpp"
#include "shell/library_thread.hpp"
#include "store/library_inspection.hpp"
#include "store/library_restore.hpp"

namespace nt::commands {

namespace {

namespace fs = std::filesystem;
using shell::JsonText;
using shell::LastExport;
using shell::PickedBackup;

// `restore_backup` answers with this when it ends up with no path to restore from. The reason code
// lets the caller tell this case from other `not_found` errors.
CommandError copy_gone_error() {
    return command_error_with_reason(ErrorCode::not_found, ErrorReason::copy_gone,
                                     "The copy is gone");
}

// Shared by opening and saving so that both offer the same `db` filter. Callers add what differs:
// `pick_backup` a starting folder, `save_backup_copy` a proposed name.
shell::FileDialog library_copy_dialog(shell::FileDialog::Kind kind) {
    shell::FileDialog dialog;
    dialog.kind = kind;
    dialog.filters = {{"Noral Tac", {"db"}}};
    return dialog;
}

// ---- Listing and figures ---------------------------------------------------------------

boost::asio::awaitable<CommandResult<JsonText>> list_backups(AppHandle app,
                                                             std::shared_ptr<shell::Library> library) {
    // Only the folder path is captured, read before the job starts. The job then lists the folder
    // without needing the library object.
    auto job = [folder = library->backups_folder()] {
        return JsonText{records::respond_backup_copies(library_io::list_backup_copies(folder))};
    };
    co_return co_await run_blocking_job(app, std::move(job));
}

// Reads the backups folder afresh at every call and caches nothing, so a caller that has just made
// a copy gets figures that count it. It runs on the calling thread: a pool job in `back_up_now`,
// the command's own thread in `get_data_summary`.
std::string build_data_summary(const shell::Library& library) {
    const auto figures = library_io::summarize_backup_folder(library.backups_folder());
    records::BackupFolderStatus status;
    status.library_folder = store::path_to_text(library.db_path().parent_path());
    status.backups_folder = store::path_to_text(library.backups_folder());
    status.copies = static_cast<std::uint32_t>(figures.copies);
    status.bytes = figures.bytes;
    // Only an automatic copy sets this time. With none in the folder `last_copy` keeps its
    // default, even when `copies` is above zero.
    if (figures.newest_automatic)
        status.last_copy = format_timestamp_text(*figures.newest_automatic);
    return records::serialize_backup_folder_status(std::move(status));
}

CommandResult<JsonText> get_data_summary(const AppHandle&, std::shared_ptr<shell::Library> library) {
    return JsonText{build_data_summary(*library)};
}

// The new copy goes on to the backup places on a thread of its own; the reply does not
// wait for it.
boost::asio::awaitable<CommandResult<JsonText>> back_up_now(AppHandle app,
                                                            std::shared_ptr<shell::Library> library) {
    auto job = [app, library]() -> CommandResult<JsonText> {
        // The paths are read inside the job, and the captured shared pointer keeps the library
        // object alive until the job is done.
        const store::LibraryPaths paths{library->db_path(), library->backups_folder()};
        auto made = store::make_automatic_backup_if_sound(paths, std::chrono::system_clock::now());
        // A refused or failed copy ends the command here, so nothing is sent to the backup places.
        // The store's message is kept and given the code `database_error`.
        if (!made)
            return std::unexpected(
                CommandError{std::move(made.error().message), ErrorCode::database_error, {}});
        backup::spawn_copy_to_backup_places(app, *made);
        // Built after the copy was made, so the reply already includes it in the count and the
        // size.
        return JsonText{build_data_summary(*library)};
    };
    co_return co_await run_blocking_job(app, std::move(job));
}

// ---- Picking and saving copies ---------------------------------------------------------

records::PickBackupOutcome judge_picked_copy(const fs::path& path) {
    using Outcome = records::PickBackupOutcome;
    // Taken first because each rejection below has to name the file. The checks go from cheap to
    // costly: can it be opened as a regular file, is it a library, can its entry be read.
    std::string name = library_io::file_name_text(path);
    // A FIFO or a device is no copy, and opening it would hold this thread.
    if (auto opened = library_io::open_regular_file(path); !opened)
        return Outcome{Outcome::Rejected{
            std::move(name), records::library_file_problem_json(store::FileUnreadable{
                                 library_io::io_error_text(opened.error())})}};
    // On success this yields the number of bookmarks, on failure a problem that is passed on as
    // the reason for the rejection. A bad file is thus an ordinary outcome, not a command error.
    auto inspected = store::inspect_library_file(path);
    if (!inspected)
        return Outcome{Outcome::Rejected{std::move(name),
                                         records::library_file_problem_json(inspected.error())}};
    auto entry = library_io::read_backup_copy_entry(path);
    if (!entry)
        return Outcome{Outcome::Rejected{
            std::move(name), records::library_file_problem_json(store::FileUnreadable{""})}};
    // The count comes from the inspection of the file's content and replaces whatever the entry
    // held.
    entry->bookmarks = *inspected;
    return Outcome{Outcome::Ready{std::move(*entry)}};
}

// The first half of a two-step restore: the path of an accepted file is remembered in `picked`,
// and `restore_backup` reads it from there. The reply describes the file, and the caller never has
// to send the path back.
boost::asio::awaitable<CommandResult<JsonText>> pick_backup(AppHandle app,
                                                            std::shared_ptr<shell::Library> library,
                                                            std::shared_ptr<PickedBackup> picked) {
    using Outcome = records::PickBackupOutcome;
    auto dialog = library_copy_dialog(shell::FileDialog::Kind::open);
    dialog.starting_folder = library->backups_folder();
    auto chosen = co_await choose_file(app, std::move(dialog));
    if (!chosen)
        co_return std::unexpected(std::move(chosen.error()));
    // A cancel returns before `picked` is touched, so a file accepted earlier stays picked.
    if (!*chosen)
        co_return JsonText{records::serialize_pick_backup_outcome({Outcome::Cancelled{}})};
    auto job = [path = **chosen] { return judge_picked_copy(path); };
    auto outcome = co_await run_blocking_job(app, std::move(job));
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));
    {
        // The lock is taken only after the last `co_await` and lives in a block of its own, so it
        // is never held while the coroutine is suspended.
        auto guard = picked->path.lock();
        if (!guard)
            co_return std::unexpected(poisoned_lock_error());
        // A rejected file also clears an earlier pick. Otherwise, after picking a good file A and
        // then a bad file B, a restore would silently use A.
        if (std::holds_alternative<Outcome::Ready>(outcome->value))
            **guard = **chosen;
        else
            (*guard)->reset();
    }
    co_return JsonText{records::serialize_pick_backup_outcome(std::move(*outcome))};
}

boost::asio::awaitable<CommandResult<JsonText>> save_backup_copy(AppHandle app,
                                                                 std::shared_ptr<shell::Library> library,
                                                                 std::shared_ptr<LastExport> last) {
    using Outcome = records::SaveBackupCopyOutcome;
    auto dialog = library_copy_dialog(shell::FileDialog::Kind::save);
    // The date is the local one, so the proposed name matches the person's calendar. It is only a
    // proposal: the path used below is the one the dialog returns.
    dialog.proposed_name = "noral-tac-backup-" +
                           library_io::local_date_text(std::chrono::system_clock::now()) + ".db";
    auto chosen = co_await choose_file(app, std::move(dialog));
    if (!chosen)
        co_return std::unexpected(std::move(chosen.error()));
    if (!*chosen)
        co_return JsonText{records::serialize_save_backup_copy_outcome({Outcome::Cancelled{}})};
    const fs::path path = **chosen;
    std::string name = library_io::file_name_text(path);
    // The library's paths go along with the target because the store makes the copy from the
    // files, not from an open connection handed in here.
    auto job = [library, path] {
        return store::copy_library_to_file_if_sound(
            store::LibraryPaths{library->db_path(), library->backups_folder()}, path);
    };
    auto copied = co_await run_blocking_job(app, std::move(job));
    if (!copied)
        co_return std::unexpected(std::move(copied.error()));
    // The results are nested here: the outer one says whether the job ran, the inner one whether
    // the copy was made. A failed copy is a normal reply with the file's name and the message,
    // while a job that did not run is a command error.
    if (!*copied)
        co_return JsonText{records::serialize_save_backup_copy_outcome(
            {Outcome::Failed{std::move(name), std::move(copied->error().message)}})};
    {
        // Recorded only once the copy exists. After a cancel or a failure the path of the previous
        // export stays as it was.
        auto guard = last->path.lock();
        if (!guard)
            co_return std::unexpected(poisoned_lock_error());
        **guard = path;
    }
    co_return JsonText{records::serialize_save_backup_copy_outcome({Outcome::Saved{std::move(name)}})};
}

// ---- Restoring a copy ------------------------------------------------------------------

boost::asio::awaitable<CommandResult<JsonText>> restore_backup(AppHandle app,
                                                               std::shared_ptr<shell::Library> library,
                                                               std::shared_ptr<PickedBackup> picked,
                                                               records::BackupSource source) {
    using Outcome = records::BackupRestoreOutcome;
    // Filled from one of two sources: a file name from the list of copies, or the path that
    // `pick_backup` remembered. Everything after the check for an empty value treats both alike.
    std::optional<fs::path> copy;
    if (const auto* listed = std::get_if<records::BackupSource::Listed>(&source.from)) {
        // The caller sends a file name only; it is resolved against the library's own backups
        // folder.
        copy = library_io::backup_copy_path(library->backups_folder(), listed->file_name);
    } else {
        // The path is copied out under the lock, which is released at the end of this branch,
        // before the waits below. The pick is not consumed, so the same file can be restored
        // again. With nothing picked, or after a rejected pick, `copy` stays empty.
        auto guard = picked->path.lock();
        if (!guard)
            co_return std::unexpected(poisoned_lock_error());
        copy = **guard;
    }
    if (!copy)
        co_return std::unexpected(copy_gone_error());

    // Settled before anything is waited for or replaced, so a failure here leaves the library as
    // it was.
    auto target = library_restore_target(app, *library);
    if (!target)
        co_return std::unexpected(std::move(target.error()));
    const store::LibraryPaths paths{library->db_path(), library->backups_folder()};
    // An import writes on a connection of its own and refuses to commit when the library file has
    // been replaced meanwhile. Waiting lets such an import finish first instead of losing its
    // work. A target without a state has no such writers to wait for.
    if (target->state)
        co_await shell::wait_for_beside_writers(target->state);
    // The job owns its paths and its share of the state, so it does not depend on this coroutine's
    // locals while it runs.
    auto job = [app, state = target->state, paths, path = *copy] {
        return restore_library_from_file(app, state, paths, path);
    };
    auto done = co_await run_blocking_job(app, std::move(job));
    if (!done)
        co_return std::unexpected(std::move(done.error()));
    // As with saving a copy, the inner failure is an answer and not a command error. Returning
    // here also skips the publishing step, which must follow only a restore that succeeded.
    if (!*done)
        co_return JsonText{records::serialize_backup_restore_outcome(
            restore_error_outcome(std::move(done->error())))};
    // Comes after the file is in place and before the reply, so the restored library has been
    // announced by the time the caller gets its answer.
    publish_restored_library(app, *library, *target);
    co_return JsonText{records::serialize_backup_restore_outcome(
        {Outcome::Restored{(*done)->bookmarks,
                           library_io::file_name_text((*done)->before_restore),
                           std::nullopt, std::nullopt}})};
}

// ---- Backup places ---------------------------------------------------------------------

backup::EmitFn emitter_of(const AppHandle& app) {
    // The returned function holds its own copy of the handle, so it can be kept or called on
    // another thread after the command's own handle is gone.
    return [app](std::string_view event, std::string_view payload) { app.emit(event, payload); };
}

// The one place where summaries become reply text. Listing, adding and removing thus all answer
// with the same form, and a caller can replace its whole list with any of these replies.
JsonText summaries_text(const backup::Summaries& summaries) {
    return JsonText{backup::serialize_summaries(summaries)};
}

// Works from a snapshot of the state taken at the call, so it must be called after a change for
// the reply to show it.
JsonText current_summaries(shell::BackupFolderState& state) {
    return summaries_text(
        backup::destination_summaries(backup::snapshot_backup_folder_state(state).destinations));
}

CommandResult<JsonText> get_backup_folders(const AppHandle&,
                                           std::shared_ptr<shell::BackupFolderState> state) {
    return current_summaries(*state);
}

boost::asio::awaitable<CommandResult<JsonText>> add_backup_folder(AppHandle app,
                                                                  std::shared_ptr<shell::Library> library,
                                                                  std::shared_ptr<shell::BackupFolderState> state,
                                                                  std::string title) {
    // The title comes from the caller, unlike the file dialogs above, which set none.
    shell::FileDialog dialog;
    dialog.kind = shell::FileDialog::Kind::folder;
    dialog.title = std::move(title);
    auto chosen = co_await choose_file(app, std::move(dialog));
    // A pick that names no local folder leaves the list as it was, like a cancel.
    if (!chosen && chosen.error().message == shell::k_not_a_local_path)
        co_return current_summaries(*state);
    // Must come after the check for a path that is not local: that case is also an error in
    // `chosen` and would otherwise be reported as a failure.
    if (!chosen)
        co_return std::unexpected(std::move(chosen.error()));
    if (!*chosen)
        co_return current_summaries(*state);
    // Adding runs on the pool with shared ownership of both the library and the state. The emitter
    // is built inside the job from the captured handle.
    auto job = [app, library, state, folder = **chosen] {
        return backup::add_backup_folder_destination(*state, emitter_of(app), library->db_path(),
                                                     library->backups_folder(), folder);
    };
    auto added = co_await run_blocking_job(app, std::move(job));
    if (!added)
        co_return std::unexpected(std::move(added.error()));
    // Reached only when the folder was added; a cancelled or failed pick starts no copy. The
    // result of adding is moved in, so it must not be used afterwards.
    backup::spawn_first_copy_for_new_folder(app, std::move(*added));
    co_return current_summaries(*state);
}

CommandResult<void> open_backup_folder(const AppHandle& app,
                                       std::shared_ptr<shell::BackupFolderState> state,
                                       std::string id) {
    // Opening is passed in as a function, which leaves the backup code free of any knowledge of
    // the desktop. Without a desktop it returns an error text instead of a folder view. It borrows
    // `app`, so it may be used only during this call.
    const auto opener = [&app](const fs::path& folder) -> std::expected<void, std::string> {
        auto desktop = app.desktop();
        if (!desktop)
            return std::unexpected(std::string("this host has no desktop to open with"));
        return desktop->open_folder(folder);
    };
    return backup::open_backup_folder(*state, opener, id);
}

CommandResult<JsonText> remove_backup_folder(const AppHandle& app,
                                             std::shared_ptr<shell::BackupFolderState> state,
                                             std::string id) {
    // Handles folders and buckets alike, by id. The callback takes a bucket entry and does the
    // extra clean-up that a bucket needs. It captures `state` and `app` by reference and so must
    // not outlive this call, whereas the emitter owns its handle.
    auto removed = backup::remove_backup_folder(
        *state, emitter_of(app), id, [&state, &app](const records::BucketEntry& bucket) {
            backup::forget_removed_bucket(*state, bucket, backup::removed_bucket_cleaner(app));
        });
    if (!removed)
        return std::unexpected(std::move(removed.error()));
    return summaries_text(*removed);
}

// Works on the settings and the secret it is given and takes no backup state, so a bucket can be
// tried before it is added.
boost::asio::awaitable<CommandResult<JsonText>> test_backup_bucket(AppHandle,
                                                                   records::BucketSettings settings,
                                                                   std::string secret) {
    auto answer = co_await backup::run_bucket_test(std::move(settings), std::move(secret));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    // The answer is wrapped as it is, without a serializer, so `run_bucket_test` has to return
    // finished JSON. The same holds for the listing below.
    co_return JsonText{std::move(*answer)};
}

boost::asio::awaitable<CommandResult<JsonText>> list_archives(
    AppHandle, std::shared_ptr<shell::BackupFolderState> state,
    records::BucketRef<records::BucketSettings> bucket) {
    // Gets the backup state as well as the bucket reference, unlike the test above, which has only
    // what the caller typed in.
    auto answer = co_await backup::run_archive_listing(std::move(state), std::move(bucket));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return JsonText{std::move(*answer)};
}

boost::asio::awaitable<CommandResult<JsonText>> add_backup_bucket(
    AppHandle app, records::BucketSettings settings, std::string secret,
    std::optional<std::string> passphrase) {
    // The qualifier matters: this handler has the same name as the function in `backup` that does
    // the work.
    auto added = co_await backup::add_backup_bucket(app, std::move(settings), std::move(secret),
                                                    std::move(passphrase));
    if (!added)
        co_return std::unexpected(std::move(added.error()));
    co_return summaries_text(*added);
}

// Fixes the template to BucketSettings and its reader, which gives the rows below a plain function
// whose address they can take.
json::ReadResult<records::BucketRef<records::BucketSettings>> read_bucket_ref(
    const nlohmann::json& value) {
    return records::deserialize_BucketRef_from_value<records::BucketSettings>(
        value, &records::read_BucketSettings);
}

}  // namespace

// Each row ties a command name to its argument readers and its handler. The readers must match the
// handler's parameters after the AppHandle in order and type, so a change to a signature needs the
// same change in its row.
void add_backup_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    // Small factories, because two rows each need the same argument: `restore_archive` and
    // `list_archives` a bucket reference, `add_backup_bucket` and `test_backup_bucket` the
    // settings. This keeps the argument names equal across those rows.
    const auto bucket_ref = [] { return record("bucket", "BucketRef", &read_bucket_ref); };
    const auto bucket_settings = [] {
        return record("settings", "BucketSettings", &records::read_BucketSettings);
    };

    // Backup archives.
    rows.add(async_command(
        "restore_archive",
        params(library(), state<BackupFolderState>("state"), bucket_ref(), text("key"),
               optional_text("passphrase")),
        &restore_archive));

    // Backup destinations.
    rows.add(async_command("add_backup_bucket",
                           params(bucket_settings(), text("secret"), optional_text("passphrase")),
                           &add_backup_bucket));
    rows.add(async_command("add_backup_folder",
                           params(library(), state<BackupFolderState>("state"), text("title")),
                           &add_backup_folder));
    // The sync rows are handlers that return their result directly. Handlers that show a dialog or
    // wait for a job are coroutines and need an async row.
    rows.add(sync_command("get_backup_folders", params(state<BackupFolderState>("state")),
                          &get_backup_folders));
    rows.add(async_command("list_archives",
                           params(state<BackupFolderState>("state"), bucket_ref()), &list_archives));
    rows.add(sync_command("open_backup_folder",
                          params(state<BackupFolderState>("state"), text("id")),
                          &open_backup_folder));
    rows.add(sync_command("remove_backup_folder",
                          params(state<BackupFolderState>("state"), text("id")),
                          &remove_backup_folder));
    rows.add(async_command("test_backup_bucket", params(bucket_settings(), text("secret")),
                           &test_backup_bucket));

    // Library copies in the backups folder.
    rows.add(async_command("back_up_now", params(library()), &back_up_now));
    rows.add(sync_command("get_data_summary", params(library()), &get_data_summary));
    rows.add(async_command("list_backups", params(library()), &list_backups));
    rows.add(async_command("pick_backup", params(library(), state<PickedBackup>("picked")),
                           &pick_backup));
    // Must name the same PickedBackup state as the `pick_backup` row, since that shared state is
    // what carries the chosen path from one command to the other.
    rows.add(async_command("restore_backup",
                           params(library(), state<PickedBackup>("picked"),
                                  record("source", "BackupSource", &records::read_BackupSource)),
                           &restore_backup));
    rows.add(async_command("save_backup_copy", params(library(), last_export()),
                           &save_backup_copy));
}

}  // namespace nt::commands
