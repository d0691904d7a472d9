/*
 * Turns the scattered state of sync into one SyncStatus snapshot and sends it to the app as JSON.
 * build_sync_status gathers the inputs first, then derives the snapshot under the live lock;
 * derive_sync_status itself takes no lock and works from its two arguments. The phase is picked by
 * a fixed priority, from sync being switched off down to what the session last reported. The
 * bookmark count is cached and does not wait for a busy library. A rising sequence number marks
 * the snapshots built, so a receiver can put late arrivals in order.
 */
#include "sync_service/status.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "core/utf8.hpp"
#include "shell/db_state.hpp"
#include "shell/managed_states.hpp"
#include "sync_service/reducer.hpp"

namespace nt::sync_service {

namespace {

using sync::PhaseSummary;

std::atomic<std::uint64_t> g_seq{0};

// Control characters (below 32 and 127 to 159) dropped, then at most `limit` characters.
std::string clean_display_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    // The limit counts decoded characters, not bytes, and dropped ones do not use it up: with
    // limit 3, "a", a newline and "bcd" give "abc". Advancing before the range test keeps the loop
    // moving past dropped characters.
    for (std::size_t at = 0; at < text.size() && kept < limit;) {
        const auto d = utf8::decode_next(text, at);
        at += d.length;
        if (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F))
            continue;
        utf8::append_scalar(out, d.scalar);
        ++kept;
    }
    return out;
}

RegistrationStatus registration_of(sync::DeviceStatus status) {
    switch (status) {
        case sync::DeviceStatus::pending: return RegistrationStatus::Pending;
        case sync::DeviceStatus::active: return RegistrationStatus::Active;
        case sync::DeviceStatus::revoked: return RegistrationStatus::Revoked;
    }
    return RegistrationStatus::Unregistered;
}

// Replaced and SignedOut never come from here: derive_sync_status sets them from a stop reason or
// a missing sign-in. Offline also covers a value outside the listed ones.
SyncPauseReason pause_of(sync::PauseReason reason) {
    switch (reason) {
        case sync::PauseReason::ClockSkew: return SyncPauseReason::ClockSkew;
        case sync::PauseReason::UpdateNeeded: return SyncPauseReason::UpdateNeeded;
        case sync::PauseReason::Revoked: return SyncPauseReason::Revoked;
        case sync::PauseReason::DeviceLimit: return SyncPauseReason::DeviceLimit;
        case sync::PauseReason::Offline: return SyncPauseReason::Offline;
        case sync::PauseReason::StartedOver: return SyncPauseReason::StartedOver;
    }
    return SyncPauseReason::Offline;
}

std::string_view registration_text(RegistrationStatus s) {
    switch (s) {
        case RegistrationStatus::Unregistered: return "unregistered";
        case RegistrationStatus::Pending: return "pending";
        case RegistrationStatus::Active: return "active";
        case RegistrationStatus::Revoked: return "revoked";
    }
    return "unregistered";
}

std::string_view pause_text(SyncPauseReason r) {
    // Indexed by the enum's numeric value, so this list and the one in sync_pause_reason_name must
    // both follow the order of SyncPauseReason; adding a reason means extending both at the same
    // position.
    constexpr std::string_view texts[] = {"offline", "clock_skew", "update_needed", "revoked",
                                          "device_limit", "replaced", "signed_out", "started_over"};
    return texts[static_cast<std::size_t>(r)];
}

SyncPhase paused(SyncPauseReason reason) {
    SyncPhase p;
    p.state = SyncPhase::State::Paused;
    p.paused = reason;
    return p;
}

void write_entry(json::JsonWriter& w, const DeviceEntry& e) {
    w.begin_object();
    w.key("id").string(e.id);
    w.key("name").string(e.name);
    w.key("online").boolean(e.online);
    w.key("is_hub").boolean(e.is_hub);
    w.key("status").string(registration_text(e.status));
    w.key("last_seen");
    if (e.last_seen)
        w.unsigned_integer(*e.last_seen);
    else
        w.null();
    w.key("platform").optional_string(e.platform);
    w.key("app").optional_string(e.app);
    w.key("last_sync_at");
    if (e.last_sync_at)
        w.string(format_sync_time(*e.last_sync_at));
    else
        w.null();
    w.end_object();
}

// Which keys appear depends on the state: 3 of 10 done gives state "syncing" with done 3 and total
// 10, while "online" stands alone. The key "reason" is shared by unavailable and paused, with
// different words, so a reader must look at the state first.
void write_phase(json::JsonWriter& w, const SyncPhase& p) {
    w.begin_object();
    switch (p.state) {
        case SyncPhase::State::Off: w.key("state").string("off"); break;
        case SyncPhase::State::Unavailable:
            w.key("state").string("unavailable");
            w.key("reason").string(p.unavailable == UnavailableReason::NoService ? "no_service"
                                                                                 : "library_not_ready");
            break;
        case SyncPhase::State::Connecting: w.key("state").string("connecting"); break;
        case SyncPhase::State::Pending: w.key("state").string("pending"); break;
        case SyncPhase::State::Online: w.key("state").string("online"); break;
        case SyncPhase::State::Syncing:
            w.key("state").string("syncing");
            w.key("done").unsigned_integer(p.done);
            w.key("total").unsigned_integer(p.total);
            break;
        case SyncPhase::State::Paused:
            w.key("state").string("paused");
            w.key("reason").string(pause_text(p.paused));
            break;
    }
    w.end_object();
}

}  // namespace

std::string_view registration_status_name(RegistrationStatus s) {
    switch (s) {
        case RegistrationStatus::Unregistered: return "Unregistered";
        case RegistrationStatus::Pending: return "Pending";
        case RegistrationStatus::Active: return "Active";
        case RegistrationStatus::Revoked: return "Revoked";
    }
    return "Unregistered";
}

std::string_view unavailable_reason_name(UnavailableReason r) {
    return r == UnavailableReason::NoService ? "NoService" : "LibraryNotReady";
}

std::string_view sync_pause_reason_name(SyncPauseReason r) {
    constexpr std::string_view names[] = {"Offline",     "ClockSkew", "UpdateNeeded", "Revoked",
                                          "DeviceLimit", "Replaced",  "SignedOut",    "StartedOver"};
    return names[static_cast<std::size_t>(r)];
}

// The counter starts from the clock in microseconds, so the numbers of a later run continue above
// those of an earlier one unless the clock was set back. With a seed of 1000 the first results are
// 1001 and 1002. A clock at or before the epoch leaves the seed at 0, and counting starts at 1.
std::uint64_t next_status_seq() {
    if (g_seq.load() == 0) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        std::uint64_t expected = 0;
        // Two threads may both see zero; the exchange succeeds only while the value is still zero,
        // so the slower one cannot reset a counter already in use.
        g_seq.compare_exchange_strong(expected, micros > 0 ? static_cast<std::uint64_t>(micros) : 0);
    }
    return g_seq.fetch_add(1) + 1;
}

// Joins three sources: the roster record, the session's online set and hub, and the facts saved
// per device. Without saved facts, platform, app and last sync time stay unset. The live state
// must not change during the call; build_sync_status holds the live lock for that.
DeviceEntry build_device_entry(const sync::DeviceInfo& record, const LiveState& live) {
    const auto& facts = live.session;
    DeviceEntry e;
    e.id = sync::uuid_text(record.id);
    e.name = record.name;
    e.online = facts.online.contains(record.id);
    e.is_hub = facts.hub && *facts.hub == record.id;
    e.status = registration_of(record.status);
    e.last_seen = record.last_seen;
    if (const auto it = live.device_facts.find(record.id); it != live.device_facts.end()) {
        e.platform = it->second.platform;
        e.app = it->second.app;
        e.last_sync_at = it->second.last_sync_at;
    }
    return e;
}

SyncStatus derive_sync_status(const StatusInputs& in, const LiveState& live) {
    const auto& facts = live.session;
    SyncStatus s;
    s.enabled = in.enabled;
    s.available = in.available;

    bool decided_by_session = false;
    // The order of these branches is the priority: sync switched off hides a stop reason, and a
    // stop reason hides what the session last reported. For example, enabled false with stop
    // reason Revoked gives off, not paused.
    if (!in.enabled) {
        s.phase.state = SyncPhase::State::Off;
    } else if (!in.available) {
        s.phase.state = SyncPhase::State::Unavailable;
        s.phase.unavailable = UnavailableReason::NoService;
    } else if (!in.library_ready) {
        s.phase.state = SyncPhase::State::Unavailable;
        s.phase.unavailable = UnavailableReason::LibraryNotReady;
    } else if (live.stop_reason) {
        switch (*live.stop_reason) {
            case StopReason::Auth: s.phase = paused(SyncPauseReason::SignedOut); break;
            case StopReason::Revoked: s.phase = paused(SyncPauseReason::Revoked); break;
            case StopReason::UpdateNeeded: s.phase = paused(SyncPauseReason::UpdateNeeded); break;
            case StopReason::DeviceLimit: s.phase = paused(SyncPauseReason::DeviceLimit); break;
            case StopReason::Replaced: s.phase = paused(SyncPauseReason::Replaced); break;
            case StopReason::Shutdown: s.phase.state = SyncPhase::State::Connecting; break;
        }
    } else if (!in.client_running && in.start_state == k_start_state_no_token) {
        // Nobody is signed in: no client runs and none will until someone signs in, which
        // "connecting" would hide.
        s.phase = paused(SyncPauseReason::SignedOut);
    } else if (facts.phase) {
        decided_by_session = true;
        const auto& p = *facts.phase;
        switch (p.kind) {
            case PhaseSummary::Kind::Connecting: s.phase.state = SyncPhase::State::Connecting; break;
            case PhaseSummary::Kind::Pending: s.phase.state = SyncPhase::State::Pending; break;
            case PhaseSummary::Kind::Online: s.phase.state = SyncPhase::State::Online; break;
            case PhaseSummary::Kind::Syncing:
                s.phase.state = SyncPhase::State::Syncing;
                s.phase.done = p.done;
                s.phase.total = p.total;
                break;
            case PhaseSummary::Kind::Paused: s.phase = paused(pause_of(p.reason)); break;
        }
    } else {
        s.phase.state = SyncPhase::State::Connecting;
    }

    const bool phase_connected = s.phase.state == SyncPhase::State::Pending ||
                                 s.phase.state == SyncPhase::State::Online ||
                                 s.phase.state == SyncPhase::State::Syncing;
    const auto own_record = std::ranges::find_if(
        facts.roster, [&](const sync::DeviceInfo& d) { return d.id == in.own_id; });
    const bool own_listed = own_record != facts.roster.end();
    const auto own_entry = [&] {
        DeviceEntry e;
        if (own_listed) {
            e = build_device_entry(*own_record, live);
        } else {
            e.id = sync::uuid_text(in.own_id);
            e.name = in.own_name;
        }
        // These overwrite what build_device_entry may have taken from the saved facts: this
        // computer knows its own platform, version and sync time at first hand.
        e.platform = std::string(k_sync_platform);
        e.app = clean_display_text(in.app_version, 32);
        e.last_sync_at = live.last_sync_at;
        // Being online is judged here by this device's own phase, not by the online set: listed on
        // the roster but paused gives false.
        e.online = own_listed && phase_connected;
        return e;
    };
    s.device = own_entry();
    for (const auto& record : facts.roster) {
        if (record.status == sync::DeviceStatus::revoked)
            continue;
        s.devices.push_back(record.id == in.own_id ? s.device : build_device_entry(record, live));
    }
    if (facts.hub) {
        s.hub = sync::uuid_text(*facts.hub);
        s.is_hub = *facts.hub == in.own_id;
    }
    // With sync off these stay at their defaults, though live may still hold them; the last sync
    // time, hub and devices are given either way.
    if (in.enabled) {
        s.pairing = facts.pairing;
        s.hub_change = facts.hub_change;
        s.notices = live.notices.list;
        s.error = live.status_error;
    }
    s.last_sync_at = live.last_sync_at;
    s.clock_offset_ms = facts.clock_offset_ms;
    s.epoch = facts.key_epoch;
    s.bookmarks = in.bookmarks;
    // The device to update from is named only when the session's own phase gave the pause, not
    // when a stop reason led to the same UpdateNeeded.
    if (decided_by_session && s.phase.state == SyncPhase::State::Paused &&
        s.phase.paused == SyncPauseReason::UpdateNeeded && facts.update_from)
        s.update_from = sync::uuid_text(*facts.update_from);
    return s;
}

std::optional<std::int64_t> sync_bookmark_count(SyncState& state, const shell::AppHandle& app) {
    std::lock_guard hold(state.count_mutex);
    auto& cache = state.bookmark_count_cache;
    auto db = app.states().get<shell::DbState>();
    if (!db)
        return std::nullopt;
    // Only tried, never waited for, so a status does not hang behind a long library operation.
    // When the library is busy the last valid count is returned, even if it is slightly old, and
    // none if there is no valid one.
    auto taken = db->connection.try_lock();
    if (!taken || !*taken)
        return cache.valid ? std::optional(cache.count) : std::nullopt;
    db::Connection& connection = ***taken;
    // The two counters complement each other: this one moves with rows changed through this
    // connection, data_version with commits from another one. Both unchanged means the cached
    // count still holds.
    const std::int64_t total = sqlite3_total_changes64(connection.raw());
    auto version = connection.query_row("PRAGMA data_version",
                                        [](const db::Row& r) { return r.get<std::int64_t>(0); });
    if (!version)
        return std::nullopt;
    if (cache.valid && cache.total_changes == total && cache.data_version == *version)
        return cache.count;
    // All rows less those in the trash: a bare row count walks the smallest index without
    // reading a row, and the trash has an index of its own. On 100,000 bookmarks that is about
    // a quarter of testing deleted_at on every row, and the worker does it after each write
    // while holding the library lock.
    auto count = connection.query_row(
        "SELECT (SELECT COUNT(*) FROM bookmarks) - (SELECT COUNT(*) FROM bookmarks WHERE deleted_at IS NOT NULL)",
        [](const db::Row& r) { return r.get<std::int64_t>(0); });
    if (!count)
        return std::nullopt;
    // The counters stored were read before counting. If another connection commits in between, a
    // newer count is paired with the older version, and the next call simply counts again; read
    // afterwards, they could pin an outdated count.
    cache = BookmarkCountCache{true, total, *version, *count};
    return *count;
}

SyncStatus build_sync_status(SyncState& state, const shell::AppHandle& app) {
    StatusInputs in;
    const DeviceIdentity identity = peek_device_identity(state);
    in.own_id = identity.device_id;
    in.own_name = identity.name;
    // The calls from here on take the settings, count and client locks themselves, so they come
    // before the live lock. Taking the settings lock under it would reverse the order used when
    // saving sync.json and could deadlock.
    in.enabled = state.sync_enabled();
    in.available = !state.relay_address().empty();
    in.library_ready = state.library_ready.load();
    in.app_version = state.options.app_version;
    in.bookmarks = sync_bookmark_count(state, app);
    {
        std::lock_guard hold(state.start_state_mutex);
        in.start_state = state.start_state_text;
    }
    in.client_running = state.running_client().has_value();
    std::lock_guard hold(state.live_mutex);
    SyncStatus status = derive_sync_status(in, state.live);
    // Numbered while the live lock is held, so a higher number never goes with an older view of
    // the live state.
    status.seq = next_status_seq();
    return status;
}

// The caller must not hold the live lock or another lock that build_sync_status takes, as these
// mutexes are not recursive. Two threads may emit in either order; seq tells which snapshot is
// newer.
SyncStatus emit_sync_status(const shell::AppHandle& app, SyncState& state) {
    SyncStatus status = build_sync_status(state, app);
    app.emit("sync-status", sync_status_json(status));
    return status;
}

void write_json(json::JsonWriter& w, const SyncStatus& s) {
    w.begin_object();
    w.key("enabled").boolean(s.enabled);
    w.key("available").boolean(s.available);
    w.key("phase");
    write_phase(w, s.phase);
    w.key("is_hub").boolean(s.is_hub);
    w.key("hub").optional_string(s.hub);
    w.key("device");
    write_entry(w, s.device);
    w.key("devices").begin_array();
    for (const auto& d : s.devices)
        write_entry(w, d);
    w.end_array();
    w.key("pairing");
    if (s.pairing) {
        w.begin_object();
        w.key("role").string(s.pairing->role == PairingRole::Asking ? "asking" : "hub");
        w.key("peer").string(s.pairing->peer);
        w.key("peer_name").string(s.pairing->peer_name);
        w.key("code").optional_string(s.pairing->code);
        w.end_object();
    } else {
        w.null();
    }
    w.key("last_sync_at");
    if (s.last_sync_at)
        w.string(format_sync_time(*s.last_sync_at));
    else
        w.null();
    w.key("error");
    if (s.error)
        w.string(sync_error_code_text(*s.error));
    else
        w.null();
    w.key("hub_change");
    if (s.hub_change) {
        w.begin_object();
        w.key("role").string(s.hub_change->role == PairingRole::Asking ? "asking" : "hub");
        w.key("peer").string(s.hub_change->peer);
        w.key("peer_name").string(s.hub_change->peer_name);
        w.end_object();
    } else {
        w.null();
    }
    w.key("notices").begin_array();
    for (const auto& n : s.notices)
        write_notice(w, n);
    w.end_array();
    // An absent count means the library was missing, busy with nothing cached, or failed a query,
    // which is not the same as 0 bookmarks.
    w.key("bookmarks").optional_integer(s.bookmarks);
    w.key("clock_offset_ms").optional_integer(s.clock_offset_ms);
    w.key("update_from").optional_string(s.update_from);
    w.key("epoch");
    if (s.epoch)
        w.unsigned_integer(*s.epoch);
    else
        w.null();
    w.key("seq").unsigned_integer(s.seq);
    w.end_object();
}

std::string sync_status_json(const SyncStatus& status) {
    json::JsonWriter w;
    write_json(w, status);
    return w.take();
}

}  // namespace nt::sync_service
