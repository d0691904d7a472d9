/*
 * Shows the desktop's file dialog from a job on the blocking pool, and turns a missing desktop or
 * a failed dialog into an internal command error.
 */
#include "commands/file_dialogs.hpp"

#include <string>
#include <utility>

#include "commands/frame.hpp"

namespace nt::commands {

boost::asio::awaitable<shell::CommandResult<shell::FileChoice>> choose_file(
    shell::AppHandle app, shell::FileDialog dialog) {
    // The job keeps its own copy of the handle, so app can be moved away below.
    auto job = [app, dialog = std::move(dialog)]() -> CommandResult<shell::FileChoice> {
        auto desktop = app.desktop();
        if (!desktop)
            return std::unexpected(internal_error(std::string(shell::k_no_file_dialogs)));
        auto chosen = desktop->choose_file(dialog);
        if (!chosen)
            return std::unexpected(internal_error(std::move(chosen.error())));
        return std::move(*chosen);
    };
    co_return co_await run_blocking_job(std::move(app), std::move(job));
}

}  // namespace nt::commands
