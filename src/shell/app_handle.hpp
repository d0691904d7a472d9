#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db_error.hpp"
#include "shell/state_registry.hpp"

namespace nt {
class Runtime;
class BlockingPool;
}  // namespace nt

namespace nt::db {
class Connection;
}  // namespace nt::db

namespace nt::shell {

class AppHandle;
class Desktop;

// Sends one event with its JSON payload text to the page.
using EventSink = std::function<void(std::string_view event, std::string_view payload_json)>;
// Told of every emission of one event name, with its payload.
using EventListener = std::function<void(std::string_view payload_json)>;

// The threads of the application that run for as long as it does (the library thread and
// its maintenance loop). The real program never stops them; a host that is torn down in
// the same process (the tests) asks them to stop and waits until they have.
class BackgroundThreads {
  public:
    // Held by a running thread for as long as it runs.
    class Presence {
      public:
        explicit Presence(BackgroundThreads& owner);
        Presence(const Presence&) = delete;
        Presence& operator=(const Presence&) = delete;
        ~Presence();

      private:
        BackgroundThreads& owner_;
    };

    // Sleeps for the given time; false when a stop was asked for (at once or during it).
    bool sleep_for(std::chrono::steady_clock::duration duration);
    bool stopping() const;
    // Asks every thread to stop and waits until none is left.
    void stop_and_wait();

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int running_ = 0;
};

// One job of each hourly library maintenance round that a subsystem outside the shell adds
// (the offline copy sweep). It runs on the library thread under the library lock and
// answers how many things it changed (more than 0 emits library-invalidated); a failure is
// written as one line after `failure_prefix`, and the next round tries again.
struct MaintenanceJob {
    std::string failure_prefix;
    std::function<std::expected<std::int64_t, DbError>(db::Connection&)> run;
};

// The parts of the application that only some hosts have: the page to send events to, the
// desktop (window and tray), the blocking pool. The window fills them in once it exists;
// until then events are dropped, which the page does not miss, as it asks for the current
// values when it loads.
class AppServices {
  public:
    explicit AppServices(BlockingPool* pool = nullptr) : pool_(pool) {}
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    void set_event_sink(EventSink sink);
    // Never throws: a failed send is dropped, as no caller can do anything about it. The
    // listeners of the event run after the send, whether or not a page is there, on the
    // emitting thread and outside the services' lock.
    void emit(std::string_view event, std::string_view payload_json) const;
    // Adds a listener of `event` for the rest of the run.
    void listen_app_event(std::string event, EventListener listener);

    void set_desktop(std::shared_ptr<Desktop> desktop);
    std::shared_ptr<Desktop> desktop() const;

    BlockingPool* blocking_pool() const { return pool_; }
    BackgroundThreads& background() { return background_; }

    // Work that starts once the library database has opened (the picture cache), added by
    // the program before the library thread starts; run on the library thread.
    void add_library_open_hook(std::function<void(const AppHandle&)> hook);
    void run_library_open_hooks(const AppHandle& app) const;

    // Added by the program before the library thread starts.
    void add_maintenance_job(MaintenanceJob job);
    std::vector<MaintenanceJob> maintenance_jobs() const;

    // Asks the picture cache to drop pictures nobody refers to any more (after bookmarks
    // are purged for good); nothing until the cache has started.
    void set_picture_cleanup(std::function<void()> wake);
    void wake_picture_cleanup() const;

    // Fetches a newly saved link's page metadata in the background (title, description,
    // pictures); installed by programs that fetch pages, nothing otherwise.
    using MetadataFetch = std::function<void(const AppHandle& app, std::string url,
                                             std::int64_t id, std::int64_t revision)>;
    void set_captured_metadata_fetch(MetadataFetch fetch);
    void start_captured_metadata_fetch(const AppHandle& app, std::string url, std::int64_t id,
                                       std::int64_t revision) const;

    // Sends a new automatic library copy on to the backup places, on a thread of its own;
    // installed by programs that keep backup places, nothing otherwise.
    using CopySender = std::function<void(const AppHandle& app, const std::filesystem::path& copy)>;
    void set_copy_sender(CopySender sender);
    void send_copy_to_backup_places(const AppHandle& app, const std::filesystem::path& copy) const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<EventSink> sink_;
    std::vector<std::pair<std::string, std::shared_ptr<EventListener>>> listeners_;
    std::shared_ptr<Desktop> desktop_;
    BlockingPool* pool_;
    BackgroundThreads background_;
    std::vector<std::function<void(const AppHandle&)>> open_hooks_;
    std::vector<MaintenanceJob> maintenance_jobs_;
    std::function<void()> picture_cleanup_;
    MetadataFetch metadata_fetch_;
    CopySender copy_sender_;
};

// What a command reaches of the running application through the window it was called
// from: the managed states, the async runtime and the services above. Cheap to copy;
// asynchronous commands and the library thread carry a copy.
class AppHandle {
  public:
    // A handle with services of its own (no page, no desktop, no pool).
    AppHandle(std::shared_ptr<StateRegistry> states, Runtime& runtime)
        : AppHandle(std::move(states), runtime, std::make_shared<AppServices>()) {}
    AppHandle(std::shared_ptr<StateRegistry> states, Runtime& runtime,
              std::shared_ptr<AppServices> services)
        : states_(std::move(states)), runtime_(&runtime), services_(std::move(services)) {}

    StateRegistry& states() const { return *states_; }
    Runtime& runtime() const { return *runtime_; }
    AppServices& services() const { return *services_; }

    void emit(std::string_view event, std::string_view payload_json) const {
        services_->emit(event, payload_json);
    }
    std::shared_ptr<Desktop> desktop() const { return services_->desktop(); }

  private:
    std::shared_ptr<StateRegistry> states_;
    Runtime* runtime_;
    std::shared_ptr<AppServices> services_;
};

}  // namespace nt::shell
