// Runs the sync codec, key schedule, frames and identity on requests given as JSON lines, one
// answer line each, for the scripted checks against an independent implementation. Byte
// strings travel as lower-case hexadecimal. A text or body of many megabytes can be sent as
// {"head": ..., "fill": ..., "count": N, "tail": ...} (the middle repeated N times), which the
// tool builds: the JSON of the whole takes longer to read than the codec to refuse it.

#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/sealing.hpp"
#include "core/json_write.hpp"
#include "records/hex_text.hpp"
#include "sync/codec.hpp"
#include "sync/control.hpp"
#include "sync/crypto.hpp"
#include "sync/pairing_messages.hpp"
#include "sync/sync_messages.hpp"
#include "sync/frames.hpp"
#include "sync/identity.hpp"
#include "sync/key_schedule.hpp"
#include "sync/values.hpp"

namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using namespace nt::sync;

// Two digits make one byte, so "0aff" gives 10 and 255. A pair such as "zz" makes stoi throw, and
// the exception ends as a fault answer in main.
Bytes from_hex(const std::string& text) {
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(std::span<const std::uint8_t> b) { return nt::records::bytes_to_hex_text(b); }

// The length is checked before the copy because std::copy trusts its source range: more than N
// bytes would run past the end of out, and fewer would leave zeros that pass for real input. With
// N = 32 the request must hold 64 digits.
template <std::size_t N>
FixedBytes<N> fixed(const Json& v) {
    const Bytes b = from_hex(v.get<std::string>());
    if (b.size() != N)
        throw std::runtime_error("wrong length");
    FixedBytes<N> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// The values fill ExchangeParty by position, so their order has to follow the order of its
// members. "key" and "eph" are both 32 bytes, so swapping them would compile and only show as
// different hashes.
ExchangeParty party(const Json& v) {
    return {fixed<32>(v.at("key")), fixed<32>(v.at("eph")), fixed<16>(v.at("device"))};
}

// Only the exact word "rekey" selects a rekey; every other string counts as pairing.
ExchangeKind kind_of(const Json& v) {
    return v.get<std::string>() == "rekey" ? ExchangeKind::Rekey : ExchangeKind::Pairing;
}

// The two words are tested before the value is read as hexadecimal. Anything else has to be a
// 16-byte device id, 32 digits long, or fixed throws.
FrameAddressee addressee(const Json& v) {
    const auto s = v.get<std::string>();
    if (s == "all") return FrameAddressee::all_devices();
    if (s == "none") return FrameAddressee::no_device();
    return FrameAddressee::one_device(fixed<16>(v));
}

SecretKey secret(const Json& v) { return SecretKey(fixed<32>(v)); }

// The text {"head", "fill" repeated "count" times, "tail"} stands for.
std::string built(const Json& spec) {
    // "head" and "tail" may be left out, while a missing "fill" or "count" throws. For example
    // head "[", fill "0,", count 3 and tail "0]" give "[0,0,0,0]".
    std::string out = spec.value("head", "");
    const std::string fill = spec.at("fill").get<std::string>();
    const auto count = spec.at("count").get<std::size_t>();
    out.reserve(out.size() + fill.size() * count + spec.value("tail", "").size());
    for (std::size_t i = 0; i < count; ++i)
        out += fill;
    return out + spec.value("tail", "");
}

// Answers one request. No state is kept between calls, so a request carries every key and document
// it needs. A refusal by the code under test is returned as "error", whereas a missing field, a
// wrong length or an unknown op throws and becomes "fault" in main; scripts can thus tell a
// refusal from a bad request. The nested braces build a JSON object, since each inner pair starts
// with a string.
Json run(const Json& r) {
    const std::string op = r.at("op");
    if (op == "pack") {
        auto body = pack_json_text(r.at("text").is_object() ? built(r.at("text"))
                                                            : r.at("text").get<std::string>());
        if (!body) return {{"error", fmt_codec_error(body.error())}};
        return {{"body", hex(*body)}};
    }
    if (op == "unpack") {
        // A built body is still hexadecimal text, so the repeated part counts in digits: fill "00"
        // with count 1000 stands for 1000 zero bytes.
        const Bytes body = r.at("body").is_object() ? from_hex(built(r.at("body"))) : from_hex(r.at("body"));
        // "pair" chooses which size limit the inflation runs under; without it the limit for
        // ordinary bodies applies.
        auto v = inflate_json_body(body, r.value("pair", false) ? MAX_PAIR_TEXT_BYTES
                                                                : MAX_INFLATED_BODY_BYTES);
        if (!v) return {{"error", fmt_codec_error(v.error())}};
        return {{"json", nt::json::write_json_value_compact(*v)}};
    }
    if (op == "compact") {
        auto v = parse_message_text(r.at("text").get<std::string>());
        if (!v) return {{"error", v.error().message}};
        // The answer is written from the parsed value, not copied from the request, so a script
        // sees what the parser understood.
        return {{"json", nt::json::write_json_value_compact(*v)}};
    }
    if (op == "b64") {
        const Bytes b = from_hex(r.at("bytes"));
        return {{"text", encode_fixed_bytes(b)}};
    }
    if (op == "uuid") {
        auto id = read_uuid_text(r.at("text"));
        if (!id) return {{"error", id.error().message}};
        return {{"id", uuid_text(*id)}};
    }
    if (op == "frame_key") {
        // The epoch is converted from JSON to the parameter's type at the call; a value that is
        // not a number throws.
        const auto k = derive_frame_key(fixed<32>(r.at("key")), r.at("epoch"), fixed<16>(r.at("stream")),
                                        fixed<16>(r.at("sender")));
        return {{"key", hex(k.bytes())}};
    }
    if (op == "seal") {
        // The header is filled by position: stream, counter, epoch, kind. The kind travels as a
        // plain number and is 1 when the request names none.
        FrameHeader h{fixed<16>(r.at("stream")), r.at("counter"), r.at("epoch"),
                      static_cast<FrameKind>(r.value("kind", 1))};
        const Bytes body = from_hex(r.at("body"));
        return {{"frame", hex(seal_sync_frame(fixed<32>(r.at("key")), h, fixed<16>(r.at("sender")),
                                              addressee(r.at("to")), body))}};
    }
    if (op == "open") {
        const Bytes frame = from_hex(r.at("frame"));
        // The sender comes from the request and is not among the header fields reported below, so
        // a script has to supply the one it expects.
        auto o = open_sync_frame(fixed<32>(r.at("key")), fixed<16>(r.at("sender")),
                                 fixed<16>(r.at("own")), frame);
        if (!o) return {{"error", o.error() == FrameOpenError::BadFrame ? "BadFrame" : "CannotOpen"}};
        return {{"body", hex(o->body)},
                {"counter", o->header.counter},
                {"epoch", o->header.epoch},
                {"stream", hex(o->header.stream_id)},
                {"kind", static_cast<int>(o->header.kind)}};
    }
    // The joining side is given as a whole party but the hub only as its 16-byte id, unlike
    // "transcript", which needs both parties whole.
    if (op == "commit")
        return {{"hash", hex(pair_commit_hash(party(r.at("joining")), fixed<16>(r.at("hub"))))}};
    if (op == "transcript")
        return {{"hash", hex(pairing_transcript_hash(kind_of(r.at("kind")), party(r.at("joining")),
                                                     party(r.at("hub"))))}};
    if (op == "pairing_key")
        return {{"key", hex(derive_pairing_key(kind_of(r.at("kind")), fixed<32>(r.at("shared")),
                                               fixed<32>(r.at("transcript")))
                                .bytes())}};
    if (op == "code") {
        // The number and its text come from the same derivation, so a script can check the
        // formatting apart from the code itself.
        const auto c = derive_pair_code(fixed<32>(r.at("shared")), fixed<32>(r.at("transcript")));
        return {{"code", c}, {"text", pair_code_text(c)}};
    }
    if (op == "x25519") {
        // Shared value of a private half and a peer's public key, for scripted exchanges.
        auto pair = ephemeral_key_from_private_for_test(fixed<32>(r.at("private")));
        // The public key has to be read before the next call, because the pair is moved into it
        // and must not be used afterwards.
        const Bytes32 mine = pair.public_key();
        auto shared = x25519_shared_secret(std::move(pair), fixed<32>(r.at("public")));
        if (!shared)
            return {{"error", "x25519"}};
        return {{"shared", hex(shared->bytes())}, {"public", hex(mine)}};
    }
    if (op == "identity_new") {
        auto doc = generate_ed25519_pkcs8();
        if (!doc) return {{"error", "random"}};
        return {{"document", hex(doc->bytes())}};
    }
    if (op == "identity_load") {
        const Bytes doc = from_hex(r.at("document"));
        auto pair = ed25519_keypair_from_pkcs8(doc);
        if (!pair) return {{"error", "BadKey"}};
        return {{"public", hex(pair->public_key())}};
    }
    if (op == "sign") {
        const Bytes doc = from_hex(r.at("document"));
        auto pair = ed25519_keypair_from_pkcs8(doc);
        if (!pair) return {{"error", "BadKey"}};
        return {{"sig", hex(ed25519_sign(*pair, from_hex(r.at("message"))))}};
    }
    if (op == "verify") {
        auto ok = ed25519_verify(fixed<32>(r.at("key")), from_hex(r.at("message")),
                                 fixed<64>(r.at("sig")));
        // A failed verification is an ordinary answer with "ok" false, not an "error". A key or
        // signature of the wrong length still throws before the check runs.
        return {{"ok", ok.has_value()}};
    }
    if (op == "text") {
        // Selects which byte text to build for signing checks. "hub" is a 16-byte id in the
        // offers, so the accept text takes its whole party under the separate name "hub_party".
        // Any name not tested below falls to the rekey accept text, which needs only "hash".
        const std::string which = r.at("which");
        Bytes t;
        if (which == "relay")
            t = relay_challenge_transcript(from_hex(r.at("account")), fixed<32>(r.at("nonce")),
                                           fixed<16>(r.at("device")));
        else if (which == "pair_offer")
            t = pair_offer_transcript(fixed<16>(r.at("device")), fixed<16>(r.at("hub")),
                                      fixed<32>(r.at("commit")), fixed<32>(r.at("key")));
        else if (which == "pair_accept")
            t = pair_accept_transcript(fixed<16>(r.at("device")), fixed<32>(r.at("key")),
                                       fixed<32>(r.at("commit")), party(r.at("hub_party")));
        else if (which == "rekey_offer")
            t = rekey_offer_transcript(fixed<16>(r.at("device")), fixed<16>(r.at("hub")),
                                       fixed<32>(r.at("eph")), fixed<32>(r.at("key")));
        else
            t = rekey_accept_transcript(fixed<32>(r.at("hash")));
        return {{"text", hex(t)}};
    }
    // The sealed form of a 32-byte key is 48 bytes, the key plus a 16-byte tag, which is why
    // "open_key" reads fixed<48>.
    if (op == "seal_key")
        return {{"sealed", hex(seal_library_key(secret(r.at("wrap")), r.at("epoch"),
                                                fixed<16>(r.at("recipient")),
                                                fixed<32>(r.at("key"))))}};
    if (op == "open_key") {
        auto k = open_library_key(secret(r.at("wrap")), r.at("epoch"), fixed<16>(r.at("recipient")),
                                  fixed<48>(r.at("sealed")));
        if (!k) return {{"error", "CannotOpen"}};
        return {{"key", hex(k->bytes())}};
    }
    if (op == "pair_roundtrip") {
        auto m = unpack_pair_message(from_hex(r.at("body")));
        if (!m) return {{"error", fmt_codec_error(m.error())}};
        // Packing the message just unpacked lets a script compare both bodies. If packing fails,
        // value() throws and the answer is a fault; "sync_roundtrip" reports that case as an
        // "error" instead.
        return {{"json", pair_message_json(*m)}, {"body", hex(pack_pair_message(*m).value())}};
    }
    if (op == "sync_roundtrip") {
        auto m = unpack_sync_message(from_hex(r.at("body")));
        if (!m) return {{"error", fmt_codec_error(m.error())}};
        auto packed = pack_sync_message(*m);
        if (!packed) return {{"error", fmt_codec_error(packed.error())}};
        return {{"json", sync_message_json(*m)}, {"body", hex(*packed)}};
    }
    if (op == "control_roundtrip") {
        auto m = parse_control_message(r.at("text").get<std::string>());
        if (!m) return {{"error", fmt_codec_error(m.error())}};
        // "welcome" is judged from the request's text rather than from the parsed message, and is
        // only reached when that text parsed as a control message.
        return {{"json", serialize_control_message(*m)},
                {"welcome", is_relay_welcome(r.at("text").get<std::string>())}};
    }
    if (op == "hkdf") {
        // The one HKDF of the program (one expand block).
        const Bytes salt = from_hex(r.at("salt"));
        const Bytes ikm = from_hex(r.at("ikm"));
        const Bytes info = from_hex(r.at("info"));
        // The info bytes are viewed as text with an explicit size, so zero bytes inside them do
        // not cut it short. The view borrows from info, which outlives the call.
        const auto out = nt::archive::derive_archive_key(
            salt, ikm, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()));
        return {{"okm", hex(out)}};
    }
    if (op == "aead") {
        // The AEAD of frames and sealed keys, with any nonce, for the published vectors.
        const auto key = fixed<32>(r.at("key"));
        const Bytes nonce = from_hex(r.at("nonce"));
        const Bytes ad = from_hex(r.at("ad"));
        const Bytes in = from_hex(r.at("in"));
        // The library takes the nonce as a bare pointer and reads 12 bytes from it, so the size
        // has to be checked here.
        if (nonce.size() != 12) return {{"error", "nonce"}};
        if (r.value("decrypt", false)) {
            // Input shorter than the 16-byte tag cannot be opened, and the unsigned subtraction
            // below would wrap: 15 - 16 becomes a huge size.
            if (in.size() < 16) return {{"error", "CannotOpen"}};
            // The input is the ciphertext followed by its tag. For 20 bytes, out holds 4 and the
            // tag is read from offset 4.
            Bytes out(in.size() - 16);
            if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                    out.data(), nullptr, in.data(), out.size(), in.data() + out.size(), ad.data(),
                    ad.size(), nonce.data(), key.data()) != 0)
                return {{"error", "CannotOpen"}};
            return {{"out", hex(out)}};
        }
        // Same layout as decryption expects: 4 bytes of input give 20, with the tag written at
        // offset 4.
        Bytes out(in.size() + 16);
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + in.size(), nullptr,
                                                           in.data(), in.size(), ad.data(), ad.size(),
                                                           nullptr, nonce.data(), key.data());
        return {{"out", hex(out)}};
    }
    throw std::runtime_error("unknown op " + op);
}

}  // namespace

int main() {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0)
        return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        Json answer;
        try {
            // Parsing happens inside the try, so a malformed or blank line gets a fault answer too
            // and the loop goes on to the next request.
            answer = run(Json::parse(line));
        } catch (const std::exception& e) {
            answer = {{"fault", e.what()}};
        }
        // The flush matters when a script waits for each answer through a pipe before it sends the
        // next request; a buffered line would leave both sides waiting.
        std::cout << answer.dump() << '\n' << std::flush;
    }
    return 0;
}
