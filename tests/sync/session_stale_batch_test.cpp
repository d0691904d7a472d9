// A member that pulled from another member while the hub was away, and lost that round, shows Online once it turns
// to the hub alone again: the other member's unfinished round is kept, marked failed, only to
// guard the vector, and its sender may never send the rest.

#include <gtest/gtest.h>

#include <algorithm>

#include "session_support.hpp"
#include "sync/session_internal.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SessionStaleBatch, AFailedRoundOfAPeerNoLongerExchangedWithIsNoProgress) {
    Harness h{1};
    RemoteDevice hub{2}, other{3};
    h.give_key(0, k_key0, hub.who.id, roster_of({&h.me, &hub.who, &other.who}));
    h.welcome(DeviceStatus::active, hub.who.id, 0,
              {info(h.me, DeviceStatus::active), info(hub.who, DeviceStatus::active),
               info(other.who, DeviceStatus::active)},
              {h.me.id, other.who.id});
    // The hub is away: the other member greets and this device pulls from it.
    VersionVector ahead;
    ahead[dev(3)] = 4;
    const auto greeted = h.binary(other.sealed(k_key0, 0, h.me.id, session::Hello{2, 15, ahead, false, "linux", "1"}, h.now));
    EXPECT_TRUE(has(greeted, "sync #03 pull")) << ::testing::PrintToString(greeted);
    ASSERT_TRUE(h.s->state.peers.contains(other.who.id));
    ASSERT_TRUE(h.s->state.peers.at(other.who.id).incoming.has_value());
    // A frame for it comes back undeliverable (it had dropped off the relay for a moment), and
    // the hub comes back before that round came: this device turns to the hub alone.
    h.text(control::Undeliverable{other.who.id});
    h.text(control::Presence{hub.who.id, true});
    ASSERT_TRUE(h.s->state.peers.contains(other.who.id));
    const auto& peer = h.s->state.peers.at(other.who.id);
    ASSERT_TRUE(peer.incoming && peer.incoming->failed);
    EXPECT_FALSE(peer.hello_sent);
    EXPECT_EQ(describe(output::PhaseChanged{compute_phase_summary(*h.s)}), "phase Online");
}

}  // namespace
}  // namespace nt::sync
