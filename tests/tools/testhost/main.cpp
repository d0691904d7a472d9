// noraltac-testhost: the real native side of the application without a window, serving
// the embedded front end and the command bridge on 127.0.0.1 for browser tests and
// scripted checks.
//
//   noraltac-testhost --data-dir DIR [--port N] [--hold-library]
//                     [--account-service URL --account-key KEY [--account-ca FILE]]
//                     [--no-feed-scheduler | --feed-scheduler START_MS,PASS_MS,GAP_MS]
//                     [--feed-clock FILE] [--update-source URL --update-key FILE
//                     [--update-ca FILE]] [--sync-relay URL [--sync-ca FILE]]
//                     [--time-log FILE]
//
// The library is DIR/noraltac.db. The first line on standard output is
// "listening http://127.0.0.1:PORT token=TOKEN"; the host then runs until it is killed or
// the page asks it to quit. --hold-library opens the library only once the first event
// stream client is connected, so a test can watch the start from the very beginning.
// --account-service, --account-key and --account-ca point the account client at a test
// service instead of the build's, trusting the given CA; --sync-relay and --sync-ca give
// sync a test relay's address and one more authority for its certificate. The feed scheduler runs as in the
// application unless --no-feed-scheduler; --feed-scheduler sets its first wait, its pass
// and the gap between its runs, and --feed-clock makes the feed clock (the scheduler's
// waits, fetch and read times, a feed's health) the seconds since 1970 written in FILE
// (read at every look), so a test moves feed time on by writing the file.
// --update-source, --update-key and --update-ca point the updater at a test feed (https),
// checked with the given minisign public key file and trusting the given CA; the page then
// sees a copy that updates itself when APPIMAGE names the file an install replaces.
// --time-log appends a line "<CLOCK_MONOTONIC nanoseconds> <what>" to FILE as each event is
// emitted ("event NAME") and as sync's change watcher hands its client LocalChanges
// ("local-changes"); that clock is one for every process of the computer, so a bench lines
// up the marks of two hosts.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/service_settings.hpp"
#include "account/session.hpp"
#include "sync_service/state.hpp"
#include "backup/destinations.hpp"
#include "backup/folder_places.hpp"
#include "app/platform_record.hpp"
#include "dialog_queue.hpp"
#include "event_hub.hpp"
#include "feeds/feed_clock.hpp"
#include "feeds/refresh_run.hpp"
#include "http_server.hpp"
#include "page.hpp"
#include "platform/folders.hpp"
#include "platform/large_buffers.hpp"
#include "shell/app_core.hpp"
#include "capture/capture_server.hpp"
#include "capture/captured_metadata.hpp"
#include "capture/share_queue.hpp"
#include "shell/desktop.hpp"
#include "shell/feedback.hpp"
#include "shell/library_thread.hpp"
#include "shell/update_checks.hpp"
#include "updates/feed_settings.hpp"
#include "updates/update_settings.hpp"
#include "updates/updater.hpp"
#include "web/linkcheck/checker.hpp"
#include "web/offline/offline_save.hpp"
#include "web/offline/offline_sweep.hpp"
#include "web/thumbs/picture_cache_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nt;

void print_error(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// No window and no tray: an exit request ends the host. The window bar's actions change a
// window that is not drawn, and the page hears of each change as it would in the window.
class HeadlessDesktop final : public shell::Desktop {
  public:
    HeadlessDesktop(std::shared_ptr<testhost::EventHub> events,
                    std::shared_ptr<testhost::DialogQueue> dialogs)
        : events_(std::move(events)), dialogs_(std::move(dialogs)) {}

    std::optional<bool> main_window_decorated() override { return false; }
    void show_and_focus_main_window() override {
        std::lock_guard lock(mutex_);
        visible_ = true;
        minimized_ = false;
    }
    bool request_exit(int code) override {
        std::lock_guard lock(mutex_);
        if (!code_)
            code_ = code;
        requested_.notify_all();
        return true;
    }
    std::expected<void, std::string> set_tray_texts(const shell::TrayLabels&) override {
        return {};
    }

    std::expected<void, std::string> window_action(WindowAction action) override {
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            switch (action) {
            case WindowAction::minimize:
                changed = !minimized_;
                minimized_ = true;
                break;
            case WindowAction::toggle_maximize:
                maximized_ = !maximized_;
                changed = true;
                break;
            case WindowAction::close:
                // No tray to hide into: closing the only window ends the host.
                if (!code_)
                    code_ = 0;
                requested_.notify_all();
                break;
            case WindowAction::start_dragging:
                // Nothing to move; the call itself is what a test looks for.
                break;
            }
        }
        if (changed)
            events_->publish(shell::k_window_resized_event, "null");
        return {};
    }
    std::expected<bool, std::string> window_is_maximized() override {
        std::lock_guard lock(mutex_);
        return maximized_;
    }
    std::expected<bool, std::string> window_is_visible() override {
        std::lock_guard lock(mutex_);
        return visible_ && !minimized_;
    }
    std::expected<void, std::string> window_set_theme(std::string_view) override { return {}; }

    // The window is not drawn but is there, so a dialog has its parent.
    std::expected<shell::FileChoice, std::string> choose_file(
        const shell::FileDialog& dialog) override {
        return dialogs_->answer(dialog, true);
    }

    int wait_for_exit() {
        std::unique_lock lock(mutex_);
        requested_.wait(lock, [this] { return code_.has_value(); });
        return *code_;
    }

  private:
    std::shared_ptr<testhost::EventHub> events_;
    std::shared_ptr<testhost::DialogQueue> dialogs_;
    std::mutex mutex_;
    std::condition_variable requested_;
    std::optional<int> code_;
    bool maximized_ = false;
    bool minimized_ = false;
    bool visible_ = true;
};

struct Options {
    fs::path data_dir;
    std::uint16_t port = 0;
    bool hold_library = false;
    // How long the images of an offline save may take, instead of the minute.
    std::optional<unsigned> offline_download_ms;
    // How long one link check request may take, instead of the ten seconds.
    std::optional<unsigned> link_check_timeout_ms;
    std::optional<std::string> account_service;
    std::optional<std::string> account_key;
    std::optional<std::string> account_ca;
    // How long an account request may take to connect and in all, instead of 5 and 15 seconds.
    std::optional<std::array<std::chrono::milliseconds, 2>> account_timeouts;
    // The feedback function instead of the build's; trusts the --account-ca certificates.
    std::optional<std::string> feedback_service;
    bool feed_scheduler = true;
    std::optional<std::array<std::chrono::milliseconds, 3>> feed_scheduler_times;
    std::optional<fs::path> feed_clock;
    std::optional<std::string> update_source;
    std::optional<fs::path> update_key;
    std::optional<fs::path> update_ca;
    std::optional<std::string> sync_relay;
    std::optional<std::string> sync_ca;
    std::optional<fs::path> time_log;
};

// The marks of --time-log: one write of a whole line each, so lines from several threads
// never mix.
class TimeLog {
  public:
    static std::shared_ptr<TimeLog> open(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return nullptr;
        return std::shared_ptr<TimeLog>(new TimeLog(fd));
    }
    ~TimeLog() { ::close(fd_); }

    void mark(std::string_view what) const {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
        line += ' ';
        line += what;
        line += '\n';
        static_cast<void>(::write(fd_, line.data(), line.size()));
    }

  private:
    explicit TimeLog(int fd) : fd_(fd) {}
    int fd_;
};

// "A,B,..." in milliseconds: N numbers.
template <std::size_t N>
std::optional<std::array<std::chrono::milliseconds, N>> parse_milliseconds(std::string_view text) {
    std::array<std::chrono::milliseconds, N> times{};
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        if ((comma == std::string_view::npos) != (i + 1 == times.size()))
            return std::nullopt;
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || part.empty())
            return std::nullopt;
        times[i] = std::chrono::milliseconds(value);
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    return times;
}

std::optional<Options> parse_options(const std::vector<std::string_view>& args) {
    Options options;
    bool have_dir = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--data-dir" && i + 1 < args.size()) {
            options.data_dir = fs::path(args[++i]);
            have_dir = !options.data_dir.empty();
        } else if (args[i] == "--port" && i + 1 < args.size()) {
            const std::string_view text = args[++i];
            const auto [end, ec] =
                std::from_chars(text.data(), text.data() + text.size(), options.port);
            if (ec != std::errc() || end != text.data() + text.size())
                return std::nullopt;
        } else if (args[i] == "--offline-download-ms" && i + 1 < args.size()) {
            const std::string_view text = args[++i];
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size())
                return std::nullopt;
            options.offline_download_ms = value;
        } else if (args[i] == "--link-check-timeout-ms" && i + 1 < args.size()) {
            const std::string_view text = args[++i];
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size() || value == 0)
                return std::nullopt;
            options.link_check_timeout_ms = value;
        } else if (args[i] == "--account-service" && i + 1 < args.size()) {
            options.account_service = std::string(args[++i]);
        } else if (args[i] == "--account-key" && i + 1 < args.size()) {
            options.account_key = std::string(args[++i]);
        } else if (args[i] == "--account-ca" && i + 1 < args.size()) {
            options.account_ca = std::string(args[++i]);
        } else if (args[i] == "--account-timeouts-ms" && i + 1 < args.size()) {
            // CONNECT,TOTAL
            options.account_timeouts = parse_milliseconds<2>(args[++i]);
            if (!options.account_timeouts || (*options.account_timeouts)[0].count() == 0 ||
                (*options.account_timeouts)[1].count() == 0)
                return std::nullopt;
        } else if (args[i] == "--feedback-service" && i + 1 < args.size()) {
            options.feedback_service = std::string(args[++i]);
        } else if (args[i] == "--hold-library") {
            options.hold_library = true;
        } else if (args[i] == "--no-feed-scheduler") {
            options.feed_scheduler = false;
        } else if (args[i] == "--feed-scheduler" && i + 1 < args.size()) {
            // START,PASS,GAP
            options.feed_scheduler_times = parse_milliseconds<3>(args[++i]);
            if (!options.feed_scheduler_times)
                return std::nullopt;
        } else if (args[i] == "--sync-relay" && i + 1 < args.size()) {
            options.sync_relay = std::string(args[++i]);
        } else if (args[i] == "--sync-ca" && i + 1 < args.size()) {
            options.sync_ca = std::string(args[++i]);
        } else if (args[i] == "--time-log" && i + 1 < args.size()) {
            options.time_log = fs::path(args[++i]);
        } else if (args[i] == "--feed-clock" && i + 1 < args.size()) {
            options.feed_clock = fs::path(args[++i]);
        } else if (args[i] == "--update-source" && i + 1 < args.size()) {
            options.update_source = std::string(args[++i]);
        } else if (args[i] == "--update-key" && i + 1 < args.size()) {
            options.update_key = fs::path(args[++i]);
        } else if (args[i] == "--update-ca" && i + 1 < args.size()) {
            options.update_ca = fs::path(args[++i]);
        } else {
            return std::nullopt;
        }
    }
    if (!have_dir || options.update_source.has_value() != options.update_key.has_value())
        return std::nullopt;
    return options;
}

// Everything here lives until the process ends.
struct Host {
    shell::AppCore core;
    std::shared_ptr<testhost::EventHub> events = std::make_shared<testhost::EventHub>();
    std::shared_ptr<testhost::DialogQueue> dialogs = std::make_shared<testhost::DialogQueue>();
    std::shared_ptr<HeadlessDesktop> desktop = std::make_shared<HeadlessDesktop>(events, dialogs);
    std::unique_ptr<testhost::HttpServer> server;
};

}  // namespace

int main(int argc, char** argv) {
    nt::platform::return_large_buffers_to_the_system();
    const auto options = parse_options(std::vector<std::string_view>(argv + 1, argv + argc));
    if (!options) {
        print_error("usage: noraltac-testhost --data-dir DIR [--port N] [--hold-library] "
                    "[--offline-download-ms N] [--link-check-timeout-ms N] [--account-service URL] [--account-key KEY] "
                    "[--account-ca FILE] [--account-timeouts-ms CONNECT,TOTAL] [--feedback-service URL] [--no-feed-scheduler | --feed-scheduler START_MS,PASS_MS,GAP_MS] "
                    "[--feed-clock FILE] [--update-source URL --update-key FILE [--update-ca FILE]] "
                    "[--sync-relay URL [--sync-ca FILE]] [--time-log FILE]");
        return 2;
    }
    // Everything that reads the data folder from the environment agrees with the library.
    ::setenv("NORALTAC_DATA_DIR", options->data_dir.c_str(), 1);
    const fs::path db_path = platform::resolve_library_db_path();

    std::shared_ptr<const TimeLog> time_log;
    if (options->time_log) {
        time_log = TimeLog::open(*options->time_log);
        if (!time_log) {
            print_error("noraltac-testhost: cannot open the time log " + options->time_log->string());
            return 2;
        }
    }

    auto* host = new Host();
    auto& core = host->core;
    if (options->link_check_timeout_ms) {
        // Registered before the startup states, whose own checker is then left out.
        auto settings = web::LINK_CHECK_SETTINGS;
        settings.timeout = std::chrono::milliseconds(*options->link_check_timeout_ms);
        core.states().manage(std::make_shared<web::Checker>(settings, web::LinkProbe{}));
    }
    shell::register_startup_states(core.states());
    // Tray labels are kept as the window keeps them, though no tray shows them.
    core.states().manage(std::make_shared<shell::TrayState>());
    // Before anything reads feed time: the library's open sweeps the feed cache with it.
    if (options->feed_clock)
        core.states().manage(std::make_shared<feeds::FeedClock>(feeds::file_feed_clock(*options->feed_clock)));
    core.services().set_event_sink(
        [events = host->events, time_log](std::string_view event, std::string_view payload) {
            if (time_log)
                time_log->mark(std::string("event ").append(event));
            events->publish(event, payload);
        });
    core.services().set_desktop(host->desktop);
    shell::register_library(core.states(), db_path);
    backup::install_backup_folder_state(core.states(), db_path);
    {
        account::AccountService service = account::account_service_with(
            options->account_service, options->account_key, options->account_ca);
        if (options->account_timeouts) {
            service.connect_timeout = (*options->account_timeouts)[0];
            service.total_timeout = (*options->account_timeouts)[1];
        }
        if (options->feedback_service)
            core.states().manage(std::make_shared<shell::FeedbackServiceChoice>(
                shell::FeedbackServiceChoice{*options->feedback_service, options->account_ca}));
        account::load_account_at_start(core.states(), db_path, std::move(service),
                                       account::make_secret_store_sealer(db_path.parent_path()));
    }
    {
        // The relay of a test run, and its own authority; without them the build's address.
        sync_service::SyncServiceOptions sync_options;
        if (options->sync_relay)
            sync_options.relay_address = *options->sync_relay;
        if (options->sync_ca)
            sync_options.relay_extra_anchor = *options->sync_ca;
        if (time_log)
            sync_options.local_changes_tap = [time_log] { time_log->mark("local-changes"); };
        sync_service::init_sync_state(core.handle(), std::move(sync_options));
    }
    backup::install_backup_places(core.services());
    web::thumbs::install_picture_cache(core.services());
    web::offline::install_offline_copy_sweep(core.services());
    if (options->offline_download_ms) {
        auto tuning = std::make_shared<web::offline::OfflineSaveTuning>();
        tuning->limits.download_time = std::chrono::milliseconds(*options->offline_download_ms);
        core.states().manage(tuning);
    }
    // The capture socket, when the run names one of its own: tests drive it as the relays do,
    // and runs side by side never meet on the default name.
    if (const char* pipe = std::getenv("NORALTAC_PIPE"); pipe != nullptr && *pipe != '\0')
        core.services().add_library_open_hook(
            [](const shell::AppHandle& app) { capture::start_capture_pipe_server_for(app); });
    // Page fetches of new links, for runs inside a network namespace of their own.
    if (const char* fetch = std::getenv("NORALTAC_TEST_CAPTURE_METADATA"); fetch != nullptr &&
        std::string_view(fetch) == "1")
        capture::install_captured_metadata(core.services());
    // Shared links, for runs that hand some over: the desktop program takes none.
    if (const char* queue = std::getenv("NORALTAC_TEST_SHARE_QUEUE"); queue != nullptr && *queue == '/') {
        core.states().manage(std::make_shared<capture::Queue>(fs::path(queue)));
        core.services().add_library_open_hook(
            [](const shell::AppHandle& app) { capture::spawn_share_queue_thread(app); });
    }

    const std::string token = testhost::new_run_token();
    auto server = testhost::HttpServer::listen(
        testhost::ServerSettings{
            .token = token,
            .platform_script = app::platform_record_script(app::desktop_app_info()),
            .app = core.handle(),
            .events = host->events,
            .dialogs = host->dialogs,
        },
        options->port);
    if (!server) {
        print_error("noraltac-testhost: " + server.error());
        end_process(1);
    }
    host->server = std::move(*server);

    const auto open_library = [host] {
        if (auto spawned = shell::spawn_library_open_thread(host->core.handle()); !spawned) {
            print_error("Failed to setup app: " + spawned.error());
            end_process(1);
        }
    };
    if (options->hold_library)
        host->events->on_first_client(open_library);
    else
        open_library();
    // As the application does at set-up: it runs nothing before the library and the feed
    // cache are open.
    if (options->feed_scheduler) {
        feeds::FeedSchedulerTimes times;
        if (options->feed_scheduler_times) {
            times.start_delay = (*options->feed_scheduler_times)[0];
            times.pass = (*options->feed_scheduler_times)[1];
            times.run_gap = (*options->feed_scheduler_times)[2];
        }
        feeds::start_feed_scheduler(core.handle(), std::move(times));
    }

    // As the desktop program does once its tray is up, but never checking on its own: a
    // test run must not reach out to the network.
    if (options->update_source) {
        auto settings = updates::update_settings_for_feed(
            *options->update_source, *options->update_key,
            options->update_ca ? std::optional<std::string>(options->update_ca->string()) : std::nullopt);
        if (!settings) {
            print_error("noraltac-testhost: " + settings.error());
            end_process(2);
        }
        shell::start_app_update_checks(core, false, [settings = *settings] { return updates::make_http_updater(settings); });
    } else {
        shell::start_app_update_checks(core, false);
    }

    host->server->start();
    std::printf("listening http://127.0.0.1:%u token=%s\n", unsigned{host->server->port()},
                token.c_str());
    std::fflush(stdout);

    const int code = host->desktop->wait_for_exit();
    // The answer to the quit request is still on its way to the caller.
    host->server->in_flight().wait_until_idle(std::chrono::seconds(2));
    end_process(code);
}
