#pragma once

// This user's protection of the secrets sync keeps on disk (the device's private key, the
// library key): sealed with XChaCha20-Poly1305 under a per-user sync key that the desktop's
// secret store keeps (or, where no store answers, the owner-only shelf file beside the
// library). A sealed value is bound to its use, so it opens as nothing else.

#include <chrono>
#include <cstdint>
#include <optional>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secrets.hpp"

namespace nt::sync_service {

// What a sealed value is for; part of what the seal authenticates.
enum class ProtectedUse : std::uint8_t { device_key, library_key };

struct UnprotectError {
    enum class Kind : std::uint8_t {
        // The key could not be had now (store locked, silent, failing): try again later.
        unavailable,
        // The bytes are not a seal made with this user's key for this use.
        not_authentic,
    };
    Kind kind = Kind::not_authentic;
    std::string message;
};

class DataProtection {
  public:
    virtual ~DataProtection() = default;
    // The sealed bytes; an error text when no key can be had or made now.
    virtual std::expected<std::vector<std::uint8_t>, std::string> protect(
        ProtectedUse use, std::span<const std::uint8_t> plain) = 0;
    virtual std::expected<std::vector<std::uint8_t>, UnprotectError> unprotect(
        ProtectedUse use, std::span<const std::uint8_t> sealed) = 0;
};

// Where the per-user sync key lives: in the secret store, or the file "sync-secrets.json"
// of the data folder (0600) where no store answers.
platform::SecretShelf sync_key_shelf(const std::filesystem::path& data_folder);
inline constexpr std::string_view k_sync_key_id = "sync-key";

// The protection over the shelf; the key is read once and kept in memory (wiped at the end).
std::shared_ptr<DataProtection> make_sync_protection(platform::SecretShelf shelf);

// Where the key comes from, for tests that play a store that is locked or silent.
struct SyncKeyStore {
    virtual ~SyncKeyStore() = default;
    struct Found {
        std::optional<std::string> key_text;
        // Set when the key may exist but cannot be looked at now.
        bool unavailable = false;
        std::string reason;
    };
    virtual std::expected<Found, std::string> find() = 0;
    virtual std::expected<void, std::string> store(std::string_view key_text) = 0;
};
// A store that could not be read is asked again only after `retry`.
inline constexpr std::chrono::seconds k_sync_key_retry{60};
std::shared_ptr<DataProtection> make_sync_protection(
    std::shared_ptr<SyncKeyStore> store,
    std::chrono::steady_clock::duration retry = k_sync_key_retry);

}  // namespace nt::sync_service
