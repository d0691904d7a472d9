// The account tokens sealed under a key of this user's that the desktop's secret store
// keeps, as the library and device keys are kept: the file alone gives nothing away. Where
// no secret store answers, tokens are written plain into a file only the owner can read.

#include <sodium.h>

#include <array>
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

class SecretStoreSealer final : public TokenSealer {
  public:
    explicit SecretStoreSealer(std::filesystem::path data_folder) {
        shelf_.kind = "noraltac-account";
        shelf_.label = "Noral Tac account";
        shelf_.file = data_folder / "account-secrets.json";
        shelf_.unreadable_message = "the account's secrets file does not read";
    }
    ~SecretStoreSealer() override {
        if (key_)
            sodium_memzero(key_->data(), key_->size());
    }

    std::expected<std::optional<std::string>, std::string> seal(std::string_view token) override {
        std::lock_guard hold(mutex_);
        if (!key_) {
            // The key is made only where the secret store keeps it.
            if (!platform::secret_service_answers())
                return std::optional<std::string>();
            auto found = platform::lookup_secret(shelf_, k_key_id);
            if (!found)
                return std::unexpected(std::move(found.error().message));
            if (*found) {
                auto key = key_of(**found);
                if (!key)
                    return std::unexpected(std::string("the account key in the secret store is not a key"));
                key_ = *key;
            } else {
                Key fresh{};
                randombytes_buf(fresh.data(), fresh.size());
                const std::string text = records::encode_base64(fresh);
                if (auto stored = platform::store_secret(shelf_, k_key_id, text); !stored)
                    return std::unexpected(std::move(stored.error().message));
                key_ = fresh;
                sodium_memzero(fresh.data(), fresh.size());
            }
        }
        std::string out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + token.size() +
                            crypto_aead_xchacha20poly1305_ietf_ABYTES,
                        '\0');
        auto* bytes = reinterpret_cast<unsigned char*>(out.data());
        randombytes_buf(bytes, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
        unsigned long long sealed_size = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            bytes + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &sealed_size,
            reinterpret_cast<const unsigned char*>(token.data()), token.size(),
            reinterpret_cast<const unsigned char*>(k_associated.data()), k_associated.size(),
            nullptr, bytes, key_->data());
        return std::optional<std::string>(
            std::string(k_sealed_mark) +
            records::encode_base64(std::span<const unsigned char>(bytes, out.size())));
    }

    std::expected<std::string, OpenFailure> open(std::string_view stored) override {
        if (!stored.starts_with(k_sealed_mark))
            return std::string(stored);
        std::lock_guard hold(mutex_);
        if (!key_) {
            if (!platform::secret_service_answers())
                return std::unexpected(OpenFailure{"the secret store does not answer", true});
            auto found = platform::lookup_secret(shelf_, k_key_id);
            if (!found)
                return std::unexpected(OpenFailure{std::move(found.error().message), true});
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

    std::mutex mutex_;
    platform::SecretShelf shelf_;
    std::optional<Key> key_;
};

}  // namespace

std::shared_ptr<TokenSealer> make_secret_store_sealer(std::filesystem::path data_folder) {
    if (sodium_init() < 0)
        return nullptr;
    return std::make_shared<SecretStoreSealer>(std::move(data_folder));
}

}  // namespace nt::account
