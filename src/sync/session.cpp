/*
 * Filters the peer map and the online set into lists of copied ids, so a caller can change those
 * containers while walking a result.
 */
#include "sync/session.hpp"

namespace nt::sync {

std::vector<DeviceId> collect_peer_ids_not_settled(const PeerMap& peers) {
    std::vector<DeviceId> out;
    for (const auto& [id, peer] : peers)
        if (peer.send_slot_tag != k_send_slot_empty)
            out.push_back(id);
    return out;
}

std::vector<DeviceId> collect_idle_peer_ids(const PeerMap& peers, std::uint64_t now) {
    std::vector<DeviceId> out;
    for (const auto& [id, peer] : peers) {
        if (peer.hold != k_hold_clock_skew)
            continue;
        // The subtraction below is unsigned and would wrap for a hold time ahead of now, so that
        // case is settled first. A peer held at 100000 is listed at 160000 but not at 159999.
        const bool ahead = peer.hold_time > now;
        if (ahead || now - peer.hold_time >= k_clock_skew_hold_ms)
            out.push_back(id);
    }
    return out;
}

bool needs_peer_session(const SessionState& session, const DeviceId& id) {
    if (id == session.device.own)
        return false;
    if (!session.device.online.contains(id))
        return false;
    const auto device = session.device.devices.find(id);
    if (device == session.device.devices.end() || device->second.status != DeviceStatus::active)
        return false;
    const auto peer = session.peers.find(id);
    // A peer without a record qualifies, and so does one with a record and no hold, so true does
    // not mean that the peer has no record yet.
    return peer == session.peers.end() || peer->second.hold == k_no_hold;
}

std::vector<DeviceId> collect_devices_needing_peer_session(const SessionState& session) {
    std::vector<DeviceId> out;
    for (const auto& id : session.device.online)
        if (needs_peer_session(session, id))
            out.push_back(id);
    return out;
}

}  // namespace nt::sync
