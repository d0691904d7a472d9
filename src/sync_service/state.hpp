#pragma once

// The one shared object of sync on this computer, made once at set-up and kept for the run:
// the paths of the sync files, the saved settings, the live state that the running client's
// events change, this device's identity, the running client's handle and the sync log.
//
// Locks, each its own mutex, taken one at a time except in these nestings (always in this
// order): the client lock before the settings, live and identity locks (start task); a
// file's write lock before the live lock; the settings lock before the live lock (writing
// sync.json); the start-over lock before the live lock; the count-cache lock before the
// library lock. Nothing takes another sync lock while holding the identity lock, and no path
// takes the settings lock while it holds the live lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "sync/net_types.hpp"
#include "sync/session_types.hpp"
#include "sync_service/files.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/log.hpp"
#include "sync_service/protection.hpp"

namespace nt::sync_service {

using sync::StopReason;

// The build's relay address (a wss:// address ending in /v1/sync, empty without sync).
std::string relay_address_from_build();

struct SyncServiceOptions {
    std::string relay_address = relay_address_from_build();
    // One more authority for the relay's certificate (test runs only).
    std::filesystem::path relay_extra_anchor;
    std::string app_version;
    // The protection of the keys at rest; the per-user sync key in the secret store when
    // not given.
    std::shared_ptr<DataProtection> protection;
    // Whether init_sync_state starts the start task (tests of the state alone leave it out).
    bool start_task = true;
    // Told each time a change watcher hands LocalChanges to its client, on the runtime (runs
    // that time an edit's way to the other devices); empty otherwise.
    std::function<void()> local_changes_tap;
};

enum class SyncErrorCode : std::uint8_t {
    PairingRejected,
    PairingTimeout,
    PairingBadSignature,
    HubOffline,
    PairingBusy,
    PairingUpdateNeeded,
    PairingHubUpdateNeeded,
    PairingTooManyAttempts,
    UntrustedHub,
    NotAllowed,
    RelayRefused,
    PeerError,
    LibraryFailed,
    LibraryReplaced,
    HubChangeDenied,
    HubChangeTimeout,
    StaleSignIn,
    StartOverUnavailable,
    KeyLost,
};
std::string_view sync_error_code_text(SyncErrorCode code);  // "pairing_rejected"
std::string_view sync_error_code_name(SyncErrorCode code);  // "PairingRejected"

using sync::PairingRole;

struct PairingProgress {
    PairingRole role = PairingRole::Asking;
    std::string peer;
    std::string peer_name;
    std::optional<std::string> code;
    friend bool operator==(const PairingProgress&, const PairingProgress&) = default;
};

struct HubChangeProgress {
    PairingRole role = PairingRole::Asking;
    std::string peer;
    std::string peer_name;
    friend bool operator==(const HubChangeProgress&, const HubChangeProgress&) = default;
};

struct LastClose {
    std::optional<std::uint16_t> code;
    std::string reason;
    friend bool operator==(const LastClose&, const LastClose&) = default;
};

// What the running session last reported, for the status.
struct SessionFacts {
    std::optional<sync::PhaseSummary> phase;
    bool paired = false;
    std::optional<PairingProgress> pairing;
    std::optional<sync::PairingEvent> last_pairing_end;  // kind Ended: its reason
    std::optional<HubChangeProgress> hub_change;
    std::vector<sync::DeviceInfo> roster;
    std::set<sync::DeviceId> online;
    std::optional<sync::DeviceId> hub;
    std::optional<sync::DeviceId> own_id;
    std::optional<sync::DeviceId> update_from;
    std::optional<std::int64_t> clock_offset_ms;
    std::optional<std::uint32_t> key_epoch;
    std::optional<std::string> last_directory_line;
    std::optional<LastClose> last_close;
};

inline constexpr std::size_t k_recent_events = 40;

struct LiveState {
    Notices notices;
    std::deque<std::string> recent_events;
    std::optional<StopReason> stop_reason;
    std::optional<SyncErrorCode> status_error;
    Peers device_facts;
    std::optional<Time> last_sync_at;
    bool rejoining = false;
    SessionFacts session;
    std::shared_ptr<SyncLog> log;
    // The time marks of the rate-limited saves.
    std::optional<Time> round_saved_at;
    std::map<sync::DeviceId, Time> facts_saved_at;
};

struct BookmarkCountCache {
    bool valid = false;
    std::int64_t total_changes = 0;
    std::int64_t data_version = 0;
    std::int64_t count = 0;
};

struct IdentitySlot {
    std::optional<DeviceIdentity> identity;
    bool kept = false;
};

// The link to a running client: dropping it stops the client.
struct SyncClientHandle {
    std::string account_id;
    sync::CommandSender commands;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> library_replaced =
        std::make_shared<std::atomic<bool>>(false);
    std::array<std::uint8_t, 16> library_id{};
    // The client's number: the value of client_counter it was started with.
    std::uint64_t number = 0;

    SyncClientHandle() = default;
    SyncClientHandle(const SyncClientHandle&) = delete;
    SyncClientHandle& operator=(const SyncClientHandle&) = delete;
    ~SyncClientHandle() { sync::send_sync_stop_command(commands); }
};

struct ClientSlot {
    std::unique_ptr<SyncClientHandle> handle;
    std::uint64_t number = 0;
};

struct PendingStartOver {
    std::string token;
    std::chrono::steady_clock::time_point obtained;
};

// The start task's wake-up: a notification given while nobody waits is kept once.
class WakeSignal {
  public:
    void notify();
    // Consumes a kept notification, else waits at most `wait` for one; true when one came.
    bool wait_for(std::chrono::steady_clock::duration wait);
    // Consumes a kept notification without waiting.
    bool take();
    // Called (outside the lock) at every notification, for a waiter on the runtime.
    void set_listener(std::function<void()> listener);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    std::function<void()> listener_;
};

class SyncState {
  public:
    SyncState(std::filesystem::path data_folder, SyncServiceOptions options);

    const std::filesystem::path settings_path;
    const std::filesystem::path identity_path;
    const std::filesystem::path key_path;
    const std::filesystem::path notices_path;
    const std::filesystem::path devices_path;
    const std::shared_ptr<SyncLog> sync_log;
    const SyncServiceOptions options;
    const std::shared_ptr<DataProtection> protection;

    std::mutex count_mutex;
    BookmarkCountCache bookmark_count_cache;

    std::mutex identity_mutex;
    IdentitySlot identity_slot;

    std::mutex live_mutex;
    LiveState live;
    // Told, under the live lock, of each event the reducer takes, with its time and the
    // lines it logged; set before any client starts (sessions recorded for replay), else empty.
    std::function<void(const sync::ClientEvent&, std::chrono::system_clock::time_point,
                       const std::vector<std::string>&)>
        event_tap;

    std::mutex client_mutex;
    std::optional<ClientSlot> client;
    std::atomic<std::uint64_t> client_counter{0};
    // The tasks of every client started (relay connection, worker, change watcher) that have
    // not ended yet, also of clients already taken out of the slot: a client ends on its own
    // some time after it was stopped, and the runtime must not be stopped before.
    std::shared_ptr<std::atomic<int>> client_tasks = std::make_shared<std::atomic<int>>(0);

    std::mutex start_over_mutex;
    std::optional<PendingStartOver> pending_start_over;

    WakeSignal wake;

    std::mutex start_state_mutex;
    std::optional<std::string> start_state_text;

    std::mutex settings_mutex;
    SyncSettings saved_settings;

    std::atomic<bool> library_ready{false};

    std::mutex notices_write_mutex;
    std::mutex devices_write_mutex;

    // ---- Operations -------------------------------------------------------------------
    std::optional<sync::CommandSender> running_client();
    // sync.json from the saved enabled flag and the live values; a failure is dropped.
    void save_sync_settings();
    // sync.json with the given flags (turning sync on or off) and the newer of the saved and
    // the live last_sync_at; the error is the caller's.
    std::expected<void, CommandError> write_sync_settings(bool enabled, bool rejoining);
    std::expected<void, CommandError> save_sync_notices();
    std::expected<void, CommandError> save_device_facts();
    std::expected<void, CommandError> forget_known_devices();
    void clear_sync_pause();
    bool may_start_client();
    void wake_sync_start() { wake.notify(); }
    void client_finished(std::uint64_t number);
    // Answers whether it was this client.
    bool client_stopped_library_replaced(std::uint64_t number);
    bool sync_enabled();
    std::string_view relay_address() const;

  private:
    std::expected<void, CommandError> write_settings_locked(SyncSettings record);
};

// Creates the state, reads its files, writes the start line to the log and registers the
// state and its listeners. Once per run, after the library state is registered.
void init_sync_state(const shell::AppHandle& app, SyncServiceOptions options = {});

std::shared_ptr<SyncState> sync_state_of(const shell::AppHandle& app);

// Appends "<time> <text>" lines: the log line and the recent-events ring (the live lock held).
void push_event_line(LiveState& live, std::chrono::system_clock::time_point at,
                     std::string text);
void log_sync_line(SyncState& state, std::string_view text);
void note_supervisor_state(SyncState& state, std::string_view text);
// The key file was unreadable and set aside: the line, key_lost, and the status emitted.
void mark_key_lost(const shell::AppHandle& app, SyncState& state);

// Sets the phase summary, stop reason, pairing, hub change and update-from device to
// none, clears the paired flag and empties the online set.
void clear_session_facts(LiveState& live);

inline constexpr std::string_view k_sync_platform = "linux";

}  // namespace nt::sync_service
