// Peer frames, the change exchange, pairing and rekey: the edge cases with their exact outputs,
// and the exchanges run between two real sessions.

#include <gtest/gtest.h>

#include "session_support.hpp"
#include "sync/session_internal.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;
using Lines = std::vector<std::string>;

// An active member #01 whose hub #02 is online, both at epoch 0; #03 is another member.
struct Member {
    // The harness argument is the device number, so this session is #01. The two remote devices
    // have no session of their own; they only make frames for it to receive.
    Harness h{1};
    RemoteDevice hub{2};
    RemoteDevice other{3};
    Member() {
        // The key and roster must be in place before the welcome. This roster names only #01 and
        // #02, although the directory below also lists #03, so a signed roster naming all three is
        // a real change in the roster test.
        h.give_key(0, k_key0, hub.who.id, roster_of({&h.me, &hub.who}));
        h.welcome(DeviceStatus::active, hub.who.id, 0,
                  {info(h.me, DeviceStatus::active), info(hub.who, DeviceStatus::active),
                   info(other.who, DeviceStatus::active)},
                  {h.me.id, hub.who.id, other.who.id});
    }
    // The seal is made with k_key0 whatever epoch is passed; the argument changes only the epoch
    // the frame claims. The returned lines are what that one step put out.
    Lines from_hub(const SyncMessage& m, std::uint32_t epoch = 0) {
        return h.binary(hub.sealed(k_key0, epoch, h.me.id, m, h.now));
    }
    // The hub greeted and pulled: an incoming batch is open.
    void open_round() {
        // Schema 15 is the one this session accepts (16 pauses it, see HelloSchemaAndRoster). The
        // lines of this step are dropped here, so a test compares only what comes after the
        // session's own pull.
        from_hub(session::Hello{2, 15, {}, true, "linux", "1"});
    }
};

// Builds one `changes` message of n groups, all credited to #02 and numbered 1 to n. Each call
// starts again at index 0, so messages sent one after the other repeat the same groups; the limit
// tests count those repeats as separate entries.
session::Changes changes_of(std::size_t n, bool last, std::size_t title_bytes = 0) {
    session::Changes c;
    for (std::size_t i = 0; i < n; ++i) {
        auto g = bookmark_group(static_cast<std::uint8_t>(i), dev(2), i + 1);
        // bookmark_group gets only the low byte of i, so the next two bytes are put into the uid
        // by hand. For i = 19,998 (0x4E1E) the call gets 0x1E, uid[2] gets 0x4E and uid[3] gets 0.
        g.uid[2] = static_cast<std::uint8_t>(i >> 8);
        g.uid[3] = static_cast<std::uint8_t>(i >> 16);
        if (title_bytes)
            g.fields[0].value = std::string(title_bytes, 'x');
        c.groups.push_back(std::move(g));
    }
    // The groups are numbered i + 1, so n is the number of the last one and the message claims
    // #02's changes up to exactly there.
    c.covers[dev(2)] = n;
    c.last = last;
    return c;
}

// ---- Envelope and frame checks -------------------------------------------------------------------

TEST(SessionFrames, EnvelopeAndFrameChecks) {
    Member m;
    RemoteDevice& x = m.other;
    // 1,048,576 bytes is the largest frame taken: it passes the size check and fails only at
    // authentication. One byte more and the whole envelope is refused, and the drop names #00
    // because no sender was taken from it.
    std::vector<std::uint8_t> frame(1'048'576, 0);
    frame[0] = 1;
    frame[1] = 1;
    EXPECT_EQ(m.h.binary(envelope(x.who.id, m.h.now, {})), (Lines{"dropped #03 Malformed"}));
    EXPECT_EQ(m.h.binary(envelope(x.who.id, m.h.now, frame)), (Lines{"dropped #03 Unauthentic"}));
    frame.push_back(0);
    EXPECT_EQ(m.h.binary(envelope(x.who.id, m.h.now, frame)), (Lines{"dropped #00 Malformed"}));
    EXPECT_EQ(m.h.binary({}), (Lines{"dropped #00 Malformed"}));
    // With an empty frame the envelope is nothing but its header, so removing one byte leaves the
    // header incomplete.
    auto short_envelope = envelope(x.who.id, m.h.now, {});
    short_envelope.pop_back();
    EXPECT_EQ(m.h.binary(short_envelope), (Lines{"dropped #00 Malformed"}));
    auto envelope_v2 = envelope(x.who.id, m.h.now, std::vector<std::uint8_t>(40, 1));
    // Byte 0 of the envelope is its own version. A wrong one is a plain Malformed drop without a
    // sender, unlike the version byte inside the frame further down, which leads to update_needed.
    envelope_v2[0] = 2;
    EXPECT_EQ(m.h.binary(envelope_v2), (Lines{"dropped #00 Malformed"}));
    EXPECT_TRUE(m.h.env.applied.empty());
    // A well-formed envelope that names this device as its sender is refused before its frame
    // matters: the result is Unexpected, not Unauthentic.
    auto own = envelope(m.h.me.id, m.h.now, std::vector<std::uint8_t>(40, 1));
    EXPECT_EQ(m.h.binary(own), (Lines{"dropped #01 Unexpected"}));
    // 29 bytes are too few for a frame, but the envelope around them is sound, so the drop can
    // name #03. The 40-byte frames below are long enough for their version and kind to be looked
    // at.
    EXPECT_EQ(m.h.binary(envelope(x.who.id, m.h.now, std::vector<std::uint8_t>(29, 1))),
              (Lines{"dropped #03 Malformed"}));
    // Version 2, and kind 3: this device cannot read the peer, and says so.
    std::vector<std::uint8_t> v2(40, 1);
    v2[0] = 2;
    EXPECT_EQ(m.h.binary(envelope(x.who.id, m.h.now, v2)),
              (Lines{"sync #03 error update_needed", "update-from #03", "phase Paused UpdateNeeded"}));
    // The first session is already paused by the version 2 frame, so kind 3 gets a fresh one in
    // which the phase change shows again.
    Member k;
    std::vector<std::uint8_t> kind3(40, 1);
    kind3[1] = 3;
    EXPECT_EQ(k.h.binary(envelope(k.other.who.id, k.h.now, kind3)),
              (Lines{"sync #03 error update_needed", "update-from #03", "phase Paused UpdateNeeded"}));
}

TEST(SessionFrames, FlippedTagBitAndUnknownField) {
    Member m;
    auto bytes = m.hub.sealed(k_key0, 0, m.h.me.id, session::HubRequest{}, m.h.now);
    // Flipping one bit of the last byte spoils the tag and leaves the length and header intact, so
    // the frame reaches the authentication step and fails there. The peer is sent nothing.
    bytes.back() ^= 1;
    EXPECT_EQ(m.h.binary(bytes), (Lines{"dropped #02 Unauthentic"}));
    // A body with a member this version does not know: the peer is newer.
    auto body = *pack_json_text(R"({"t":"ack","vector":{},"extra":1})");
    // This frame is built by hand because the body is not one that a message type can produce. It
    // still takes the next number from the hub's counter and is sealed with the right key, so it
    // opens and only its content is at issue.
    FrameHeader h{m.hub.stream, m.hub.counter++, 0, FrameKind::Sealed};
    auto frame = seal_sync_frame(k_key0, h, m.hub.who.id, FrameAddressee::one_device(m.h.me.id), body);
    EXPECT_EQ(m.h.binary(envelope(m.hub.who.id, m.h.now, frame)),
              (Lines{"sync #02 error update_needed", "update-from #02", "phase Paused UpdateNeeded"}));
}

TEST(SessionFrames, EpochsNewerAndRetired) {
    Member m;
    m.h.text(control::Account{m.hub.who.id, 5});  // asks for the key once
    // Forgetting the open request lets the frame under epoch 5 start a new one, which is the
    // rekey_offer expected after the drop.
    m.h.s->rekey.reset();
    EXPECT_EQ(m.h.binary(m.hub.sealed(repeated_byte_key(5), 5, m.h.me.id, session::HubRequest{}, m.h.now)),
              (Lines{"dropped #02 UnknownEpoch", "pair #02 rekey_offer"}));
    Member r;
    r.h.s->key_ring[1] = KeyRingEntry{repeated_byte_key(1)};
    r.h.s->key_ring[0].retiring = true;
    // A retire time equal to the present already counts as reached. The frame is sealed with the
    // right key for epoch 0, yet it is dropped as UnknownEpoch, and epoch 1 is reported as the one
    // left.
    r.h.s->key_ring[0].retire_at = r.h.now;
    EXPECT_EQ(r.from_hub(session::HubRequest{}, 0), (Lines{"dropped #02 UnknownEpoch", "key-epoch 1"}));
}

TEST(SessionFrames, ReplayAndRestartedStream) {
    Member m;
    auto frame = m.hub.sealed(k_key0, 0, m.h.me.id, session::Ack{{}}, m.h.now);
    EXPECT_EQ(m.h.binary(frame), (Lines{"synced #02"}));
    EXPECT_EQ(m.h.binary(frame), (Lines{"dropped #02 Replayed"}));
    // A restarted peer counts from 0 again. That is accepted because the stream id is new too:
    // counters are compared within one stream, so the old stream's numbers do not block the new
    // one.
    m.hub.stream.fill(0x77);
    m.hub.counter = 0;
    EXPECT_EQ(m.from_hub(session::Ack{{}}), (Lines{"synced #02"}));
}

// ---- The change exchange -----------------------------------------------------------------------------

TEST(SessionExchange, HelloSchemaAndRoster) {
    Member m;
    // Schema 16 is one above what this session reads, so it pauses and sends no pull. The same
    // greeting with 15 starts a round in the next block.
    EXPECT_EQ(m.from_hub(session::Hello{2, 16, {}, true, "linux", "1"}),
              (Lines{"peer-hello #02", "update-from #02", "phase Paused UpdateNeeded"}));
    Member ok;
    EXPECT_EQ(ok.from_hub(session::Hello{2, 15, {}, true, "linux", "1"}),
              (Lines{"peer-hello #02", "sync #02 pull", "phase Syncing 0/0"}));
    Member r;
    // Two refusals follow: the hub sends a roster that names another device as hub, then #03,
    // which is not the hub, sends one that names itself.
    Roster other_hub{r.other.who.id, roster_of({&r.h.me})};
    EXPECT_EQ(r.from_hub(other_hub), (Lines{"dropped #02 Unexpected"}));
    EXPECT_EQ(r.h.binary(r.other.sealed(k_key0, 0, r.h.me.id, Roster{r.other.who.id, {}}, r.h.now)),
              (Lines{"dropped #03 Unexpected"}));
    // An unsigned roster, however right its list, is not taken.
    EXPECT_EQ(r.from_hub(Roster{r.hub.who.id, roster_of({&r.h.me, &r.hub.who, &r.other.who})}),
              (Lines{"dropped #02 Unexpected"}));
    // The hub's signed roster is taken and saved once; the same roster again changes nothing.
    const Roster fresh = signed_roster(r.hub.who, Roster{r.hub.who.id, roster_of({&r.h.me, &r.hub.who, &r.other.who})}, 1);
    // Taking a roster puts out no lines, so the number of saves is the only sign of it here.
    // Exactly one more after two deliveries means that the second changed nothing and was not
    // written.
    const auto saves = r.h.env.saves.size();
    EXPECT_EQ(r.from_hub(fresh), Lines{});
    EXPECT_EQ(r.from_hub(fresh), Lines{});
    EXPECT_EQ(r.h.env.saves.size(), saves + 1);
}

TEST(SessionExchange, HubRequestBusy) {
    // In this test the device itself is the hub, and #03 and #05 both ask to take over.
    Harness h(1);
    RemoteDevice a(3), b(5);
    h.give_key(0, k_key0, h.me.id, roster_of({&h.me, &a.who, &b.who}));
    h.welcome(DeviceStatus::active, h.me.id, 0,
              {info(h.me, DeviceStatus::active), info(a.who, DeviceStatus::active), info(b.who, DeviceStatus::active)},
              {h.me.id, a.who.id, b.who.id});
    EXPECT_EQ(h.binary(a.sealed(k_key0, 0, h.me.id, session::HubRequest{}, h.now)), (Lines{"hub asked-by #03"}));
    // One request is open at a time. #05 is told busy while #03 waits for the user, but #03 asking
    // again is not turned away by its own open request and raises the event once more.
    EXPECT_EQ(h.binary(b.sealed(k_key0, 0, h.me.id, session::HubRequest{}, h.now)), (Lines{"sync #05 error busy"}));
    EXPECT_EQ(h.binary(a.sealed(k_key0, 0, h.me.id, session::HubRequest{}, h.now)), (Lines{"hub asked-by #03"}));
    // The members learn of the new hub from a roster this hub signs, before the relay is asked.
    EXPECT_EQ(h.act(action::AnswerHubRequest{true}),
              (Lines{"sync #03 roster", "sync #05 roster", "text set_hub #03", "sync #03 hub_answer allow", "hub settled #03"}));
    ASSERT_TRUE(h.s->mirror.roster);
    // The roster names the new hub while its signer is still the old one, so the two fields differ
    // during a handover.
    EXPECT_EQ(h.s->mirror.roster->hub, a.who.id);
    EXPECT_EQ(h.s->mirror.roster->by, h.me.id);
}

TEST(SessionExchange, BufferedGroupLimit) {
    Member m;
    m.open_round();
    EXPECT_EQ(m.from_hub(changes_of(19'999, false)), (Lines{"phase Syncing 19999/19999"}));
    EXPECT_TRUE(m.h.env.applied.empty());
    auto out = m.from_hub(changes_of(1, false));
    // The limit is inclusive: 19,999 groups wait, and the 20,000th makes the session apply them
    // although neither message was marked last. Everything goes to the library in one call.
    EXPECT_EQ(m.h.env.applied.size(), 1u);
    EXPECT_EQ(m.h.env.applied[0].size(), 20'000u);
}

TEST(SessionExchange, BufferedTextLimitAppliesEarly) {
    Member m;
    m.open_round();
    // 1,000,000-byte titles: 17 messages pass 16 MiB of text long before 20,000 groups.
    for (int i = 0; i < 16; ++i)
        m.from_hub(changes_of(1, false, 1'000'000));
    // Sixteen titles are 16,000,000 bytes, still under 16 MiB (16,777,216). The seventeenth makes
    // 17,000,000, and the message that crosses the limit is applied together with those before it,
    // hence 17 groups in one call.
    EXPECT_TRUE(m.h.env.applied.empty());
    m.from_hub(changes_of(1, false, 1'000'000));
    ASSERT_EQ(m.h.env.applied.size(), 1u);
    EXPECT_EQ(m.h.env.applied[0].size(), 17u);
}

TEST(SessionExchange, LastBatchOutcomes) {
    struct Case {
        const char* name;
        std::function<void(Member&)> before;  // after the round opened
        Lines expected;                       // the outputs of the last `changes`
        // Whether the hub's covers were merged into the stored vector. It is kept apart from the
        // output lines because a round can report "synced" and still leave the vector as it was,
        // as the held-back case does.
        bool merged;
    };
    // How to read the expected lines: every case acks, a failed one included. A failed round then
    // pulls again where a good one reports "synced" and goes Online. Held-back changes give both,
    // "synced" and a new pull.
    const std::vector<Case> cases = {
        {"a clean batch raises the vector, acks and records the sync", [](Member&) {},
         {"applied b7", "sync #02 ack", "synced #02", "phase Online"}, true},
        {"a feeds-only batch still reports what it applied",
         [](Member& m) { m.h.env.next_answer.changes = AppliedChanges{{}, {dev(9)}, false, true}; },
         {"applied feeds", "sync #02 ack", "synced #02", "phase Online"}, true},
        {"a frame of the batch that did not open fails it",
         [](Member& m) {
             // The damaged frame is refused, but its loss is remembered: the groups that did
             // arrive are applied, while the vector stays put so that the next pull can bring the
             // missing ones.
             auto bad = m.hub.sealed(k_key0, 0, m.h.me.id, changes_of(1, false), m.h.now);
             bad.back() ^= 1;
             m.h.binary(bad);
         },
         {"applied b7", "sync #02 ack", "sync #02 pull"}, false},
        {"a frame under an unknown epoch fails it",
         [](Member& m) { m.h.binary(m.hub.sealed(repeated_byte_key(4), 4, m.h.me.id, changes_of(1, false), m.h.now)); },
         {"applied b7", "sync #02 ack", "sync #02 pull"}, false},
        {"a refused changes fails it",
         [](Member& m) {
             // The frame is stamped 300,001 ms ahead of the harness clock, one millisecond over
             // five minutes, and is refused for that although its seal is good.
             m.h.binary(m.hub.sealed(k_key0, 0, m.h.me.id, changes_of(1, false), m.h.now + 300'001));
         },
         {"sync #02 hello", "applied b7", "sync #02 ack", "sync #02 pull", "phase Syncing 0/0"}, false},
        {"a replayed duplicate does not fail it",
         [](Member& m) {
             // The first copy joins the batch and the second is dropped as a replay. Nothing is
             // missing from the batch, so a frame delivered twice does not cost another round.
             auto frame = m.hub.sealed(k_key0, 0, m.h.me.id, changes_of(1, false), m.h.now);
             m.h.binary(frame);
             m.h.binary(frame);
         },
         {"applied b7", "sync #02 ack", "synced #02", "phase Online"}, true},
        {"a failed apply fails it",
         [](Member& m) { m.h.env.fail_apply = true; },
         {"error library damaged sync data: apply", "sync #02 ack", "sync #02 pull"}, false},
        {"changes held back keep the vector but the round synced",
         [](Member& m) { m.h.env.next_answer.held = 2; },
         {"applied b7", "sync #02 ack", "synced #02", "sync #02 pull"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Member m;
        // Set before the case's own step runs, so that a case can replace the library's answer.
        // Bookmark 7 is the "b7" in the expected lines.
        m.h.env.next_answer.changes.bookmark_ids = {7};
        m.open_round();
        c.before(m);
        if (m.h.env.next_answer.changes.feeds)
            m.h.env.next_answer.changes.bookmark_ids.clear();
        EXPECT_EQ(m.from_hub(changes_of(2, true)), c.expected);
        EXPECT_EQ(!m.h.env.merges.empty(), c.merged);
    }
}

TEST(SessionExchange, OutgoingRoundThroughPump) {
    Member m;
    // This device holds its own changes up to 3 and the hub's pull has an empty vector, so there
    // is something to send.
    m.h.env.vector[m.h.me.id] = 3;
    DeltaResult r;
    for (int i = 0; i < 2; ++i) {
        DeltaBatch b;
        b.groups.push_back(bookmark_group(static_cast<std::uint8_t>(i), m.h.me.id, i + 1));
        b.last = i == 1;
        // Only the final batch carries covers. A hub that got just the first one must not take it
        // as having everything up to 3.
        if (b.last)
            b.covers[m.h.me.id] = 3;
        r.batches.push_back(std::move(b));
    }
    // The total in the phase line is what is queued plus what is left: 2 groups in the two batches
    // and 5 remaining make the 7 in "0/7".
    r.remaining = 5;
    m.h.env.collect_results.push_back(std::move(r));
    // The pull only collects the batches and reports the phase. The frames go out at the Pump that
    // follows, so both steps are needed.
    EXPECT_EQ(m.from_hub(session::Pull{{}}), (Lines{"phase Syncing 0/7"}));
    EXPECT_EQ(m.h.in(input::Pump{}), (Lines{"sync #02 changes 1", "sync #02 changes 1 last", "phase Online"}));
    // The last frame's covers reach the snapshot, though the first batch reached nothing.
    EXPECT_EQ(m.h.s->state.peers[m.hub.who.id].recently_active, true);
}

// ---- Two sessions ----------------------------------------------------------------------------------------

// Hands every frame of one harness's last step to the other, as the relay would.
Lines deliver(Harness& from, Harness& to) {
    // Only frames addressed to the other device are passed on. Text meant for the relay is not, so
    // a test plays the relay itself with text(). Call this before the sending harness takes
    // another step, because only its last step's frames are at hand.
    Lines out;
    for (auto& f : from.frames_for(to.me.id)) {
        auto step = to.binary(f);
        out.insert(out.end(), step.begin(), step.end());
    }
    return out;
}

// Searches the outputs of the harness's last step, so it has to be read before that harness does
// anything else. Without a code it returns "none".
std::string code_of(const Harness& h) {
    for (const auto& o : h.raw)
        if (const auto* e = std::get_if<PairingEvent>(&o); e && e->kind == PairingEvent::Kind::CodeShown)
            return e->code;
    return "none";
}

struct Pairing {
    Harness hub{2};
    Harness joiner{1};
    Pairing() {
        hub.give_key(0, k_key0, hub.me.id, roster_of({&hub.me}));
        const std::vector<DeviceInfo> devices{info(hub.me, DeviceStatus::active),
                                              info(joiner.me, DeviceStatus::pending)};
        hub.welcome(DeviceStatus::active, hub.me.id, 0, devices, {hub.me.id, joiner.me.id});
        // The joiner is welcomed as pending and has been given no key. This welcome alone makes it
        // send its pairing offer, so a test can start by delivering.
        joiner.welcome(DeviceStatus::pending, hub.me.id, 0, devices, {hub.me.id, joiner.me.id});
    }
};

TEST(SessionPairing, BothSidesShowTheSameCodeAndTheKeyArrives) {
    Pairing p;
    ASSERT_TRUE(p.joiner.s->pending_offer);
    EXPECT_EQ(deliver(p.joiner, p.hub), (Lines{"pair #01 pair_accept"}));
    EXPECT_EQ(deliver(p.hub, p.joiner), (Lines{"pair #02 pair_reveal", "pairing code #02 asking"}));
    const std::string joiner_code = code_of(p.joiner);
    EXPECT_EQ(deliver(p.joiner, p.hub), (Lines{"pairing code #01 hub"}));
    EXPECT_EQ(code_of(p.hub), joiner_code);
    // This also guards the comparison above: two sides without a code would both give "none" and
    // match, but that has four characters.
    EXPECT_EQ(joiner_code.size(), 6u);
    EXPECT_EQ(p.hub.act(action::Approve{p.joiner.me.id}),
              (Lines{"pair #01 pair_key", "text approve #01", "pairing paired #01"}));
    EXPECT_EQ(deliver(p.hub, p.joiner), (Lines{"pairing paired #02", "key-epoch 0"}));
    // The saved state is checked, not just the session's memory, so the key would still be there
    // after a restart.
    EXPECT_EQ(p.joiner.env.state.library_key->key, k_key0);
    ASSERT_TRUE(p.joiner.env.state.roster);
    EXPECT_EQ(p.joiner.env.state.roster->devices, roster_of({&p.hub.me, &p.joiner.me}));
    // The relay makes the joiner active: it greets the hub under the library key.
    EXPECT_EQ(p.joiner.text(control::Device{info(p.joiner.me, DeviceStatus::active)}),
              (Lines{"directory", "sync #02 hello", "phase Online"}));
}

TEST(SessionPairing, KeySwappedByTheRelayIsRefused) {
    Pairing p;
    // The joiner's directory carries a key that is not the hub's.
    p.joiner.s->pending_offer->hub_key = make_identity(9).pub;
    deliver(p.joiner, p.hub);
    EXPECT_EQ(deliver(p.hub, p.joiner),
              (Lines{"dropped #02 BadSignature", "pair #02 error bad_signature", "pairing ended #02 BadSignature"}));
}

struct HubWithJoiners {
    Harness h{2};
    Identity a = make_identity(4), b = make_identity(5), member = make_identity(3);
    StreamId stream_a{}, stream_b{}, stream_m{};
    // One counter serves all three streams. Within a stream the numbers still only go up, with
    // gaps where another device sent in between.
    std::uint64_t counter = 0;
    HubWithJoiners() {
        stream_a.fill(4);
        stream_b.fill(5);
        stream_m.fill(3);
        // Only the hub and #03 are on the roster; #04 and #05 are pending, as devices that ask to
        // join should be.
        h.give_key(0, k_key0, h.me.id, roster_of({&h.me, &member}));
        h.welcome(DeviceStatus::active, h.me.id, 0,
                  {info(h.me, DeviceStatus::active), info(a, DeviceStatus::pending),
                   info(b, DeviceStatus::pending), info(member, DeviceStatus::active)},
                  {h.me.id, a.id, b.id, member.id});
    }
    std::vector<std::uint8_t> frame(const Identity& from, const StreamId& stream, const PairMessage& m) {
        FrameHeader hd{stream, counter++, 0, FrameKind::Pairing};
        return envelope(from.id, h.now, write_pairing_frame(hd, *pack_pair_message(m)));
    }
    // The key is passed separately from the sender so that a test can offer one that is not the
    // sender's own. The signature covers both ids, the commitment and that key.
    Lines offer(const Identity& from, const StreamId& stream, const Bytes32& key) {
        // A fixed commitment that was not made from a secret. It is enough to get an offer
        // accepted, but the reveals sent in the edge cases do not match it.
        Bytes32 commit = repeated_byte_key(0x42);
        auto t = pair_offer_transcript(from.id, h.me.id, commit, key);
        auto sig = ed25519_sign(*from.keys, t);
        return h.binary(frame(from, stream, pairing::PairOffer{from.id, commit, key, sig}));
    }
};

TEST(SessionPairing, HubSideEdgeCases) {
    {
        HubWithJoiners x;
        // The member signs correctly with its own key and is still refused: an offer is for a
        // pending device, and #03 is already active.
        EXPECT_EQ(x.offer(x.member, x.stream_m, x.member.pub),
                  (Lines{"dropped #03 BadSignature", "pair #03 error bad_signature"}));
        EXPECT_EQ(x.offer(x.a, x.stream_a, x.b.pub), (Lines{"dropped #04 BadSignature", "pair #04 error bad_signature"}));
    }
    {
        // Three offers admitted, the fourth busy (with the hub's one notice), then accepted again.
        HubWithJoiners x;
        const auto start = x.h.now;
        EXPECT_EQ(x.offer(x.a, x.stream_a, x.a.pub), (Lines{"pair #04 pair_accept"}));
        x.h.now += 1;
        EXPECT_EQ(x.offer(x.a, x.stream_a, x.a.pub), (Lines{"pairing ended #04 BadSignature", "pair #04 pair_accept"}));
        x.h.now += 1;
        EXPECT_EQ(x.offer(x.a, x.stream_a, x.a.pub), (Lines{"pairing ended #04 BadSignature", "pair #04 pair_accept"}));
        x.h.now += 1;
        EXPECT_EQ(x.offer(x.a, x.stream_a, x.a.pub), (Lines{"pairing ended #04 BadSignature", "pair #04 error busy"}));
        x.h.now += 1;
        EXPECT_EQ(x.offer(x.a, x.stream_a, x.a.pub), (Lines{"pair #04 error busy"}));
        // Offers were admitted at start, +1 and +2 ms. 300,000 ms after the first, one is admitted
        // again, so the refused tries at +3 and +4 did not prolong the wait.
        x.h.now = start + 300'000;
        EXPECT_EQ(x.offer(x.a, x.stream_a, x.a.pub), (Lines{"pairing ended #04 BadSignature", "pair #04 pair_accept"}));
    }
    {
        // After the code was shown, the same device asking again.
        HubWithJoiners x;
        x.offer(x.a, x.stream_a, x.a.pub);
        // Set directly, because the fixed commitment gives no reveal that would lead to a code.
        // With a code already shown, a repeated offer is reported as "again" and not as "ended".
        x.h.s->incoming_pairing->code_shown = true;
        EXPECT_EQ(x.offer(x.a, x.stream_a, x.a.pub), (Lines{"pairing again #04", "pair #04 pair_accept"}));
    }
    {
        // Another device at 119999 ms is busy; at 120000 ms it replaces the stale pairing.
        HubWithJoiners x;
        const auto start = x.h.now;
        x.offer(x.a, x.stream_a, x.a.pub);
        x.h.now = start + 119'999;
        EXPECT_EQ(x.offer(x.b, x.stream_b, x.b.pub), (Lines{"pair #05 error busy"}));
        x.h.now = start + 120'000;
        EXPECT_EQ(x.offer(x.b, x.stream_b, x.b.pub), (Lines{"pair #04 error expired", "pair #05 pair_accept"}));
    }
    {
        // Two reveals that do not match the commitment: one ended event; the tick answers later.
        HubWithJoiners x;
        const auto start = x.h.now;
        x.offer(x.a, x.stream_a, x.a.pub);
        EXPECT_EQ(x.h.binary(x.frame(x.a, x.stream_a, pairing::PairReveal{repeated_byte_key(1)})),
                  (Lines{"dropped #04 BadSignature", "pairing ended #04 BadSignature"}));
        EXPECT_EQ(x.h.binary(x.frame(x.a, x.stream_a, pairing::PairReveal{repeated_byte_key(2)})),
                  (Lines{"dropped #04 BadSignature"}));
        // Neither reveal is answered when it is dropped. The error waits until the pairing is
        // 120,000 ms old, the age at which the case above lets another device replace it.
        x.h.now = start + 120'000;
        EXPECT_EQ(x.h.in(input::Tick{}), (Lines{"pair #04 error bad_signature"}));
    }
}

TEST(SessionPairing, JoinerSideEdgeCases) {
    Pairing p;
    // A pair_key before the reveal: the joiner has no pairing key yet.
    RemoteDevice fake(2);
    // The fake takes the hub's identity but keeps its own stream and counter, so the joiner treats
    // its frames as the hub's and a drop is due to the stage, not to the sender.
    fake.who = p.hub.me;
    EXPECT_EQ(p.joiner.binary(fake.pairing(p.joiner.me.id, pairing::PairKey{0, Bytes48{}}, p.joiner.now)),
              (Lines{"dropped #02 Unexpected"}));
    // Small codes are padded with zeros on the left to six digits, so both screens show the same
    // length.
    EXPECT_EQ(pair_code_text(42), "000042");
    // "busy" from the hub: the offer ends and is retried after 30 s.
    EXPECT_EQ(p.joiner.binary(fake.pairing(p.joiner.me.id, pairing::Error{PeerErrorCode::Busy}, p.joiner.now)),
              (Lines{"pairing ended #02 Busy"}));
    // The wait is exact: nothing happens 29,999 ms after the refusal, and the tick one millisecond
    // later sends a new offer.
    p.joiner.now += 29'999;
    EXPECT_EQ(p.joiner.in(input::Tick{}), Lines{});
    p.joiner.now += 1;
    EXPECT_EQ(p.joiner.in(input::Tick{}), (Lines{"pair #02 pair_offer", "pairing waiting #02"}));
    // Out of stage: "expired" with no offer pending.
    Pairing q;
    // An error only means something while an offer is open. With it removed, the hub's message is
    // dropped as Unexpected and raises no pairing event.
    q.joiner.s->pending_offer.reset();
    RemoteDevice hub2(2);
    hub2.who = q.hub.me;
    EXPECT_EQ(q.joiner.binary(hub2.pairing(q.joiner.me.id, pairing::Error{PeerErrorCode::Expired}, q.joiner.now)),
              (Lines{"dropped #02 Unexpected"}));
}

// ---- Rekey -------------------------------------------------------------------------------------------

struct TwoMembers {
    Harness hub{2};
    Harness member{1};
    // The third member is just an identity with no session. It is on both rosters, so that the hub
    // has someone to remove.
    Identity third = make_identity(3);
    TwoMembers() {
        const auto roster = roster_of({&hub.me, &member.me, &third});
        hub.give_key(0, k_key0, hub.me.id, roster);
        member.give_key(0, k_key0, hub.me.id, roster);
        const std::vector<DeviceInfo> devices{info(hub.me, DeviceStatus::active), info(member.me, DeviceStatus::active),
                                              info(third, DeviceStatus::active)};
        hub.welcome(DeviceStatus::active, hub.me.id, 0, devices, {hub.me.id, member.me.id});
        member.welcome(DeviceStatus::active, hub.me.id, 0, devices, {hub.me.id, member.me.id});
    }
};

TEST(SessionRekey, RemoveStartsAnEpochAndTheMemberFetchesItsKey) {
    TwoMembers t;
    // The removal goes to the members signed, under the key they hold, before the new epoch.
    EXPECT_EQ(t.hub.act(action::Remove{t.third.id}),
              (Lines{"text revoke #03", "sync #01 roster", "text epoch 1", "key-epoch 1"}));
    // The relay moves the account to epoch 1.
    t.hub.text(control::Account{t.hub.me.id, 1});
    EXPECT_EQ(t.member.text(control::Account{t.hub.me.id, 1}), (Lines{"pair #02 rekey_offer"}));
    // Accept and key leave the hub in the same step, in this order. The order matters: a member
    // that gets the key before the accept drops it as Unexpected, as the last test shows.
    EXPECT_EQ(deliver(t.member, t.hub), (Lines{"pair #01 rekey_accept", "pair #01 rekey_key"}));
    const auto lines = deliver(t.hub, t.member);
    EXPECT_EQ(lines, (Lines{"sync #02 hello", "key-epoch 1"}));
    // The ring is ordered by epoch, so its last entry is the newest. The member must hold the
    // hub's very key and also seal with epoch 1 from now on; having the key alone would not be
    // enough.
    EXPECT_EQ(t.member.s->key_ring.rbegin()->first, 1u);
    EXPECT_EQ(t.member.s->key_ring.rbegin()->second.key, t.hub.s->key_ring.at(1).key);
    EXPECT_EQ(t.member.s->sending.epoch, 1u);
    // The removed device's roster entry is gone on the hub.
    EXPECT_FALSE(roster_holds(*t.hub.s, t.third.id));
}

TEST(SessionRekey, EdgeCases) {
    {
        // The hub answers with its newest epoch.
        TwoMembers t;
        t.hub.s->key_ring[3] = KeyRingEntry{repeated_byte_key(3)};
        // The member asks because of epoch 3, while the hub's ring holds 0 and 3. The answer has
        // to be 3, the highest, and not the epoch they still share.
        t.member.s->current_epoch = 3;
        send_rekey_offer(*t.member.s);
        // Calling the internal function directly leaves its frames in the session. Moving them to
        // raw puts them where deliver looks and empties the session's list, so they are not sent a
        // second time with the next step.
        t.member.raw = std::exchange(t.member.s->outputs, {});
        deliver(t.member, t.hub);
        deliver(t.hub, t.member);
        EXPECT_EQ(t.member.s->key_ring.rbegin()->first, 3u);
        EXPECT_EQ(t.member.s->key_ring.rbegin()->second.key, repeated_byte_key(3));
    }
    {
        // The hub never asks.
        TwoMembers t;
        // The hub is told of an epoch it has no key for. Members get keys from the hub, so it has
        // nobody to ask and must put out nothing.
        t.hub.s->current_epoch = 9;
        send_rekey_offer(*t.hub.s);
        EXPECT_TRUE(t.hub.s->outputs.empty());
    }
    {
        // A rekey_key before the accept; the request repeated after 30 s with a new key.
        TwoMembers t;
        EXPECT_EQ(t.member.text(control::Account{t.hub.me.id, 1}), (Lines{"pair #02 rekey_offer"}));
        // Kept to compare after the retry: a repeated request has to carry a new one-time key, not
        // send the old one again.
        const auto eph = t.member.s->rekey->eph_public;
        RemoteDevice fake(2);
        fake.who = t.hub.me;
        EXPECT_EQ(t.member.binary(fake.pairing(t.member.me.id, pairing::RekeyKey{1, Bytes48{}}, t.member.now)),
                  (Lines{"dropped #02 Unexpected"}));
        t.member.now += 30'000;
        EXPECT_EQ(t.member.in(input::Tick{}), (Lines{"pair #02 rekey_offer"}));
        EXPECT_NE(t.member.s->rekey->eph_public, eph);
    }
    {
        // With the hub offline the member does not ask.
        TwoMembers t;
        // The new epoch alone does not trigger a request. With the hub away nobody could answer,
        // so no offer is put out.
        t.member.text(control::Presence{t.hub.me.id, false});
        EXPECT_EQ(t.member.text(control::Account{t.hub.me.id, 1}), Lines{});
    }
}

}  // namespace
}  // namespace nt::sync
