// Binary relay messages into an active member. The first byte picks the mode: 0 hands the
// rest over as the whole relay message; 1 seals the rest as the hub's kind-1 body; 2 packs the
// rest as message text and seals it as the hub's body. Whatever arrives, the step ends, the
// session stays Ready with its key, and a frame that is not the hub's own sealed `changes`
// never reaches the library.

#include "sync_session_fuzz.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::fuzz;
    if (size == 0)
        return;
    Harness h(fuzz_identity(1));
    make_member(h);
    const std::uint8_t mode = data[0] % 3;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::vector<std::uint8_t> message;
    if (mode == 0) {
        message.assign(rest.begin(), rest.end());
    } else {
        RemoteDevice hub(2);
        hub.who = fuzz_identity(2);
        std::vector<std::uint8_t> body(rest.begin(), rest.end());
        if (mode == 2) {
            auto packed = pack_json_text(as_text(rest.data(), rest.size()));
            if (!packed)
                return;
            body = std::move(*packed);
        }
        FrameHeader header{hub.stream, 0, 0, FrameKind::Sealed};
        auto frame = seal_sync_frame(fuzz_key(), header, hub.who.id, FrameAddressee::one_device(h.me.id), body);
        message = envelope(hub.who.id, h.now, frame);
    }
    auto outs = handle_session_input(*h.s, h.env, h.now, input::RelayBinary{message});
    check_after_step(h, outs);
    NT_FUZZ_CHECK(h.s->phase == SessionPhase::Ready);
    NT_FUZZ_CHECK(!h.s->key_ring.empty());
    if (mode == 0)
        NT_FUZZ_CHECK(h.env.applied.empty());
    // A second step with nothing new repeats none of the first step's outputs.
    auto again = handle_session_input(*h.s, h.env, h.now, input::Tick{});
    check_after_step(h, again);
    for (const auto& o : again)
        NT_FUZZ_CHECK(!std::holds_alternative<output::RelayBinary>(o) ||
                      std::find(outs.begin(), outs.end(), o) == outs.end());
}
