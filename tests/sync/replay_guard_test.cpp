/*
 * Exercises FrameReplayGuard and the free functions check_frame_counter and
 * raise_counter_if_newer, which work on a bare ReplayCounterMap. A check only answers whether a
 * counter would be accepted; a raise gives the same answer and, when it is yes, stores the
 * counter. Counters are kept apart by frame kind, device and stream, and a new one must be
 * strictly above the one stored.
 */
#include "sync/replay_guard.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "sync/frames.hpp"

namespace nt::sync {
namespace {

DeviceId id(std::uint8_t b) {
    DeviceId d{};
    d.fill(b);
    return d;
}

TEST(SyncReplayGuardTest, AForgedPairingFrameLeavesSealedFramesAlone) {
    FrameReplayGuard guard;
    const auto device = id(1);
    const auto stream = id(2);
    EXPECT_TRUE(guard.raise_if_newer(FrameKind::Sealed, device, stream, 5));
    // The relay forges a pairing frame with the device's stream id and the highest counter.
    EXPECT_TRUE(guard.raise_if_newer(FrameKind::Pairing, device, stream,
                                     std::numeric_limits<std::uint64_t>::max()));
    // Sealed stands at 5 and Pairing at the 64-bit maximum. One counter shared by both kinds would
    // refuse 6 here.
    EXPECT_TRUE(guard.check(FrameKind::Sealed, device, stream, 6));
    EXPECT_TRUE(guard.raise_if_newer(FrameKind::Sealed, device, stream, 6));
    EXPECT_FALSE(guard.check(FrameKind::Pairing, device, stream, 7));
}

TEST(SyncReplayGuardTest, TheCheckChangesNothing) {
    FrameReplayGuard guard;
    const auto device = id(1);
    const auto stream = id(2);
    // A frame that fails to open (or a pairing message that fails its checks) is only checked.
    EXPECT_TRUE(guard.check(FrameKind::Sealed, device, stream, 100));
    EXPECT_TRUE(guard.check(FrameKind::Pairing, device, stream, 100));
    EXPECT_TRUE(guard.raise_if_newer(FrameKind::Sealed, device, stream, 3));
    EXPECT_TRUE(guard.check(FrameKind::Sealed, device, stream, 4));
    EXPECT_TRUE(guard.check(FrameKind::Sealed, device, stream, 4));
    EXPECT_FALSE(guard.check(FrameKind::Sealed, device, stream, 3));
    EXPECT_TRUE(guard.raise_if_newer(FrameKind::Sealed, device, stream, 4));
    EXPECT_FALSE(guard.raise_if_newer(FrameKind::Sealed, device, stream, 4));

    ReplayCounterMap map;
    EXPECT_TRUE(check_frame_counter(map, device, stream, 0));
    EXPECT_TRUE(map.empty());
    // A first counter of 0 is accepted, so a missing entry must not be treated as a stored 0; once
    // stored, the same 0 is refused.
    EXPECT_TRUE(raise_counter_if_newer(map, device, stream, 0));
    EXPECT_FALSE(check_frame_counter(map, device, stream, 0));
    // Swapping the two ids names a different entry, which is still absent.
    EXPECT_TRUE(check_frame_counter(map, stream, device, 0));
}

TEST(SyncReplayGuardTest, StreamsAndSendersKeepTheirOwnCounters) {
    FrameReplayGuard guard;
    EXPECT_TRUE(guard.raise_if_newer(FrameKind::Sealed, id(1), id(2), 9));
    EXPECT_TRUE(guard.raise_if_newer(FrameKind::Sealed, id(1), id(3), 0));
    EXPECT_TRUE(guard.raise_if_newer(FrameKind::Sealed, id(4), id(2), 0));
    EXPECT_FALSE(guard.raise_if_newer(FrameKind::Sealed, id(1), id(2), 9));
}

}  // namespace
}  // namespace nt::sync
