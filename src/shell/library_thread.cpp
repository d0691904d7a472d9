#include "shell/library_thread.hpp"

#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>

#include "shell/db_state.hpp"
#include "shell/lifecycle.hpp"
#include "shell/managed_states.hpp"
#include "store/db.hpp"
#include "store/library_state.hpp"

namespace nt::shell {

namespace {

// One whole line at once, so that lines of other threads do not interleave with it.
void write_error_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

store::EmitEventFn emitter_of(const AppHandle& app) {
    return [app](std::string_view event, std::string_view payload) { app.emit(event, payload); };
}

}  // namespace

std::expected<void, std::string> spawn_library_open_thread(const AppHandle& app) {
    try {
        std::thread([app] {
            const BackgroundThreads::Presence presence(app.services().background());
            run_library_thread(app);
        }).detach();
        return {};
    } catch (const std::system_error&) {
        return std::unexpected(std::string("failed to spawn thread"));
    }
}

void run_library_thread(const AppHandle& app) {
    block_until_lifecycle_signal(subscribe_library_hold(app));

    const auto library = app.states().get<Library>();
    if (!library) {
        // Set-up registers the record before it starts this thread; without one there is
        // nowhere to report to.
        write_error_line("Cannot open the library: no library record is registered");
        return;
    }

    auto opened = store::open_current_library(*library);
    if (!opened) {
        const store::OpenFailure& failure = opened.error();
        std::string line = "Cannot open the library (";
        line += store::open_failure_code_name(failure.code);
        line += "): ";
        line += failure.detail;
        write_error_line(line);
        store::set_library_status(*library, emitter_of(app), store::LibraryFailed{failure});
        return;
    }

    std::optional<std::string> moved_aside;
    if (opened->moved_aside)
        moved_aside = store::path_to_text(*opened->moved_aside);

    auto state = create_db_state(std::move(opened->connection));
    // A state registered already (by an earlier open) stays; this thread then looks after
    // its own.
    app.states().manage(state);

    store::set_library_status(*library, emitter_of(app), store::LibraryReady{false, moved_aside});

    run_library_maintenance_loop(app, *library, state, moved_aside);
}

void run_library_maintenance_loop(const AppHandle& app, store::Library& library,
                                  const std::shared_ptr<DbState>& state,
                                  const std::optional<std::string>& moved_aside) {
    // A round runs its jobs unless the library is marked damaged: the check of the library
    // file with the automatic copy (first round, then when a copy is due), and the
    // housekeeping of the trash, the Reading list and the offline copies. Each joins the
    // round with its subsystem; until then a round has nothing to do but wait for the next.
    static_cast<void>(library);
    static_cast<void>(state);
    static_cast<void>(moved_aside);
    const WatchReceiver running = subscribe_lifecycle_running(app);
    BackgroundThreads& background = app.services().background();
    for (;;) {
        block_until_lifecycle_running(running);
        if (!background.sleep_for(k_maintenance_round_interval))
            return;
    }
}

}  // namespace nt::shell
