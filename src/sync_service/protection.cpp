/*
 * Seals and opens small secrets with XChaCha20-Poly1305 under a single key that is kept as base64
 * text in a secret store. The key is fetched on the first seal or open and then held in memory for
 * the life of the object. Only sealing may make a new key, and only when the store answered that
 * it has none; opening never makes one. A store reported as unavailable is not asked again until a
 * retry time has passed. One mutex guards the key and the retry time and is held during the store
 * calls, so a slow store also holds up other callers.
 */
#include "sync_service/protection.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "records/base64.hpp"

namespace nt::sync_service {

namespace {

constexpr std::string_view k_magic = "NTP1";
constexpr std::size_t k_nonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t k_tag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

// The label is authenticated with each value but not stored in it. A value sealed for one use
// therefore does not open for the other, and changing a label's text would make the values sealed
// with it unreadable.
std::string_view use_label(ProtectedUse use) {
    return use == ProtectedUse::device_key ? "noraltac sync device key"
                                           : "noraltac sync library key";
}

class ShelfStore final : public SyncKeyStore {
  public:
    explicit ShelfStore(platform::SecretShelf shelf) : shelf_(std::move(shelf)) {}
    std::expected<Found, std::string> find() override {
        auto found = platform::find_secret(shelf_, k_sync_key_id);
        if (!found)
            return std::unexpected(std::move(found.error().message));
        Found out;
        out.key_text = std::move(found->secret);
        // Trouble counts only when no key came back. This keeps "there is no key" apart from "the
        // key could not be read", and protect makes a new key only in the first case.
        out.unavailable = !out.key_text && found->trouble.has_value();
        out.reason = found->reason;
        return out;
    }
    std::expected<void, std::string> store(std::string_view key_text) override {
        if (auto stored = platform::store_secret(shelf_, k_sync_key_id, key_text); !stored)
            return std::unexpected(std::move(stored.error().message));
        return {};
    }

  private:
    platform::SecretShelf shelf_;
};

class KeyProtection final : public DataProtection {
  public:
    KeyProtection(std::shared_ptr<SyncKeyStore> store, std::chrono::steady_clock::duration retry)
        : store_(std::move(store)), retry_(retry) {}
    ~KeyProtection() override {
        // Wipes the key from memory; sodium_memzero is not optimized away as a plain memset before
        // destruction could be.
        if (key_)
            sodium_memzero(key_->data(), key_->size());
    }

    std::expected<std::vector<std::uint8_t>, std::string> protect(
        ProtectedUse use, std::span<const std::uint8_t> plain) override {
        std::lock_guard hold(mutex_);
        if (!key_) {
            if (holding_back())
                return std::unexpected(std::string("the secret store cannot be read now"));
            auto found = store_->find();
            if (!found)
                return std::unexpected(std::move(found.error()));
            if (found->unavailable)
                hold_back();
            if (found->key_text) {
                // Text that does not decode to a key is an error and is not replaced: a new key is
                // made only where the store holds nothing.
                if (!take_key(*found->key_text))
                    return std::unexpected(std::string("the sync key in the secret store is not a key"));
            } else if (found->unavailable) {
                // Making a new key here would leave whatever the old one sealed unreadable.
                return std::unexpected("the secret store cannot be read now" +
                                       (found->reason.empty() ? std::string()
                                                              : ": " + found->reason));
            } else {
                Key fresh{};
                randombytes_buf(fresh.data(), fresh.size());
                const std::string text = records::encode_base64(fresh);
                sodium_memzero(fresh.data(), fresh.size());
                // Stored before it is used: if the store refuses, key_ stays empty and nothing is
                // sealed with a key that would be gone after this run.
                if (auto stored = store_->store(text); !stored)
                    return std::unexpected(std::move(stored.error()));
                // Loads the key from the very text that was stored, through the same decoding a
                // later run will use.
                if (!take_key(text))
                    return std::unexpected(std::string("the sync key could not be made"));
            }
        }
        const std::string_view label = use_label(use);
        // Layout: 4 bytes of magic, 24 of nonce, then the encrypted bytes with the 16-byte tag at
        // their end. A 32-byte key thus becomes 4 + 24 + 32 + 16 = 76 bytes.
        std::vector<std::uint8_t> out(k_magic.size() + k_nonce + plain.size() + k_tag);
        std::copy(k_magic.begin(), k_magic.end(), out.begin());
        unsigned char* nonce = out.data() + k_magic.size();
        // A fresh random nonce for each value: a nonce must not repeat under one key, and 24 bytes
        // are long enough to draw at random without keeping a counter. Sealing the same bytes
        // twice gives different results.
        randombytes_buf(nonce, k_nonce);
        unsigned long long sealed = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            nonce + k_nonce, &sealed, plain.data(), plain.size(),
            reinterpret_cast<const unsigned char*>(label.data()), label.size(), nullptr, nonce,
            key_->data());
        return out;
    }

    // The two kinds of error tell the caller what to do next: unavailable may pass, so the value
    // should be kept and tried later, while not_authentic means that it does not open with the key
    // as the store now has it.
    std::expected<std::vector<std::uint8_t>, UnprotectError> unprotect(
        ProtectedUse use, std::span<const std::uint8_t> sealed) override {
        using Kind = UnprotectError::Kind;
        // The shortest sealed value is 4 + 24 + 16 = 44 bytes, with nothing inside. The check runs
        // before the store is asked, and it keeps the subtractions below from wrapping.
        if (sealed.size() < k_magic.size() + k_nonce + k_tag ||
            !std::equal(k_magic.begin(), k_magic.end(), sealed.begin()))
            return std::unexpected(UnprotectError{Kind::not_authentic, "not a sealed value"});
        std::lock_guard hold(mutex_);
        if (!key_) {
            if (holding_back())
                return std::unexpected(
                    UnprotectError{Kind::unavailable, "the secret store cannot be read now"});
            auto found = store_->find();
            if (!found) {
                hold_back();
                return std::unexpected(UnprotectError{Kind::unavailable, std::move(found.error())});
            }
            if (found->unavailable)
                hold_back();
            // No key and no trouble means that the store did answer, so waiting would not help;
            // this is not_authentic, not unavailable.
            if (!found->key_text) {
                if (found->unavailable)
                    return std::unexpected(UnprotectError{
                        Kind::unavailable, "the secret store cannot be read now" +
                                               (found->reason.empty() ? std::string()
                                                                      : ": " + found->reason)});
                return std::unexpected(
                    UnprotectError{Kind::not_authentic, "the sync key is not in the secret store"});
            }
            if (!take_key(*found->key_text))
                return std::unexpected(
                    UnprotectError{Kind::not_authentic, "the sync key in the secret store is not a key"});
        }
        const std::string_view label = use_label(use);
        const unsigned char* nonce = sealed.data() + k_magic.size();
        // The encrypted bytes and their tag: for a sealed value of 76 bytes this is 48, which
        // leaves 32 for the output.
        const std::size_t body = sealed.size() - k_magic.size() - k_nonce;
        std::vector<std::uint8_t> out(body - k_tag);
        unsigned long long size = 0;
        // The tag covers the encrypted bytes, the label and the nonce. On a mismatch the call
        // fails and nothing from out is handed on.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                out.data(), &size, nullptr, nonce + k_nonce, body,
                reinterpret_cast<const unsigned char*>(label.data()), label.size(), nonce,
                key_->data()) != 0)
            return std::unexpected(
                UnprotectError{Kind::not_authentic, "the value does not open with this user's key"});
        out.resize(static_cast<std::size_t>(size));
        return out;
    }

  private:
    // A store that did not answer is left alone for a while: each ask can cost seconds on
    // the bus, and the status asks from the window's thread.
    bool holding_back() const {
        return retry_at_ && std::chrono::steady_clock::now() < *retry_at_;
    }
    // A retry time of zero or less turns the waiting off, and every call without a key then asks
    // the store.
    void hold_back() {
        if (retry_.count() > 0)
            retry_at_ = std::chrono::steady_clock::now() + retry_;
    }

    // Sets key_ only when the text decodes to exactly 32 bytes; otherwise key_ stays empty and a
    // later call asks the store again. The decoded copies made here are wiped on both paths.
    bool take_key(std::string_view text) {
        auto raw = records::decode_base64(text);
        if (!raw || raw->size() != Key{}.size()) {
            if (raw)
                sodium_memzero(raw->data(), raw->size());
            return false;
        }
        Key key{};
        std::copy(raw->begin(), raw->end(), key.begin());
        sodium_memzero(raw->data(), raw->size());
        key_ = key;
        sodium_memzero(key.data(), key.size());
        return true;
    }

    std::mutex mutex_;
    const std::shared_ptr<SyncKeyStore> store_;
    const std::chrono::steady_clock::duration retry_;
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    std::optional<Key> key_;
};

}  // namespace

// Only describes where the key is kept; the store is first asked when a value is sealed or opened.
platform::SecretShelf sync_key_shelf(const std::filesystem::path& data_folder) {
    platform::SecretShelf shelf;
    shelf.kind = "noraltac-sync";
    shelf.label = "Noral Tac sync";
    shelf.file = data_folder / "sync-secrets.json";
    shelf.unreadable_message = "the sync secrets file does not read";
    // A keyring that answers but cannot store (no login collection, a locked one) must not
    // keep sync from being turned on: the owner-only file takes the key, as without a keyring.
    shelf.file_when_keyring_refuses = true;
    return shelf;
}

std::shared_ptr<DataProtection> make_sync_protection(std::shared_ptr<SyncKeyStore> store,
                                                     std::chrono::steady_clock::duration retry) {
    // sodium_init must have run before the library's random and cipher calls, and calling it again
    // does no harm. When it fails there is no protection object at all, so callers have to check
    // for null.
    if (sodium_init() < 0)
        return nullptr;
    return std::make_shared<KeyProtection>(std::move(store), retry);
}

std::shared_ptr<DataProtection> make_sync_protection(platform::SecretShelf shelf) {
    return make_sync_protection(std::make_shared<ShelfStore>(std::move(shelf)));
}

}  // namespace nt::sync_service
