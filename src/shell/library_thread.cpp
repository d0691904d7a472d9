#include "shell/library_thread.hpp"

#include <functional>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <system_error>
#include <thread>

#include "feeds/feed_clock.hpp"
#include "feeds/post_store.hpp"
#include "shell/db_state.hpp"
#include "shell/library_writes.hpp"
#include "shell/lifecycle.hpp"
#include "shell/managed_states.hpp"
#include "store/db.hpp"
#include "store/library_copies.hpp"
#include "store/library_inspection.hpp"
#include "store/library_state.hpp"
#include "store/reading_housekeeping.hpp"
#include "store/trash_clock.hpp"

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

inline constexpr std::string_view k_library_invalidated_event = "library-invalidated";

template <typename T>
bool changed_anything(const T& value) {
    if constexpr (std::is_integral_v<T>)
        return value > 0;
    else
        return !value.empty();
}

// One housekeeping job under the library lock, taken once no bookmark import writes. A poisoned lock skips it as if it had done
// nothing; a failure is one line and the next round tries again. The page hears of changed
// bookmarks after the lock is released.
template <typename Job>
void run_housekeeping_job(const AppHandle& app, DbState& state, std::string_view failure_prefix,
                          Job job) {
    bool changed = false;
    {
        auto guard = lock_library_for_writing(state);
        if (!guard)
            return;
        auto done = job(**guard);
        if (!done) {
            write_error_line(std::string(failure_prefix) + done.error().message);
            return;
        }
        changed = changed_anything(*done);
    }
    if (changed)
        app.emit(k_library_invalidated_event, "null");
}

bool marked_damaged(const store::Library& library) {
    const auto status = store::get_library_status(library);
    const auto* ready = std::get_if<store::LibraryReady>(&status);
    return ready != nullptr && ready->damaged;
}

// The check of the library file, with the automatic copy when one is due. Answers false
// when the file turned out damaged: the library is then read-only and marked so.
bool check_and_copy_library(const AppHandle& app, store::Library& library, DbState& state,
                            const std::optional<std::string>& moved_aside, bool due,
                            std::chrono::system_clock::time_point now) {
    const store::LibraryPaths paths{library.db_path(), library.backups_folder()};
    auto checked = store::check_library_sound(paths);
    if (!checked) {
        if (checked.error().kind == store::SoundnessFailure::Kind::failed) {
            write_error_line("Automatic backup failed: " + checked.error().text);
            return true;
        }
        write_error_line("The library is damaged: " + checked.error().text);
        if (auto guard = state.connection.lock())
            (void)(**guard).exec_batch("PRAGMA query_only = 1;");
        store::set_library_status(library, emitter_of(app), store::LibraryReady{true, moved_aside});
        return false;
    }
    if (due) {
        auto copy = store::make_automatic_backup(*checked, paths.backups_folder, now);
        if (!copy)
            write_error_line("Automatic backup failed: " + copy.error().message);
        else
            app.services().send_copy_to_backup_places(app, *copy);
    }
    return true;
}

// Makes or repairs feeds.db beside the library, sweeps it against the followed feeds and
// registers it. The library lock is held only while the followed feeds are read.
void start_feed_cache(const AppHandle& app, const std::filesystem::path& library_folder) {
    // Without the library's state there is nothing to sweep against, and no sweep.
    const auto db = app.states().get<DbState>();
    feeds::FollowedFeedsReader reader;
    if (db) {
        reader = [db]() -> std::expected<std::vector<std::string>, std::string> {
            auto guard = db->connection.lock();
            if (!guard)
                return std::unexpected(std::string(guard.error().message()));
            auto uids = feeds::list_followed_feed_uids(**guard);
            if (!uids)
                return std::unexpected(uids.error().message);
            return std::move(*uids);
        };
    }
    if (auto cache = feeds::start_feed_cache(library_folder, reader, feeds::feed_clock_of(app)->now_text()))
        app.states().manage(std::move(cache));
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

    // The feed cache is registered before the library says it is ready: a feed followed or
    // a list imported at once would otherwise find no cache, and lose its first fetch and
    // its titles. It is also there before the open hooks run: the picture cache, started by
    // one, reads its feed pictures' addresses from it.
    start_feed_cache(app, library->db_path().parent_path());
    store::set_library_status(*library, emitter_of(app), store::LibraryReady{false, moved_aside});
    app.services().run_library_open_hooks(app);

    run_library_maintenance_loop(app, *library, state, moved_aside);
}

void run_library_maintenance_loop(const AppHandle& app, store::Library& library,
                                  const std::shared_ptr<DbState>& state,
                                  const std::optional<std::string>& moved_aside) {
    const WatchReceiver running = subscribe_lifecycle_running(app);
    BackgroundThreads& background = app.services().background();
    bool first_round = true;
    for (;;) {
        block_until_lifecycle_running(running);
        // Nothing runs on a library marked damaged.
        if (!marked_damaged(library)) {
            const auto now = std::chrono::system_clock::now();
            const bool due = store::automatic_copy_due(library.backups_folder(), now);
            if ((first_round || due) &&
                !check_and_copy_library(app, library, *state, moved_aside, due, now)) {
                // Found damaged: the next round sees the mark and waits.
                first_round = false;
                continue;
            }
            run_housekeeping_job(
                app, *state, "Emptying the trash failed, will try again: ", [&app](db::Connection& c) {
                    const std::function<void()> wake = [&app] { app.services().wake_picture_cleanup(); };
                    return store::run_trash_clock(c, std::chrono::system_clock::now(), wake);
                });
            run_housekeeping_job(
                app, *state, "Tidying Reading failed, will try again: ", [](db::Connection& c) {
                    return store::tidy_reading_list(c, std::chrono::system_clock::now());
                });
            for (const auto& job : app.services().maintenance_jobs())
                run_housekeeping_job(app, *state, job.failure_prefix, job.run);
        }
        if (!background.sleep_for(k_maintenance_round_interval))
            return;
        first_round = false;
    }
}

}  // namespace nt::shell
