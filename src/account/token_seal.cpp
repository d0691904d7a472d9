// The account tokens sealed under a key of this user's, as the library and device keys are
// kept: the file alone gives nothing away. The key lives in the desktop's keyring; where a
// keyring is there but does not take one (locked, its prompt dismissed, refusing), in an
// owner-only file beside account.json. Without any keyring the tokens are written plain into
// account.json, which only the owner can read, unless that file holds a key already.
//
// A sealed text does not say which key sealed it; the seal authenticates, so each key at
// hand is tried. A token that opens with none of them is gone only when the keyring could be
// looked into: one sealed under a key of a keyring that is locked now is a read that is
// tried again.

#include <sodium.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/session.hpp"
#include "platform/secrets.hpp"
#include "records/base64.hpp"

namespace nt::account {
namespace {

// Marks a stored token as sealed; a token as the service issues it never starts so.
constexpr std::string_view k_sealed_mark = "ntsealed1:";
constexpr std::string_view k_key_id = "token-key";
// Binds a sealed text to its use, so it opens as nothing else.
constexpr std::string_view k_associated = "noraltac account token";
constexpr std::size_t k_nonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t k_tag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;
using Found = SealingKeyStore::Found;
using Place = Found::Place;

class SecretStoreKeys final : public SealingKeyStore {
  public:
    explicit SecretStoreKeys(const std::filesystem::path& data_folder) {
        shelf_.kind = "noraltac-account";
        shelf_.label = "Noral Tac account";
        shelf_.file = data_folder / "account-secrets.json";
        shelf_.unreadable_message = "the account's secrets file does not read";
    }
    Found keyring_key() override {
        auto [found, looked_in] = platform::find_keyring_secret(shelf_, k_key_id);
        if (found.secret || looked_in)
            return Found{std::move(found.secret), Place::open, {}};
        if (found.trouble)
            return Found{{}, Place::unavailable,
                         found.reason.empty() ? "the keyring cannot be read now" : found.reason};
        return Found{{}, Place::none, {}};
    }
    std::expected<void, std::string> store_in_keyring(std::string_view key_text) override {
        if (auto stored = platform::store_keyring_secret(shelf_, k_key_id, key_text); !stored)
            return std::unexpected(std::move(stored.error().message));
        return {};
    }
    Found file_key() override {
        auto map = platform::read_secret_file(shelf_);
        if (!map) {
            // A file that does not read keeps no key that could be had back; one that cannot
            // be read at all may.
            if (map.error().message == shelf_.unreadable_message)
                return Found{};
            return Found{{}, Place::unavailable, std::move(map.error().message)};
        }
        const auto it = map->find(k_key_id);
        if (it == map->end())
            return Found{};
        return Found{it->second, Place::open, {}};
    }
    std::expected<void, std::string> store_in_file(std::string_view key_text) override {
        auto map = platform::read_secret_file(shelf_);
        if (!map && map.error().message != shelf_.unreadable_message)
            return std::unexpected(std::move(map.error().message));
        platform::SecretMap kept = map ? std::move(*map) : platform::SecretMap{};
        kept.insert_or_assign(std::string(k_key_id), std::string(key_text));
        if (auto written = platform::write_secret_file(shelf_, kept); !written)
            return std::unexpected(std::move(written.error().message));
        return {};
    }

  private:
    platform::SecretShelf shelf_;
};

class KeyStoreSealer final : public TokenSealer {
  public:
    KeyStoreSealer(std::shared_ptr<SealingKeyStore> store,
                   std::function<std::chrono::steady_clock::time_point()> clock)
        : store_(std::move(store)), clock_(std::move(clock)) {}
    ~KeyStoreSealer() override {
        for (auto* key : {&keyring_key_, &file_key_})
            if (*key)
                sodium_memzero((*key)->data(), (*key)->size());
    }

    std::expected<std::optional<std::string>, std::string> seal(std::string_view token) override {
        std::lock_guard hold(mutex_);
        auto key = sealing_key();
        if (!key)
            return std::unexpected(std::move(key).error());
        if (*key == nullptr)
            return std::optional<std::string>();
        std::string out(k_nonce + token.size() + k_tag, '\0');
        auto* bytes = reinterpret_cast<unsigned char*>(out.data());
        randombytes_buf(bytes, k_nonce);
        unsigned long long sealed_size = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            bytes + k_nonce, &sealed_size, reinterpret_cast<const unsigned char*>(token.data()),
            token.size(), reinterpret_cast<const unsigned char*>(k_associated.data()),
            k_associated.size(), nullptr, bytes, (*key)->data());
        std::string text = records::encode_base64(std::span<const unsigned char>(bytes, out.size()));
        text.insert(0, k_sealed_mark);
        return std::optional<std::string>(std::move(text));
    }

    std::expected<std::string, OpenFailure> open(std::string_view stored) override {
        if (!stored.starts_with(k_sealed_mark))
            return std::string(stored);
        const auto raw = records::decode_base64(stored.substr(k_sealed_mark.size()));
        if (!raw || raw->size() < k_nonce + k_tag)
            return std::unexpected(OpenFailure{"a sealed token is damaged", false});
        std::lock_guard hold(mutex_);
        if (auto token = open_with_keys_at_hand(*raw))
            return std::move(*token);
        // The keys not at hand yet; opening is never held back by a failed write's wait.
        std::optional<std::string> unavailable;
        const auto fetch = [&](std::optional<Key>& slot, Found found) {
            if (found.place == Place::unavailable) {
                unavailable = std::move(found.reason);
                return;
            }
            if (found.key_text)
                slot = key_of(*found.key_text);
        };
        if (!file_key_)
            fetch(file_key_, store_->file_key());
        if (!keyring_key_)
            fetch(keyring_key_, store_->keyring_key());
        if (auto token = open_with_keys_at_hand(*raw))
            return std::move(*token);
        if (unavailable)
            return std::unexpected(OpenFailure{std::move(*unavailable), true});
        return std::unexpected(OpenFailure{"a sealed token does not open with this user's key", false});
    }

  private:
    static std::optional<Key> key_of(std::string_view text) {
        auto raw = records::decode_base64(text);
        if (!raw || raw->size() != Key{}.size()) {
            if (raw)
                sodium_memzero(raw->data(), raw->size());
            return std::nullopt;
        }
        Key key{};
        std::copy(raw->begin(), raw->end(), key.begin());
        sodium_memzero(raw->data(), raw->size());
        return key;
    }

    std::optional<std::string> open_with_keys_at_hand(const std::string& raw) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
        std::string token(raw.size() - k_nonce - k_tag, '\0');
        for (const auto* key : {&keyring_key_, &file_key_}) {
            if (!*key)
                continue;
            unsigned long long size = 0;
            if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                    reinterpret_cast<unsigned char*>(token.data()), &size, nullptr, bytes + k_nonce,
                    raw.size() - k_nonce, reinterpret_cast<const unsigned char*>(k_associated.data()),
                    k_associated.size(), bytes, (*key)->data()) == 0) {
                token.resize(static_cast<std::size_t>(size));
                return token;
            }
        }
        return std::nullopt;
    }

    // Makes a key and gives it to `keep`; the error when it could not be kept.
    std::expected<Key, std::string> made_and_kept(
        const std::function<std::expected<void, std::string>(std::string_view)>& keep) {
        Key fresh{};
        randombytes_buf(fresh.data(), fresh.size());
        std::string text = records::encode_base64(fresh);
        auto kept = keep(text);
        sodium_memzero(text.data(), text.size());
        if (!kept) {
            sodium_memzero(fresh.data(), fresh.size());
            return std::unexpected(std::move(kept).error());
        }
        return fresh;
    }

    // The key to seal with: the keyring's, made there when an open keyring holds none; else,
    // when the keyring cannot give or take one, the file's, made there when it holds none
    // and a keyring is there at all (none: null, the tokens go plain). A keyring that could
    // not is left alone for a while (each ask costs round trips on the bus while the account
    // lock is held).
    std::expected<const Key*, std::string> sealing_key() {
        if (keyring_key_)
            return &*keyring_key_;
        const auto now = clock_();
        if (!retry_at_ || now >= *retry_at_) {
            retry_at_.reset();
            Found found = store_->keyring_key();
            keyring_here_ = found.place != Place::none;
            if (found.place == Place::open && found.key_text) {
                // A key that is no key is left where it is: what it sealed is gone, and
                // another key stored under its name would not bring that back.
                if (auto key = key_of(*found.key_text))
                    keyring_key_ = *key;
            } else if (found.place == Place::open) {
                if (auto made = made_and_kept(
                        [this](std::string_view text) { return store_->store_in_keyring(text); }))
                    keyring_key_ = *made;
            }
            if (keyring_key_)
                return &*keyring_key_;
            retry_at_ = now + k_sealing_key_retry;
        }
        if (file_key_)
            return &*file_key_;
        Found found = store_->file_key();
        if (found.place == Place::unavailable)
            return std::unexpected(std::move(found.reason));
        if (found.key_text)
            file_key_ = key_of(*found.key_text);
        if (!file_key_ && !keyring_here_)
            return nullptr;
        if (!file_key_) {
            auto made = made_and_kept(
                [this](std::string_view text) { return store_->store_in_file(text); });
            if (!made)
                return std::unexpected(std::move(made).error());
            file_key_ = *made;
        }
        return &*file_key_;
    }

    std::mutex mutex_;
    const std::shared_ptr<SealingKeyStore> store_;
    const std::function<std::chrono::steady_clock::time_point()> clock_;
    std::optional<Key> keyring_key_;
    std::optional<Key> file_key_;
    // Set while a keyring that could not give or take the key is too recent to ask again.
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    // Whether the last ask found a keyring at all (on a session bus).
    bool keyring_here_ = true;
};

}  // namespace

std::shared_ptr<TokenSealer> make_token_sealer(
    std::shared_ptr<SealingKeyStore> store,
    std::function<std::chrono::steady_clock::time_point()> clock) {
    if (sodium_init() < 0)
        return nullptr;
    return std::make_shared<KeyStoreSealer>(std::move(store), std::move(clock));
}

std::shared_ptr<TokenSealer> make_secret_store_sealer(std::filesystem::path data_folder) {
    return make_token_sealer(std::make_shared<SecretStoreKeys>(data_folder));
}

}  // namespace nt::account
