/*
 * Loads the saved sync files into one shared SyncState at start-up, then carries changes back to
 * disk and wakes whoever waits on them. Live values change in memory under the live lock; a save
 * copies them under it, releases it, and writes the file under a second lock that keeps the writes
 * in order. Library and account events arrive through listeners and end in WakeSignal, which keeps
 * one pending notification until it is consumed. Reports that a client has ended carry its number,
 * so a late one from an earlier client leaves the current client alone.
 */
#include "sync_service/state.hpp"

#include <cstdio>

#include "core/state_file.hpp"
#include "core/text.hpp"
#include "shell/managed_states.hpp"
#include "store/library_state.hpp"
#include "account/session.hpp"
#include "sync_service/commands.hpp"
#include "sync_service/start_task.hpp"
#include "sync_service/status.hpp"

#ifndef NT_SYNC_RELAY_URL
#define NT_SYNC_RELAY_URL ""
#endif

namespace nt::sync_service {

namespace fs = std::filesystem;

namespace {

// Gives T{} alike for a read error, an absent file and text the parser rejects, so start-up goes
// on with defaults and the caller cannot tell these cases apart.
template <typename T, typename Parse>
T read_or_default(const fs::path& path, Parse parse) {
    auto text = read_text_if_present(path);
    if (!text || !*text)
        return T{};
    auto parsed = parse(**text);
    if (!parsed)
        return T{};
    return std::move(*parsed);
}

std::expected<void, CommandError> write_state_file(const fs::path& path, std::string_view bytes) {
    if (auto written = write_json_file(path, bytes, WriteMode::durable, FileAccess::secret); !written)
        return std::unexpected(internal_error(written.error().message()));
    return {};
}

}  // namespace

std::string relay_address_from_build() { return NT_SYNC_RELAY_URL; }

std::string_view sync_error_code_text(SyncErrorCode code) {
    // Indexed by the enum's numeric value, so the order must match SyncErrorCode: HubOffline is
    // the fourth value, 3, and texts[3] is "hub_offline". A new code needs an entry at the same
    // position here and in sync_error_code_name.
    constexpr std::string_view texts[] = {
        "pairing_rejected",       "pairing_timeout",           "pairing_bad_signature",
        "hub_offline",            "pairing_busy",              "pairing_update_needed",
        "pairing_hub_update_needed", "pairing_too_many_attempts", "untrusted_hub",
        "not_allowed",            "relay_refused",             "peer_error",
        "library_failed",         "library_replaced",          "hub_change_denied",
        "hub_change_timeout",     "stale_sign_in",             "start_over_unavailable",
        "key_lost"};
    return texts[static_cast<std::size_t>(code)];
}

std::string_view sync_error_code_name(SyncErrorCode code) {
    constexpr std::string_view names[] = {
        "PairingRejected",     "PairingTimeout",         "PairingBadSignature",
        "HubOffline",          "PairingBusy",            "PairingUpdateNeeded",
        "PairingHubUpdateNeeded", "PairingTooManyAttempts", "UntrustedHub",
        "NotAllowed",          "RelayRefused",           "PeerError",
        "LibraryFailed",       "LibraryReplaced",        "HubChangeDenied",
        "HubChangeTimeout",    "StaleSignIn",            "StartOverUnavailable",
        "KeyLost"};
    return names[static_cast<std::size_t>(code)];
}

// ---- The wake-up signal ------------------------------------------------------------------

void WakeSignal::notify() {
    std::function<void()> listener;
    {
        std::lock_guard hold(mutex_);
        pending_ = true;
        // Copied under the lock and called after its release: the mutex is not recursive, so a
        // listener that called take() while it was held would deadlock.
        listener = listener_;
    }
    changed_.notify_all();
    if (listener)
        listener();
}

bool WakeSignal::wait_for(std::chrono::steady_clock::duration wait) {
    std::unique_lock hold(mutex_);
    // The predicate is tested before sleeping, so a notification kept from earlier returns at
    // once, and a spurious wake-up goes back to waiting. Three notify() calls before one wait give
    // a single true; the next wait starts afresh.
    if (!changed_.wait_for(hold, wait, [&] { return pending_; }))
        return false;
    pending_ = false;
    return true;
}

bool WakeSignal::take() {
    std::lock_guard hold(mutex_);
    return std::exchange(pending_, false);
}

void WakeSignal::set_listener(std::function<void()> listener) {
    std::lock_guard hold(mutex_);
    listener_ = std::move(listener);
}

// ---- The state ---------------------------------------------------------------------------

SyncState::SyncState(fs::path data_folder, SyncServiceOptions opts)
    : settings_path(data_folder / "sync.json"),
      identity_path(data_folder / "sync-device.json"),
      key_path(data_folder / "sync-key.json"),
      notices_path(data_folder / "sync-notices.json"),
      devices_path(data_folder / "sync-devices.json"),
      sync_log(new_sync_log(data_folder)),
      options(std::move(opts)),
      protection(options.protection ? options.protection
                                    : make_sync_protection(sync_key_shelf(data_folder))) {
    live.log = sync_log;
}

// The view points into options, which is const, so it stays valid as long as this state does. An
// address of white space alone comes out empty, and the status then gives available as false.
std::string_view SyncState::relay_address() const {
    return trim_white_space(options.relay_address);
}

std::optional<sync::CommandSender> SyncState::running_client() {
    std::lock_guard hold(client_mutex);
    if (!client || !client->handle || client->handle->finished->load())
        return std::nullopt;
    return client->handle->commands;
}

bool SyncState::sync_enabled() {
    std::lock_guard hold(settings_mutex);
    return saved_settings.enabled;
}

// The caller holds settings_mutex. The file is written before the copy in memory changes, so after
// a failed write saved_settings still holds what it held before.
std::expected<void, CommandError> SyncState::write_settings_locked(SyncSettings record) {
    NT_TRY(write_state_file(settings_path, serialize_sync_settings(record)));
    saved_settings = std::move(record);
    return {};
}

void SyncState::save_sync_settings() {
    std::lock_guard settings(settings_mutex);
    SyncSettings record;
    record.enabled = saved_settings.enabled;
    {
        std::lock_guard hold(live_mutex);
        record.last_sync_at = live.last_sync_at;
        record.rejoining = live.rejoining;
    }
    static_cast<void>(write_settings_locked(std::move(record)));
}

std::expected<void, CommandError> SyncState::write_sync_settings(bool enabled, bool rejoining) {
    std::lock_guard settings(settings_mutex);
    // The live time may be newer than the one last written (its saves are spaced out); the
    // file never goes back to an older one.
    std::optional<Time> last_sync_at = saved_settings.last_sync_at;
    {
        std::lock_guard hold(live_mutex);
        if (live.last_sync_at && (!last_sync_at || *live.last_sync_at > *last_sync_at))
            last_sync_at = live.last_sync_at;
    }
    // With 10:00 saved and 10:05 live the record gets 10:05; with no live time it keeps 10:00.
    SyncSettings record{enabled, last_sync_at, rejoining};
    return write_settings_locked(std::move(record));
}

std::expected<void, CommandError> SyncState::save_sync_notices() {
    // Held across both the copy and the write. Otherwise one save could copy, a second copy newer
    // notices and write them, and the first then overwrite the file with its older copy.
    std::lock_guard write(notices_write_mutex);
    Notices copy;
    {
        std::lock_guard hold(live_mutex);
        copy = live.notices;
    }
    return write_state_file(notices_path, serialize_sync_notices_file(copy));
}

std::expected<void, CommandError> SyncState::save_device_facts() {
    std::lock_guard write(devices_write_mutex);
    Peers copy;
    {
        std::lock_guard hold(live_mutex);
        copy = live.device_facts;
    }
    return write_state_file(devices_path, serialize_sync_devices_file(copy));
}

std::expected<void, CommandError> SyncState::forget_known_devices() {
    bool was_set = false;
    {
        std::lock_guard hold(live_mutex);
        was_set = live.notices.known.has_value();
        live.notices.known.reset();
    }
    if (!was_set)
        return {};
    // Called after the live lock is released, since save_sync_notices takes the write lock and
    // then the live lock itself.
    return save_sync_notices();
}

// may_start_client refuses while a stop reason is set, so clearing it is what lets a new client
// start. The error shown in the status goes with it.
void SyncState::clear_sync_pause() {
    std::lock_guard hold(live_mutex);
    live.stop_reason.reset();
    live.status_error.reset();
}

bool SyncState::may_start_client() {
    if (!sync_enabled())
        return false;
    std::lock_guard hold(live_mutex);
    return !live.stop_reason.has_value();
}

// The number guards against a late report: if client 3 ends after client 4 took the slot, 4
// differs from 3 and nothing is touched.
void SyncState::client_finished(std::uint64_t number) {
    // Declared outside the block so that the handle is destroyed after client_mutex is released;
    // its destructor sends the stop command.
    std::unique_ptr<SyncClientHandle> dropped;
    {
        std::lock_guard hold(client_mutex);
        if (!client || client->number != number)
            return;
        dropped = std::move(client->handle);
        client.reset();
        append_sync_log_line(*sync_log, std::chrono::system_clock::now(),
                             "client " + std::to_string(number) + " finished");
    }
}

bool SyncState::client_stopped_library_replaced(std::uint64_t number) {
    std::unique_ptr<SyncClientHandle> dropped;
    {
        std::lock_guard hold(client_mutex);
        if (!client || client->number != number)
            return false;
        dropped = std::move(client->handle);
        client.reset();
        append_sync_log_line(*sync_log, std::chrono::system_clock::now(),
                             "client " + std::to_string(number) +
                                 " stopped: the library was replaced");
    }
    std::lock_guard hold(live_mutex);
    // This also clears the stop reason, so an earlier one does not keep the next client from
    // starting, while the error set below stays visible in the status.
    clear_session_facts(live);
    live.status_error = SyncErrorCode::LibraryReplaced;
    return true;
}

// ---- Lines -------------------------------------------------------------------------------

void push_event_line(LiveState& live, std::chrono::system_clock::time_point at, std::string text) {
    if (live.log)
        append_sync_log_line(*live.log, at, text);
    if (live.recent_events.size() >= k_recent_events)
        live.recent_events.pop_front();
    live.recent_events.push_back(format_log_time(at) + " " + text);
}

void log_sync_line(SyncState& state, std::string_view text) {
    append_sync_log_line(*state.sync_log, std::chrono::system_clock::now(), text);
}

void note_supervisor_state(SyncState& state, std::string_view text) {
    std::lock_guard hold(state.start_state_mutex);
    // A supervisor that reports the same state round after round logs it once. The text is kept
    // without the log prefix, as derive_sync_status compares it with k_start_state_no_token.
    if (state.start_state_text == text)
        return;
    state.start_state_text = std::string(text);
    append_sync_log_line(*state.sync_log, std::chrono::system_clock::now(),
                         "supervisor: " + std::string(text));
}

void mark_key_lost(const shell::AppHandle& app, SyncState& state) {
    {
        std::lock_guard hold(state.live_mutex);
        push_event_line(state.live, std::chrono::system_clock::now(),
                        "key file set aside: waiting for the key");
        state.live.status_error = SyncErrorCode::KeyLost;
    }
    // Must run outside the block above: building the status takes live_mutex again.
    emit_sync_status(app, state);
}

// The caller holds the live lock. Roster, hub, own id and key epoch are left in place, so the
// status can still list the known devices while no session runs.
void clear_session_facts(LiveState& live) {
    auto& facts = live.session;
    facts.phase.reset();
    live.stop_reason.reset();
    facts.pairing.reset();
    facts.hub_change.reset();
    facts.update_from.reset();
    facts.paired = false;
    facts.online.clear();
}

// ---- Start-up ------------------------------------------------------------------------------

std::shared_ptr<SyncState> sync_state_of(const shell::AppHandle& app) {
    return app.states().get<SyncState>();
}

void init_sync_state(const shell::AppHandle& app, SyncServiceOptions options) {
    auto library = app.states().get<shell::Library>();
    const fs::path data_folder = library ? library->db_path().parent_path() : fs::path();
    // Filled in before the move below, since options is const inside the state and the local one
    // is not to be read afterwards.
    if (options.app_version.empty())
        options.app_version = std::string(store::application_version());

    auto state = std::make_shared<SyncState>(data_folder, std::move(options));
    const auto settings = read_or_default<SyncSettings>(state->settings_path, parse_json_sync_settings);
    state->saved_settings = settings;
    state->live.last_sync_at = settings.last_sync_at;
    state->live.rejoining = settings.rejoining;
    state->live.notices =
        read_or_default<Notices>(state->notices_path, parse_json_sync_notices_file);
    state->live.device_facts =
        read_or_default<Peers>(state->devices_path, parse_json_sync_devices_file);
    // When the state is not accepted, the return comes before the log line and the listeners, so a
    // repeated call does not add a second set.
    if (!app.states().manage(state))
        return;

    append_sync_log_line(*state->sync_log, std::chrono::system_clock::now(),
                         "app " + state->options.app_version + " on " + std::string(k_sync_platform) +
                             " started, sync " + (settings.enabled ? "on" : "off"));

    std::weak_ptr<SyncState> weak = state;
    const auto on_library_event = [weak](std::string_view) {
        auto held = weak.lock();
        if (!held)
            return;
        {
            std::lock_guard hold(held->count_mutex);
            // The cache is checked against counters that belong to one connection, so after a
            // library event they could match by chance on a newly opened one. Marking it invalid
            // forces a fresh count.
            held->bookmark_count_cache.valid = false;
        }
        held->wake_sync_start();
    };
    app.services().listen_app_event(std::string(store::k_library_status_event), on_library_event);
    app.services().listen_app_event("library-invalidated", on_library_event);
    // A sign-in (or any other change of the account) is worth a round at once rather than
    // at the end of the minute a signed-out round waits.
    app.services().listen_app_event(std::string(account::k_account_changed_event),
                                    [weak](std::string_view) {
                                        if (auto held = weak.lock())
                                            held->wake_sync_start();
                                    });
    install_sync_account_hooks(app);
    if (state->options.start_task)
        spawn_sync_start_task(app);
}

}  // namespace nt::sync_service
