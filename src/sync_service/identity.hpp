#pragma once

// This computer's device identity: a random device id, an Ed25519 key pair and a display
// name, kept in sync-device.json with the private key protected for this user, and held in
// memory by the sync state once read or made.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "sync/identity.hpp"
#include "sync/values.hpp"
#include "sync_service/protection.hpp"

namespace nt::sync_service {

class SyncState;

struct DeviceIdentity {
    // The 83-byte PKCS#8 document; shared by copies, wiped when the last goes.
    std::shared_ptr<const sync::IdentityDocument> key_document;
    std::string name;
    sync::DeviceId device_id{};
};

// The identity file's trouble: its system text, and whether it was an error of reading
// (the file is left alone and the read tried again later).
struct IdentityError {
    std::string message;
};

template <typename T>
using IdentityResult = std::expected<T, IdentityError>;

// The host name with white space trimmed and ".local", then ".lan" suffixes removed;
// "Computer" when nothing is left.
std::string computer_name();
// The same rule over a given text (the host name as the system gave it).
std::string computer_name_from(std::string_view host);
// Trimmed, else the computer name; then at most 128 UTF-16 code units of whole characters.
std::string device_name_or_default(std::string_view proposed);

DeviceIdentity new_device_identity(std::string_view proposed);

// Reads sync-device.json; a missing, unparsable or invalid file is set aside and a new
// identity written. A key in the plain form is written protected again at once.
IdentityResult<DeviceIdentity> load_identity_file(const std::filesystem::path& path,
                                                  DataProtection& protection);
IdentityResult<void> save_identity_file(const DeviceIdentity& identity,
                                        const std::filesystem::path& path,
                                        DataProtection& protection);

DeviceIdentity peek_device_identity(SyncState& state);
IdentityResult<DeviceIdentity> ensure_device_identity(SyncState& state);
IdentityResult<void> save_device_identity(SyncState& state, DeviceIdentity identity);
IdentityResult<void> renew_revoked_identity(SyncState& state);

// The "sub" claim of the token's middle part, unverified.
std::optional<std::string> account_id_from_token(std::string_view token);

}  // namespace nt::sync_service
