#pragma once

// The lookups and list operations on the tables the session keeps between its steps: its id
// set, per-peer records and device records (ordered by id), its library keys by epoch, the
// queue of recent pairing attempts, and the comparison of two rosters' entry lists.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "sync/protocol.hpp"
#include "sync/session.hpp"

namespace nt::sync {

inline const PeerSession* find_peer_session(const PeerMap& peers, const DeviceId& id) {
    const auto it = peers.find(id);
    return it == peers.end() ? nullptr : &it->second;
}
inline PeerSession* find_peer_session(PeerMap& peers, const DeviceId& id) {
    const auto it = peers.find(id);
    return it == peers.end() ? nullptr : &it->second;
}
// Hands back the removed record, or nothing.
std::optional<PeerSession> remove_peer_session(PeerMap& peers, const DeviceId& id);

const DeviceInfo* find_device_info(const std::map<DeviceId, DeviceInfo>& devices, const DeviceId& id);

bool uuid_set_contains(const std::set<DeviceId>& ids, const DeviceId& id);
// Whether the id was there.
bool uuid_set_remove(std::set<DeviceId>& ids, const DeviceId& id);

// The entry held for exactly that epoch, or nothing.
template <typename KeyEntry>
const KeyEntry* library_key_for_epoch(const std::map<std::uint32_t, KeyEntry>& keys,
                                      std::uint32_t epoch) {
    const auto it = keys.find(epoch);
    return it == keys.end() ? nullptr : &it->second;
}

// One recent pairing attempt: an offer this device sent (no peer) or one received from a peer.
struct PairingAttempt {
    std::uint64_t time = 0;  // milliseconds on the session's clock
    std::optional<DeviceId> peer;
    friend bool operator==(const PairingAttempt&, const PairingAttempt&) = default;
};
using PairingAttempts = std::deque<PairingAttempt>;

// Keeps the attempts whose time plus 300,000 ms is still ahead of now, in their order.
void prune_entries_older_than_5min(PairingAttempts& attempts, std::uint64_t now);
// Drops the attempts of that peer device; this device's and other devices' stay, in order.
void remove_queue_entries_for_device(PairingAttempts& attempts, const DeviceId& id);

// Place by place the same id and key over `count` entries; the caller has checked both lists
// hold that many.
bool roster_entries_equal(std::span<const RosterEntry> first, std::span<const RosterEntry> second,
                          std::size_t count);

}  // namespace nt::sync
