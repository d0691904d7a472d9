// The desktop application: the registration switches, or the window, the tray and the
// library with everything that works on it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "account/service_settings.hpp"
#include "account/session.hpp"
#include "backup/destinations.hpp"
#include "backup/folder_places.hpp"
#include "app/assets.hpp"
#include "app/platform_record.hpp"
#include "capture/capture_server.hpp"
#include "capture/captured_metadata.hpp"
#include "capture/share_queue.hpp"
#include "capture/host_registration.hpp"
#include "core/result.hpp"
#include "feeds/feed_clock.hpp"
#include "feeds/refresh_run.hpp"
#include "gui/desktop_shell.hpp"
#include "gui/gtk_thread.hpp"
#include "gui/page_source.hpp"
#include "gui/painting.hpp"
#include "gui/tray.hpp"
#include "gui/window.hpp"
#include "platform/desktop_files.hpp"
#include "platform/folders.hpp"
#include "platform/large_buffers.hpp"
#include "platform/native_messaging.hpp"
#include "shell/app_core.hpp"
#include "shell/feedback.hpp"
#include "shell/library_thread.hpp"
#include "shell/managed_states.hpp"
#include "shell/open_requests.hpp"
#include "shell/single_instance.hpp"
#include "shell/update_checks.hpp"
#include "sync_service/state.hpp"
#include "updates/feed_settings.hpp"
#include "updates/update_settings.hpp"
#include "updates/updater.hpp"
#include "web/offline/offline_sweep.hpp"
#include "web/thumbs/picture_cache_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nt;

void print_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Nothing of the application is waited for at the end: the library thread, the runtime's
// tasks and the blocking pool end with the process.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// Builds made for testing let a WebDriver session drive the window ("--automation", as the
// driver passes it); release builds never open the window to another process.
bool automation_requested(std::span<const std::string> args) {
#ifdef NT_ALLOW_AUTOMATION
    return std::ranges::find(args, std::string("--automation")) != args.end();
#else
    (void)args;
    return false;
#endif
}

// Builds made for testing also take the services a test runs beside the window, so that
// nothing it does leaves the machine: "--update-source URL --update-key FILE [--update-ca
// FILE]" (an update feed, the minisign public key its releases are signed with, and the
// authority of its certificate) and "--account-service URL [--account-key KEY]
// [--account-ca FILE] [--feedback-service URL]", "--sync-relay URL [--sync-ca FILE]" (a test
// relay and one more authority for its certificate) and "--feed-clock FILE", the feed clock
// as the seconds since 1970 written in FILE (read at every look), so a test moves feed time
// on by writing the file. They are taken out of the arguments before anything else reads
// them.
struct TestServices {
    std::optional<std::string> update_source, update_key, update_ca;
    std::optional<std::string> account_service, account_key, account_ca, feedback_service;
    std::optional<std::string> sync_relay, sync_ca;
    std::optional<std::string> feed_clock;
};

TestServices take_test_services(std::vector<std::string>& args) {
    TestServices taken;
#ifdef NT_ALLOW_AUTOMATION
    const std::pair<std::string_view, std::optional<std::string>*> names[] = {
        {"--update-source", &taken.update_source}, {"--update-key", &taken.update_key},
        {"--update-ca", &taken.update_ca},         {"--account-service", &taken.account_service},
        {"--account-key", &taken.account_key},     {"--account-ca", &taken.account_ca},
        {"--feedback-service", &taken.feedback_service}, {"--feed-clock", &taken.feed_clock},
        {"--sync-relay", &taken.sync_relay},       {"--sync-ca", &taken.sync_ca},
    };
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto named = std::ranges::find_if(names, [&](const auto& n) { return n.first == args[i]; });
        if (named != std::end(names) && i + 1 < args.size())
            *named->second = args[++i];
        else
            rest.push_back(args[i]);
    }
    args = std::move(rest);
#else
    (void)args;
#endif
    return taken;
}

fs::path web_cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && *cache == '/')
        return fs::path(cache) / "noraltac" / "webview";
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/')
        return fs::path(home) / ".cache" / "noraltac" / "webview";
    return fs::temp_directory_path() / "noraltac-webview-cache";
}

// Everything here lives until the process ends.
struct Application {
    shell::AppCore core;
    std::shared_ptr<gui::DesktopShell> desktop = std::make_shared<gui::DesktopShell>();
    std::unique_ptr<gui::MainWindow> window;
    std::unique_ptr<gui::Tray> tray;
    std::unique_ptr<shell::SingleInstance> instance;
};

// The embedded front end on the app scheme, with the platform record run before it.
gui::PageSource front_end_page_source() {
    gui::PageSource source;
    source.serve = [](std::string_view path) -> std::optional<gui::PageResponse> {
        auto asset = app::serve_asset(path);
        if (!asset)
            return std::nullopt;
        return gui::PageResponse{std::move(asset->body), std::string(asset->media_type)};
    };
    source.platform_script = app::platform_record_script(app::desktop_app_info());
    source.content_policy = app::content_policy_for("/index.html");
    return source;
}

void build_window(Application& app, const fs::path& db_path, bool automation) {
    gui::MainWindowOptions options;
    options.automation = automation;
    options.web_data_folder = platform::data_folder_of(db_path) / "webview";
    options.web_cache_folder = web_cache_folder();
    options.can_hide_to_tray = [&app] { return app.tray && app.tray->host_present(); };
    options.quit = [&app] { app.desktop->request_exit(0); };
    app.window = std::make_unique<gui::MainWindow>(app.core.handle(), front_end_page_source(),
                                                   std::move(options));
    app.desktop->set_window(app.window.get());
    gui::MainWindow* window = app.window.get();
    app.core.services().set_event_sink([window](std::string_view event, std::string_view payload) {
        window->emit(event, payload);
    });
    app.core.services().set_desktop(app.desktop);
}

std::expected<void, std::string> build_tray(Application& app) {
    auto& states = app.core.states();
    auto tray_state = std::make_shared<shell::TrayState>();
    shell::TrayLabels labels = shell::default_tray_labels();
    gui::TrayActions actions;
    actions.open = [&app] { app.desktop->show_and_focus_main_window(); };
    actions.quit = [&app] { app.desktop->request_exit(0); };
    auto tray = NT_TRY(gui::Tray::build(std::move(actions), labels));
    app.tray = std::move(tray);
    app.desktop->set_tray(app.tray.get());
    states.manage(tray_state);
    return {};
}

// Becomes the running instance for this library, or hands the launch to the one that runs;
// answers false in the second case.
bool become_first_instance(Application& app, const fs::path& db_path,
                           std::span<const std::string> arguments) {
    shell::LaunchMessage launch;
    launch.args.assign(arguments.begin(), arguments.end());
    launch.cwd = shell::current_working_folder().string();
    auto on_launch = [&app](shell::LaunchMessage later) {
        shell::LaunchHooks hooks;
        hooks.emit = [&app](std::string_view event, std::string_view payload) {
            app.core.handle().emit(event, payload);
        };
        hooks.show_main_window = [&app] { app.desktop->show_and_focus_main_window(); };
        shell::handle_second_instance_launch(app.core.states(), later.args, fs::path(later.cwd),
                                             hooks);
    };
    auto acquired =
        shell::SingleInstance::acquire(platform::data_folder_of(db_path), launch, on_launch);
    if (!acquired) {
        // Without the channel a later launch would start a second application on the same
        // library; better to stop here and say why.
        print_line("Noral Tac cannot check for a running instance: " + acquired.error().message);
        end_process(1);
    }
    if (acquired->role == shell::SingleInstance::Role::forwarded)
        return false;
    app.instance = std::move(acquired->instance);
    return true;
}

// The desktop learns that this program opens "noraltac:" links and list files. The entry
// names the running program, so it is written again whenever that changes.
void register_link_handler(Application& app) {
    app.core.blocking_pool().post([] {
        auto program = platform::running_program_path();
        if (!program)
            return;
        if (auto installed = platform::install_link_handler(*program); !installed)
            print_line("Noral Tac could not register its link handler: " +
                       installed.error().message);
    });
}

// Runs on the main thread before the loop handles any event, so no command comes first.
std::expected<void, std::string> set_up(Application& app, const fs::path& db_path, bool autostart,
                                        std::span<const std::string> arguments,
                                        const TestServices& services) {
    shell::take_startup_open_request(app.core.states(), arguments, shell::current_working_folder());
    shell::register_library(app.core.states(), db_path);
    // Before anything reads feed time: the library's open sweeps the feed cache with it.
    if (services.feed_clock)
        app.core.states().manage(
            std::make_shared<feeds::FeedClock>(feeds::file_feed_clock(fs::path(*services.feed_clock))));
    backup::install_backup_folder_state(app.core.states(), db_path);
    if (services.feedback_service)
        app.core.states().manage(std::make_shared<shell::FeedbackServiceChoice>(
            shell::FeedbackServiceChoice{*services.feedback_service, services.account_ca}));
    account::load_account_at_start(
        app.core.states(), db_path,
        account::account_service_with(services.account_service, services.account_key,
                                      services.account_ca),
        account::make_secret_store_sealer(db_path.parent_path()));
    sync_service::SyncServiceOptions sync_options;
    if (services.sync_relay)
        sync_options.relay_address = *services.sync_relay;
    if (services.sync_ca)
        sync_options.relay_extra_anchor = *services.sync_ca;
    sync_service::init_sync_state(app.core.handle(), std::move(sync_options));
    backup::install_backup_places(app.core.services());
    web::thumbs::install_picture_cache(app.core.services());
    web::offline::install_offline_copy_sweep(app.core.services());
    capture::install_captured_metadata(app.core.services());
    // The capture socket opens with the library: its requests all work on it.
    app.core.services().add_library_open_hook(
        [](const shell::AppHandle& handle) { capture::start_capture_pipe_server_for(handle);
            capture::spawn_share_queue_thread(handle);
        });
    NT_TRY(shell::spawn_library_open_thread(app.core.handle()));
    // Runs no refresh before the library and the feed cache have opened.
    feeds::start_feed_scheduler(app.core.handle());
    capture::spawn_native_host_registration_thread(app.core.handle());
    // A start at login leaves the window hidden and the application in the tray.
    if (!autostart)
        app.window->show();
    NT_TRY(build_tray(app));
    if (services.update_source && services.update_key) {
        // A test's feed is asked only when the test asks.
        auto settings = NT_TRY(updates::update_settings_for_feed(
            *services.update_source, fs::path(*services.update_key), services.update_ca));
        shell::start_app_update_checks(app.core, false,
                                       [settings] { return updates::make_http_updater(settings); });
    } else {
        shell::start_app_update_checks(
            app.core, updates::current_update_channel() == updates::UpdateChannel::self);
    }
    return {};
}

int run_application(std::vector<std::string> args, int& argc, char**& argv) {
    // Before any thread: the environment is read by every web process started later.
    gui::choose_page_painting();
    const TestServices services = take_test_services(args);
    auto* app = new Application();
    shell::register_startup_states(app->core.states());

    // The channel comes before the display: a second launch (from a terminal, a link
    // handler, a session without a display) only hands its arguments over and needs no
    // GTK. Launches that arrive before the window exists wait in GLib's default context.
    const fs::path db_path = platform::resolve_library_db_path();
    if (!become_first_instance(*app, db_path, args))
        end_process(0);

    if (!gtk_init_check(&argc, &argv)) {
        print_line("error while running Noral Tac: cannot open the display");
        end_process(1);
    }
    gui::mark_gtk_thread();
    register_link_handler(*app);
    build_window(*app, db_path, automation_requested(args));

    const bool autostart = std::ranges::find(args, std::string("--autostart")) != args.end();
    if (auto ready = set_up(*app, db_path, autostart, args, services); !ready) {
        print_line("Failed to setup app: " + ready.error());
        end_process(1);
    }
    gtk_main();
    end_process(app->desktop->exit_code());
}

}  // namespace

int main(int argc, char** argv) {
    nt::platform::return_large_buffers_to_the_system();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only the first argument counts, and only spelled exactly so.
    if (!args.empty() && args[0] == "--register-host") {
        auto done = platform::register_native_host(platform::current_native_host_places());
        if (!done) {
            print_line(done.error().kind == platform::RegistrationFailure::host_missing
                           ? "noraltac: the native-messaging host is not an executable file: " +
                                 done.error().text
                           : "noraltac: cannot register the native-messaging host: " +
                                 done.error().text);
            return 1;
        }
        return 0;
    }
    if (!args.empty() && args[0] == "--unregister-host") {
        auto done = platform::unregister_native_host(platform::current_native_host_places());
        if (!done) {
            print_line("noraltac: cannot unregister the native-messaging host: " +
                       done.error().message);
            return 1;
        }
        return 0;
    }
    return run_application(args, argc, argv);
}
