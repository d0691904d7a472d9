/*
 * Turns the pairing and rekey messages into compact JSON and back. The position of an alternative
 * in the PairMessage variant ties everything together: it selects the tag, the permitted members
 * and the reader. Writing visits the alternative held and emits the tag followed by its fields;
 * reading goes from the tag back to the index and then to the record type. Reading stops at the
 * first failing step, so a body with several faults reports only one of them.
 */
#include "sync/pairing_messages.hpp"

#include <array>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace nt::sync {

namespace {

using Json = nlohmann::json;
using namespace pairing;
template <typename R>
using Reader = json::RecordReader<R>;

// Listed in the order of PairMessage's alternatives, since message.index() looks up the tag here.
// Index 4, for example, must be RekeyOffer in the variant, "rekey_offer" here, and the matching
// entry and case in allowed_members and read_variant. A ninth alternative would still compile with
// eight texts and get an empty tag.
constexpr std::array<std::string_view, std::variant_size_v<PairMessage>> k_tags = {
    "pair_offer", "pair_accept", "pair_reveal", "pair_key",
    "rekey_offer", "rekey_accept", "rekey_key", "error"};

json::ReadResult<Bytes32> read_b32(const Json& v) { return decode_fixed_bytes<32>(v); }
json::ReadResult<Bytes48> read_b48(const Json& v) { return decode_fixed_bytes<48>(v); }
json::ReadResult<Bytes64> read_b64(const Json& v) { return decode_fixed_bytes<64>(v); }

// The members each variant may carry besides `t`, in writing order.
const std::vector<std::string_view>& allowed_members(std::size_t index) {
    // "t" is in each list because the check runs on the whole object, tag included. A member that
    // write_fields emits must also appear here, or unpack_pair_message refuses what
    // pack_pair_message wrote.
    static const std::array<std::vector<std::string_view>, std::variant_size_v<PairMessage>> k = {{
        {"t", "device", "commit", "key", "sig"},
        {"t", "eph", "sig"},
        {"t", "eph"},
        {"t", "epoch", "sealed"},
        {"t", "device", "eph", "sig"},
        {"t", "eph", "sig"},
        {"t", "epoch", "sealed"},
        {"t", "code"},
    }};
    return k[index];
}

template <typename R>
CodecResult<PairMessage> read_as(const Reader<R>& reader, const Json& v) {
    auto r = reader(v);
    if (!r)
        return std::unexpected(CodecError::malformed(std::move(r.error().message)));
    // The alternative is chosen by the type R, not by the members: PairAccept and RekeyAccept hold
    // the same two fields yet keep their own index, and so their own tag.
    return PairMessage(std::move(*r));
}

CodecResult<PairMessage> read_variant(std::size_t index, const Json& v) {
    // The readers are built on the first call and shared by later ones.
    static const Reader<PairOffer> offer{"PairOffer",
                                         {json::field("device", &PairOffer::device, &read_uuid_text),
                                          json::field("commit", &PairOffer::commit, &read_b32),
                                          json::field("key", &PairOffer::key, &read_b32),
                                          json::field("sig", &PairOffer::sig, &read_b64)}};
    static const Reader<PairAccept> accept{"PairAccept",
                                           {json::field("eph", &PairAccept::eph, &read_b32),
                                            json::field("sig", &PairAccept::sig, &read_b64)}};
    static const Reader<PairReveal> reveal{"PairReveal",
                                           {json::field("eph", &PairReveal::eph, &read_b32)}};
    static const Reader<PairKey> key{"PairKey", {json::field("epoch", &PairKey::epoch),
                                                 json::field("sealed", &PairKey::sealed, &read_b48)}};
    static const Reader<RekeyOffer> rekey_offer{
        "RekeyOffer",
        {json::field("device", &RekeyOffer::device, &read_uuid_text),
         json::field("eph", &RekeyOffer::eph, &read_b32),
         json::field("sig", &RekeyOffer::sig, &read_b64)}};
    static const Reader<RekeyAccept> rekey_accept{
        "RekeyAccept",
        {json::field("eph", &RekeyAccept::eph, &read_b32),
         json::field("sig", &RekeyAccept::sig, &read_b64)}};
    static const Reader<RekeyKey> rekey_key{
        "RekeyKey",
        {json::field("epoch", &RekeyKey::epoch), json::field("sealed", &RekeyKey::sealed, &read_b48)}};
    static const Reader<pairing::Error> error{
        "Error", {json::field("code", &pairing::Error::code, &read_PeerErrorCode_from_content)}};
    switch (index) {
        case 0: return read_as(offer, v);
        case 1: return read_as(accept, v);
        case 2: return read_as(reveal, v);
        case 3: return read_as(key, v);
        case 4: return read_as(rekey_offer, v);
        case 5: return read_as(rekey_accept, v);
        case 6: return read_as(rekey_key, v);
        // Index 7, the last one. The caller passes only indexes found in k_tags.
        default: return read_as(error, v);
    }
}

template <std::size_t N>
void bytes_field(json::JsonWriter& w, std::string_view name, const FixedBytes<N>& b) {
    w.key(name).string(encode_fixed_bytes(b));
}

// This variant makes the longest text: 17 bytes up to the end of the tag, 48 for device, 56 for
// commit, 53 for key, 97 for sig and the closing brace, 272 in all. A further member raises
// k_max_pair_json_bytes.
void write_fields(json::JsonWriter& w, const PairOffer& m) {
    serialize_uuid_field(w, "device", m.device);
    bytes_field(w, "commit", m.commit);
    bytes_field(w, "key", m.key);
    bytes_field(w, "sig", m.sig);
}
void write_fields(json::JsonWriter& w, const PairAccept& m) {
    bytes_field(w, "eph", m.eph);
    bytes_field(w, "sig", m.sig);
}
void write_fields(json::JsonWriter& w, const PairReveal& m) { bytes_field(w, "eph", m.eph); }
void write_fields(json::JsonWriter& w, const PairKey& m) {
    w.key("epoch").unsigned_integer(m.epoch);
    bytes_field(w, "sealed", m.sealed);
}
void write_fields(json::JsonWriter& w, const RekeyOffer& m) {
    serialize_uuid_field(w, "device", m.device);
    bytes_field(w, "eph", m.eph);
    bytes_field(w, "sig", m.sig);
}
void write_fields(json::JsonWriter& w, const RekeyAccept& m) {
    bytes_field(w, "eph", m.eph);
    bytes_field(w, "sig", m.sig);
}
void write_fields(json::JsonWriter& w, const RekeyKey& m) {
    w.key("epoch").unsigned_integer(m.epoch);
    bytes_field(w, "sealed", m.sealed);
}
void write_fields(json::JsonWriter& w, const pairing::Error& m) {
    w.key("code");
    serialize_peer_error_code(w, m.code);
}

}  // namespace

std::string_view pair_message_tag(const PairMessage& message) { return k_tags[message.index()]; }

std::string pair_message_json(const PairMessage& message) {
    json::JsonWriter w;
    w.reserve(128);
    w.begin_object();
    w.key("t").string(pair_message_tag(message));
    // An alternative without a write_fields overload fails to compile here.
    std::visit([&](const auto& m) { write_fields(w, m); }, message);
    w.end_object();
    return w.take();
}

CodecResult<std::vector<std::uint8_t>> pack_pair_message(const PairMessage& message) {
    return pack_json_text(pair_message_json(message));
}

CodecResult<PairMessage> unpack_pair_message(std::span<const std::uint8_t> body) {
    const auto value = NT_TRY(inflate_json_body(body, MAX_PAIR_TEXT_BYTES));
    const auto tag = NT_TRY(read_message_tag(value));
    // The size of the table stands for "no tag matched".
    std::size_t index = k_tags.size();
    for (std::size_t i = 0; i < k_tags.size(); ++i)
        if (k_tags[i] == tag)
            index = i;
    if (index == k_tags.size())
        return std::unexpected(CodecError::unknown_message(tag));
    // An offer that still carries its ephemeral key comes from the older exchange.
    if (index == 0 && value.contains("eph"))
        return std::unexpected(CodecError::outdated(tag));
    // Has to follow the test for "eph": that member is not in pair_offer's list, so an outdated
    // offer would otherwise be reported as having an unknown field.
    NT_TRY(check_known_keys(value, allowed_members(index), tag));
    return read_variant(index, value);
}

}  // namespace nt::sync
