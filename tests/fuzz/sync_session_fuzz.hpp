#pragma once

// What the session fuzz targets share: identities made once, sessions brought into a state,
// and the checks every step must pass.

#include "../sync/session_support.hpp"
#include "fuzz_target.hpp"
#include "sync/session_internal.hpp"

namespace nt::fuzz {

using namespace nt::sync;
using namespace nt::sync::testing;

inline const Identity& fuzz_identity(std::uint8_t n) {
    static std::map<std::uint8_t, Identity> made;
    auto it = made.find(n);
    if (it == made.end())
        it = made.emplace(n, make_identity(n)).first;
    return it->second;
}

inline Bytes32 fuzz_key() {
    Bytes32 k{};
    k.fill(0x11);
    return k;
}

// #01 active with its hub #02 online, both at epoch 0, and #03 another active member.
inline void make_member(Harness& h) {
    const auto& hub = fuzz_identity(2);
    const auto& other = fuzz_identity(3);
    std::vector<RosterEntry> roster;
    upsert_roster_entry(roster, h.me.id, h.me.pub);
    upsert_roster_entry(roster, hub.id, hub.pub);
    h.give_key(0, fuzz_key(), hub.id, roster);
    h.welcome(DeviceStatus::active, hub.id, 0,
              {info(h.me, DeviceStatus::active), info(hub, DeviceStatus::active), info(other, DeviceStatus::active)},
              {h.me.id, hub.id, other.id});
}

// #01 is the hub; #03 active and #04 pending are online.
inline void make_hub(Harness& h) {
    const auto& member = fuzz_identity(3);
    const auto& joiner = fuzz_identity(4);
    std::vector<RosterEntry> roster;
    upsert_roster_entry(roster, h.me.id, h.me.pub);
    upsert_roster_entry(roster, member.id, member.pub);
    h.give_key(0, fuzz_key(), h.me.id, roster);
    h.welcome(DeviceStatus::active, h.me.id, 0,
              {info(h.me, DeviceStatus::active), info(member, DeviceStatus::active),
               info(joiner, DeviceStatus::pending)},
              {h.me.id, member.id, joiner.id});
}

// #01 pending with its hub #02 online: the welcome made an offer.
inline void make_joiner(Harness& h) {
    const auto& hub = fuzz_identity(2);
    h.welcome(DeviceStatus::pending, hub.id, 0, {info(h.me, DeviceStatus::pending), info(hub, DeviceStatus::active)},
              {h.me.id, hub.id});
}

// What must hold after any step: the outputs were handed over, counts add up, the phase is
// one of the four and a Syncing summary never claims more done than total.
inline void check_after_step(const Harness& h, const std::vector<SessionOutput>& outs) {
    NT_FUZZ_CHECK(h.s->outputs.empty());
    for (const auto& o : outs)
        if (const auto* p = std::get_if<output::PhaseChanged>(&o))
            NT_FUZZ_CHECK(p->summary.kind != PhaseSummary::Kind::Syncing || p->summary.done <= p->summary.total);
    const auto summary = compute_phase_summary(*h.s);
    NT_FUZZ_CHECK(summary.kind != PhaseSummary::Kind::Syncing || summary.done <= summary.total);
    NT_FUZZ_CHECK(count_sync_devices(*h.s) >= 1);
}

}  // namespace nt::fuzz
