#pragma once

// Secrets the application keeps for the person (the secret keys of storage buckets, later
// others): one item per secret in the desktop's Secret Service when one answers on the
// session bus, else one small JSON file per kind of secret in the data folder, readable by
// the owner only. Nothing here locks: callers that read, change and write a file serialise
// themselves (the bucket code holds its secrets lock).
//
// No secret ever appears in an error text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace nt::platform {

// One kind of secret.
struct SecretShelf {
    // The Secret Service item attribute "kind"; items are found by kind and id.
    std::string kind;
    // Shown by keyring managers, followed by a space and the id.
    std::string label;
    // The file used when no Secret Service answers: one compact JSON object, id -> secret,
    // members in ascending byte order of the ids; removed rather than left empty.
    std::filesystem::path file;
    // The error text of a file that exists but does not read as such an object.
    std::string unreadable_message;
    // A Secret Service that answers but cannot store (no default collection, a locked one
    // and nothing to unlock it with) leaves the secret to the file rather than failing.
    bool file_when_keyring_refuses = false;
};

// id -> secret.
using SecretMap = std::map<std::string, std::string, std::less<>>;

// Whether a Secret Service is there to ask: a session bus is named by the environment (or
// sits at $XDG_RUNTIME_DIR/bus) and the name org.freedesktop.secrets has an owner or can be
// started on it. Never starts a bus.
bool secret_service_answers();

// Where the next store goes: the Secret Service when it answers, else the shelf's file.
enum class SecretBackend { service, file };
SecretBackend current_secret_backend();

// Stores (or replaces) the secret of `id`. Into the Secret Service when it answers, and then
// any copy of it in the file is removed; else into the file, written 0600 from its creation
// through the durable state-file writer. When the service refuses the item, into the file
// if the shelf allows it, else the service's refusal.
TextResult<void> store_secret(const SecretShelf& shelf, std::string_view id,
                              std::string_view secret);

// The secret of `id`: the Secret Service's item when it answers and has one, else the
// file's (a secret stored while no service answered stays findable). Nothing when neither
// holds it.
TextResult<std::optional<std::string>> lookup_secret(const SecretShelf& shelf, std::string_view id);

// Why a secret that may be in the keyring cannot be read now.
enum class KeyringTrouble : std::uint8_t { locked, missing, failed };

struct FoundSecret {
    std::optional<std::string> secret;
    // Set when neither the file nor an open keyring holds the secret and the keyring could not
    // be looked into: its item (or collection) is locked, no Secret Service answers on the
    // session bus, or the service failed (`reason` then holds its text). Without any session
    // bus there is no trouble: a secret in neither place is gone. A secret put into the keyring earlier
    // may be there; only an open keyring without the item says it is gone.
    std::optional<KeyringTrouble> trouble;
    std::string reason;
};

// Like lookup_secret, but never asks to unlock (no prompt on a background thread) and tells a
// keyring that cannot be looked into apart from a secret that is gone. Errors: the file only.
TextResult<FoundSecret> find_secret(const SecretShelf& shelf, std::string_view id);

// The keyring's part of find_secret: the Secret Service alone, the file left out.
struct KeyringSecret {
    FoundSecret found;
    // Set when a keyring answered and could be looked into: a secret it did not show is not
    // in it.
    bool looked_in = false;
};
KeyringSecret find_keyring_secret(const SecretShelf& shelf, std::string_view id);

// Stores (or replaces) the secret of `id` in the Secret Service and nowhere else: the service's
// refusal, or an error when none answers. The file is left as it is.
TextResult<void> store_keyring_secret(const SecretShelf& shelf, std::string_view id,
                                      std::string_view secret);

// Removes the secret of `id` from the Secret Service (when it answers) and from the file;
// nothing held is no failure.
TextResult<void> remove_secret(const SecretShelf& shelf, std::string_view id);

// ---- The file form -----------------------------------------------------------------------

// One JSON object of string values; only space, tab, line feed and carriage return may
// follow it. A key given twice keeps its last value. The error is the parser's text.
TextResult<SecretMap> deserialize_secret_map(std::string_view text);
// The compact object, members in ascending byte order, non-ASCII kept as UTF-8.
std::string serialize_secret_map(const SecretMap& map);

// The file's map: empty when there is no file; the shelf's unreadable_message when it does
// not read; the system's text when it cannot be read at all.
TextResult<SecretMap> read_secret_file(const SecretShelf& shelf);
// Writes the map (0600, durable), or removes the file when the map is empty (a file already
// missing is no failure).
TextResult<void> write_secret_file(const SecretShelf& shelf, const SecretMap& map);

}  // namespace nt::platform
