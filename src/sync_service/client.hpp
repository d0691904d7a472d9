#pragma once

// A sync client: one session and three tasks around it on the runtime. The relay connection
// task runs the session's steps and talks to the relay; the worker carries out on this side
// what the session and the connection report (the status, the state files, the bookmark and
// feed events after received changes); the change watcher notices local edits and asks the
// session to send them. The client's handle is the only link to it: dropping the handle
// stops it, and the worker and the watcher then end on their own.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/db_error.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "store/bookmark_rows.hpp"
#include "sync/net_clock.hpp"
#include "sync/net_types.hpp"
#include "sync/session_types.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/state.hpp"

namespace nt::sync_service {

using sync::ConnectionConfig;

// The relay connection's settings: the address with the standard back-off, keep-alive,
// tick and send budget.
ConnectionConfig sync_connection_config(std::string relay_address);

// Creates the session and queues the connection task, the worker and the watcher on the
// runtime; never waits, and none of them runs before it returned, so a caller may hold its
// locks across the call. own_counter is the library's own change counter as the start task read it (none
// when that read gave nothing).
std::unique_ptr<SyncClientHandle> start_sync_client(
    const shell::AppHandle& app, std::string relay_address, std::filesystem::path key_path,
    const DeviceIdentity& identity, std::string account_id,
    std::shared_ptr<shell::DbState> library, sync::ReplicaId library_id,
    std::optional<std::int64_t> own_counter, std::uint64_t number);

// ---- The worker ---------------------------------------------------------------------------

struct WorkerParts {
    shell::AppHandle app;
    std::uint64_t number = 0;
    sync::CommandSender commands;
    sync::WorkerReceiver events;
    std::shared_ptr<shell::DbState> library;
    std::shared_ptr<std::atomic<bool>> library_replaced;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<std::atomic<bool>> key_lost;
};

// Handles the client's events one at a time until the event channel closes, then sets the
// finished flag. Once a newer client was started, an event changes no status any more, but
// changes already applied to the library are still announced.
boost::asio::awaitable<void> run_sync_worker(WorkerParts parts);

// What the front end is told after a batch of received changes: the feeds reconciled when
// they changed, then one library-invalidated for the whole library or more than 200
// bookmarks, else the reloaded bookmarks (library-invalidated when one went meanwhile).
boost::asio::awaitable<void> apply_result_job(shell::AppHandle app,
                                              std::shared_ptr<shell::DbState> library,
                                              sync::AppliedChanges changes);

// Blocking: forgets the posts of departed feeds, emits feeds-changed with the followed
// feeds and starts a refresh of all feeds when one has never been fetched.
void reconcile_feeds_after_sync(const shell::AppHandle& app, shell::DbState& library,
                                const sync::AppliedChanges& changes);

// Blocking: the bookmarks of the ids under the library lock.
db::DbResult<std::vector<store::Bookmark>> load_changed_bookmarks(shell::DbState& library,
                                                                  std::span<const std::int64_t> ids);

// ---- The change watcher ---------------------------------------------------------------

struct WatcherParts {
    shell::AppHandle app;
    std::shared_ptr<shell::DbState> library;
    sync::CommandSender commands;
    std::shared_ptr<std::atomic<bool>> finished;
    // The counter the start task read, or none.
    std::optional<std::int64_t> known_counter;
    // Monotonic time and the one-second waits; the system clock when none.
    sync::NetClock* clock = nullptr;
    // Told as each LocalChanges is handed to the client, just before; may be empty.
    std::function<void()> on_local_changes;
};

// What the watcher keeps between readings, and its decision after each one.
class ChangeWatch {
  public:
    using time_point = sync::NetClock::time_point;
    explicit ChangeWatch(std::optional<std::int64_t> known) : known_(known) {}
    // One reading at `now` (none when it gave nothing); true when LocalChanges is due.
    bool note_reading(std::optional<std::int64_t> counter, time_point now);
    std::optional<std::int64_t> known() const { return known_; }
    bool pending() const { return first_.has_value(); }

  private:
    std::optional<std::int64_t> known_;
    std::optional<time_point> first_;
    std::optional<time_point> latest_;
};

// Reads the own counter once a second while the application runs and sends LocalChanges
// after 1 s without a new change, or 5 s after the first unsent one; ends with the finished
// flag or the command channel.
boost::asio::awaitable<void> watch_local_changes(WatcherParts parts);

}  // namespace nt::sync_service
