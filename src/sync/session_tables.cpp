/*
 * Looks up, removes and compares entries in tables that the caller owns, and keeps no state of its
 * own. Found records are handed back as pointers into the caller's map, a removed one is moved out
 * whole, and the queue functions filter in place.
 */
#include "sync/session_tables.hpp"

#include <algorithm>

namespace nt::sync {

std::optional<PeerSession> remove_peer_session(PeerMap& peers, const DeviceId& id) {
    auto node = peers.extract(id);
    if (node.empty())
        return std::nullopt;
    return std::move(node.mapped());
}

const DeviceInfo* find_device_info(const std::map<DeviceId, DeviceInfo>& devices, const DeviceId& id) {
    const auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
}

bool uuid_set_contains(const std::set<DeviceId>& ids, const DeviceId& id) { return ids.contains(id); }

bool uuid_set_remove(std::set<DeviceId>& ids, const DeviceId& id) { return ids.erase(id) > 0; }

void prune_entries_older_than_5min(PairingAttempts& attempts, std::uint64_t now) {
    // Written as time + 300000 > now without letting a time near the top wrap around.
    std::erase_if(attempts, [now](const PairingAttempt& a) {
        // At now = 1,000,000 an attempt from 700,000 is exactly 300,000 ms old and goes, while one
        // from 700,001 stays. One dated after now stays too.
        return !(a.time > now || now - a.time < 300'000);
    });
}

void remove_queue_entries_for_device(PairingAttempts& attempts, const DeviceId& id) {
    std::erase_if(attempts, [&](const PairingAttempt& a) { return a.peer && *a.peer == id; });
}

bool roster_entries_equal(std::span<const RosterEntry> first, std::span<const RosterEntry> second,
                          std::size_t count) {
    // The std::equal below has no end for the second list, so a short one must be turned away
    // first.
    if (first.size() < count || second.size() < count)
        return false;
    return std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count),
                      second.begin());
}

}  // namespace nt::sync
