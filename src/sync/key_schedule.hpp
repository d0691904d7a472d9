#pragma once

// Every key, hash and code the sync engine derives rather than draws: frame keys, the pairing
// commitment, transcript hashes, the pairing and rekey keys and the pairing code. Pure
// functions; keys and shared values are borrowed and not kept.

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/secret.hpp"
#include "sync/values.hpp"

namespace nt::sync {

using StreamId = FixedBytes<16>;
// A key that is wiped when it goes; move it nowhere, pass it by reference.
using SecretKey = archive::Secret<32>;

// The labels, each mixed in as its bare bytes.
inline constexpr std::string_view k_frame_key_label = "noral-sync frame v1";
inline constexpr std::string_view k_pair_key_label = "noral-sync pair key";
inline constexpr std::string_view k_rekey_key_label = "noral-sync rekey key";
inline constexpr std::string_view k_pair_code_label = "noral-sync pair code";
inline constexpr std::string_view k_commitment_label = "noral-sync pair commit v1";
inline constexpr std::string_view k_pairing_transcript_label = "noral-sync pairing";
inline constexpr std::string_view k_rekey_transcript_label = "noral-sync rekeying";

// The public values one device brings to a pairing or rekey exchange.
struct ExchangeParty {
    Bytes32 key;  // its Ed25519 identity public key
    Bytes32 eph;  // the X25519 public key it made for this exchange
    DeviceId device;
};

enum class ExchangeKind : std::uint8_t { Pairing, Rekey };

// HKDF-SHA256(salt: stream id, key: library key, info: label || epoch (BE) || sender id).
SecretKey derive_frame_key(const Bytes32& library_key, std::uint32_t epoch,
                           const StreamId& stream_id, const DeviceId& sender);

// SHA-256(label || joining device || hub device || joining key || joining eph).
Bytes32 pair_commit_hash(const ExchangeParty& joining, const DeviceId& hub);

// SHA-256 over the label of the kind, both parties (joining first) and, for a pairing, the
// commitment computed afresh.
Bytes32 pairing_transcript_hash(ExchangeKind kind, const ExchangeParty& joining,
                                const ExchangeParty& hub);

// The wrapping key of the sealed library key: HKDF(salt: transcript, key: shared value,
// info: the pair-key or rekey-key label).
SecretKey derive_pairing_key(ExchangeKind kind, const Bytes32& shared, const Bytes32& transcript);

// The six-digit code the person compares: the first 4 bytes of HKDF(transcript, shared,
// pair-code label), big-endian, modulo 1,000,000.
std::uint32_t derive_pair_code(const Bytes32& shared, const Bytes32& transcript);

// The code as shown: exactly six digits.
std::string pair_code_text(std::uint32_t code);

}  // namespace nt::sync
