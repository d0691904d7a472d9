/*
 * Checks how sync frames are sealed, opened and refused, and how the keys, codes and hashes of a
 * pairing exchange depend on their inputs. The opener has to supply the key and both parties
 * again, because a frame carries only its header and the body. Refusals come in two sorts:
 * BadFrame for bytes without the shape of a sealed frame, CannotOpen for well-shaped ones whose
 * key, parties or contents don't match.
 */
#include "sync/frames.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sync/key_schedule.hpp"

#include "sync/sync_codec_support.hpp"

namespace nt::sync {
namespace {

using testing::deflate_raw;
using testing::filled;

using Bytes = std::vector<std::uint8_t>;


// filled<N>(start) counts up from start: key holds 1 to 32, sender 100 to 115, receiver 150 to
// 165. The device ids share no byte, so a mixed-up party shows.
struct FrameSetup {
    Bytes32 key = filled<32>(1);
    DeviceId sender = filled<16>(100);
    DeviceId receiver = filled<16>(150);
    DeviceId other = filled<16>(200);
    FrameHeader header{filled<16>(50), 7, 3, FrameKind::Sealed};
};

TEST(SyncFramesTest, EmptyBodyAndLayout) {
    FrameSetup s;
    s.header.counter = 1;
    s.header.epoch = 4294967295u;
    const auto frame = seal_sync_frame(s.key, s.header, s.sender,
                                       FrameAddressee::one_device(s.receiver), {});
    // 30 header bytes plus the 16 that sealing adds, with nothing between them for the empty body.
    ASSERT_EQ(frame.size(), 46u);
    EXPECT_EQ(frame[0], 1);
    EXPECT_EQ(frame[1], 1);
    // Numbers go high byte first: the epoch in bytes 2 to 5, the counter in 22 to 29, and the 16
    // bytes of the stream id between them.
    EXPECT_EQ(Bytes(frame.begin() + 2, frame.begin() + 6), Bytes(4, 0xff));
    EXPECT_EQ(Bytes(frame.begin() + 22, frame.begin() + 30), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    auto opened = open_sync_frame(s.key, s.sender, s.receiver, frame).value();
    EXPECT_TRUE(opened.body.empty());
    EXPECT_EQ(opened.header, s.header);
}

TEST(SyncFramesTest, ShortOrForeignFramesAreBadFramesNotUnopenable) {
    FrameSetup s;
    const Bytes body = {1, 2, 3};
    const auto frame =
        seal_sync_frame(s.key, s.header, s.sender, FrameAddressee::one_device(s.receiver), body);
    // 46 bytes is a sealed frame with an empty body, so 45 is the longest cut that is too short
    // whatever it holds.
    for (std::size_t n = 0; n <= 45; ++n) {
        const Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(open_sync_frame(s.key, s.sender, s.receiver, cut).error(),
                  FrameOpenError::BadFrame) << n;
    }
    for (std::uint8_t version : {0, 2, 255}) {
        auto f = frame;
        f[0] = version;
        EXPECT_EQ(open_sync_frame(s.key, s.sender, s.receiver, f).error(), FrameOpenError::BadFrame);
    }
    for (std::uint8_t kind : {0, 3, 255}) {
        auto f = frame;
        f[1] = kind;
        EXPECT_EQ(open_sync_frame(s.key, s.sender, s.receiver, f).error(), FrameOpenError::BadFrame);
    }
}

TEST(SyncFramesTest, EveryChangedByteOrWrongPartyCannotOpen) {
    FrameSetup s;
    const Bytes body(300, 0x5a);
    const auto frame =
        seal_sync_frame(s.key, s.header, s.sender, FrameAddressee::one_device(s.receiver), body);
    // The untouched frame must open first, or the refusals below would prove nothing.
    EXPECT_EQ(open_sync_frame(s.key, s.sender, s.receiver, frame).value().body, body);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        auto f = frame;
        // Flipping just the low bit would give kind 0, which is refused for its shape before the
        // contents matter.
        f[i] ^= i == 1 ? 0x03 : 0x01;  // the kind goes 1 -> 2, still a kind
        const auto r = open_sync_frame(s.key, s.sender, s.receiver, f);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error(), i == 0 ? FrameOpenError::BadFrame : FrameOpenError::CannotOpen) << i;
    }
    // One wrong input at a time: sender, receiver, then key.
    EXPECT_EQ(open_sync_frame(s.key, s.other, s.receiver, frame).error(), FrameOpenError::CannotOpen);
    EXPECT_EQ(open_sync_frame(s.key, s.sender, s.other, frame).error(), FrameOpenError::CannotOpen);
    EXPECT_EQ(open_sync_frame(filled<32>(2), s.sender, s.receiver, frame).error(),
              FrameOpenError::CannotOpen);
}

TEST(SyncFramesTest, FramesForAllDevicesOpenEverywhere) {
    FrameSetup s;
    const Bytes body = {9, 9};
    const auto frame = seal_sync_frame(s.key, s.header, s.sender, FrameAddressee::all_devices(), body);
    EXPECT_EQ(open_sync_frame(s.key, s.sender, s.receiver, frame).value().body, body);
    EXPECT_EQ(open_sync_frame(s.key, s.sender, s.other, frame).value().body, body);
    // The addressee is part of what is sealed: "all" and "none" are different addressees, and
    // neither stands in for the other.
    EXPECT_EQ(open_sync_frame_for(s.key, s.sender, FrameAddressee::no_device(), frame).error(),
              FrameOpenError::CannotOpen);
    const auto none = seal_sync_frame(s.key, s.header, s.sender, FrameAddressee::no_device(), body);
    EXPECT_TRUE(open_sync_frame_for(s.key, s.sender, FrameAddressee::no_device(), none));
}

TEST(SyncFramesTest, SendersStreamsAndEpochsGiveTheirOwnFrames) {
    FrameSetup s;
    const Bytes body = {1, 2, 3, 4};
    const auto to = FrameAddressee::all_devices();
    std::set<Bytes> frames;
    // Key and body stay the same throughout, and a repeated frame would collapse in the set. The
    // sender isn't in the header, so the first two frames can differ only after byte 30.
    frames.insert(seal_sync_frame(s.key, s.header, s.sender, to, body));
    frames.insert(seal_sync_frame(s.key, s.header, s.other, to, body));
    auto h = s.header;
    h.stream_id[0] ^= 1;
    frames.insert(seal_sync_frame(s.key, h, s.sender, to, body));
    // Start again from the original header, so that the epoch is the only difference.
    h = s.header;
    h.epoch += 1;
    frames.insert(seal_sync_frame(s.key, h, s.sender, to, body));
    EXPECT_EQ(frames.size(), 4u);
    const auto a = derive_frame_key(s.key, 3, s.header.stream_id, s.sender);
    const auto b = derive_frame_key(s.key, 3, s.header.stream_id, s.other);
    EXPECT_NE(a.bytes(), b.bytes());
}

TEST(SyncFramesTest, PairingFramesCarryTheBodyInTheClear) {
    FrameSetup s;
    const Bytes packed = {0xde, 0xad};
    const auto frame = write_pairing_frame(s.header, packed);
    // 30 header bytes and the 2 of the body; no 16 bytes are added, as nothing is sealed.
    ASSERT_EQ(frame.size(), 32u);
    const auto h = read_frame_header(frame).value();
    // The header passed in says Sealed, so the writer sets the kind itself.
    EXPECT_EQ(h.kind, FrameKind::Pairing);
    EXPECT_EQ(h.counter, s.header.counter);
    EXPECT_EQ(Bytes(frame.begin() + 30, frame.end()), packed);
}

TEST(SyncKeyScheduleTest, CodesAndTranscripts) {
    EXPECT_EQ(pair_code_text(0), "000000");
    EXPECT_EQ(pair_code_text(4242), "004242");
    EXPECT_EQ(pair_code_text(999999), "999999");
    ExchangeParty joining{filled<32>(1), filled<32>(40), filled<16>(80)};
    ExchangeParty hub{filled<32>(100), filled<32>(140), filled<16>(180)};
    const auto shared = filled<32>(7);
    const auto pairing = pairing_transcript_hash(ExchangeKind::Pairing, joining, hub);
    // The hash depends on the kind of exchange and on who has which role, not just on the two
    // parties.
    EXPECT_NE(pairing, pairing_transcript_hash(ExchangeKind::Rekey, joining, hub));
    EXPECT_NE(pairing, pairing_transcript_hash(ExchangeKind::Pairing, hub, joining));
    // Below a million, so the code fits the six digits of pair_code_text.
    EXPECT_LT(derive_pair_code(shared, pairing), 1'000'000u);
    const auto commit = pair_commit_hash(joining, hub.device);
    auto other = joining;
    other.eph[0] ^= 1;
    EXPECT_NE(commit, pair_commit_hash(other, hub.device));
    other = joining;
    other.key[0] ^= 1;
    EXPECT_NE(commit, pair_commit_hash(other, hub.device));
    // Swaps the two device ids between the arguments: the same ids in other places must give
    // another hash.
    other = joining;
    other.device = hub.device;
    EXPECT_NE(commit, pair_commit_hash(other, joining.device));
    EXPECT_NE(derive_pairing_key(ExchangeKind::Pairing, shared, pairing).bytes(),
              derive_pairing_key(ExchangeKind::Rekey, shared, pairing).bytes());
    // Sizes count the letters only; a label that took in its terminating zero would be one longer.
    EXPECT_EQ(k_frame_key_label.size(), 19u);
    EXPECT_EQ(k_pair_key_label.size(), 19u);
    EXPECT_EQ(k_rekey_key_label.size(), 20u);
    EXPECT_EQ(k_pair_code_label.size(), 20u);
    EXPECT_EQ(k_commitment_label.size(), 25u);
    EXPECT_EQ(k_pairing_transcript_label.size(), 18u);
    EXPECT_EQ(k_rekey_transcript_label.size(), 19u);
}

}  // namespace
}  // namespace nt::sync
