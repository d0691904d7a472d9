#pragma once

// The application's own updates: when to look for a newer build, the one status record the
// front end follows, and the download and install the person asks for.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/lock.hpp"
#include "core/runtime.hpp"
#include "updates/update_status.hpp"
#include "updates/updater.hpp"

namespace nt::updates {

// A copy installed by a package manager carries this one-line file saying "aur".
inline constexpr std::string_view k_channel_marker_path = "/usr/share/noraltac/channel";

// True when the marker file reads "aur" once trimmed of white space; read anew each call,
// and any failure to read it answers false.
bool is_aur_copy(const std::filesystem::path& marker = k_channel_marker_path);

// The release notes as display lines: split at line breaks, trimmed, the leading run of
// "*", "-" and "•" taken off, empty lines dropped. The lines stay plain text.
std::vector<std::string> release_note_lines(std::string_view notes);

update_state::Available make_available_status(const Update& update,
                                              std::string_view changelog_address);

// Whether the hourly look should check: no check yet, one a day old or older, or one
// stamped later than now (the clock was set back).
bool periodic_check_due(std::optional<std::chrono::system_clock::time_point> last_check,
                        std::chrono::system_clock::time_point now);

// A one-shot notification that keeps its wake-up until someone listens.
class CancelHandle {
  public:
    void notify();
    // fn runs once: at notify(), or right away when notify() came first.
    void on_notify(std::function<void()> fn);

  private:
    std::mutex mutex_;
    bool fired_ = false;
    std::function<void()> listener_;
};

struct UpdatesContext {
    Runtime* runtime = nullptr;
    BlockingPool* pool = nullptr;
    // Builds the updater for one check or download.
    UpdaterFactory make_updater;
    // Sends the update-status event to every window; its failures are ignored.
    std::function<void(const UpdateStatus&)> emit;
    // Diagnostic lines (without their line break); standard error when empty.
    std::function<void(std::string_view)> write_line;
    // The UTC clock; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> utc_now;
    std::filesystem::path channel_marker{std::string(k_channel_marker_path)};
    std::string changelog_address;
    // Only a copy that can install its updates looks for them on its own.
    bool periodic_checks = true;
};

// The updater settings built into this program, as a context's factory.
UpdaterFactory built_in_updater_factory();

class Updates : public std::enable_shared_from_this<Updates> {
  public:
    static std::shared_ptr<Updates> create(UpdatesContext context);

    // Stores the status (unless its lock is poisoned) and emits it.
    void set_update_status(UpdateStatus status);
    // unknown when the status lock is poisoned.
    UpdateStatus get_update_status();

    // One check, unless one is running or a download or install is under way; answers the
    // status it leaves.
    boost::asio::awaitable<UpdateStatus> run_update_check();
    // The first check 10 seconds after start, then an hourly look that checks when the last
    // check is a day old. Runs until the runtime stops.
    boost::asio::awaitable<void> run_periodic_update_checks();
    // The check the person asks for: pacman at once for a package-manager copy.
    boost::asio::awaitable<UpdateStatus> check_for_updates();

    // Starts downloading the pending update; answers at once.
    std::expected<void, CommandError> install_update();
    // Stops the running download, if any.
    void cancel_update();

    std::optional<Update> pending_update();
    std::optional<std::chrono::system_clock::time_point> last_check();

  private:
    friend std::shared_ptr<Updates> start_update_checks(UpdatesContext context);
    explicit Updates(UpdatesContext context);

    // The tasks themselves: each holds the state it runs on from the moment it is made, since
    // a task may start after its caller let go of the state.
    boost::asio::awaitable<UpdateStatus> run_update_check(std::shared_ptr<Updates> self);
    boost::asio::awaitable<void> run_periodic_update_checks(std::shared_ptr<Updates> self);
    boost::asio::awaitable<UpdateStatus> check_for_updates(std::shared_ptr<Updates> self);
    boost::asio::awaitable<void> download_and_install_update(std::shared_ptr<Updates> self,
                                                             Update handed,
                                                             std::shared_ptr<CancelHandle> cancel);
    void set_pending(std::optional<Update> update);
    void write_line(std::string_view text);
    std::chrono::system_clock::time_point utc_now();

    UpdatesContext context_;
    PoisonableMutex<std::optional<Update>> pending_;
    PoisonableMutex<UpdateStatus> status_;
    PoisonableMutex<std::shared_ptr<CancelHandle>> cancel_;
    PoisonableMutex<std::optional<std::chrono::system_clock::time_point>> last_check_;
};

// Creates the update state; a package-manager copy shows pacman and never checks,
// otherwise the periodic checks start (when the context asks for them).
std::shared_ptr<Updates> start_update_checks(UpdatesContext context);

}  // namespace nt::updates
