/*
 * Compares a frame's counter with the last one taken for its sender and stream, in the map of its
 * frame kind.
 */
#include "sync/replay_guard.hpp"

namespace nt::sync {

bool check_frame_counter(const ReplayCounterMap& map, const SyncId& first, const SyncId& second,
                         std::uint64_t counter) {
    const auto it = map.find({first, second});
    // Strictly greater, so with 7 stored, 7 is refused and 8 passes. A pair without an entry
    // passes with any counter, 0 included.
    return it == map.end() || counter > it->second;
}

bool FrameReplayGuard::check(FrameKind kind, const DeviceId& sender, const StreamId& stream,
                             std::uint64_t counter) const {
    return check_frame_counter(map_of(kind), sender, stream, counter);
}

bool FrameReplayGuard::raise_if_newer(FrameKind kind, const DeviceId& sender,
                                      const StreamId& stream, std::uint64_t counter) {
    // map_of returns a const map, so the choice is repeated here. Both must agree, or check would
    // read counters that raising never touches.
    return raise_counter_if_newer(kind == FrameKind::Sealed ? sealed_ : pairing_, sender, stream,
                                  counter);
}

std::optional<std::uint64_t> FrameReplayGuard::last_counter(FrameKind kind, const DeviceId& sender,
                                                            const StreamId& stream) const {
    const auto& map = map_of(kind);
    const auto it = map.find({sender, stream});
    if (it == map.end())
        return std::nullopt;
    return it->second;
}

}  // namespace nt::sync
