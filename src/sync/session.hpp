#pragma once

// The session's per-peer and device state that its steps filter, and the three list
// builders that snapshot the ids passing each filter, in ascending id order.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "sync/protocol.hpp"

namespace nt::sync {

inline constexpr std::uint8_t k_send_slot_empty = 2;
inline constexpr std::uint8_t k_no_hold = 0xFF;
inline constexpr std::uint8_t k_hold_update_needed = 1;
inline constexpr std::uint8_t k_hold_clock_skew = 2;
// How long a peer that answered "clock_skew" is left alone.
inline constexpr std::uint64_t k_clock_skew_hold_ms = 60'000;

// What the filters read of one peer's record; the session adds the rest.
struct PeerSession {
    std::uint8_t send_slot_tag = k_send_slot_empty;  // 0 and 1: a transfer in progress
    std::uint8_t hold = k_no_hold;
    std::uint64_t hold_time = 0;  // milliseconds since 1970 of the peer's latest error answer
};

// Ordered by id (bytes compared unsigned, first most significant), as std::array compares.
using PeerMap = std::map<DeviceId, PeerSession>;

struct SessionDeviceState {
    DeviceId own{};
    std::set<DeviceId> online;
    std::map<DeviceId, DeviceInfo> devices;
    std::optional<DeviceId> hub;
};

// What needs_peer_session reads: the device state and the peer map.
struct SessionState {
    SessionDeviceState device;
    PeerMap peers;
};

// Peers with an outgoing transfer in progress.
std::vector<DeviceId> collect_peer_ids_not_settled(const PeerMap& peers);
// Peers held after "clock_skew" whose latest error answer is at least 60 s old, or whose
// hold time lies ahead of now (the clock was set back: waiting for that time could take
// arbitrarily long).
std::vector<DeviceId> collect_idle_peer_ids(const PeerMap& peers, std::uint64_t now);
// Another online, active device without a held record.
bool needs_peer_session(const SessionState& session, const DeviceId& id);
std::vector<DeviceId> collect_devices_needing_peer_session(const SessionState& session);

}  // namespace nt::sync
