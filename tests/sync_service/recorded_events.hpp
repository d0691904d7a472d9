/*
 * Turns client events into JSON and back, so that a recorded event can be rebuilt as the same
 * variant alternative. The two entry points, event_to_json and event_from_json, handle the
 * client's own events themselves and pass session outputs to the recorded helpers, which work in
 * pairs: an overload taking the C++ type writes, one taking json reads. The "type" string written
 * by one side picks the branch on the other, so names, keys and value forms have to change on both
 * sides together. Nothing is shared between calls. A missing key, a value of the wrong JSON kind,
 * a malformed id or an unknown type ends in an exception, not in a half-filled event.
 */
#pragma once

// The events a running sync client gave its worker, kept as JSON so that sessions recorded on
// the test relay can be replayed through the reducer. One recording is
//
//   {"session": NAME, "own_id": ID, "events": [{"at_ms": T, "event": E, "lines": [TEXT, ...]}]}
//
// with each event's lines as the live reducer logged them (without their times). An event is
// {"type": NAME, ...its fields}; device ids as text, enumerations as their numbers, bytes as
// hexadecimal.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/net_types.hpp"
#include "sync/replica_id.hpp"

namespace nt::sync_service::testing {

namespace recorded {

using nlohmann::json;

inline json id(const sync::DeviceId& d) { return sync::replica_id_text(d); }
// Reads what the overload above writes. Text that does not parse throws with the offending value
// in the message, so a bad recording stops at the field that broke it.
inline sync::DeviceId id(const json& j) {
    auto parsed = sync::parse_replica_id(j.get<std::string>());
    if (!parsed)
        throw std::runtime_error("not a device id: " + j.dump());
    return *parsed;
}
// No device is written as null, which the reader tests for first, because id() on a null would
// throw.
inline json opt_id(const std::optional<sync::DeviceId>& d) { return d ? id(*d) : json(nullptr); }
inline std::optional<sync::DeviceId> opt_id(const json& j) {
    return j.is_null() ? std::nullopt : std::optional(id(j));
}
// The number is the enumerator's value, so renumbering or reordering an enumeration changes what
// existing recordings mean.
template <typename E>
int num(E e) {
    return static_cast<int>(e);
}
// The cast has no range check: a number without a matching enumerator comes through as that bare
// value.
template <typename E>
E en(const json& j) {
    return static_cast<E>(j.get<int>());
}
// Raw bytes cannot go into a JSON string as they are, since nlohmann::json refuses to dump text
// that is not UTF-8. Two lower-case digits per byte keep the text plain ASCII and its length even.
template <typename Bytes>
std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        // The cast to unsigned comes before the shift, because a negative char would otherwise
        // give a negative index. Byte 0xAF gives 10 and 15, so "af".
        out.push_back(digits[static_cast<std::uint8_t>(b) >> 4]);
        out.push_back(digits[static_cast<std::uint8_t>(b) & 15]);
    }
    return out;
}
inline std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    // Testing i + 1 against the size keeps each pair inside the text and, unlike size() - 1,
    // cannot wrap round when the text is empty. For "0aff" the loop runs at 0 and 2, giving 10 and
    // 255, and stops at 4.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline json device(const sync::DeviceInfo& d) {
    // Each inner brace is a two-element list that starts with a string, which is what makes
    // nlohmann::json build an object here and not an array. The other writers rely on the same
    // rule.
    return {{"id", id(d.id)}, {"name", d.name}, {"key", hex(d.key)}, {"status", num(d.status)},
            {"last_seen", d.last_seen}};
}
inline sync::DeviceInfo device(const json& j) {
    sync::DeviceInfo d;
    d.id = id(j.at("id"));
    d.name = j.at("name").get<std::string>();
    const auto key = unhex(j.at("key").get<std::string>());
    // The key has a fixed size, so the copy is bounded by the shorter of the two lengths: extra
    // bytes in the recording are ignored, and a shorter key sets just the leading bytes.
    std::copy_n(key.begin(), std::min(key.size(), d.key.size()), d.key.begin());
    d.status = en<sync::DeviceStatus>(j.at("status"));
    d.last_seen = j.at("last_seen").get<std::uint64_t>();
    return d;
}
inline json ids(const std::vector<sync::DeviceId>& list) {
    // A default json is null, so without this an empty list would be recorded as null and not as
    // [].
    json out = json::array();
    for (const auto& d : list)
        out.push_back(id(d));
    return out;
}
inline std::vector<sync::DeviceId> ids(const json& j) {
    std::vector<sync::DeviceId> out;
    for (const auto& d : j)
        out.push_back(id(d));
    return out;
}
inline json applied(const sync::AppliedChanges& c) {
    return {{"bookmark_ids", c.bookmark_ids}, {"feed_uids", ids(c.feed_uids)},
            {"whole_library", c.whole_library}, {"feeds", c.feeds}};
}
// The values fill the struct by position. The two flags at the end are both bool, so swapping them
// would still compile.
inline sync::AppliedChanges applied(const json& j) {
    return {j.at("bookmark_ids").get<std::vector<std::int64_t>>(), ids(j.at("feed_uids")),
            j.at("whole_library").get<bool>(), j.at("feeds").get<bool>()};
}

inline json output(const sync::SessionOutput& o) {
    namespace out = sync::output;
    // The lambda names its return type because a braced list cannot be deduced. Branches are
    // chosen at compile time, and the last else takes whatever is left, written as "update_from";
    // a new alternative therefore needs its own branch before it, and a matching one in the
    // reader.
    return std::visit(
        [](const auto& e) -> json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, out::RelayText>)
                return {{"type", "relay_text"}, {"text", e.text}};
            else if constexpr (std::is_same_v<T, out::RelayBinary>)
                return {{"type", "relay_binary"}, {"bytes", hex(e.bytes)}};
            else if constexpr (std::is_same_v<T, out::PhaseChanged>)
                return {{"type", "phase"}, {"kind", num(e.summary.kind)}, {"done", e.summary.done},
                        {"total", e.summary.total}, {"reason", num(e.summary.reason)}};
            else if constexpr (std::is_same_v<T, sync::PairingEvent>)
                return {{"type", "pairing"}, {"kind", num(e.kind)}, {"device", id(e.device)},
                        {"name", e.name}, {"code", e.code}, {"role", num(e.role)},
                        {"reason", num(e.reason)}, {"update_hub", e.update_hub}};
            else if constexpr (std::is_same_v<T, sync::HubChangeEvent>)
                return {{"type", "hub_change"}, {"kind", num(e.kind)}, {"device", id(e.device)},
                        {"name", e.name}, {"failure", num(e.failure)}};
            else if constexpr (std::is_same_v<T, out::StartedOver>)
                return {{"type", "started_over"}, {"epoch", e.epoch}, {"by", id(e.by)}, {"at", e.at},
                        {"by_name", e.by_name ? json(*e.by_name) : json(nullptr)}};
            else if constexpr (std::is_same_v<T, out::ChangesApplied>)
                return {{"type", "changes_applied"}, {"changes", applied(e.changes)}};
            else if constexpr (std::is_same_v<T, out::Directory>) {
                json devices = json::array();
                for (const auto& d : e.devices)
                    devices.push_back(device(d));
                return {{"type", "directory"}, {"hub", opt_id(e.hub)}, {"devices", devices},
                        {"online", ids(e.online)}};
            } else if constexpr (std::is_same_v<T, out::Error>)
                return {{"type", "error"}, {"kind", num(e.kind)}, {"text", e.text},
                        {"device", id(e.device)}, {"code", num(e.code)}};
            else if constexpr (std::is_same_v<T, out::FrameDropped>)
                return {{"type", "frame_dropped"}, {"device", id(e.device)}, {"reason", num(e.reason)}};
            else if constexpr (std::is_same_v<T, out::PeerHello>)
                return {{"type", "peer_hello"}, {"device", id(e.device)}, {"platform", e.platform},
                        {"app", e.app}};
            else if constexpr (std::is_same_v<T, out::PeerSynced>)
                return {{"type", "peer_synced"}, {"device", id(e.device)}};
            else if constexpr (std::is_same_v<T, out::ClockOffset>)
                return {{"type", "clock_offset"}, {"millis", e.millis}};
            else if constexpr (std::is_same_v<T, out::KeyEpoch>)
                return {{"type", "key_epoch"}, {"has_key", e.has_key}, {"epoch", e.epoch}};
            else
                return {{"type", "update_from"}, {"device", opt_id(e.device)}};
        },
        o);
}

// Rebuilds the alternative named by "type". The structs are filled by position, so the order of
// the values must follow the member order; neighbours of one type, such as done and total or name
// and code, would swap without a compile error.
inline sync::SessionOutput output(const json& j) {
    namespace out = sync::output;
    const auto type = j.at("type").get<std::string>();
    if (type == "relay_text")
        return out::RelayText{j.at("text").get<std::string>()};
    if (type == "relay_binary")
        return out::RelayBinary{unhex(j.at("bytes").get<std::string>())};
    // The writer flattens the summary's four fields into the event; the inner braces here gather
    // them into the summary again.
    if (type == "phase")
        return out::PhaseChanged{{en<sync::PhaseSummary::Kind>(j.at("kind")), j.at("done").get<std::uint64_t>(),
                                  j.at("total").get<std::uint64_t>(), en<sync::PauseReason>(j.at("reason"))}};
    if (type == "pairing")
        return sync::PairingEvent{en<sync::PairingEvent::Kind>(j.at("kind")), id(j.at("device")),
                                  j.at("name").get<std::string>(), j.at("code").get<std::string>(),
                                  en<sync::PairingRole>(j.at("role")), en<sync::PairingEndReason>(j.at("reason")),
                                  j.at("update_hub").get<bool>()};
    if (type == "hub_change")
        return sync::HubChangeEvent{en<sync::HubChangeEvent::Kind>(j.at("kind")), id(j.at("device")),
                                    j.at("name").get<std::string>(), en<sync::HubChangeFailure>(j.at("failure"))};
    if (type == "started_over")
        return out::StartedOver{j.at("epoch").get<std::uint32_t>(), id(j.at("by")), j.at("at").get<std::uint64_t>(),
                                j.at("by_name").is_null() ? std::nullopt
                                                          : std::optional(j.at("by_name").get<std::string>())};
    if (type == "changes_applied")
        return out::ChangesApplied{applied(j.at("changes"))};
    if (type == "directory") {
        std::vector<sync::DeviceInfo> devices;
        for (const auto& d : j.at("devices"))
            devices.push_back(device(d));
        return out::Directory{opt_id(j.at("hub")), std::move(devices), ids(j.at("online"))};
    }
    if (type == "error")
        return out::Error{en<sync::SessionErrorKind>(j.at("kind")), j.at("text").get<std::string>(),
                          id(j.at("device")), en<sync::PeerErrorCode>(j.at("code"))};
    if (type == "frame_dropped")
        return out::FrameDropped{id(j.at("device")), en<sync::FrameDropReason>(j.at("reason"))};
    if (type == "peer_hello")
        return out::PeerHello{id(j.at("device")), j.at("platform").get<std::string>(), j.at("app").get<std::string>()};
    if (type == "peer_synced")
        return out::PeerSynced{id(j.at("device"))};
    if (type == "clock_offset")
        return out::ClockOffset{j.at("millis").get<std::int64_t>()};
    if (type == "key_epoch")
        return out::KeyEpoch{j.at("has_key").get<bool>(), j.at("epoch").get<std::uint32_t>()};
    if (type == "update_from")
        return out::UpdateFrom{opt_id(j.at("device"))};
    // An unknown name throws and is not skipped, so a replay cannot silently run with an event
    // missing.
    throw std::runtime_error("not a recorded event: " + j.dump());
}

}  // namespace recorded

inline nlohmann::json event_to_json(const sync::ClientEvent& event) {
    using nlohmann::json;
    namespace ce = sync::client_event;
    // A session output is a variant inside this variant and is written flat, with no wrapper to
    // mark the nesting. An absent close code or reason becomes null, which stays distinct from 0
    // or an empty text. The reconnect wait is cut to whole milliseconds, so 1500 microseconds
    // would be kept as 1.
    return std::visit(
        [](const auto& e) -> json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, sync::SessionOutput>)
                return recorded::output(e);
            else if constexpr (std::is_same_v<T, ce::ConnectionClosed>)
                return {{"type", "connection_closed"}, {"code", e.code ? json(*e.code) : json(nullptr)},
                        {"reason", e.reason ? json(*e.reason) : json(nullptr)}};
            else if constexpr (std::is_same_v<T, ce::ReconnectScheduled>)
                return {{"type", "reconnect_scheduled"}, {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(e.wait).count()}};
            else
                return {{"type", "client_stopped"}, {"reason", recorded::num(e.reason)}};
        },
        event);
}

// Tries the three client-level names first and hands the rest to recorded::output. Because both
// levels share one set of type names, a session output must not reuse one of these three, or it
// would be read as the client event.
inline sync::ClientEvent event_from_json(const nlohmann::json& j) {
    namespace ce = sync::client_event;
    const auto type = j.at("type").get<std::string>();
    if (type == "connection_closed")
        return ce::ConnectionClosed{
            j.at("code").is_null() ? std::nullopt : std::optional(j.at("code").get<std::uint16_t>()),
            j.at("reason").is_null() ? std::nullopt : std::optional(j.at("reason").get<std::string>())};
    if (type == "reconnect_scheduled")
        return ce::ReconnectScheduled{std::chrono::milliseconds(j.at("wait_ms").get<std::int64_t>())};
    if (type == "client_stopped")
        return ce::ClientStopped{recorded::en<sync::StopReason>(j.at("reason"))};
    return recorded::output(j);
}

}  // namespace nt::sync_service::testing
