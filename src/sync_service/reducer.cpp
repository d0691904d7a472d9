/*
 * Folds each event of a sync session into LiveState and returns the follow-up work as ClientJobs,
 * which the caller has to run. record_session_event takes live_mutex and the time, and
 * reduce_session_event then visits the event down to the matching Reducer::on overload. The
 * overloads share the session facts, notices, device facts and status error, so what one leaves
 * behind (paired, last_pairing_end, rejoining) steers what a later one does. Peer names, platform
 * and app texts and close reasons pass through the filters near the end before they are stored.
 */
#include "sync_service/reducer.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <cstdio>

#include "core/overloaded.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "sync/device_records.hpp"

namespace nt::sync_service {

namespace {

using Clock = std::chrono::system_clock;
using sync::DeviceId;
using sync::PhaseSummary;
namespace out = sync::output;
namespace ev = sync::client_event;

// The shortest time between two saves caused by finished rounds, and between two saves caused by
// the same peer's syncs. The times in memory move on regardless.
constexpr auto k_save_gap = std::chrono::seconds(60);

// Compares ASCII ranges directly, so the locale plays no part and bytes of multi-byte UTF-8
// characters fail.
bool is_lower_code_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_app_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-';
}

std::string_view pause_reason_name(sync::PauseReason reason) {
    switch (reason) {
        case sync::PauseReason::ClockSkew: return "ClockSkew";
        case sync::PauseReason::UpdateNeeded: return "UpdateNeeded";
        case sync::PauseReason::Revoked: return "Revoked";
        case sync::PauseReason::DeviceLimit: return "DeviceLimit";
        case sync::PauseReason::Offline: return "Offline";
        case sync::PauseReason::StartedOver: return "StartedOver";
    }
    // Reached only by a value outside the cases above. As the switch has no default, a compiler
    // that warns about switches can point out a new enumerator.
    return "Offline";
}

// Names the reason for the log line only; the status error is chosen separately in the Ended case.
// UpdateNeeded also tells which side must update, taken from update_hub.
std::string pairing_end_name(const sync::PairingEvent& e) {
    switch (e.reason) {
        case sync::PairingEndReason::UpdateNeeded:
            return e.update_hub ? "UpdateNeeded { hub: true }" : "UpdateNeeded { hub: false }";
        case sync::PairingEndReason::Rejected: return "Rejected";
        case sync::PairingEndReason::BadSignature: return "BadSignature";
        case sync::PairingEndReason::Timeout: return "Timeout";
        case sync::PairingEndReason::Busy: return "Busy";
        case sync::PairingEndReason::TooManyAttempts: return "TooManyAttempts";
        case sync::PairingEndReason::Unavailable: return "Unavailable";
        case sync::PairingEndReason::Disconnected: return "Disconnected";
    }
    return "Unavailable";
}

std::string_view hub_failure_name(sync::HubChangeFailure f) {
    switch (f) {
        case sync::HubChangeFailure::Denied: return "Denied";
        case sync::HubChangeFailure::Timeout: return "Timeout";
        case sync::HubChangeFailure::Unavailable: return "Unavailable";
        case sync::HubChangeFailure::Busy: return "Busy";
    }
    return "Unavailable";
}

std::string_view frame_drop_name(sync::FrameDropReason r) {
    // Indexed by the enumerator's value, so the order must match FrameDropReason: a reordered enum
    // would still compile but log wrong names. A value past the end reads "Malformed".
    constexpr std::string_view names[] = {"Malformed",    "Unauthentic", "Replayed",    "UnknownEpoch",
                                          "ClockSkew",    "Unexpected",  "BadSignature"};
    const auto i = static_cast<std::size_t>(r);
    return i < std::size(names) ? names[i] : "Malformed";
}

std::string_view peer_error_name(sync::PeerErrorCode c) {
    // Must follow the order of PeerErrorCode, for the same reason as the table above.
    constexpr std::string_view names[] = {"UpdateNeeded", "ClockSkew", "Rejected", "BadSignature",
                                          "Expired",      "Busy",      "Outdated", "Unknown"};
    const auto i = static_cast<std::size_t>(c);
    return i < std::size(names) ? names[i] : "Unknown";
}

std::string_view device_status_name(sync::DeviceStatus s) {
    switch (s) {
        case sync::DeviceStatus::pending: return "Pending";
        case sync::DeviceStatus::active: return "Active";
        case sync::DeviceStatus::revoked: return "Revoked";
    }
    return "Pending";
}

// Decides whether the relay's own words may be logged as they are. The Error overload matches the
// same seven codes again to pick a status error, so a new code belongs in both places.
bool is_known_relay_code(std::string_view code) {
    constexpr std::string_view codes[] = {"bad_frame",   "forbidden",     "bad_epoch",
                                          "bad_message", "unavailable",   "stale_sign_in",
                                          "unknown_device"};
    return std::ranges::find(codes, code) != std::end(codes);
}

// False for every device while own_id is not set, so until then this device is treated like a
// peer.
bool own(const LiveState& live, const DeviceId& id) {
    return live.session.own_id && *live.session.own_id == id;
}

void push_notice_line(LiveState& live, Clock::time_point now, std::string line) {
    push_event_line(live, now, std::move(line));
}

// Lives for one event. It holds one `now`, so all lines and times of the event agree, and it keeps
// the jobs in the order they were queued.
struct Reducer {
    LiveState& live;
    Clock::time_point now;
    std::vector<ClientJob> jobs;

    void log(std::string line) { push_notice_line(live, now, std::move(line)); }

    void on(const out::PhaseChanged& e) {
        auto& facts = live.session;
        const auto& s = e.summary;
        // A copy, because was_pending below reads it after facts.phase has been replaced.
        const std::optional<PhaseSummary> previous = facts.phase;
        const bool was_syncing = previous && previous->kind == PhaseSummary::Kind::Syncing;
        if (s.kind == PhaseSummary::Kind::Syncing) {
            // Only the step into Syncing is logged. Progress reports within a round just replace
            // the phase, so they do not flood the event lines.
            if (!was_syncing)
                log("phase Syncing (about " + std::to_string(s.total) + " changes)");
            facts.phase = s;
            facts.paired = false;
            return;
        }
        log("phase " + phase_summary_name(s));
        facts.phase = s;
        if (s.kind == PhaseSummary::Kind::Pending) {
            const bool was_pending = previous && previous->kind == PhaseSummary::Kind::Pending;
            // Asks once on entering Pending, and not while a pairing is already under way. Later
            // attempts come from the Directory overload. The return keeps `paired` as it is, which
            // that overload also reads.
            if (!was_pending && !facts.pairing)
                jobs.push_back(job::PairWithHub{});
            return;
        }
        facts.paired = false;
        // Only Syncing followed directly by Online counts as a finished round; going from
        // Connecting to Online leaves last_sync_at alone.
        if (s.kind == PhaseSummary::Kind::Online && was_syncing) {
            live.last_sync_at = now;
            // Rounds that end at 0 s, 30 s and 70 s queue saves at 0 s and 70 s, while
            // last_sync_at moves all three times. The gap is measured from the last queued save,
            // not from the last round.
            if (!live.round_saved_at || now - *live.round_saved_at >= k_save_gap) {
                live.round_saved_at = now;
                jobs.push_back(job::SaveSettings{});
            }
        }
    }

    void on(const sync::PairingEvent& e) {
        auto& facts = live.session;
        using K = sync::PairingEvent::Kind;
        switch (e.kind) {
            case K::WaitingForHub:
                log("pairing: waiting for the hub");
                live.status_error.reset();
                // Forgetting the last end lifts the block that a final failure puts on automatic
                // requests in the Directory overload.
                facts.last_pairing_end.reset();
                facts.pairing = PairingProgress{PairingRole::Asking, sync::uuid_text(e.device),
                                                clean_peer_name(e.name), std::nullopt};
                break;
            case K::CodeShown:
                log("pairing: code shown (" + std::string(pairing_role_name(e.role)) + ")");
                live.status_error.reset();
                facts.pairing = PairingProgress{e.role, sync::uuid_text(e.device),
                                                clean_peer_name(e.name), e.code};
                break;
            case K::Paired:
                log("pairing: paired " + short_device_id(e.device));
                facts.pairing.reset();
                facts.last_pairing_end.reset();
                live.status_error.reset();
                // Keeps a directory that still lists this device as pending from starting another
                // pairing. The next phase other than Pending clears it.
                facts.paired = true;
                break;
            case K::AskedAgain:
                log("pairing: " + short_device_id(e.device) + " asked again");
                // Drops the progress only if it concerns the same device, so a pairing with
                // another peer goes on. The ids are compared as text because that is how the
                // progress stores them.
                if (facts.pairing && facts.pairing->peer == sync::uuid_text(e.device))
                    facts.pairing.reset();
                break;
            case K::Ended: {
                log("pairing: failed with " + short_device_id(e.device) + ": " +
                    pairing_end_name(e));
                facts.pairing.reset();
                // Kept whole, since the Directory overload later reads the reason to decide
                // whether to ask again by itself.
                facts.last_pairing_end = e;
                using R = sync::PairingEndReason;
                switch (e.reason) {
                    case R::Rejected: live.status_error = SyncErrorCode::PairingRejected; break;
                    case R::BadSignature:
                        live.status_error = SyncErrorCode::PairingBadSignature;
                        break;
                    case R::Timeout: live.status_error = SyncErrorCode::PairingTimeout; break;
                    case R::Busy: live.status_error = SyncErrorCode::PairingBusy; break;
                    case R::UpdateNeeded:
                        live.status_error = e.update_hub ? SyncErrorCode::PairingHubUpdateNeeded
                                                         : SyncErrorCode::PairingUpdateNeeded;
                        break;
                    case R::TooManyAttempts:
                        live.status_error = SyncErrorCode::PairingTooManyAttempts;
                        break;
                    case R::Unavailable: live.status_error = SyncErrorCode::HubOffline; break;
                    // Sets no status error; one that was set earlier stays.
                    case R::Disconnected: break;
                }
                // Busy, Unavailable and Disconnected are passing troubles: the rejoin stays open
                // and the Directory overload may ask again. Any other end closes the rejoin, and
                // the changed flag is saved.
                if (live.rejoining && e.reason != R::Busy && e.reason != R::Unavailable &&
                    e.reason != R::Disconnected) {
                    live.rejoining = false;
                    jobs.push_back(job::SaveSettings{});
                }
                break;
            }
        }
    }

    void on(const sync::HubChangeEvent& e) {
        auto& facts = live.session;
        using K = sync::HubChangeEvent::Kind;
        switch (e.kind) {
            case K::Asked:
                log("hub change: waiting for the hub");
                live.status_error.reset();
                facts.hub_change = HubChangeProgress{PairingRole::Asking, sync::uuid_text(e.device),
                                                     clean_peer_name(e.name)};
                break;
            // The other side's request: this device takes the Hub role. Unlike Asked, it leaves an
            // earlier status error standing.
            case K::AskedBy:
                log("hub change: asked by " + short_device_id(e.device));
                facts.hub_change = HubChangeProgress{PairingRole::Hub, sync::uuid_text(e.device),
                                                     clean_peer_name(e.name)};
                break;
            case K::Settled:
                log("hub change: settled with " + short_device_id(e.device));
                facts.hub_change.reset();
                break;
            case K::Failed:
                log("hub change: failed with " + short_device_id(e.device) + ": " +
                    std::string(hub_failure_name(e.failure)));
                facts.hub_change.reset();
                switch (e.failure) {
                    // Both give the same status error; only the log line tells Busy from Denied.
                    case sync::HubChangeFailure::Denied:
                    case sync::HubChangeFailure::Busy:
                        live.status_error = SyncErrorCode::HubChangeDenied;
                        break;
                    case sync::HubChangeFailure::Timeout:
                        live.status_error = SyncErrorCode::HubChangeTimeout;
                        break;
                    case sync::HubChangeFailure::Unavailable:
                        live.status_error = SyncErrorCode::HubOffline;
                        break;
                }
                break;
        }
    }

    void on(const out::StartedOver& e) {
        log("started over by " + short_device_id(e.by) + " to epoch " + std::to_string(e.epoch));
        auto& notices = live.notices;
        // Each epoch gives at most one notice, and epochs only count upwards. With 5 stored, a
        // report for 5 or 4 is logged but adds nothing, while 6 gives a notice and becomes the
        // stored value.
        if (notices.started_over_epoch && *notices.started_over_epoch >= e.epoch)
            return;
        notices.started_over_epoch = e.epoch;
        std::optional<Time> at;
        // The peer's time is unsigned. A value above the signed 64-bit maximum would turn negative
        // in the cast, so it is left out and `now` stands in for it.
        if (e.at <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            at = time_from_unix_millis(static_cast<std::int64_t>(e.at));
        StartedOver notice{"started-over-" + std::to_string(e.epoch), sync::uuid_text(e.by),
                           e.by_name ? std::optional(clean_peer_name(*e.by_name)) : std::nullopt,
                           at.value_or(now)};
        push_notice(notices, std::move(notice));
        jobs.push_back(job::SaveNotices{});
    }

    // Counts as sync activity, so the time moves here too, but without queueing a save of it.
    void on(const out::ChangesApplied& e) {
        live.last_sync_at = now;
        jobs.push_back(job::ApplyResult{e.changes});
    }

    // Takes in the full device list. The order matters: new devices are found against the old
    // known set before that is replaced, and the pairing decision at the end needs the new roster,
    // hub and online set.
    void on(const out::Directory& e) {
        auto& facts = live.session;
        std::vector<DeviceId> active;
        // This device is left out, so it never gets a notice about itself.
        for (const auto& d : e.devices)
            if (d.status == sync::DeviceStatus::active && !own(live, d.id))
                active.push_back(d.id);
        std::ranges::sort(active);
        active.erase(std::unique(active.begin(), active.end()), active.end());
        const std::set<DeviceId> active_set(active.begin(), active.end());

        auto& notices = live.notices;
        bool added = false;
        const bool this_is_hub = e.hub && own(live, *e.hub);
        // Without a known set this directory only becomes the baseline; otherwise every existing
        // device would be announced on first sight. With known {A} and active {A, B}, B alone gets
        // a notice. The hub itself gets none.
        if (notices.known && !this_is_hub) {
            std::optional<std::string> hub_name;
            if (e.hub)
                for (const auto& d : e.devices)
                    if (d.id == *e.hub) {
                        hub_name = clean_peer_name(d.name);
                        break;
                    }
            // Guards against a device that is listed twice, which would otherwise give two
            // notices.
            std::set<DeviceId> done;
            for (const auto& d : e.devices) {
                if (d.status != sync::DeviceStatus::active || !active_set.contains(d.id) ||
                    notices.known->contains(d.id) || done.contains(d.id))
                    continue;
                done.insert(d.id);
                const std::string id = sync::uuid_text(d.id);
                push_notice(notices,
                            DeviceAdded{"device-added-" + id, id, clean_peer_name(d.name), hub_name, now});
                added = true;
            }
        }
        bool known_changed = false;
        // The set is replaced, not merged. A device that stops being active drops out of it, and
        // is announced again if it comes back. This also runs on the hub, where no notices are
        // made.
        if (!notices.known || *notices.known != active_set) {
            notices.known = active_set;
            known_changed = true;
        }
        if (known_changed || added)
            jobs.push_back(job::SaveNotices{});

        // Pending devices keep their facts; revoked and unlisted ones lose them. An empty
        // directory therefore clears them all.
        std::set<DeviceId> listed;
        for (const auto& d : e.devices)
            if (d.status != sync::DeviceStatus::revoked)
                listed.insert(d.id);
        const auto removed = std::erase_if(live.device_facts,
                                           [&](const auto& entry) { return !listed.contains(entry.first); });
        if (removed > 0)
            jobs.push_back(job::SaveDeviceFacts{});

        // The names are cleaned in the stored copy, so readers of the roster need not do it again.
        // The code above works on the raw list and cleans each name it uses.
        facts.roster = e.devices;
        for (auto& d : facts.roster)
            d.name = clean_peer_name(d.name);
        facts.online = std::set<DeviceId>(e.online.begin(), e.online.end());
        facts.hub = e.hub;

        std::size_t n_active = 0, n_pending = 0, n_revoked = 0;
        // Points into facts.roster, so the roster must not be changed before the last use of
        // `mine` below.
        const sync::DeviceInfo* mine = nullptr;
        for (const auto& d : facts.roster) {
            if (d.status == sync::DeviceStatus::active)
                ++n_active;
            else if (d.status == sync::DeviceStatus::pending)
                ++n_pending;
            else
                ++n_revoked;
            if (own(live, d.id))
                mine = &d;
        }
        std::string line = "directory: " + std::to_string(n_active) + " active, " +
                           std::to_string(n_pending) + " pending, " + std::to_string(n_revoked) +
                           " removed, " + std::to_string(facts.online.size()) + " online, hub " +
                           (e.hub ? short_device_id(*e.hub) : std::string("none")) +
                           ", this device " +
                           (mine ? std::string(device_status_name(mine->status)) : "unlisted");
        // A summary equal to the last one is not logged again. It holds counts, so one peer going
        // offline while another comes online leaves no line.
        if (facts.last_directory_line != line) {
            log(line);
            facts.last_directory_line = std::move(line);
        }

        // When this device is itself the hub, there is no other device to receive a library from,
        // so waiting on would never end the rejoin.
        if (live.rejoining && e.hub && facts.own_id && *e.hub == *facts.own_id) {
            log("started over while joining: no library to receive");
            live.rejoining = false;
            jobs.push_back(job::SaveSettings{});
        }

        // An unknown own id counts as pending. A known id that the directory does not list does
        // not.
        const bool own_pending =
            !facts.own_id || (mine != nullptr && mine->status == sync::DeviceStatus::pending);
        // After a final end such as Rejected or Timeout no request starts by itself; the block
        // lasts until WaitingForHub or Paired clears last_pairing_end.
        const bool end_allows =
            !facts.last_pairing_end ||
            facts.last_pairing_end->reason == sync::PairingEndReason::Busy ||
            facts.last_pairing_end->reason == sync::PairingEndReason::Unavailable ||
            facts.last_pairing_end->reason == sync::PairingEndReason::Disconnected;
        // Covers a hub that comes online after this device entered Pending, and a retry after a
        // passing failure. All conditions must hold at once, so a running or just finished pairing
        // is not disturbed.
        if (facts.phase && facts.phase->kind == PhaseSummary::Kind::Pending && own_pending &&
            !facts.paired && !facts.pairing && facts.hub && facts.online.contains(*facts.hub) &&
            end_allows)
            jobs.push_back(job::PairWithHub{});
    }

    void on(const out::Error& e) {
        using K = sync::SessionErrorKind;
        std::string text;
        switch (e.kind) {
            case K::RelayError:
                // Unknown relay text is reduced to a short class, so free text from the connection
                // does not reach the event lines.
                if (is_known_relay_code(e.text))
                    text = "relay " + e.text;
                else
                    text = "connect: " + classify_connection_failure(e.text);
                break;
            case K::LibraryFailed:
                // What failed is kept: the bare words leave a failing library with no clue.
                text = e.text.empty() ? "library failed" : "library failed: " + e.text;
                break;
            case K::PeerError:
                text = "peer " + short_device_id(e.device) + " " + std::string(peer_error_name(e.code));
                break;
            case K::UntrustedHub: text = "untrusted hub " + short_device_id(e.device); break;
            case K::NotAllowed: text = "not allowed: " + e.text; break;
        }
        log("error: " + text);
        // A second pass chooses the status error, because not every logged error sets one.
        switch (e.kind) {
            case K::LibraryFailed: live.status_error = SyncErrorCode::LibraryFailed; break;
            case K::PeerError:
                // These two are logged only, and the current status error stays.
                if (e.code != sync::PeerErrorCode::UpdateNeeded &&
                    e.code != sync::PeerErrorCode::ClockSkew)
                    live.status_error = SyncErrorCode::PeerError;
                break;
            case K::UntrustedHub: live.status_error = SyncErrorCode::UntrustedHub; break;
            case K::NotAllowed: live.status_error = SyncErrorCode::NotAllowed; break;
            // Plain connection failures match none of these codes, so they leave the status error
            // as it was.
            case K::RelayError:
                if (e.text == "bad_frame" || e.text == "forbidden" || e.text == "bad_epoch" ||
                    e.text == "bad_message" || e.text == "unknown_device")
                    live.status_error = SyncErrorCode::RelayRefused;
                else if (e.text == "unavailable")
                    live.status_error = SyncErrorCode::StartOverUnavailable;
                else if (e.text == "stale_sign_in")
                    live.status_error = SyncErrorCode::StaleSignIn;
                break;
        }
    }

    void on(const out::FrameDropped& e) {
        log("dropped a frame from " + short_device_id(e.device) + ": " +
            std::string(frame_drop_name(e.reason)));
    }

    void on(const out::PeerHello& e) {
        if (own(live, e.device))
            return;
        // Kept in the form the lines show, so that what another device says about itself
        // can neither grow the file nor put strange text into the status.
        const std::string platform = restricted_peer_platform(e.platform);
        const std::string app = restricted_app_text(e.app);
        auto& facts = live.device_facts[e.device];
        // Compared in the restricted form, so a repeated hello neither logs nor saves, even if the
        // raw text differs but is cut down to the same "other".
        if (facts.platform == platform && facts.app == app)
            return;
        facts.platform = platform;
        facts.app = app;
        log("hello from " + short_device_id(e.device) + ": " + platform + " " + app);
        jobs.push_back(job::SaveDeviceFacts{});
    }

    void on(const out::PeerSynced& e) {
        if (own(live, e.device))
            return;
        live.device_facts[e.device].last_sync_at = now;
        // The gap runs per device: a save for one peer at 0 s does not hold back another's at 10
        // s. A time skipped here stays in memory until a later save.
        const auto it = live.facts_saved_at.find(e.device);
        if (it != live.facts_saved_at.end() && now - it->second < k_save_gap)
            return;
        live.facts_saved_at[e.device] = now;
        jobs.push_back(job::SaveDeviceFacts{});
    }

    void on(const out::ClockOffset& e) { live.session.clock_offset_ms = e.millis; }

    void on(const out::KeyEpoch& e) {
        log("key epoch " + (e.has_key ? "Some(" + std::to_string(e.epoch) + ")" : std::string("None")));
        auto& facts = live.session;
        if (e.has_key) {
            if (live.status_error == SyncErrorCode::KeyLost)
                live.status_error.reset();
            // Only a change from one known epoch to another ends the rejoin: 3 followed by 4 does,
            // 3 followed by 3 or a first epoch does not. The last sync time is dropped along with
            // it.
            if (live.rejoining && facts.key_epoch && *facts.key_epoch != e.epoch) {
                live.rejoining = false;
                live.last_sync_at.reset();
                jobs.push_back(job::SaveSettings{});
            }
            facts.key_epoch = e.epoch;
        } else {
            facts.key_epoch.reset();
        }
    }

    void on(const out::UpdateFrom& e) {
        if (e.device)
            log("update needed for " + short_device_id(*e.device));
        // An event without a device clears the field, and does so without a log line.
        live.session.update_from = e.device;
    }

    // Nothing to record, but the visit in reduce_session_event needs an overload for each kind of
    // output to compile.
    void on(const out::RelayText&) {}
    void on(const out::RelayBinary&) {}

    void on(const ev::ConnectionClosed& e) {
        // A missing and an empty reason both become empty text; anything that is not a short
        // lower-case code becomes "other".
        const std::string reason = e.reason ? restricted_code_text(*e.reason) : std::string();
        log("closed: " + (e.code ? std::to_string(*e.code) : std::string("none")) + " " + reason);
        live.session.last_close = LastClose{e.code, reason};
    }

    void on(const ev::ReconnectScheduled& e) {
        // The cast cuts off fractions, so a wait of 1500 ms is logged as 1 s.
        log("retrying in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(e.wait).count()) + " s");
    }

    void on(const ev::ClientStopped& e) {
        log("stopped: " + std::string(stop_reason_name(e.reason)));
        auto& facts = live.session;
        // Clears what holds only while the client runs. The roster, the hub and the last close
        // stay.
        facts.phase.reset();
        facts.pairing.reset();
        facts.hub_change.reset();
        facts.online.clear();
        // A plain shutdown clears stop_reason instead of being stored, so a stored reason always
        // means the client stopped for some other cause.
        if (e.reason == StopReason::Shutdown)
            live.stop_reason.reset();
        else
            live.stop_reason = e.reason;
    }
};

// Covers the ASCII and C1 control characters and the Unicode direction marks, embeddings,
// overrides and isolates, which could reorder the text around a name. Ordinary right-to-left
// letters pass.
bool is_bidi_or_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Only Syncing and Paused carry details, as in "Syncing { done: 3, total: 10 }" or
// "Paused(Offline)".
std::string phase_summary_name(const PhaseSummary& s) {
    switch (s.kind) {
        case PhaseSummary::Kind::Connecting: return "Connecting";
        case PhaseSummary::Kind::Pending: return "Pending";
        case PhaseSummary::Kind::Online: return "Online";
        case PhaseSummary::Kind::Syncing:
            return "Syncing { done: " + std::to_string(s.done) + ", total: " + std::to_string(s.total) +
                   " }";
        case PhaseSummary::Kind::Paused:
            return "Paused(" + std::string(pause_reason_name(s.reason)) + ")";
    }
    return "Connecting";
}

std::string_view stop_reason_name(StopReason reason) {
    switch (reason) {
        case StopReason::Shutdown: return "Shutdown";
        case StopReason::Auth: return "Auth";
        case StopReason::Revoked: return "Revoked";
        case StopReason::UpdateNeeded: return "UpdateNeeded";
        case StopReason::DeviceLimit: return "DeviceLimit";
        case StopReason::Replaced: return "Replaced";
    }
    return "Shutdown";
}

std::string_view pairing_role_name(PairingRole role) {
    return role == PairingRole::Asking ? "Asking" : "Hub";
}

// Differs from restricted_peer_platform only for empty text, which stays empty. "bad_epoch"
// passes, while "Going away" becomes "other".
std::string restricted_code_text(std::string_view text) {
    if (text.empty())
        return {};
    return restricted_peer_platform(text);
}

// Text that breaks the rule is replaced as a whole, not trimmed: "linux" passes, "Linux" and empty
// text become "other". The limit is 32 bytes.
std::string restricted_peer_platform(std::string_view text) {
    if (text.empty() || text.size() > 32 || !std::ranges::all_of(text, is_lower_code_char))
        return "other";
    return std::string(text);
}

// Empty text passes and stays empty, because all_of holds for an empty range. "1.4.2" passes, but
// "1.4 beta" becomes "other" for its space.
std::string restricted_app_text(std::string_view text) {
    if (text.size() > 32 || !std::ranges::all_of(text, is_app_char))
        return "other";
    return std::string(text);
}

// Rebuilds the name one character at a time, leaving out controls and direction marks, up to 128
// UTF-16 units. The result can be empty.
std::string clean_peer_name(std::string_view name) {
    std::string out;
    std::size_t units = 0;
    for (std::size_t at = 0; at < name.size();) {
        // The loop relies on a length of at least 1 for each decode; with 0 it would never end.
        const auto d = utf8::decode_next(name, at);
        at += d.length;
        if (is_bidi_or_control(d.scalar))
            continue;
        // Characters from U+10000 up take two UTF-16 units. After 127 letters an emoji would make
        // 129, so the name ends before it and no character is split.
        const std::size_t u = d.scalar >= 0x10000 ? 2 : 1;
        if (units + u > 128)
            break;
        units += u;
        utf8::append_scalar(out, d.scalar);
    }
    return out;
}

// Returns fixed words, or "http" with three digits, and never the text itself. The first match
// wins, so the order of the checks is part of the result.
std::string classify_connection_failure(std::string_view text) {
    const std::string t = ascii_lowercase(text);
    const auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
    if (has("account changed"))
        return "account changed";
    if (has("no account credentials"))
        return "no credentials";
    if (t.starts_with("the account service"))
        return "account service failed";
    constexpr std::string_view http = "http error: ";
    for (std::size_t at = t.find(http); at != std::string::npos; at = t.find(http, at + 1)) {
        const std::size_t d = at + http.size();
        const auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
        // Takes exactly three digits: "http error: 503" gives "http 503", while "http error: 5031"
        // is passed over and the search goes on. The lambda checks the bounds, so the text may end
        // anywhere.
        if (digit(d) && digit(d + 1) && digit(d + 2) && !digit(d + 3))
            return "http " + t.substr(d, 3);
    }
    if (has("tls") || has("certificate"))
        return "tls";
    // Stands before the timeout check, so "dns lookup timed out" is classed as "dns".
    if (has("dns") || has("lookup") || has("resolve") || has("nodename"))
        return "dns";
    if (has("refused"))
        return "refused";
    if (has("timed out") || has("timeout"))
        return "timeout";
    if (has("reset") || has("broken pipe") || has("unexpected eof"))
        return "reset";
    return "other";
}

// Takes no lock and reads no clock; the caller sees to both. A SessionOutput is itself a variant
// and needs a second visit, while the other client events go straight to their overload.
std::vector<ClientJob> reduce_session_event(LiveState& live, const sync::ClientEvent& event,
                                            Clock::time_point now) {
    Reducer r{live, now, {}};
    std::visit(Overloaded{
                   [&](const sync::SessionOutput& output) {
                       std::visit([&](const auto& o) { r.on(o); }, output);
                   },
                   [&](const auto& report) { r.on(report); },
               },
               event);
    // A member of a local object is not moved on return by itself; without the move the jobs would
    // be copied.
    return std::move(r.jobs);
}

std::vector<ClientJob> record_session_event(SyncState& state, const sync::ClientEvent& event) {
    // Held to the end, so event_tap also runs under this lock.
    std::lock_guard hold(state.live_mutex);
    const auto now = Clock::now();
    if (!state.event_tap)
        return reduce_session_event(state.live, event, now);
    // The event's own lines are told apart from the earlier ones, which go back before them.
    auto earlier = std::exchange(state.live.recent_events, {});
    // The list was emptied just before, so whatever it holds after this call comes from this
    // event.
    auto jobs = reduce_session_event(state.live, event, now);
    std::vector<std::string> lines;
    // Cuts the prefix up to the first space. In a line without one, npos + 1 wraps to 0 and the
    // whole line is kept.
    for (const auto& line : state.live.recent_events)
        lines.push_back(line.substr(line.find(' ') + 1));
    // Puts earlier lines back newest first, in front of the new ones, until the list is full. If
    // the event wrote 2 lines, up to k_recent_events - 2 earlier ones return and the oldest fall
    // away.
    while (!earlier.empty() && state.live.recent_events.size() < k_recent_events) {
        state.live.recent_events.push_front(std::move(earlier.back()));
        earlier.pop_back();
    }
    state.event_tap(event, now, lines);
    return jobs;
}

}  // namespace nt::sync_service
