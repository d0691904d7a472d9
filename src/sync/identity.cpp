/*
 * Creates and loads the device's signing identity, signs and verifies messages, and wraps a
 * library key for one recipient. An identity starts as a fixed-layout document; loading checks
 * that layout, derives the key pair again from the seed and yields the object that ed25519_sign
 * needs. The transcript functions lay out the exact bytes to be signed, each starting with its own
 * label, so a signature made for one purpose does not fit another. Both sides must build identical
 * bytes, so field order and labels are part of the protocol. Secret copies held in local buffers
 * here are wiped on every return path.
 */
#include "sync/identity.hpp"

#include "sync/crypto.hpp"

#include <sodium.h>

#include <cstring>

namespace nt::sync {

namespace {

// SEQUENCE(81) { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING(32) seed } ...
constexpr std::uint8_t k_document_head[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                            0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// ... [1] IMPLICIT BIT STRING, no unused bits { public key } }
constexpr std::uint8_t k_document_public_head[] = {0x81, 0x21, 0x00};
// The seed sits at 16 to 47, the second fixed part at 48 to 50 and the public key at 51 to 82,
// which makes the 83 bytes asserted below.
constexpr std::size_t k_seed_at = sizeof k_document_head;
constexpr std::size_t k_public_at = k_seed_at + 32 + sizeof k_document_public_head;
static_assert(k_public_at + 32 == k_identity_document_bytes);

bool sodium_ready() {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure. The outcome is kept for the whole run: a failed first call is not tried again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Appends fields without lengths or separators, so a transcript that needs a boundary must add it
// itself. The reserved size only avoids reallocation and does not limit the content.
class Bytes {
  public:
    explicit Bytes(std::size_t reserve) { out_.reserve(reserve); }
    Bytes& add(std::string_view label) {
        out_.insert(out_.end(), label.begin(), label.end());
        return *this;
    }
    Bytes& add(std::span<const std::uint8_t> bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    std::vector<std::uint8_t> out_;
};

// Writes 45 bytes to `ad`, with the epoch in big-endian order: epoch 258 becomes 00 00 01 02.
void library_key_ad(std::uint8_t* ad, std::uint32_t epoch, const DeviceId& recipient) {
    std::memcpy(ad, k_library_key_label.data(), k_library_key_label.size());
    std::uint8_t* e = ad + k_library_key_label.size();
    e[0] = static_cast<std::uint8_t>(epoch >> 24);
    e[1] = static_cast<std::uint8_t>(epoch >> 16);
    e[2] = static_cast<std::uint8_t>(epoch >> 8);
    e[3] = static_cast<std::uint8_t>(epoch);
    std::memcpy(e + 4, recipient.data(), 16);
}
// The 25 is the length of k_library_key_label and must change with it, because library_key_ad
// copies the label's real length into buffers of this size.
constexpr std::size_t k_library_key_ad_bytes = 25 + 4 + 16;
// A constant nonce is acceptable only because a wrapping key seals once; a second sealing under
// the same key would repeat the key and nonce pair.
constexpr std::uint8_t k_zero_nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};

}  // namespace

IdentityKeyPair::IdentityKeyPair(IdentityKeyPair&& other) noexcept
    : public_key_(other.public_key_) {
    std::memcpy(secret_, other.secret_, sizeof secret_);
    // Leaves one live copy of the secret. The moved-from pair keeps its public key but must no
    // longer sign.
    sodium_memzero(other.secret_, sizeof other.secret_);
}

// sodium_memzero is used because the compiler may drop a plain memset on memory that is about to
// go away.
IdentityKeyPair::~IdentityKeyPair() { sodium_memzero(secret_, sizeof secret_); }

CryptoResult<IdentityDocument> generate_ed25519_pkcs8() {
    // A library that cannot start is reported with the nearest error each function has:
    // RandomSourceFailed here, BadKey when loading, BadSignature when verifying.
    if (!sodium_ready())
        return std::unexpected(CryptoError::RandomSourceFailed);
    archive::Secret<32> seed;
    if (!system_random_bytes(seed.data(), seed.size()))
        return std::unexpected(CryptoError::RandomSourceFailed);
    archive::Secret<64> secret;
    Bytes32 public_key{};
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
    // The assembled document contains the seed, so this stack copy is wiped after the result has
    // been built from it.
    struct Wiped {
        std::array<std::uint8_t, k_identity_document_bytes> bytes{};
        ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
    } doc;
    std::uint8_t* d = doc.bytes.data();
    std::memcpy(d, k_document_head, sizeof k_document_head);
    std::memcpy(d + k_seed_at, seed.data(), 32);
    std::memcpy(d + k_seed_at + 32, k_document_public_head, sizeof k_document_public_head);
    std::memcpy(d + k_public_at, public_key.data(), 32);
    return CryptoResult<IdentityDocument>(std::in_place, doc.bytes);
}

CryptoResult<IdentityKeyPair> ed25519_keypair_from_pkcs8(std::span<const std::uint8_t> document) {
    if (!sodium_ready())
        return std::unexpected(CryptoError::BadKey);
    // The length is compared first so that both memcmp calls stay in range. This is a match on
    // fixed bytes, not a DER parser: other valid PKCS#8 forms, such as one without the public key,
    // give BadKey.
    if (document.size() != k_identity_document_bytes ||
        std::memcmp(document.data(), k_document_head, sizeof k_document_head) != 0 ||
        std::memcmp(document.data() + k_seed_at + 32, k_document_public_head,
                    sizeof k_document_public_head) != 0)
        return std::unexpected(CryptoError::BadKey);
    IdentityKeyPair pair;
    crypto_sign_seed_keypair(pair.public_key_.data(), pair.secret_, document.data() + k_seed_at);
    // The pair keeps the key derived from the seed; the stored one serves only as a check that
    // catches a damaged or mixed-up document. On a mismatch the destructor of `pair` wipes the
    // secret.
    if (sodium_memcmp(pair.public_key_.data(), document.data() + k_public_at, 32) != 0)
        return std::unexpected(CryptoError::BadKey);
    return pair;
}

// Does not call sodium_ready itself: a pair can only originate from ed25519_keypair_from_pkcs8,
// which has done so.
Bytes64 ed25519_sign(const IdentityKeyPair& pair, std::span<const std::uint8_t> message) {
    Bytes64 sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), pair.secret_);
    return sig;
}

CryptoResult<void> ed25519_verify(const Bytes32& public_key, std::span<const std::uint8_t> message,
                                  const Bytes64& signature) {
    if (!sodium_ready() || crypto_sign_verify_detached(signature.data(), message.data(),
                                                       message.size(), public_key.data()) != 0)
        return std::unexpected(CryptoError::BadSignature);
    return {};
}

std::vector<std::uint8_t> relay_challenge_transcript(std::span<const std::uint8_t> account_id,
                                                     const Bytes32& nonce, const DeviceId& device) {
    const std::uint8_t zero = 0;
    // 68 is label 19 + zero byte 1 + nonce 32 + device 16. The account id is the one field of
    // varying length, and the zero byte marks its end.
    return Bytes(68 + account_id.size())
        .add(k_relay_label)
        .add(account_id)
        .add({&zero, 1})
        .add(nonce)
        .add(device)
        .take();
}

Bytes64 sign_relay_challenge(const IdentityKeyPair& pair, std::span<const std::uint8_t> account_id,
                             const Bytes32& nonce, const DeviceId& device) {
    return ed25519_sign(pair, relay_challenge_transcript(account_id, nonce, device));
}

std::vector<std::uint8_t> pair_offer_transcript(const DeviceId& new_device, const DeviceId& hub,
                                                const Bytes32& commitment, const Bytes32& new_key) {
    return Bytes(120).add(k_pair_offer_label).add(new_device).add(hub).add(commitment).add(new_key).take();
}

std::vector<std::uint8_t> pair_accept_transcript(const DeviceId& new_device, const Bytes32& new_key,
                                                 const Bytes32& commitment,
                                                 const ExchangeParty& hub) {
    // 185 is label 25 + two ids of 16 + four 32-byte values. Covering the hub's eph as well as its
    // long-term key ties the signature to this one exchange.
    return Bytes(185)
        .add(k_pair_accept_label)
        .add(new_device)
        .add(new_key)
        .add(commitment)
        .add(hub.device)
        .add(hub.key)
        .add(hub.eph)
        .take();
}

std::vector<std::uint8_t> rekey_offer_transcript(const DeviceId& member, const DeviceId& hub,
                                                 const Bytes32& member_eph,
                                                 const Bytes32& member_key) {
    return Bytes(121).add(k_rekey_offer_label).add(member).add(hub).add(member_eph).add(member_key).take();
}

std::vector<std::uint8_t> rekey_accept_transcript(const Bytes32& rekey_transcript_hash) {
    return Bytes(58).add(k_rekey_accept_label).add(rekey_transcript_hash).take();
}

Bytes48 seal_library_key(SecretKey&& wrapping_key, std::uint32_t epoch,
                         const DeviceId& recipient, const Bytes32& library_key) {
    std::uint8_t ad[k_library_key_ad_bytes];
    library_key_ad(ad, epoch, recipient);
    Bytes48 sealed{};
    // Ciphertext fills bytes 0 to 31 and the tag 32 to 47. Epoch and recipient are authenticated
    // but not stored in the result, so the opener must already know both.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + 32, nullptr,
                                                       library_key.data(), 32, ad, sizeof ad,
                                                       nullptr, k_zero_nonce, wrapping_key.data());
    wrapping_key.wipe();
    return sealed;
}

CryptoResult<SecretKey> open_library_key(SecretKey&& wrapping_key, std::uint32_t epoch,
                                         const DeviceId& recipient, const Bytes48& sealed) {
    std::uint8_t ad[k_library_key_ad_bytes];
    library_key_ad(ad, epoch, recipient);
    struct Wiped {
        std::array<std::uint8_t, 32> bytes{};
        ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
    } key;
    const int opened = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
        key.bytes.data(), nullptr, sealed.data(), 32, sealed.data() + 32, ad, sizeof ad,
        k_zero_nonce, wrapping_key.data());
    // Wiped before the result is looked at, so a failed opening uses up the key too and another
    // attempt needs it derived again.
    wrapping_key.wipe();
    if (opened != 0)
        return std::unexpected(CryptoError::CannotOpen);
    return CryptoResult<SecretKey>(std::in_place, key.bytes);
}

}  // namespace nt::sync
