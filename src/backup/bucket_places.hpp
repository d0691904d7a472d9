#pragma once

// Storage buckets as backup places: their settings made normal, when two are the same
// bucket, adding one with its secret, finding one with its secret, and what is kept of a
// removed one. Secrets never go into backup-folder.json: they are kept through
// platform/secrets (the keyring, else backup-bucket-keys.json, owner-only).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "backup/destinations.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "platform/secrets.hpp"
#include "records/bucket_entry.hpp"
#include "records/bucket_ref.hpp"
#include "records/bucket_settings.hpp"

namespace nt::backup {

inline constexpr std::string_view k_bucket_secrets_file_name = "backup-bucket-keys.json";
inline constexpr std::string_view k_bucket_secrets_unreadable =
    "the bucket secrets file does not read";

using BucketRef = records::BucketRef<records::BucketSettings>;

// White space trimmed from every text; trailing "/" taken off the endpoint; leading "/"
// taken off the prefix, and one "/" added to a prefix that does not end in one.
records::BucketSettings normalize_bucket_settings(records::BucketSettings settings);

// Whether a bucket place with the same place key is listed (an empty snapshot when the
// destinations lock is poisoned).
bool is_bucket_listed(BackupFolderState& state, const records::BucketSettings& settings);

// Where the buckets' secrets are kept.
platform::SecretShelf bucket_secret_shelf(const BackupFolderState& state);

// The secret of a bucket place; none when it is gone, or the keyring's trouble when it may
// be held by a keyring that cannot be looked into now. Takes no lock.
TextResult<platform::FoundSecret> lookup_bucket_secret(const BackupFolderState& state,
                                                       const std::string& id);

// "The bucket's secret is in the keyring, which is locked" and its kin.
std::string keyring_trouble_text(const platform::FoundSecret& found);
// Stores or deletes a place's secret under the secrets lock ("the secrets lock is
// poisoned" when it is).
TextResult<void> store_bucket_secret(BackupFolderState& state, const std::string& id,
                                     const std::string& secret);
TextResult<void> delete_bucket_secret(BackupFolderState& state, const std::string& id);

// Gives the contents a computer id when they have none, takes back the written names of
// removed records of the same bucket, and appends the new place.
void push_bucket_place(records::BackupFolderState& contents, const std::string& id,
                       const records::BucketSettings& settings,
                       const std::optional<records::ArchivePublicKey>& public_key);

// The change pattern around push_bucket_place.
std::expected<Summaries, CommandError> save_new_bucket_place(
    BackupFolderState& state, const EmitFn& emit, const std::string& id,
    const records::BucketSettings& settings,
    const std::optional<records::ArchivePublicKey>& public_key);

// Adds a bucket place with its secret (settings already normal) and answers its id; the
// secret is stored first and taken back when the place cannot be saved. Holds the places
// lock throughout.
std::expected<std::string, CommandError> add_bucket_place(
    BackupFolderState& state, const EmitFn& emit, const records::BucketSettings& settings,
    const std::string& secret, const std::optional<records::ArchivePublicKey>& public_key);

// The settings and secret a command names: a listed bucket place with its stored secret,
// or settings (made normal) given with their secret.
struct SettingsAndSecret {
    records::BucketSettings settings;
    std::string secret;
};
std::expected<SettingsAndSecret, CommandError> load_bucket_settings_and_secret(
    BackupFolderState& state, const BucketRef& ref);

// Keeps the written names of a removed bucket place at the front of removed_buckets (one
// record per bucket, at most 20).
void remember_removed_bucket(records::BackupFolderState& contents,
                             const records::BucketEntry& removed);

// After a removal was written: deletes the place's secret (a failure is one line on
// standard error), then, unless its archive job is running, hands the place, the secret it
// had and its staging folder to `clear_staging` when that folder exists.
using StagingCleaner = std::function<void(const records::BucketEntry& place,
                                          std::optional<std::string> secret,
                                          const std::filesystem::path& staging)>;
void forget_removed_bucket(BackupFolderState& state, const records::BucketEntry& removed,
                           const StagingCleaner& clear_staging);

}  // namespace nt::backup
