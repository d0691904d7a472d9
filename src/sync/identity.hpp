#pragma once

// The device's Ed25519 identity: its 83-byte document, signing and verifying, the texts that
// are signed when a device proves itself to the relay or pairs, and the sealing of a library
// key for one other device under a pairing or rekey key.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "archive/secret.hpp"
#include "sync/key_schedule.hpp"
#include "sync/values.hpp"

namespace nt::sync {

inline constexpr std::string_view k_relay_label = "noral-sync relay v1";
inline constexpr std::string_view k_pair_offer_label = "noral-sync pair offer v1";
inline constexpr std::string_view k_pair_accept_label = "noral-sync pair accept v1";
inline constexpr std::string_view k_rekey_offer_label = "noral-sync rekey offer v1";
inline constexpr std::string_view k_rekey_accept_label = "noral-sync rekey accept v1";
inline constexpr std::string_view k_library_key_label = "noral-sync library key v1";
inline constexpr std::string_view k_roster_label = "noral-sync roster v1";

inline constexpr std::size_t k_identity_document_bytes = 83;

enum class CryptoError : std::uint8_t { CannotOpen, BadSignature, BadKey, RandomSourceFailed };

template <typename T>
using CryptoResult = std::expected<T, CryptoError>;

// The identity document: PKCS#8 version 2 (seed and public key) in DER. It holds the seed:
// wiped when it goes.
using IdentityDocument = archive::Secret<k_identity_document_bytes>;

// A loaded identity. The seed stays inside; nothing shows it.
class IdentityKeyPair {
  public:
    IdentityKeyPair(const IdentityKeyPair&) = delete;
    IdentityKeyPair& operator=(const IdentityKeyPair&) = delete;
    IdentityKeyPair(IdentityKeyPair&& other) noexcept;
    IdentityKeyPair& operator=(IdentityKeyPair&&) = delete;
    ~IdentityKeyPair();

    const Bytes32& public_key() const { return public_key_; }

  private:
    IdentityKeyPair() = default;
    friend CryptoResult<IdentityKeyPair> ed25519_keypair_from_pkcs8(
        std::span<const std::uint8_t> document);
    friend Bytes64 ed25519_sign(const IdentityKeyPair& pair, std::span<const std::uint8_t> message);

    // libsodium's secret key: the seed followed by the public key.
    std::uint8_t secret_[64]{};
    Bytes32 public_key_{};
};

// A new document from 32 bytes of getrandom(2).
CryptoResult<IdentityDocument> generate_ed25519_pkcs8();
// Exactly the 83-byte layout, and the public key it holds must be the seed's.
CryptoResult<IdentityKeyPair> ed25519_keypair_from_pkcs8(std::span<const std::uint8_t> document);

Bytes64 ed25519_sign(const IdentityKeyPair& pair, std::span<const std::uint8_t> message);
CryptoResult<void> ed25519_verify(const Bytes32& public_key, std::span<const std::uint8_t> message,
                                  const Bytes64& signature);

// relay label || account id || 0 || nonce || device id.
std::vector<std::uint8_t> relay_challenge_transcript(std::span<const std::uint8_t> account_id,
                                                     const Bytes32& nonce, const DeviceId& device);
Bytes64 sign_relay_challenge(const IdentityKeyPair& pair, std::span<const std::uint8_t> account_id,
                             const Bytes32& nonce, const DeviceId& device);
// pair-offer label || new device || hub || commitment || new device's key: 120 bytes.
std::vector<std::uint8_t> pair_offer_transcript(const DeviceId& new_device, const DeviceId& hub,
                                                const Bytes32& commitment, const Bytes32& new_key);
// pair-accept label || new device || its key || commitment || hub id || hub key || hub eph.
std::vector<std::uint8_t> pair_accept_transcript(const DeviceId& new_device, const Bytes32& new_key,
                                                 const Bytes32& commitment,
                                                 const ExchangeParty& hub);
// rekey-offer label || member || hub || member's eph || member's key: 121 bytes.
std::vector<std::uint8_t> rekey_offer_transcript(const DeviceId& member, const DeviceId& hub,
                                                 const Bytes32& member_eph,
                                                 const Bytes32& member_key);
// rekey-accept label || the rekey transcript hash: 58 bytes.
std::vector<std::uint8_t> rekey_accept_transcript(const Bytes32& rekey_transcript_hash);

// ChaCha20-Poly1305 under the wrapping key, a zero nonce and library-key label || epoch ||
// recipient as associated data: 32 bytes of ciphertext and the tag. A wrapping key serves
// one sealing or one opening: both wipe it.
Bytes48 seal_library_key(SecretKey&& wrapping_key, std::uint32_t epoch,
                         const DeviceId& recipient, const Bytes32& library_key);
CryptoResult<SecretKey> open_library_key(SecretKey&& wrapping_key, std::uint32_t epoch,
                                         const DeviceId& recipient, const Bytes48& sealed);

}  // namespace nt::sync
