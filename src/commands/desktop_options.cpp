// Desktop options and actions: start at login, hiding the window, opening links and
// showing files and folders.

#include "commands/desktop_options.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "capture/capture.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "library_io/backup_copies.hpp"
#include "platform/desktop_files.hpp"
#include "records/backup_args.hpp"
#include "shell/desktop.hpp"
#include "store/library_state.hpp"
#include "store/settings.hpp"
#include "store/trash.hpp"

namespace nt::commands {

namespace fs = std::filesystem;

namespace {

// Turns a missing desktop into an error, so callers can use NT_TRY and then call it without a
// test. The shared pointer keeps the desktop alive during that call.
CommandResult<std::shared_ptr<shell::Desktop>> desktop_of(const AppHandle& app) {
    if (auto desktop = app.desktop())
        return desktop;
    return std::unexpected(internal_error("this host has no desktop to open with"));
}

// The desktop reports failures as plain text; here the text becomes the message of an internal
// error, the kind of error the page can be given.
CommandResult<void> from_opener(std::expected<void, std::string> done) {
    if (!done)
        return std::unexpected(internal_error(std::move(done.error())));
    return {};
}

// Does not create the folder; callers whose folder may not exist yet do that first.
CommandResult<void> open_folder(const AppHandle& app, const fs::path& folder) {
    auto desktop = NT_TRY(desktop_of(app));
    return from_opener(desktop->open_folder(folder));
}

// Unlike open_folder, this asks the desktop to show the file selected, not to open it.
CommandResult<void> show_file(const AppHandle& app, const fs::path& file) {
    auto desktop = NT_TRY(desktop_of(app));
    return from_opener(desktop->show_file_selected(file));
}

// The setting first, so that a failed write leaves the window where it is.
boost::asio::awaitable<CommandResult<void>> hide_to_background(AppHandle app,
                                                               std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) {
        return store::upsert_app_setting(c, "background_explained", "true");
    };
    // `state` is copied into the call, not moved as in most handlers, because it is used again
    // after the co_await.
    auto written = co_await run_library_job(app, state, std::move(job));
    if (!written)
        co_return written;
    // The flag in memory follows the stored setting, so it is not set when the write has failed.
    state->background_explained.store(true);
    // A host without a desktop counts as success here, unlike in desktop_of: there is no window to
    // hide, and the setting has been written.
    if (auto desktop = app.desktop())
        co_return from_opener(desktop->hide_main_window());
    co_return CommandResult<void>{};
}

// The link goes to the browser in its parsed form, so that what opens is exactly what was
// checked.
CommandResult<void> open_url_external(const AppHandle& app, std::string url) {
    // A link that does not pass is refused before the desktop is looked up, so the page gets the
    // capture error even on a host without one.
    auto checked = capture::validate_http_link_parsed(url);
    if (!checked)
        return std::unexpected(capture::capture_error_to_command_error(checked.error()));
    auto desktop = NT_TRY(desktop_of(app));
    return from_opener(desktop->open_link(checked->parsed.href()));
}

// Maps a place to a folder or file the library itself names, so the page never sends a path.
CommandResult<void> reveal_library_place(const AppHandle& app,
                                         std::shared_ptr<shell::Library> library,
                                         records::Place place) {
    switch (place) {
        case records::Place::data:
            // The data place is the folder that holds the database file.
            return open_folder(app, library->db_path().parent_path());
        case records::Place::backups: {
            std::error_code ec;
            // The folder may not exist before the first backup. An existing folder is no error for
            // create_directories, and the error_code form reports a failure without throwing.
            fs::create_directories(library->backups_folder(), ec);
            if (ec)
                return std::unexpected(internal_error(ec.message()));
            return open_folder(app, library->backups_folder());
        }
        case records::Place::backup: {
            const auto status = store::get_library_status(*library);
            // A single file is shown only if the library failed and the failure names a backup; in
            // the other cases the folder opens instead. `failed` points into the local `status`,
            // which therefore has to be a named variable.
            if (const auto* failed = std::get_if<store::LibraryFailed>(&status);
                failed && failed->failure.backup)
                return show_file(app, fs::path(*failed->failure.backup));
            return open_folder(app, library->backups_folder());
        }
    }
    // Reached only by a value that is none of the three places; it also gives the function a
    // return on each path.
    return std::unexpected(internal_error("unknown place"));
}

// Opening waits for the desktop's handler, which is no work for the runtime's threads.
boost::asio::awaitable<CommandResult<void>> reveal_offline_folder(AppHandle app,
                                                                  std::shared_ptr<DbState> state) {
    // This job only reads the folder from the library. Creating and opening it is a second job, so
    // the library is not held up while the desktop works.
    auto job = [](db::Connection& c) -> CommandResult<fs::path> {
        auto folder = store::offline_folder_of_library(c);
        if (!folder)
            return std::unexpected(internal_error("the library has no folder"));
        return std::move(*folder);
    };
    auto folder = co_await run_library_job(app, std::move(state), std::move(job));
    if (!folder)
        co_return std::unexpected(std::move(folder.error()));
    // Owns the path and a copy of `app`, as it runs apart from this coroutine's own thread.
    auto open = [app, folder = std::move(*folder)]() -> CommandResult<void> {
        std::error_code ec;
        // The folder may not have been made yet, and open_folder does not make it.
        fs::create_directories(folder, ec);
        if (ec)
            return std::unexpected(internal_error(ec.message()));
        return open_folder(app, folder);
    };
    co_return co_await run_blocking_job(app, std::move(open));
}

// Only a copy the backups folder holds, by its bare name, is shown.
CommandResult<void> reveal_backup(const AppHandle& app, std::shared_ptr<shell::Library> library,
                                  std::string file_name) {
    // The page sends a name, not a path; the path is built from the library's own backups folder,
    // and an empty result is answered as a copy that is gone.
    const auto path = library_io::backup_copy_path(library->backups_folder(), file_name);
    if (!path)
        return std::unexpected(command_error_with_reason(ErrorCode::not_found,
                                                         ErrorReason::copy_gone, "The copy is gone"));
    return show_file(app, *path);
}

}  // namespace

// Shows the file of the last export. It stands outside the anonymous namespace, unlike the
// handlers above, and is in none of the rows added below.
CommandResult<void> reveal_export(const AppHandle& app, std::shared_ptr<shell::LastExport> last) {
    std::optional<fs::path> path;
    {
        // The block ends the lock before the desktop is asked, so a slow desktop does not hold up
        // other users of `last`.
        auto guard = last->path.lock();
        if (!guard)
            return std::unexpected(poisoned_lock_error());
        // Copies the path: the first star opens the result of the lock, the second the guard, and
        // the copy stays valid after the unlock.
        path = **guard;
    }
    // Empty until an export has recorded its path; that is answered as not_found with its own
    // reason, apart from the internal errors of the desktop.
    if (!path)
        return std::unexpected(command_error_with_reason(
            ErrorCode::not_found, ErrorReason::nothing_exported, "Nothing was exported yet"));
    return show_file(app, *path);
}

// The two autostart rows use lambdas because a handler is given `app` first and the platform
// functions take none. The async rows are the handlers that wait for library jobs; the sync ones
// answer directly.
void add_desktop_option_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(sync_command("get_autostart", params(),
                          [](const AppHandle&) { return platform::get_autostart(); }));
    rows.add(async_command("hide_to_background", params(db()), &hide_to_background));
    rows.add(sync_command("open_url_external", params(text("url")), &open_url_external));
    rows.add(sync_command("reveal_backup", params(library(), text("fileName")), &reveal_backup));
    rows.add(sync_command("reveal_library_place",
                          params(library(), enumeration("place", "Place", &records::read_Place)),
                          &reveal_library_place));
    rows.add(async_command("reveal_offline_folder", params(db()), &reveal_offline_folder));
    rows.add(sync_command(
        "set_autostart", params(boolean("enabled")),
        [](const AppHandle&, bool enabled) { return platform::set_autostart(enabled); }));
}

}  // namespace nt::commands
