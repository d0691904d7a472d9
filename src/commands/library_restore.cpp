/*
 * Puts a library file in the place of the current library and tells the front end how that went.
 * The restore target tells an open library from one that failed to open; its state pointer then
 * picks the branch of the restore, copying into the live connection under two locks or replacing
 * the file of a closed library. Publishing uses the same target, so the status follows the way the
 * restore went. Refusals and failures of the restore itself travel as a value inside a successful
 * command result, while a poisoned lock or a library still opening is a command error.
 */
#include "commands/library_restore.hpp"

#include <string>
#include <utility>
#include <variant>

#include "commands/library_replaced.hpp"
#include "core/overloaded.hpp"
#include "library_io/carry_over.hpp"
#include "library_io/library_files.hpp"
#include "records/restore_file_problem.hpp"
#include "shell/library_thread.hpp"
#include "shell/library_writes.hpp"

namespace nt::commands {

namespace fs = std::filesystem;

shell::CommandResult<LibraryRestoreValue> restore_library_from_file(const shell::AppHandle& app,
                                                             std::shared_ptr<shell::DbState> state,
                                                             const store::LibraryPaths& paths,
                                                             const fs::path& copy,
                                                             AfterRestoreStep after) {
    // A picked file may have been swapped for a FIFO since it was picked; reading one would
    // hold this thread.
    if (auto opened = library_io::open_regular_file(copy); !opened)
        return LibraryRestoreValue(std::unexpected(store::RestoreError(store::RestoreRefused{
            store::FileUnreadable{library_io::io_error_text(opened.error())}})));
    const auto carry = library_io::replaced_library_carry_over();
    // Without a state there is no connection or journal to lock, so this branch ends after the
    // step.
    if (!state) {
        auto done = store::restore_backup_by_replacing_file(paths, copy, carry);
        if (!done)
            return LibraryRestoreValue(std::unexpected(std::move(done.error())));
        const bool step_done = after ? after(app) : true;
        return LibraryRestoreValue(
            LibraryRestored{done->before_restore_copy, done->bookmarks, step_done});
    }
    // A bookmark import's transaction is waited out first, holding no lock: the import then
    // lands in the library that the copy replaces.
    auto connection = shell::lock_library_for_writing(*state);
    if (!connection)
        return std::unexpected(poisoned_lock_error());
    // Taken after the library lock and before the restore: a poisoned journal then ends the
    // command while the library is still untouched.
    auto journal = state->journal.lock();
    if (!journal)
        return std::unexpected(poisoned_lock_error());
    auto done = store::restore_backup_into_open_library(**connection, paths, copy, carry);
    if (!done)
        return LibraryRestoreValue(std::unexpected(std::move(done.error())));
    (*journal)->entries.clear();
    // A false answer does not turn the restore into an error: the resets below still run and the
    // caller sees it as step_done.
    const bool step_done = after ? after(app) : true;
    after_library_replaced(app, **connection);
    shell::load_window_close_settings(*state, **connection);
    return LibraryRestoreValue(LibraryRestored{done->before_restore_copy, done->bookmarks, step_done});
}

shell::CommandResult<RestoreTarget> library_restore_target(const shell::AppHandle& app,
                                                    const store::Library& library) {
    RestoreTarget target;
    target.state = app.states().get<shell::DbState>();
    target.failed = std::holds_alternative<store::LibraryFailed>(store::get_library_status(library));
    // Both are needed for the error: a null state with failed set is a valid target, the closed
    // library.
    if (!target.state && !target.failed)
        return std::unexpected(command_error_with_reason(
            ErrorCode::database_busy, ErrorReason::library_opening, "The library is still opening"));
    return target;
}

void publish_restored_library(const shell::AppHandle& app, store::Library& library,
                              const RestoreTarget& target) {
    // The target may be out of date by now, so the failed branch starts a thread only if
    // begin_reopen_if_failed agrees.
    if (!target.failed) {
        store::set_library_status(
            library, [&app](std::string_view e, std::string_view p) { app.emit(e, p); },
            store::LibraryReady{false, std::nullopt});
        app.emit("library-invalidated", "null");
    } else if (store::begin_reopen_if_failed(library)) {
        (void)shell::spawn_library_open_thread(app);
    }
}

// Taken by value so that the handlers can move the texts out. No handler is generic, so a new kind
// of error does not compile until it has an outcome here.
records::BackupRestoreOutcome restore_error_outcome(store::RestoreError error) {
    using Outcome = records::BackupRestoreOutcome;
    return std::visit(
        Overloaded{
            [](store::RestoreRefused& r) {
                return Outcome{Outcome::Rejected{records::library_file_problem_json(r.problem)}};
            },
            [](store::BeforeRestoreCopyFailed& f) {
                return Outcome{Outcome::BackupFailed{std::move(f.text)}};
            },
            [](store::RestoreFailed& f) { return Outcome{Outcome::Failed{std::move(f.text)}}; },
        },
        error);
}

}  // namespace nt::commands
