// A byte-coded script over three sessions routed through the in-memory relay: each byte is
// one step (low three bits the kind, the rest the device or an amount). After every step no
// frame reused a (device, stream id, counter), no phase jumped, and no Syncing summary
// claimed more done than total.

#include "../sync/session_router.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::sync;
    using namespace nt::sync::testing;
    Router r(1);
    for (std::uint8_t n = 1; n <= 3; ++n)
        r.add(n, false);
    for (std::size_t k = 0; k < size && k < 256; ++k) {
        const std::uint8_t b = data[k];
        const std::size_t i = (b >> 3) % 3;
        switch (b & 7) {
            case 0: if (!r.devices[i]->connected) r.connect(i); break;
            case 1: r.disconnect(i); break;
            case 2: r.settle(1 + (b >> 3)); break;
            case 3: r.act(i, action::PairWithHub{}); break;
            case 4: r.act(i, action::LocalChanges{}); break;
            case 5: r.act(i, action::SyncNow{}); break;
            case 6:
                r.now += static_cast<std::uint64_t>(b >> 3) * 10'000;
                r.input(i, input::Tick{});
                break;
            case 7:
                if (b & 0x80)
                    r.act(i, action::AnswerHubRequest{(b & 0x40) != 0});
                else
                    r.act(i, action::AskToBeHub{});
                break;
        }
        NT_FUZZ_CHECK(r.violations.empty());
    }
    r.settle(2000);
    NT_FUZZ_CHECK(r.violations.empty());
}
