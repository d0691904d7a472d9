// The session's edge cases, one table row each, with the exact outputs of the step in order.

#include <gtest/gtest.h>

#include <functional>

#include "session_support.hpp"
#include "sync/session_internal.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;
using Lines = std::vector<std::string>;

// One table case. Each run builds its own harness, so rows share no session, and the returned
// lines are compared as a whole: an extra, missing or reordered line fails the row.
struct Row {
    const char* name;
    std::function<Lines()> run;
    Lines expected;
};

// EXPECT_EQ does not stop the loop, so one failing row still lets the later ones run. The trace
// adds the row's name to failures raised inside run() as well.
void run_table(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.run(), row.expected) << row.name;
    }
}

// An active device #01 whose hub #02 is online; both hold the key of epoch 0.
struct Member {
    Harness h{1};
    RemoteDevice hub{2};
    RemoteDevice other{3};
    explicit Member(bool other_online = false, bool with_key = true) {
        // The key and a roster of the three devices go in before the welcome. A welcome naming a
        // hub that the stored roster does not hold gives an untrusted error, as
        // StartedElsewhereThenJoinAgain shows.
        if (with_key)
            h.give_key(0, k_key0, hub.who.id, roster_of({&h.me, &hub.who, &other.who}));
        // #03 is active in the directory either way; other_online only decides whether there is a
        // second device that could be greeted.
        std::vector<DeviceId> online{h.me.id, hub.who.id};
        if (other_online)
            online.push_back(other.who.id);
        h.welcome(DeviceStatus::active, hub.who.id, 0,
                  {info(h.me, DeviceStatus::active), info(hub.who, DeviceStatus::active),
                   info(other.who, DeviceStatus::active)},
                  online);
    }
    // A sealed frame from the hub.
    Lines from_hub(const SyncMessage& m, std::uint32_t epoch = 0) {
        // Sealed with k_key0, the key this device was given for epoch 0, so the default epoch
        // matches the ring. The result holds the lines of this one step.
        return h.binary(hub.sealed(k_key0, epoch, h.me.id, m, h.now));
    }
};

// This device #01 is the hub, #03 is active and online, #04 is pending and online.
struct HubSide {
    Harness h{1};
    RemoteDevice member{3};
    RemoteDevice joiner{4};
    HubSide() {
        // The roster leaves out #04, which the welcome below lists as pending only: the hub knows
        // of it but has not admitted it.
        h.give_key(0, k_key0, h.me.id, roster_of({&h.me, &member.who}));
        h.welcome(DeviceStatus::active, h.me.id, 0,
                  {info(h.me, DeviceStatus::active), info(member.who, DeviceStatus::active),
                   info(joiner.who, DeviceStatus::pending)},
                  {h.me.id, member.who.id, joiner.who.id});
    }
};

// A pending device #01 whose hub #02 is online.
struct Joiner {
    Harness h{1};
    RemoteDevice hub{2};
    // With ready false no welcome is fed in and the session stays as the harness made it. With
    // hub_in_directory false the welcome still names #02 as hub and as online, but its device list
    // has no record of it.
    explicit Joiner(bool hub_in_directory = true, bool ready = true) {
        if (!ready)
            return;
        std::vector<DeviceInfo> devices{info(h.me, DeviceStatus::pending)};
        if (hub_in_directory)
            devices.push_back(info(hub.who, DeviceStatus::active));
        // When the hub is listed, this welcome already makes the first pair offer, so a default
        // Joiner starts with pending_offer set.
        h.welcome(DeviceStatus::pending, hub.who.id, 0, devices, {h.me.id, hub.who.id});
    }
};

// ---- Session model and interface -------------------------------------------------------------

TEST(SessionModel, EdgeCases) {
    run_table({
        {"never connected: one device, not busy",
         [] {
             // No input has been fed in; the count is 1 because this device counts itself.
             Harness h;
             return Lines{std::to_string(count_sync_devices(*h.s)),
                          session_peers_busy(*h.s) ? "busy" : "idle"};
         },
         {"1", "idle"}},
        {"not busy outside Ready whatever the peers map holds",
         [] {
             Member m;
             m.h.s->state.peers[m.hub.who.id].set_exchange(OutgoingExchange{});
             Lines out{session_peers_busy(*m.h.s) ? "busy" : "idle"};
             // Only the phase changes. The running exchange stays in the peers map, so the answer
             // has to depend on the phase as well as on the peers.
             m.h.s->phase = SessionPhase::Authenticating;
             out.push_back(session_peers_busy(*m.h.s) ? "busy" : "idle");
             return out;
         },
         {"busy", "idle"}},
        {"the outputs of one step never appear in the next",
         [] {
             Harness h;
             auto first = h.in(input::Tick{});
             // Nothing changed since the first tick, so this one adds no lines. Outputs left over
             // from the first step would show up here as a repeated pair.
             auto second = h.in(input::Tick{});
             first.insert(first.end(), second.begin(), second.end());
             return first;
         },
         {"key-epoch none", "phase Paused Offline"}},
        {"an online set of only this device counts one",
         [] {
             Harness h;
             // Hub #02 is named but is not in the online set, so it does not raise the count.
             h.welcome(DeviceStatus::pending, dev(2), 0, {info(h.me, DeviceStatus::pending)}, {h.me.id});
             return Lines{std::to_string(count_sync_devices(*h.s))};
         },
         {"1"}},
    });
}

TEST(SessionModel, RunSessionStepReadsTheInjectedClock) {
    SharedSession shared;
    seed_session_random(9);
    auto me = make_identity(1);
    shared.session = new_sync_session(new_sync_session_config(me.id, me.keys, "a", "n", "1"), &seeded_random);
    shared.env = std::make_unique<FakeEnv>();
    // A fixed time lets the test tell the injected clock from the system's: session->now must be
    // exactly 4242 after the step.
    shared.clock = [] { return std::uint64_t{4242}; };
    auto r = run_session_step(shared, SessionInput{input::Tick{}});
    EXPECT_EQ(shared.session->now, 4242u);
    // The result carries the device count and the busy flag next to the outputs, so a caller can
    // read them without touching the shared session again.
    EXPECT_EQ(r.device_count, 1u);
    EXPECT_FALSE(r.peers_busy);
    EXPECT_EQ(describe_all(r.outputs), (Lines{"key-epoch none", "phase Paused Offline"}));
}

TEST(SessionModel, ClipDeviceNameCountsUtf16Units) {
    EXPECT_EQ(clip_device_name(std::string(130, 'a')), std::string(128, 'a'));
    // A character outside the basic plane is two units and is never cut in half.
    const std::string face = "\xF0\x9F\x98\x80";
    // 127 letters plus a two-unit character make 129 units, one over the limit of 128. Keeping one
    // unit would split the character, so it is dropped whole and 127 remain.
    std::string name = std::string(127, 'a') + face;
    EXPECT_EQ(clip_device_name(name), std::string(127, 'a'));
    // 126 + 2 = 128 units fits exactly, so nothing is cut.
    EXPECT_EQ(clip_device_name(std::string(126, 'a') + face), std::string(126, 'a') + face);
}

// ---- User actions and hub rules ----------------------------------------------------------------

TEST(SessionActions, EdgeCases) {
    run_table({
        {"Approve with no pairing",
         [] {
             HubSide x;
             return x.h.act(action::Approve{x.joiner.who.id});
         },
         {"refused no pairing with that device"}},
        {"Approve for another device leaves the pairing",
         [] {
             HubSide x;
             // The pairing is built by hand instead of through pairing messages. The code is shown
             // and a key is set, so the device id is what does not match in the Approve below.
             x.h.s->incoming_pairing.emplace();
             x.h.s->incoming_pairing->device = x.joiner.who.id;
             x.h.s->incoming_pairing->code_shown = true;
             x.h.s->incoming_pairing->pairing_key = repeated_byte_key(3);
             auto out = x.h.act(action::Approve{x.member.who.id});
             out.push_back(x.h.s->incoming_pairing ? "still pairing" : "gone");
             return out;
         },
         {"refused no pairing with that device", "still pairing"}},
        {"Approve with no sending key ends the pairing silently",
         [] {
             HubSide x;
             x.h.s->incoming_pairing.emplace();
             x.h.s->incoming_pairing->device = x.joiner.who.id;
             x.h.s->incoming_pairing->code_shown = true;
             x.h.s->incoming_pairing->pairing_key = repeated_byte_key(3);
             // Here the approval names the right device, but there is no key to send with. The
             // pairing is dropped without an output line, so the test has to look at the state to
             // see it.
             x.h.s->sending.present = false;
             auto out = x.h.act(action::Approve{x.joiner.who.id});
             out.push_back(x.h.s->incoming_pairing ? "still pairing" : "gone");
             return out;
         },
         {"gone"}},
        {"Reject with no pairing", [] { HubSide x; return x.h.act(action::Reject{x.joiner.who.id}); }, {}},
        {"AskToBeHub twice sends one request",
         [] {
             Member m;
             auto out = m.h.act(action::AskToBeHub{});
             // The request is already out, so the second action only repeats the "hub asked" line
             // and sends no second hub_request.
             auto again = m.h.act(action::AskToBeHub{});
             out.insert(out.end(), again.begin(), again.end());
             return out;
         },
         {"sync #02 hub_request", "hub asked #02", "hub asked #02"}},
        {"AskToBeHub with an unknown hub",
         [] {
             Member m;
             // With no hub known there is nobody to ask and nobody to name in a failure, so the
             // action gives no lines. The next row differs: the hub is known but offline.
             m.h.s->hub().reset();
             return m.h.act(action::AskToBeHub{});
         },
         {}},
        {"AskToBeHub with an offline hub",
         [] {
             Member m;
             // Only the online entry goes; the hub id stays, so the failure can be reported
             // against #02 at once.
             m.h.s->state.device.online.erase(m.hub.who.id);
             return m.h.act(action::AskToBeHub{});
         },
         {"hub failed #02 Unavailable"}},
        {"AnswerHubRequest on the hub without a request",
         [] { HubSide x; return x.h.act(action::AnswerHubRequest{true}); },
         {"refused no request to answer"}},
        {"AnswerHubRequest on a non-hub",
         [] { Member m; return m.h.act(action::AnswerHubRequest{true}); },
         {"refused only the hub hands over"}},
        {"Remove of the hub's own id",
         [] { HubSide x; return x.h.act(action::Remove{x.h.me.id}); },
         {"refused the hub hands over before it leaves"}},
        {"Remove on a non-hub",
         [] { Member m; return m.h.act(action::Remove{m.other.who.id}); },
         {"refused only the hub removes devices"}},
        {"Remove with an empty ring at epoch 0 creates epoch 1",
         [] {
             // With the ring empty, the new epoch is counted from the relay's 0: 0 + 1 = 1. The
             // revoke goes out before the new epoch is announced.
             HubSide x;
             x.h.s->key_ring.clear();
             // Changing the ring by hand does not update the sending key; this call brings the two
             // back in line before the action runs.
             choose_sending_key(*x.h.s);
             auto out = x.h.act(action::Remove{x.member.who.id});
             out.push_back("epoch " + std::to_string(x.h.s->sending.epoch));
             return out;
         },
         {"text revoke #03", "text epoch 1", "key-epoch 1", "epoch 1"}},
        {"StartOver while Offline keeps the last token",
         [] {
             Harness h;
             // This tick uses up the first status lines, so the output collected below comes from
             // the StartOver actions alone.
             h.in(input::Tick{});
             auto out = h.act(action::StartOver{"first"});
             // The second token overwrites the first in pending_start_over_token. Nothing is sent
             // while Offline, hence no line besides the token itself.
             auto second = h.act(action::StartOver{"second"});
             out.insert(out.end(), second.begin(), second.end());
             out.push_back(*h.s->pending_start_over_token);
             return out;
         },
         {"second"}},
        {"Rename from a pending device",
         [] { Joiner j; return j.h.act(action::Rename{"x", j.h.me.id}); },
         {}},
        {"JoinAgain while not Ready only sets the flags",
         [] {
             Harness h;
             h.in(input::Tick{});
             // JoinAgain must clear this flag and set rejoining. No pair offer can go out yet, as
             // the session is not Ready.
             h.s->started_over_elsewhere = true;
             auto out = h.act(action::JoinAgain{});
             out.push_back(h.s->rejoining && !h.s->started_over_elsewhere ? "flags" : "no flags");
             return out;
         },
         {"flags"}},
    });
}

TEST(SessionActions, StartOverSentOnceReady) {
    Harness h;
    // The token is given before there is a connection, so it waits in the session until the step
    // that takes the welcome sends it.
    h.act(action::StartOver{"tok"});
    h.in(input::Connected{});
    control::Welcome w;
    w.status = DeviceStatus::pending;
    w.hub = dev(2);
    w.devices = {info(h.me, DeviceStatus::pending)};
    w.online = {h.me.id};
    w.time = h.now;
    // Hub #02 is neither listed nor online in this welcome, which is why the pairing ends as
    // Unavailable. The start_over text follows the directory line and comes before the phase.
    EXPECT_EQ(h.text(w), (Lines{"pairing ended #02 Unavailable", "directory", "text start_over tok", "phase Pending"}));
    EXPECT_TRUE(h.s->start_over_sent);
}

// ---- Hub, key epoch and library keys ------------------------------------------------------------

TEST(SessionHub, EdgeCases) {
    run_table({
        {"a welcome naming the same hub restarts the exchanges with new hellos",
         [] {
             HubSide x;
             // A welcome is ignored while Ready, so the session is closed and connected again
             // before the new one is fed in. The hello to #03 must then go out once more although
             // the hub has not changed.
             x.h.in(input::Closed{});
             x.h.in(input::Connected{});
             control::Welcome w;
             w.status = DeviceStatus::active;
             w.hub = x.h.me.id;
             w.devices = {info(x.h.me, DeviceStatus::active), info(x.member.who, DeviceStatus::active)};
             w.online = {x.h.me.id, x.member.who.id};
             w.time = x.h.now;
             return x.h.text(w);
         },
         {"sync #03 hello", "directory", "phase Online"}},
        {"an account repeating hub and epoch on a member",
         [] {
             // Neither value differs from what the session holds, so not even a directory line
             // comes out.
             Member m;
             return m.h.text(control::Account{m.hub.who.id, 0});
         },
         {}},
        {"ring 3 and 4 at relay epoch 5 makes epoch 6",
         [] {
             HubSide x;
             // The hub's newest key is 4 while the relay says 5, an epoch this ring has no key
             // for. A fresh key is made above both, 5 + 1 = 6, and then announced.
             x.h.s->key_ring.clear();
             x.h.s->key_ring[3] = KeyRingEntry{repeated_byte_key(3)};
             x.h.s->key_ring[4] = KeyRingEntry{repeated_byte_key(4)};
             choose_sending_key(*x.h.s);
             auto out = x.h.text(control::Account{x.h.me.id, 5});
             out.push_back(std::to_string(x.h.s->key_ring.rbegin()->first));
             return out;
         },
         {"text epoch 6", "key-epoch 6", "6"}},
        {"ring 3 and 4 at relay epoch 2 announces 4",
         [] {
             HubSide x;
             x.h.s->key_ring.clear();
             x.h.s->key_ring[3] = KeyRingEntry{repeated_byte_key(3)};
             x.h.s->key_ring[4] = KeyRingEntry{repeated_byte_key(4)};
             choose_sending_key(*x.h.s);
             // The ring is ahead of the relay here: the newest key, 4, is above 2, so it is
             // announced as it is and no new key is made.
             return x.h.text(control::Account{x.h.me.id, 2});
         },
         {"text epoch 4", "key-epoch 4"}},
        {"an empty ring on a hub at relay epoch 0 gets a key without an epoch message",
         [] {
             Harness h;
             RemoteDevice member(3);
             // The harness holds no key when this welcome names it as hub, so the step itself has
             // to create the key for epoch 0.
             h.welcome(DeviceStatus::active, h.me.id, 0, {info(h.me, DeviceStatus::active)}, {h.me.id});
             return Lines{h.s->key_ring.count(0) ? "key 0" : "no key", std::to_string(h.env.saves.size())};
         },
         // The key, the roster naming this hub, and the library's hub: three saves.
         {"key 0", "3"}},
    });
}

// A hub change reaches an active device too (a handover): it does not offer to pair. The new
// hub is taken once the old hub's signed roster names it, not on the relay's word alone.
TEST(SessionHub, HubChangeOnAnActiveDeviceMakesNoOffer) {
    Member m(true, true);
    // #03 is not accepted on the relay's message: the step reports it as untrusted and sends it no
    // hello.
    EXPECT_EQ(m.h.text(control::Account{m.other.who.id, 0}), (Lines{"error untrusted #03", "directory"}));
    Roster handed = *m.h.s->mirror.roster;
    // The roster is a copy of the stored one with only the hub changed, so the hub field is what
    // the next step reacts to.
    handed.hub = m.other.who.id;
    // Signed and sealed by #02, the hub this device still trusts. Taking the roster makes #03 the
    // hub, and the greeting to it follows in the same step.
    EXPECT_EQ(m.from_hub(signed_roster(m.hub.who, handed, 1)), (Lines{"sync #03 hello"}));
}

TEST(SessionHub, ChoosingTheSendingKey) {
    Harness h;
    h.s->key_ring[2] = KeyRingEntry{repeated_byte_key(2)};
    h.s->key_ring[5] = KeyRingEntry{repeated_byte_key(5)};
    // The ring holds 2 and 5. The choice is the highest epoch not above the current one, so 4
    // gives 2 and 7 gives 5; for 1 there is none, and the lowest, 2, is taken. The pair with 7
    // comes last because the checks below start from 5 chosen and 2 left behind.
    for (auto [current, expected] : {std::pair{4u, 2u}, {1u, 2u}, {7u, 5u}}) {
        h.s->current_epoch = current;
        choose_sending_key(*h.s);
        EXPECT_EQ(h.s->sending.epoch, expected) << current;
    }
    const auto stream = h.s->sending.stream;
    // Choosing the key that is already in use must keep its stream and counter. Starting again
    // from 0 on the same stream would repeat counters that a replay guard refuses.
    h.s->sending.counter = 9;
    choose_sending_key(*h.s);
    EXPECT_EQ(h.s->sending.stream, stream);
    EXPECT_EQ(h.s->sending.counter, 9u);
    // Epoch 2 retires once 5 is chosen, 60 s after.
    EXPECT_TRUE(h.s->key_ring[2].retiring);
    EXPECT_EQ(h.s->key_ring[2].retire_at, h.s->now + 60'000);
}

TEST(SessionHub, ClockSkewBoundaryAndRevocation) {
    Member m;
    // A running exchange is put in place so that the end of the test part can show that skew stops
    // it.
    m.h.s->state.peers[m.hub.who.id].set_exchange(OutgoingExchange{});
    check_clock_skew(*m.h.s, m.h.env, m.h.s->now + 300'000);
    EXPECT_FALSE(m.h.s->clock_skewed);
    // The bound is inclusive: a relay time exactly 300,000 ms ahead is tolerated, and one
    // millisecond more sets the flag and leaves the peer idle.
    check_clock_skew(*m.h.s, m.h.env, m.h.s->now + 300'001);
    EXPECT_TRUE(m.h.s->clock_skewed);
    EXPECT_TRUE(m.h.s->state.peers[m.hub.who.id].idle());

    Member r;
    EXPECT_EQ(r.h.in(input::Closed{true, 4003, std::nullopt}), (Lines{"key-epoch none", "phase Paused Revoked"}));
    // The hub id outlives the revocation, while the keys, the roster and the peers are dropped
    // from memory in the same step.
    EXPECT_EQ(r.h.s->hub(), r.hub.who.id);
    EXPECT_TRUE(r.h.s->key_ring.empty());
    EXPECT_FALSE(r.h.s->mirror.roster);
    EXPECT_TRUE(r.h.s->state.peers.empty());
    // The next connection loads the emptied state: no key, epoch 0.
    r.h.in(input::Connected{});
    // Had the close cleared only the memory and not the stored state, the key would be back after
    // this connection.
    EXPECT_TRUE(r.h.s->key_ring.empty());
    EXPECT_EQ(r.h.s->current_epoch, 0u);
    EXPECT_FALSE(r.h.s->sending.present);
}

// ---- Pair offer, presence, incompatible peers -----------------------------------------------------

TEST(SessionPairOffer, EdgeCases) {
    run_table({
        {"an active device asking to pair",
         [] { Member m; return m.h.act(action::PairWithHub{}); },
         {"refused only a pending device pairs"}},
        {"a pending device that is not Ready",
         [] {
             // The tick takes the session to Offline without a welcome. The refusal has the same
             // text as for an active device, though here the phase is the reason.
             Joiner j(true, false);
             j.h.in(input::Tick{});
             return j.h.act(action::PairWithHub{});
         },
         {"refused only a pending device pairs"}},
        {"a hub missing from the directory",
         [] {
             // The hub is named and online but has no directory record. The action is neither
             // refused nor carried out, and no waiting line appears.
             Joiner j(false);
             return j.h.act(action::PairWithHub{});
         },
         {}},
        {"a second PairWithHub while the offer is pending",
         [] {
             // The constructor's welcome already made an offer, so this only reports the waiting
             // state again; there is no second pair_offer line.
             Joiner j;
             return j.h.act(action::PairWithHub{});
         },
         {"pairing waiting #02"}},
        {"the presence of this device's own id",
         [] {
             // A device's own presence is dropped before it touches the directory; the presence of
             // another device would give a directory line.
             Member m;
             return m.h.text(control::Presence{m.h.me.id, false});
         },
         {}},
    });
}

TEST(SessionPairOffer, WelcomeOffersAndAttemptLimit) {
    Joiner j;  // the welcome made the first offer
    ASSERT_TRUE(j.h.s->pending_offer);
    // The time of the first attempt. With the loop below, the attempts fall at first, first + 1000
    // and first + 2000.
    auto first = j.h.s->now;
    // Offers 2 and 3; each earlier one is set aside as if the hub had answered it.
    for (int i = 0; i < 2; ++i) {
        j.h.s->pending_offer.reset();
        j.h.now += 1000;
        EXPECT_EQ(j.h.act(action::PairWithHub{}), (Lines{"pair #02 pair_offer", "pairing waiting #02"}));
    }
    j.h.s->pending_offer.reset();
    j.h.now += 1000;
    // Three attempts lie inside the window, so a fourth at first + 3000 is refused.
    EXPECT_EQ(j.h.act(action::PairWithHub{}), (Lines{"pairing ended #02 TooManyAttempts"}));
    // An attempt exactly 300000 ms old no longer counts.
    j.h.now = first + 300'000 - 1;
    j.h.s->first_offer_time.reset();
    // At first + 299,999 the first attempt is still inside the window and the count is still
    // three.
    EXPECT_EQ(j.h.act(action::PairWithHub{}), (Lines{"pairing ended #02 TooManyAttempts"}));
    j.h.now = first + 300'000;
    // The first attempt has now aged out, leaving two. The refused tries at first + 3000 and first
    // + 299,999 were not recorded as attempts, or this one would be refused too.
    EXPECT_EQ(j.h.act(action::PairWithHub{}), (Lines{"pair #02 pair_offer", "pairing waiting #02"}));
}

TEST(SessionPresence, HubOfflineAndBack) {
    // #03 has to be online, or there would be nobody to greet once the hub is gone.
    Member m(true, true);
    // The hub leaves: the member greets the other online device instead.
    EXPECT_EQ(m.h.text(control::Presence{m.hub.who.id, false}), (Lines{"directory", "sync #03 hello"}));
    // Back, with a key missing for the current epoch: the member asks for it.
    m.h.s->current_epoch = 1;
    // The ring still holds only key 0 while the current epoch was set to 1 by hand. The returning
    // hub therefore gets a rekey_offer on the pairing path and no sync hello.
    EXPECT_EQ(m.h.text(control::Presence{m.hub.who.id, true}), (Lines{"directory", "pair #02 rekey_offer"}));
}

TEST(SessionPresence, DeviceLeavingWhileCodeShown) {
    HubSide x;
    x.h.s->incoming_pairing.emplace();
    x.h.s->incoming_pairing->device = x.joiner.who.id;
    x.h.s->incoming_pairing->code_shown = true;
    // The pairing ends as soon as the other device goes offline, without waiting for the time
    // limit tested in ShownCodeSurvives120000AndEndsAt300000.
    EXPECT_EQ(x.h.text(control::Presence{x.joiner.who.id, false}),
              (Lines{"directory", "pairing ended #04 Unavailable"}));
}

// ---- Status facts ----------------------------------------------------------------------------------

TEST(SessionStatus, EdgeCases) {
    run_table({
        {"a new session's first step", [] { Harness h; return h.in(input::Connecting{}); },
         {"key-epoch none", "phase Connecting"}},
        {"a Ready session with no peers",
         [] {
             Harness h;
             h.give_key(0, k_key0, h.me.id, {});
             // The lines of this step are thrown away, so the row shows only what the welcome
             // adds. With nobody else listed or online, the phase goes straight to Online.
             h.in(input::Connected{});
             control::Welcome w;
             w.status = DeviceStatus::active;
             w.hub = h.me.id;
             w.devices = {info(h.me, DeviceStatus::active)};
             w.online = {h.me.id};
             w.time = h.now;
             return h.text(w);
         },
         {"directory", "phase Online"}},
        {"an idle peer without a buffer adds nothing, an empty buffer makes Syncing 0/0",
         [] {
             Member m;
             // The bare subscript is deliberate: it creates a default peer entry for #03 if there
             // is none, with no exchange and no incoming buffer.
             m.h.s->state.peers[m.other.who.id];
             Lines out{m.h.s->last_phase->kind == PhaseSummary::Kind::Online ? "online" : "other"};
             // An incoming buffer counts as a sync in progress even while it is empty, which gives
             // the counts 0/0.
             m.h.s->state.peers[m.other.who.id].incoming.emplace();
             auto step = m.h.in(input::Tick{});
             out.insert(out.end(), step.begin(), step.end());
             return out;
         },
         {"online", "phase Syncing 0/0"}},
        {"a revoked device while Ready",
         [] {
             Member m;
             // The phase stays Ready; the reported status must still be Paused, so the stop cause
             // outranks the phase.
             m.h.s->stop_cause = StopCause::Revoked;
             return m.h.in(input::Tick{});
         },
         {"phase Paused Revoked"}},
        {"skew and an incompatible peer on an active device",
         [] {
             Member m;
             m.h.s->clock_skewed = true;
             // Both conditions are set at once. Skew decides the phase line, and the incompatible
             // peer is reported on a line of its own, so neither hides the other.
             m.h.s->state.peers[m.other.who.id].hold = k_hold_incompatible;
             return m.h.in(input::Tick{});
         },
         {"update-from #03", "phase Paused ClockSkew"}},
        {"two steps with the same Syncing counts",
         [] {
             Member m;
             m.h.s->state.peers[m.other.who.id].incoming.emplace();
             auto out = m.h.in(input::Tick{});
             // Status lines come out only when they differ from the last ones reported, so this
             // step adds nothing.
             auto again = m.h.in(input::Tick{});
             out.insert(out.end(), again.begin(), again.end());
             return out;
         },
         {"phase Syncing 0/0"}},
    });
}

// ---- Starting peer sessions and sending frames --------------------------------------------------

TEST(SessionSending, EdgeCases) {
    run_table({
        {"a member greets only its online hub",
         [] {
             Member m(true, true);
             // Leaving Ready makes the session accept a second welcome. #03 is online in it too,
             // yet only the hub may be greeted.
             m.h.in(input::Closed{});
             m.h.in(input::Connected{});
             control::Welcome w;
             w.status = DeviceStatus::active;
             w.hub = m.hub.who.id;
             w.devices = {info(m.h.me, DeviceStatus::active), info(m.hub.who, DeviceStatus::active),
                          info(m.other.who, DeviceStatus::active)};
             w.online = {m.h.me.id, m.hub.who.id, m.other.who.id};
             w.time = m.h.now;
             return m.h.text(w);
         },
         {"sync #02 hello", "directory", "phase Online"}},
        {"a blocked hub: the member turns to the other devices",
         [] {
             Member m(true, true);
             m.h.s->state.peers[m.hub.who.id].hold = k_hold_update_needed;
             // The peers may have been greeted by the constructor's welcome. Clearing the flags
             // makes the hold the reason that #02 gets no hello, and lets #03 get one.
             for (auto& [id, p] : m.h.s->state.peers)
                 p.hello_sent = false;
             return m.h.act(action::SyncNow{});
         },
         {"sync #03 hello"}},
        {"start_exchanges twice greets once",
         [] {
             Member m;
             // Dropping the peers forgets the greeting that the welcome sent. The first call below
             // then greets #02 and records it, and the second finds it already greeted.
             m.h.s->state.peers.clear();
             start_exchanges(*m.h.s, m.h.env);
             start_exchanges(*m.h.s, m.h.env);
             // These calls run outside an input step, so their outputs are still in the session;
             // std::exchange takes them out and leaves the list empty.
             return describe_all(std::exchange(m.h.s->outputs, {}), m.h.s.get());
         },
         {"sync #02 hello"}},
        {"without a sending key nothing is sealed",
         [] {
             Member m;
             m.h.s->sending.present = false;
             // The call returns false and queues no output, so a caller can tell that the message
             // did not go out.
             const bool sent = send_sync_message(*m.h.s, m.hub.who.id, session::HubRequest{});
             auto out = describe_all(std::exchange(m.h.s->outputs, {}));
             out.push_back(sent ? "true" : "false");
             return out;
         },
         {"false"}},
        {"the first frame after choosing a key is counter 0",
         [] {
             Member m;
             // The hello sent at the constructor's welcome may have used a counter already.
             // Connecting again loads the stored state and chooses the key anew, so counting
             // starts at 0.
             m.h.in(input::Connected{});
             send_sync_message(*m.h.s, m.hub.who.id, session::HubRequest{});
             send_sync_message(*m.h.s, m.hub.who.id, session::HubRequest{});
             Lines out;
             for (auto& o : std::exchange(m.h.s->outputs, {})) {
                 // std::get throws if an output is not a RelayBinary, so the row also fails should
                 // sending add another kind of output.
                 const auto& b = std::get<output::RelayBinary>(o).bytes;
                 // The frame header is read from offset 17 of the relay message, not from its
                 // start.
                 auto hdr = read_frame_header(std::span(b).subspan(17));
                 out.push_back(std::to_string(hdr->counter));
             }
             return out;
         },
         {"0", "1"}},
        {"nothing for the peer and only-if-something: no running exchange",
         [] {
             Member m;
             // With nothing for the peer and the last argument true, no exchange may be left
             // behind: it would make session_peers_busy report a busy session that has nothing to
             // send.
             begin_outgoing_exchange(*m.h.s, m.h.env, m.hub.who.id, {}, true);
             return Lines{m.h.s->state.peers[m.hub.who.id].idle() ? "idle" : "running"};
         },
         {"idle"}},
    });
}

// ---- Input step and relay control -------------------------------------------------------------

TEST(SessionInput, EdgeCases) {
    run_table({
        {"welcome and challenge while Ready",
         [] {
             Member m;
             control::Welcome w;
             w.hub = m.hub.who.id;
             // This welcome carries an empty device list. Taking it while Ready would replace the
             // directory, so the absence of any line shows that it was dropped.
             auto out = m.h.text(w);
             auto c = m.h.text(control::Challenge{repeated_byte_key(1), m.h.now});
             out.insert(out.end(), c.begin(), c.end());
             return out;
         },
         {}},
        {"welcome and challenge while Offline",
         [] {
             Harness h;
             h.in(input::Tick{});
             control::Welcome w;
             auto out = h.text(w);
             auto c = h.text(control::Challenge{repeated_byte_key(1), h.now});
             out.insert(out.end(), c.begin(), c.end());
             return out;
         },
         {}},
        {"close 4008 with a blank after device_limit",
         [] {
             Member m;
             // The close reason has to match exactly; with the trailing blank, code 4008 sets no
             // stop cause.
             m.h.in(input::Closed{true, 4008, std::string("device_limit ")});
             return Lines{m.h.s->stop_cause ? "stop" : "no stop"};
         },
         {"no stop"}},
        {"close 4008 device_limit",
         [] {
             Member m;
             return m.h.in(input::Closed{true, 4008, std::string("device_limit")});
         },
         {"phase Paused DeviceLimit"}},
        {"close 4009 and 4001 change nothing",
         [] {
             Member m;
             auto out = m.h.in(input::Closed{true, 4009, std::nullopt});
             // The first close already gave the Offline phase and this one adds no line. Neither
             // code turns the pause into a lasting stop such as Revoked.
             auto two = m.h.in(input::Closed{true, 4001, std::nullopt});
             out.insert(out.end(), two.begin(), two.end());
             return out;
         },
         {"phase Paused Offline"}},
        {"a challenge is answered with the offset and a hello",
         [] {
             Harness h;
             h.in(input::Connected{});
             // The challenge's time is 5 ms behind the local clock and the offset is 5, so it is
             // local time minus relay time. It is reported before the hello goes out.
             return h.text(control::Challenge{repeated_byte_key(1), h.now - 5});
         },
         {"offset 5", "text hello me"}},
        {"this device's active record while already active",
         [] {
             Member m;
             // The record repeats a status this device already has, so the directory is refreshed
             // and no pairing or phase line follows.
             return m.h.text(control::Device{info(m.h.me, DeviceStatus::active)});
         },
         {"directory"}},
        {"undeliverable without a device drops the offer when no hub is known",
         [] {
             Joiner j;
             // The session no longer knows a hub, yet the ended line names #02: the pending offer
             // keeps the id it was sent to.
             j.h.s->hub().reset();
             return j.h.text(control::Undeliverable{DeviceId{}});
         },
         {"pairing ended #02 Unavailable"}},
        {"a relay error",
         [] {
             Member m;
             // Set by hand to show that a relay error clears it. Left set, it would make a later
             // close with 4005 look like this device's own start over.
             m.h.s->start_over_sent = true;
             auto out = m.h.text(control::Error{"stale_sign_in"});
             out.push_back(m.h.s->start_over_sent ? "sent" : "cleared");
             return out;
         },
         {"error relay stale_sign_in", "cleared"}},
        {"a text that does not parse", [] { Member m; return m.h.in(input::RelayText{"{"}); }, {}},
    });
}

TEST(SessionInput, OfferTimesOutAtExactly300000) {
    Joiner j;
    // The deadline runs from the first attempt, not from the last tick. The limit itself is
    // already too late: nothing happens at 299,999 ms, and the offer ends at 300,000.
    const auto first = j.h.s->pending_offer->first_attempt;
    j.h.now = first + 299'999;
    EXPECT_EQ(j.h.in(input::Tick{}), Lines{});
    j.h.now = first + 300'000;
    EXPECT_EQ(j.h.in(input::Tick{}), (Lines{"pairing ended #02 Timeout"}));
}

TEST(SessionInput, ShownCodeSurvives120000AndEndsAt300000) {
    HubSide x;
    x.h.s->incoming_pairing.emplace();
    x.h.s->incoming_pairing->device = x.joiner.who.id;
    x.h.s->incoming_pairing->code_shown = true;
    // A pairing made by hand has no start time of its own, and the limits below are measured from
    // it.
    x.h.s->incoming_pairing->start = x.h.now;
    const auto start = x.h.now;
    // Once the code is shown, 120,000 ms do not end the pairing; people need the time to compare
    // it. Only the 300,000 ms limit does.
    x.h.now = start + 120'000;
    EXPECT_EQ(x.h.in(input::Tick{}), Lines{});
    x.h.now = start + 300'000;
    EXPECT_EQ(x.h.in(input::Tick{}), (Lines{"pairing ended #04 Timeout"}));
}

TEST(SessionInput, PumpBudgetIsFourFramesAcrossPeers) {
    HubSide x;
    RemoteDevice fifth(5);
    // Two peers with three frames each give six frames, more than one pump may send, so the budget
    // has to be split across them.
    for (const auto& id : {x.member.who.id, fifth.who.id}) {
        OutgoingExchange ex;
        // Nothing more is to be read for this peer, so its exchange is finished once the three
        // queued frames are gone.
        ex.end_reached = true;
        for (int i = 0; i < 3; ++i) {
            session::Changes c;
            c.groups.push_back(bookmark_group(static_cast<std::uint8_t>(i), id, 1));
            ex.queue.push_back(QueuedChanges{*pack_sync_message(c), 1});
        }
        x.h.s->state.peers[id].set_exchange(std::move(ex));
    }
    // The four frames are three for #03 and one for #05. #03 is then done and leaves the count, so
    // the phase shows only #05 with 1 of 3.
    EXPECT_EQ(x.h.in(input::Pump{}), (Lines{"sync #03 changes 1", "sync #03 changes 1", "sync #03 changes 1",
                                            "sync #05 changes 1", "phase Syncing 1/3"}));
    // The remaining two frames fit in the budget; no exchange is left, and the phase returns to
    // Online.
    EXPECT_EQ(x.h.in(input::Pump{}), (Lines{"sync #05 changes 1", "sync #05 changes 1", "phase Online"}));
}

}  // namespace
}  // namespace nt::sync

namespace nt::sync {
namespace {

using namespace nt::sync::testing;
using Lines = std::vector<std::string>;

Bytes32 filled_key() {
    Bytes32 k{};
    k.fill(5);
    return k;
}

// Another device started the account over: this device, pending again with an old key, is
// told so, pairs only after joining again, and then offers to the hub.
TEST(SessionStartOver, StartedElsewhereThenJoinAgain) {
    Harness h;
    RemoteDevice hub(2);
    Bytes32 old_key{};
    old_key.fill(7);
    // An old key for epoch 0 with an empty roster, while the welcome reports epoch 3: this device
    // belonged to the account as it was before the start over.
    h.give_key(0, old_key, hub.who.id, {});
    h.in(input::Connected{});
    control::Welcome w;
    w.status = DeviceStatus::pending;
    w.hub = hub.who.id;
    w.epoch = 3;
    w.devices = {info(h.me, DeviceStatus::pending), info(hub.who, DeviceStatus::active, "Desk")};
    w.online = {h.me.id, hub.who.id};
    w.time = h.now;
    w.started_over = StartedOver{hub.who.id, h.now - 10, 3};
    // The stored roster does not hold the hub that started over.
    EXPECT_EQ(h.text(w), (Lines{"started-over 3 #02", "error untrusted #02", "directory", "phase Paused StartedOver"}));
    // The device is pending and its hub is online, which would normally allow an offer. The
    // started-over state blocks it, and for the same reason the welcome made none.
    EXPECT_EQ(h.act(action::PairWithHub{}), (Lines{"refused the account was started over: join again first"}));
    // Joining again lifts the block and makes the offer in the same step, without a separate
    // PairWithHub.
    EXPECT_EQ(h.act(action::JoinAgain{}), (Lines{"pair #02 pair_offer", "pairing waiting #02", "phase Pending"}));
}

TEST(SessionStartOver, CloseCode4005) {
    struct Case {
        const char* name;
        bool sent;
        bool rejoining;
        bool elsewhere;
    };
    // Close code 4005 counts as another device's doing only if this device neither sent a start
    // over nor is joining again, so just the last case expects the flag.
    for (const auto& c : std::vector<Case>{{"after this device's own start over", true, false, false},
                                           {"while joining again", false, true, false},
                                           {"by another device", false, false, true}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.give_key(0, filled_key(), dev(2), {});
        h.in(input::Connected{});
        h.s->start_over_sent = c.sent;
        h.s->rejoining = c.rejoining;
        h.in(input::Closed{true, 4005, std::nullopt});
        EXPECT_EQ(h.s->started_over_elsewhere, c.elsewhere);
        // Cleared in the three cases, so a flag from one connection cannot excuse a 4005 close on
        // a later one.
        EXPECT_FALSE(h.s->start_over_sent);
    }
}

}  // namespace
}  // namespace nt::sync
