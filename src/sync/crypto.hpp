#pragma once

// Single-use X25519 key pairs for pairing and rekeying, the agreement with a peer's public
// key, and the replay guard over frame counters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <utility>

#include "sync/protocol.hpp"

namespace nt::sync {

// Fills the buffer from the system's secure random source; false when it fails.
using RandomSource = bool (*)(void* buffer, std::size_t size);
// getrandom(2), retried when interrupted.
bool system_random_bytes(void* buffer, std::size_t size);

enum class CryptoFailure { random_source_failed, agreement_refused, key_used_up };
std::string crypto_failure_text(CryptoFailure failure);

// 32 secret bytes that are wiped when they go and cannot be copied.
class SecretBytes32 {
  public:
    SecretBytes32() = default;
    SecretBytes32(SecretBytes32&& other) noexcept;
    SecretBytes32& operator=(SecretBytes32&& other) noexcept;
    SecretBytes32(const SecretBytes32&) = delete;
    SecretBytes32& operator=(const SecretBytes32&) = delete;
    ~SecretBytes32();

    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
    std::array<std::uint8_t, 32>& mutable_bytes() { return bytes_; }
    void wipe();

  private:
    std::array<std::uint8_t, 32> bytes_{};
};

// A private half for exactly one agreement and its public key.
class EphemeralKeyPair {
  public:
    EphemeralKeyPair(EphemeralKeyPair&&) noexcept = default;
    EphemeralKeyPair& operator=(EphemeralKeyPair&&) noexcept = default;
    EphemeralKeyPair(const EphemeralKeyPair&) = delete;
    EphemeralKeyPair& operator=(const EphemeralKeyPair&) = delete;

    const Bytes32& public_key() const { return public_key_; }
    // Whether the private half is still there (not yet used by an agreement).
    bool usable() const { return usable_; }

  private:
    friend std::expected<EphemeralKeyPair, CryptoFailure> generate_x25519_ephemeral_key(
        RandomSource random);
    friend std::expected<SecretBytes32, CryptoFailure> x25519_shared_secret(
        EphemeralKeyPair&& pair, const Bytes32& peer_public);
    friend EphemeralKeyPair ephemeral_key_from_private_for_test(const Bytes32& private_key);
    EphemeralKeyPair() = default;

    SecretBytes32 private_key_;
    Bytes32 public_key_{};
    bool usable_ = false;
};

std::expected<EphemeralKeyPair, CryptoFailure> generate_x25519_ephemeral_key(
    RandomSource random = &system_random_bytes);

// X25519 of the private half (used up by the call) and the peer's public key. A peer key of
// small order, whose agreement gives all zeros, is refused.
std::expected<SecretBytes32, CryptoFailure> x25519_shared_secret(EphemeralKeyPair&& pair,
                                                                 const Bytes32& peer_public);

// For known-answer tests only: a pair from a given private key.
EphemeralKeyPair ephemeral_key_from_private_for_test(const Bytes32& private_key);

// The highest accepted counter per (first id, second id); the pair is ordered.
struct IdPairHash {
    std::size_t operator()(const std::pair<SyncId, SyncId>& p) const noexcept;
};
using ReplayCounterMap = std::unordered_map<std::pair<SyncId, SyncId>, std::uint64_t, IdPairHash>;

// Stores the counter and answers true when the map holds nothing for the pair or a lower
// counter; otherwise answers false and changes nothing.
bool raise_counter_if_newer(ReplayCounterMap& map, const SyncId& first, const SyncId& second,
                            std::uint64_t counter);

}  // namespace nt::sync
