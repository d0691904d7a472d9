/*
 * Builds the input of each hash or HKDF call by laying a label and fixed-width fields end to end
 * in a stack buffer. In a pairing, pair_commit_hash feeds pairing_transcript_hash, and the
 * transcript then salts both the wrapping key and the pair code. Two devices therefore get
 * matching results only if they agree on every field and on which of them is joining. No state
 * survives between calls.
 */
#include "sync/key_schedule.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "archive/sealing.hpp"

namespace nt::sync {

namespace {

// Appends raw bytes to a fixed buffer.
class Concat {
  public:
    // Keeps no capacity, so each caller sizes its array for the longest sequence it adds.
    Concat(std::uint8_t* out) : out_(out) {}
    Concat& add(const void* bytes, std::size_t n) {
        std::memcpy(out_ + at_, bytes, n);
        at_ += n;
        return *this;
    }
    Concat& add(std::string_view label) { return add(label.data(), label.size()); }
    template <std::size_t N>
    Concat& add(const FixedBytes<N>& bytes) {
        return add(bytes.data(), N);
    }
    std::size_t size() const { return at_; }

  private:
    std::uint8_t* out_;
    std::size_t at_ = 0;
};

std::string_view as_text(const std::uint8_t* bytes, std::size_t n) {
    return {reinterpret_cast<const char*>(bytes), n};
}

SecretKey hkdf_key(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input,
                   std::string_view info) {
    // Wiped once the key holds its copy.
    struct Wiped {
        std::array<std::uint8_t, 32> bytes;
        ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
    } derived{archive::derive_archive_key(salt, input, info)};
    return SecretKey(derived.bytes);
}

}  // namespace

SecretKey derive_frame_key(const Bytes32& library_key, std::uint32_t epoch,
                           const StreamId& stream_id, const DeviceId& sender) {
    // Filled to the last byte, since sizeof info is what HKDF gets: 19 label bytes, 4 of epoch and
    // 16 of sender make 39.
    std::uint8_t info[k_frame_key_label.size() + 4 + 16];
    // Shifts fix the byte order whatever the host's own is: epoch 258 becomes 00 00 01 02.
    const std::uint8_t epoch_be[4] = {static_cast<std::uint8_t>(epoch >> 24),
                                      static_cast<std::uint8_t>(epoch >> 16),
                                      static_cast<std::uint8_t>(epoch >> 8),
                                      static_cast<std::uint8_t>(epoch)};
    Concat(info).add(k_frame_key_label).add(epoch_be, 4).add(sender);
    return hkdf_key(stream_id, library_key, as_text(info, sizeof info));
}

Bytes32 pair_commit_hash(const ExchangeParty& joining, const DeviceId& hub) {
    std::uint8_t input[k_commitment_label.size() + 16 + 16 + 32 + 32];
    Concat(input).add(k_commitment_label).add(joining.device).add(hub).add(joining.key).add(
        joining.eph);
    Bytes32 out{};
    crypto_hash_sha256(out.data(), input, sizeof input);
    return out;
}

Bytes32 pairing_transcript_hash(ExchangeKind kind, const ExchangeParty& joining,
                                const ExchangeParty& hub) {
    // Sized for the rekey label, one byte longer than the pairing label, plus the commitment. A
    // pairing fills 18 + 160 + 32 = 210 bytes and a rekey 19 + 160 = 179, so the hash below takes
    // c.size() and not sizeof input.
    std::uint8_t input[k_rekey_transcript_label.size() + 2 * 80 + 32];
    Concat c(input);
    c.add(kind == ExchangeKind::Pairing ? k_pairing_transcript_label : k_rekey_transcript_label);
    c.add(joining.device).add(joining.key).add(joining.eph);
    c.add(hub.device).add(hub.key).add(hub.eph);
    if (kind == ExchangeKind::Pairing)
        c.add(pair_commit_hash(joining, hub.device));
    Bytes32 out{};
    crypto_hash_sha256(out.data(), input, c.size());
    return out;
}

SecretKey derive_pairing_key(ExchangeKind kind, const Bytes32& shared, const Bytes32& transcript) {
    return hkdf_key(transcript, shared,
                    kind == ExchangeKind::Pairing ? k_pair_key_label : k_rekey_key_label);
}

std::uint32_t derive_pair_code(const Bytes32& shared, const Bytes32& transcript) {
    // HKDF's expand to 4 bytes is the first 4 bytes of its first block.
    const SecretKey block = hkdf_key(transcript, shared, k_pair_code_label);
    const auto* b = block.data();
    // For example, the bytes 00 0F 42 41 make 1,000,001, which leaves code 1, shown as 000001.
    const std::uint32_t n = (static_cast<std::uint32_t>(b[0]) << 24) |
                            (static_cast<std::uint32_t>(b[1]) << 16) |
                            (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
    return n % 1'000'000;
}

std::string pair_code_text(std::uint32_t code) {
    char buf[12];
    // Reducing again bounds the text to six digits and the terminator for any argument.
    std::snprintf(buf, sizeof buf, "%06u", code % 1'000'000);
    return buf;
}

}  // namespace nt::sync
