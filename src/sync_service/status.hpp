#pragma once

// The one record the front end learns sync from: whether sync is on and possible, the
// phase, this device and the others, the hub, a pairing or hub change under way, the last
// error, the notices, the bookmark count and a sequence number. Derived afresh from the
// sync state whenever it is asked for; never stored.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_write.hpp"
#include "shell/app_handle.hpp"
#include "sync_service/state.hpp"

namespace nt::sync_service {

enum class UnavailableReason : std::uint8_t { NoService, LibraryNotReady };
enum class SyncPauseReason : std::uint8_t {
    Offline,
    ClockSkew,
    UpdateNeeded,
    Revoked,
    DeviceLimit,
    Replaced,
    SignedOut,
    StartedOver,
};

struct SyncPhase {
    enum class State : std::uint8_t { Off, Unavailable, Connecting, Pending, Online, Syncing, Paused };
    State state = State::Off;
    UnavailableReason unavailable = UnavailableReason::NoService;
    SyncPauseReason paused = SyncPauseReason::Offline;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const SyncPhase&, const SyncPhase&) = default;
};

enum class RegistrationStatus : std::uint8_t { Unregistered, Pending, Active, Revoked };

struct DeviceEntry {
    std::string id;
    std::string name;
    bool online = false;
    bool is_hub = false;
    RegistrationStatus status = RegistrationStatus::Unregistered;
    std::optional<std::uint64_t> last_seen;
    std::optional<std::string> platform;
    std::optional<std::string> app;
    std::optional<Time> last_sync_at;
};

struct SyncStatus {
    bool enabled = false;
    bool available = false;
    SyncPhase phase;
    bool is_hub = false;
    std::optional<std::string> hub;
    DeviceEntry device;
    std::vector<DeviceEntry> devices;
    std::optional<PairingProgress> pairing;
    std::optional<Time> last_sync_at;
    std::optional<SyncErrorCode> error;
    std::optional<HubChangeProgress> hub_change;
    std::vector<SyncNotice> notices;
    std::optional<std::int64_t> bookmarks;
    std::optional<std::int64_t> clock_offset_ms;
    std::optional<std::string> update_from;
    std::optional<std::uint32_t> epoch;
    std::uint64_t seq = 0;
};

// Everything the record is made of besides the live state.
struct StatusInputs {
    sync::DeviceId own_id{};
    std::string own_name;
    bool enabled = false;
    bool available = false;
    bool library_ready = false;
    std::string app_version;
    std::optional<std::int64_t> bookmarks;
    std::optional<std::string> start_state;
    bool client_running = false;
};

// The record from its inputs and the live state (the live lock is the caller's); seq is
// the caller's too.
SyncStatus derive_sync_status(const StatusInputs& inputs, const LiveState& live);
DeviceEntry build_device_entry(const sync::DeviceInfo& record, const LiveState& live);

SyncStatus build_sync_status(SyncState& state, const shell::AppHandle& app);
// Builds, emits "sync-status" with it (a failure to emit is ignored) and answers it.
SyncStatus emit_sync_status(const shell::AppHandle& app, SyncState& state);

// The compact JSON of the record, fields in their fixed order.
void write_json(json::JsonWriter& writer, const SyncStatus& status);
std::string sync_status_json(const SyncStatus& status);

// The count of bookmarks not in the trash, from the cache while the library has not
// changed; none when the library is not there or its lock is held with nothing cached.
std::optional<std::int64_t> sync_bookmark_count(SyncState& state, const shell::AppHandle& app);

// The next record number of this process: the first is the time in microseconds.
std::uint64_t next_status_seq();

std::string_view registration_status_name(RegistrationStatus status);  // "Unregistered"
std::string_view unavailable_reason_name(UnavailableReason reason);     // "NoService"
std::string_view sync_pause_reason_name(SyncPauseReason reason);        // "SignedOut"

// The start state the start task shows while nobody is signed in.
inline constexpr std::string_view k_start_state_no_token = "no account token";

}  // namespace nt::sync_service
