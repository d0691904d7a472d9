#pragma once

// The replay guard of received frames, one counter map per frame kind. A pairing frame's
// header is not authenticated, so its counter must never touch the counters of sealed frames:
// a forged pairing frame with a device's stream id and the highest counter would otherwise
// silence that device's sealed frames until its key changed. A sealed counter is raised only
// for a frame that opened, a pairing counter only once its message passed its checks; before
// that the guard is asked with a check that changes nothing.

#include <cstdint>
#include <optional>

#include "sync/crypto.hpp"
#include "sync/frames.hpp"

namespace nt::sync {

// Whether raise_counter_if_newer would accept the counter; changes nothing.
bool check_frame_counter(const ReplayCounterMap& map, const SyncId& first, const SyncId& second,
                         std::uint64_t counter);

class FrameReplayGuard {
  public:
    // Whether a frame of this kind from sender on stream would be taken; changes nothing.
    bool check(FrameKind kind, const DeviceId& sender, const StreamId& stream,
               std::uint64_t counter) const;
    // Takes the counter when it is newer (the first of a stream always is) and says so. Call
    // it for a sealed frame after it opened, for a pairing frame after its message passed its
    // signature, commitment and sender checks.
    bool raise_if_newer(FrameKind kind, const DeviceId& sender, const StreamId& stream,
                        std::uint64_t counter);

    // The counter taken last from sender on stream, if any.
    std::optional<std::uint64_t> last_counter(FrameKind kind, const DeviceId& sender,
                                              const StreamId& stream) const;

  private:
    const ReplayCounterMap& map_of(FrameKind kind) const {
        return kind == FrameKind::Sealed ? sealed_ : pairing_;
    }
    ReplayCounterMap sealed_;
    ReplayCounterMap pairing_;
};

}  // namespace nt::sync
