// Pairing-frame bodies (key kind 2) at every pairing and rekey stage, on both sides. The
// first byte picks the stage: 0 hub idle, 1 hub answering an offer, 2 hub after a bad reveal,
// 3 joiner with its offer out, 4 joiner that derived the pairing key, 5 member asking for a
// key, 6 member that took the hub's accept. Its high bit packs the rest as message text
// instead of handing it over as the packed body. Nothing unsigned may install a key or
// approve a device.

#include "sync_session_fuzz.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::fuzz;
    if (size == 0)
        return;
    const std::uint8_t stage = (data[0] & 0x7f) % 7;
    const bool as_text_body = (data[0] & 0x80) != 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    Harness h(fuzz_identity(1));
    std::uint8_t sender = 2;
    if (stage <= 2) {
        make_hub(h);
        sender = 4;
        if (stage >= 1) {
            auto& p = h.s->incoming_pairing.emplace();
            p.device = fuzz_identity(4).id;
            p.offer_key = fuzz_identity(4).pub;
            p.commit.fill(0x42);
            p.eph.emplace(*generate_x25519_ephemeral_key(&seeded_random));
            p.eph_public = p.eph->public_key();
            p.start = h.now;
            if (stage == 2)
                p.stage = IncomingPairing::Stage::RevealRejected;
        }
    } else if (stage <= 4) {
        make_joiner(h);
        if (stage == 4 && h.s->pending_offer) {
            h.s->pending_offer->eph.reset();
            Bytes32 k{};
            k.fill(0x33);
            h.s->pending_offer->pairing_key = k;
        }
    } else {
        make_member(h);
        h.text(control::Account{fuzz_identity(2).id, 1});
        if (stage == 6 && h.s->rekey) {
            h.s->rekey->eph.reset();
            Bytes32 k{};
            k.fill(0x44);
            h.s->rekey->rekey_key = k;
            h.s->rekey->stage = RekeyState::Stage::Accepted;
        }
    }
    const auto keys_before = h.s->key_ring.size();
    const auto ring_before = h.s->key_ring.empty() ? Bytes32{} : h.s->key_ring.rbegin()->second.key;
    std::vector<std::uint8_t> body(rest.begin(), rest.end());
    if (as_text_body) {
        auto packed = pack_json_text(as_text(rest.data(), rest.size()));
        if (!packed)
            return;
        body = std::move(*packed);
    }
    StreamId stream{};
    stream.fill(sender);
    FrameHeader header{stream, 0, 0, FrameKind::Pairing};
    const auto message = envelope(fuzz_identity(sender).id, h.now, write_pairing_frame(header, body));
    auto outs = handle_session_input(*h.s, h.env, h.now, input::RelayBinary{message});
    check_after_step(h, outs);
    // Whatever the bytes, the key ring does not change: every key is sealed under a key the
    // fuzzer cannot know, and signatures bind the offers.
    NT_FUZZ_CHECK(h.s->key_ring.size() == keys_before);
    NT_FUZZ_CHECK(h.s->key_ring.empty() || h.s->key_ring.rbegin()->second.key == ring_before);
    for (const auto& o : outs) {
        if (const auto* t = std::get_if<output::RelayText>(&o))
            NT_FUZZ_CHECK(t->text.find("\"approve\"") == std::string::npos);
        if (const auto* e = std::get_if<PairingEvent>(&o))
            NT_FUZZ_CHECK(e->kind != PairingEvent::Kind::Paired);
    }
}
