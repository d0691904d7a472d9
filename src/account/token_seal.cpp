// The account tokens sealed under a key of this user's that the desktop's secret store
// keeps, as the library and device keys are kept: the file alone gives nothing away. Where
// no secret store answers, tokens are written plain into a file only the owner can read.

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

using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

class SecretStoreKeys final : public SealingKeyStore {
  public:
    explicit SecretStoreKeys(const std::filesystem::path& data_folder) {
        shelf_.kind = "noraltac-account";
        shelf_.label = "Noral Tac account";
        shelf_.file = data_folder / "account-secrets.json";
        shelf_.unreadable_message = "the account's secrets file does not read";
    }
    bool answers() override { return platform::secret_service_answers(); }
    std::expected<std::optional<std::string>, std::string> lookup() override {
        auto found = platform::lookup_secret(shelf_, k_key_id);
        if (!found)
            return std::unexpected(std::move(found.error().message));
        return std::move(*found);
    }
    std::expected<void, std::string> store(std::string_view key_text) override {
        if (auto stored = platform::store_secret(shelf_, k_key_id, key_text); !stored)
            return std::unexpected(std::move(stored.error().message));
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
        if (key_)
            sodium_memzero(key_->data(), key_->size());
    }

    std::expected<std::optional<std::string>, std::string> seal(std::string_view token) override {
        std::lock_guard hold(mutex_);
        if (!key_) {
            // Each ask of a store that does not answer, or answers without giving the key,
            // costs round trips on the bus (a locked keyring may even try to prompt) while
            // the account lock is held; a later write asks again.
            const auto now = clock_();
            if (retry_at_ && now < *retry_at_)
                return std::optional<std::string>();
            auto ready = key_for_sealing();
            if (!ready || !*ready) {
                retry_at_ = now + k_sealing_key_retry;
                if (!ready)
                    return std::unexpected(std::move(ready).error());
                return std::optional<std::string>();
            }
            retry_at_.reset();
        }
        constexpr std::size_t nonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
        std::string out(nonce + token.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
        auto* bytes = reinterpret_cast<unsigned char*>(out.data());
        randombytes_buf(bytes, nonce);
        unsigned long long sealed_size = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            bytes + nonce, &sealed_size, reinterpret_cast<const unsigned char*>(token.data()),
            token.size(), reinterpret_cast<const unsigned char*>(k_associated.data()),
            k_associated.size(), nullptr, bytes, key_->data());
        std::string text = records::encode_base64(std::span<const unsigned char>(bytes, out.size()));
        text.insert(0, k_sealed_mark);
        return std::optional<std::string>(std::move(text));
    }

    std::expected<std::string, OpenFailure> open(std::string_view stored) override {
        if (!stored.starts_with(k_sealed_mark))
            return std::string(stored);
        std::lock_guard hold(mutex_);
        if (!key_) {
            if (!store_->answers())
                return std::unexpected(OpenFailure{"the secret store does not answer", true});
            auto found = store_->lookup();
            if (!found)
                return std::unexpected(OpenFailure{std::move(found.error()), true});
            if (!*found)
                return std::unexpected(OpenFailure{"the account key is not in the secret store", false});
            auto key = key_of(**found);
            if (!key)
                return std::unexpected(OpenFailure{"the account key in the secret store is not a key", false});
            key_ = *key;
        }
        const auto raw = records::decode_base64(stored.substr(k_sealed_mark.size()));
        constexpr std::size_t overhead =
            crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
        if (!raw || raw->size() < overhead)
            return std::unexpected(OpenFailure{"a sealed token is damaged", false});
        const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
        std::string token(raw->size() - overhead, '\0');
        unsigned long long size = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(token.data()), &size, nullptr,
                bytes + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                raw->size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                reinterpret_cast<const unsigned char*>(k_associated.data()), k_associated.size(),
                bytes, key_->data()) != 0)
            return std::unexpected(OpenFailure{"a sealed token does not open with this user's key", false});
        token.resize(static_cast<std::size_t>(size));
        return token;
    }

  private:
    static std::optional<Key> key_of(std::string_view text) {
        auto raw = records::decode_base64(text);
        if (!raw || raw->size() != Key{}.size())
            return std::nullopt;
        Key key{};
        std::copy(raw->begin(), raw->end(), key.begin());
        sodium_memzero(raw->data(), raw->size());
        return key;
    }

    // Sets key_ from the store, making and storing a key when it holds none; false when no
    // store answers (the key is made only where one keeps it).
    std::expected<bool, std::string> key_for_sealing() {
        if (!store_->answers())
            return false;
        auto found = store_->lookup();
        if (!found)
            return std::unexpected(std::move(found.error()));
        if (*found) {
            auto key = key_of(**found);
            if (!key)
                return std::unexpected(std::string("the account key in the secret store is not a key"));
            key_ = *key;
            return true;
        }
        Key fresh{};
        randombytes_buf(fresh.data(), fresh.size());
        const std::string text = records::encode_base64(fresh);
        auto stored = store_->store(text);
        if (!stored) {
            sodium_memzero(fresh.data(), fresh.size());
            return std::unexpected(std::move(stored.error()));
        }
        key_ = fresh;
        sodium_memzero(fresh.data(), fresh.size());
        return true;
    }

    std::mutex mutex_;
    const std::shared_ptr<SealingKeyStore> store_;
    const std::function<std::chrono::steady_clock::time_point()> clock_;
    std::optional<Key> key_;
    // Set while a failed ask is too recent to ask again.
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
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
