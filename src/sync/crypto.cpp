/*
 * Runs a one-time X25519 key agreement on libsodium and keeps secret bytes from outliving their
 * use. generate_x25519_ephemeral_key makes a pair and marks it usable, and x25519_shared_secret
 * consumes it, whatever the outcome. SecretBytes32 wipes itself on destruction and when moved
 * from. Separately, raise_counter_if_newer keeps the highest counter accepted for a pair of ids.
 */
#include "sync/crypto.hpp"

#include <cstring>

#include <sodium.h>

#include "core/uid.hpp"

namespace nt::sync {

namespace {
bool sodium_ready() {
    // sodium_init returns 1 when already initialized, so only a negative result is failure. The
    // static keeps the first answer, so a failure is not retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}
}  // namespace

bool system_random_bytes(void* buffer, std::size_t size) {
    return try_fill_random(buffer, size);
}

std::string crypto_failure_text(CryptoFailure failure) {
    switch (failure) {
        case CryptoFailure::random_source_failed:
            return "the system random source failed";
        case CryptoFailure::agreement_refused:
            return "the key agreement was refused";
        case CryptoFailure::key_used_up:
            return "the ephemeral key was already used";
    }
    return "the key agreement failed";
}

// Moving an array copies it, so the source must be wiped to leave a single copy.
SecretBytes32::SecretBytes32(SecretBytes32&& other) noexcept : bytes_(other.bytes_) {
    other.wipe();
}

SecretBytes32& SecretBytes32::operator=(SecretBytes32&& other) noexcept {
    // Without this test, a self-move would wipe the key it should keep.
    if (this != &other) {
        bytes_ = other.bytes_;
        other.wipe();
    }
    return *this;
}

SecretBytes32::~SecretBytes32() {
    wipe();
}

void SecretBytes32::wipe() {
    // Unlike a plain memset before destruction, sodium_memzero is not optimized away.
    sodium_memzero(bytes_.data(), bytes_.size());
}

std::expected<EphemeralKeyPair, CryptoFailure> generate_x25519_ephemeral_key(RandomSource random) {
    if (!sodium_ready())
        return std::unexpected(CryptoFailure::random_source_failed);
    EphemeralKeyPair pair;
    auto& secret = pair.private_key_.mutable_bytes();
    if (!random(secret.data(), secret.size())) {
        // The source may have filled part of the buffer before failing.
        pair.private_key_.wipe();
        return std::unexpected(CryptoFailure::random_source_failed);
    }
    if (crypto_scalarmult_base(pair.public_key_.data(), secret.data()) != 0)
        return std::unexpected(CryptoFailure::agreement_refused);
    // Set last, so a pair counts as usable only with both halves in place.
    pair.usable_ = true;
    return pair;
}

std::expected<SecretBytes32, CryptoFailure> x25519_shared_secret(EphemeralKeyPair&& pair,
                                                                 const Bytes32& peer_public) {
    EphemeralKeyPair used = std::move(pair);
    // Cleared before any check, so a second call with the same pair gets key_used_up even if this
    // one fails.
    pair.usable_ = false;
    if (!used.usable_)
        return std::unexpected(CryptoFailure::key_used_up);
    used.usable_ = false;
    if (!sodium_ready())
        return std::unexpected(CryptoFailure::agreement_refused);
    SecretBytes32 shared;
    // libsodium refuses (non-zero) when the result is all zeros: a small-order peer key.
    const int rc = crypto_scalarmult(shared.mutable_bytes().data(),
                                     used.private_key_.bytes().data(), peer_public.data());
    // Wiped before rc is looked at, so success and refusal both clear the private key.
    used.private_key_.wipe();
    if (rc != 0) {
        shared.wipe();
        return std::unexpected(CryptoFailure::agreement_refused);
    }
    return shared;
}

EphemeralKeyPair ephemeral_key_from_private_for_test(const Bytes32& private_key) {
    (void)sodium_ready();
    EphemeralKeyPair pair;
    std::memcpy(pair.private_key_.mutable_bytes().data(), private_key.data(), 32);
    crypto_scalarmult_base(pair.public_key_.data(), private_key.data());
    pair.usable_ = true;
    return pair;
}

std::size_t IdPairHash::operator()(const std::pair<SyncId, SyncId>& p) const noexcept {
    std::uint64_t a, b, c, d;
    // memcpy reads the ids as 64-bit words without alignment trouble. The differing multipliers
    // make a swapped pair hash differently in general. The result depends on byte order, so it
    // suits in-memory tables only.
    std::memcpy(&a, p.first.data(), 8);
    std::memcpy(&b, p.first.data() + 8, 8);
    std::memcpy(&c, p.second.data(), 8);
    std::memcpy(&d, p.second.data() + 8, 8);
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^
                                    (c * 0x165667B19E3779F9ull) ^ d);
}

bool raise_counter_if_newer(ReplayCounterMap& map, const SyncId& first, const SyncId& second,
                            std::uint64_t counter) {
    // The first counter seen for a pair is accepted whatever its value. After that only a higher
    // one is: 5, 5, 4, 9 gives true, false, false, true, and 6 to 8 are then refused.
    auto [it, added] = map.try_emplace({first, second}, counter);
    if (added)
        return true;
    if (counter <= it->second)
        return false;
    it->second = counter;
    return true;
}

}  // namespace nt::sync
