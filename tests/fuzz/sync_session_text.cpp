// Relay texts in each phase. The first byte picks it: 0 Offline, 1 Authenticating, 2 a pending
// device that is Ready, 3 an active member, 4 the hub. The rest is the text. The step ends,
// its outputs are handed over and the status facts stay sound.

#include "sync_session_fuzz.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::fuzz;
    if (size == 0)
        return;
    Harness h(fuzz_identity(1));
    switch (data[0] % 5) {
        case 0: h.in(input::Tick{}); break;
        case 1: h.in(input::Connected{}); break;
        case 2: make_joiner(h); break;
        case 3: make_member(h); break;
        case 4: make_hub(h); break;
    }
    const auto phase = h.s->phase;
    auto outs = handle_session_input(*h.s, h.env, h.now, input::RelayText{as_text(data + 1, size - 1)});
    check_after_step(h, outs);
    // Texts never take a session back to Offline or Connecting.
    NT_FUZZ_CHECK(h.s->phase == phase || h.s->phase == SessionPhase::Ready);
}
