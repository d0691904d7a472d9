#pragma once

// What the running client reports reaches the live state here: one event at a time, under
// the live lock, with the current time. Each event changes the session facts, the notices
// or the device facts, may add an event line (the recent-events ring and the sync log), and
// answers the follow-up jobs the worker carries out.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/net_types.hpp"
#include "sync_service/state.hpp"

namespace nt::sync_service {

namespace job {
struct PairWithHub {
    friend bool operator==(const PairWithHub&, const PairWithHub&) = default;
};
struct SaveSettings {
    friend bool operator==(const SaveSettings&, const SaveSettings&) = default;
};
struct SaveNotices {
    friend bool operator==(const SaveNotices&, const SaveNotices&) = default;
};
struct SaveDeviceFacts {
    friend bool operator==(const SaveDeviceFacts&, const SaveDeviceFacts&) = default;
};
struct ApplyResult {
    sync::AppliedChanges changes;
    friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};
}  // namespace job
using ClientJob =
    std::variant<job::PairWithHub, job::SaveSettings, job::SaveNotices, job::SaveDeviceFacts,
                 job::ApplyResult>;

// Applies one event to the live state at `now` (the live lock is the caller's).
std::vector<ClientJob> reduce_session_event(LiveState& live, const sync::ClientEvent& event,
                                            std::chrono::system_clock::time_point now);

// Takes the live lock and applies the event with the current time.
std::vector<ClientJob> record_session_event(SyncState& state, const sync::ClientEvent& event);

// The class of a connection failure text: "account changed", "no credentials", "account
// service failed", "http NNN", "tls", "dns", "refused", "timeout", "reset" or "other".
std::string classify_connection_failure(std::string_view text);

// Texts from other devices and the relay as event lines show them.
std::string restricted_code_text(std::string_view text);  // close reasons, platforms
std::string restricted_app_text(std::string_view text);

// The names the event lines give.
std::string phase_summary_name(const sync::PhaseSummary& summary);
std::string_view stop_reason_name(StopReason reason);
std::string_view pairing_role_name(PairingRole role);

// A name a relay or another device gave, as shown and kept: control characters and the
// marks that reorder text dropped, then at most 128 UTF-16 code units.
std::string clean_peer_name(std::string_view name);
// A platform or application text a peer gave, kept as the event lines show it.
std::string restricted_peer_platform(std::string_view text);

}  // namespace nt::sync_service
