/*
 * Adds, finds and forgets storage buckets among the backup destinations, keeping a bucket's
 * settings in the shared contents and its secret on a separate shelf under the same id. Adding
 * goes from duplicate check to stored secret to saved entry, with the places lock held over all
 * three. Removal has two halves: remember_removed_bucket edits the contents it is handed, and
 * forget_removed_bucket, meant to run once the removal is written, clears the secret and the
 * staging folder. Settings count as the same bucket when their place keys match, and by that key a
 * returning bucket gets its written names back.
 */
#include "backup/bucket_places.hpp"

#include <algorithm>
#include <system_error>

#include "core/text.hpp"
#include "records/backup_places.hpp"

namespace nt::backup {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_removed_buckets_kept = 20;

void trim(std::string& text) {
    // The trimmed text is built as a string of its own before it replaces the old one, so the
    // source is not overwritten while it is still being read.
    text = std::string(trim_white_space(text));
}

}  // namespace

// Trimming has to come first, because a space at the end would hide the slash before it from the
// checks below. Endpoint "host// " becomes "host", and prefix " /a/b" becomes "a/b/".
records::BucketSettings normalize_bucket_settings(records::BucketSettings s) {
    trim(s.endpoint);
    trim(s.region);
    trim(s.bucket);
    trim(s.prefix);
    trim(s.key_id);
    while (s.endpoint.ends_with('/'))
        s.endpoint.pop_back();
    const auto first = s.prefix.find_first_not_of('/');
    // A prefix of slashes alone, such as "//", has no other character to find, so all of it is
    // erased. It then stays empty, since the next step adds a slash only to a prefix that still
    // has text.
    s.prefix.erase(0, first == std::string::npos ? s.prefix.size() : first);
    if (!s.prefix.empty() && !s.prefix.ends_with('/'))
        s.prefix.push_back('/');
    return s;
}

bool is_bucket_listed(BackupFolderState& state, const records::BucketSettings& settings) {
    const std::string key = records::bucket_place_key(settings);
    // The loop walks a copy, so the destinations lock is not held while keys are compared. The
    // range-for keeps the whole temporary snapshot alive through its member.
    for (const auto& destination : snapshot_backup_folder_state(state).destinations) {
        const auto* bucket = std::get_if<records::BucketEntry>(&destination);
        if (bucket != nullptr && records::bucket_place_key(bucket->bucket) == key)
            return true;
    }
    return false;
}

platform::SecretShelf bucket_secret_shelf(const BackupFolderState& state) {
    // Lookup, store and delete all build their shelf here, so they agree on where a secret lives.
    // The fallback file sits in the same folder as the backup folder file.
    return platform::SecretShelf{
        "backup-bucket",
        "Noral Tac storage bucket",
        backup_state_folder(state) / k_bucket_secrets_file_name,
        std::string(k_bucket_secrets_unreadable),
        true,
    };
}

TextResult<platform::FoundSecret> lookup_bucket_secret(const BackupFolderState& state,
                                                       const std::string& id) {
    return platform::find_secret(bucket_secret_shelf(state), id);
}

std::string keyring_trouble_text(const platform::FoundSecret& found) {
    // A result without a recorded trouble is treated as failed. That case leaves the switch for
    // the general text, the only one that adds the reason.
    switch (found.trouble.value_or(platform::KeyringTrouble::failed)) {
        case platform::KeyringTrouble::locked:
            return "The bucket's secret is in the keyring, which is locked";
        case platform::KeyringTrouble::missing:
            return "The bucket's secret is in the keyring, which does not answer";
        case platform::KeyringTrouble::failed:
            break;
    }
    return "The bucket's secret is in the keyring, which could not be read: " + found.reason;
}

TextResult<void> store_bucket_secret(BackupFolderState& state, const std::string& id,
                                     const std::string& secret) {
    // Held until the return, so a store and a delete never change the shelf at the same time.
    auto held = state.secrets.lock();
    if (!held)
        return text_error("the secrets lock is poisoned");
    return platform::store_secret(bucket_secret_shelf(state), id, secret);
}

TextResult<void> delete_bucket_secret(BackupFolderState& state, const std::string& id) {
    auto held = state.secrets.lock();
    if (!held)
        return text_error("the secrets lock is poisoned");
    return platform::remove_secret(bucket_secret_shelf(state), id);
}

void push_bucket_place(records::BackupFolderState& contents, const std::string& id,
                       const records::BucketSettings& settings,
                       const std::optional<records::ArchivePublicKey>& public_key) {
    // An id that is already there must stay, because uploads name their objects "computer/file"
    // and pruning lists only that part of the bucket.
    if (!contents.computer)
        contents.computer = new_uuid_string();
    records::BucketEntry place;
    place.id = id;
    place.bucket = settings;
    place.computer = *contents.computer;
    place.public_key = public_key;
    const std::string key = records::bucket_place_key(settings);
    // The predicate does two jobs in one pass: it copies the written names out of a matching
    // record, then has that record erased. Without the names, pruning would start with no record
    // of the archives written before the removal.
    std::erase_if(contents.removed_buckets, [&](const records::RemovedBucket& r) {
        if (r.place != key)
            return false;
        place.written.insert(place.written.end(), r.written.begin(), r.written.end());
        return true;
    });
    contents.destinations.emplace_back(std::move(place));
}

std::expected<Summaries, CommandError> save_new_bucket_place(
    BackupFolderState& state, const EmitFn& emit, const std::string& id,
    const records::BucketSettings& settings,
    const std::optional<records::ArchivePublicKey>& public_key) {
    // The callback edits the copy that change_destinations hands it, so a failed write leaves the
    // contents in memory as they were.
    return change_destinations(state, emit, [&](records::BackupFolderState& c) {
        push_bucket_place(c, id, settings, public_key);
        return std::expected<void, CommandError>{};
    });
}

std::expected<std::string, CommandError> add_bucket_place(
    BackupFolderState& state, const EmitFn& emit, const records::BucketSettings& settings,
    const std::string& secret, const std::optional<records::ArchivePublicKey>& public_key) {
    auto places = state.places.lock();
    if (!places)
        return std::unexpected(poisoned_lock_error());
    // Check and save happen under one hold of the places lock, so two adds of the same bucket
    // cannot both pass. If the destinations lock is poisoned the check finds nothing, but the save
    // below then fails on that same lock.
    if (is_bucket_listed(state, settings))
        return std::unexpected(invalid_request_error_with_reason(
            ErrorReason::backup_folder_taken, "The bucket is in the list already"));
    const std::string id = new_uuid_string();
    // Stored before the entry is saved, so a listed bucket does not appear ahead of its secret.
    if (auto stored = store_bucket_secret(state, id, secret); !stored)
        return std::unexpected(CommandError{std::move(stored.error().message), ErrorCode::internal, {}});
    if (auto saved = save_new_bucket_place(state, emit, id, settings, public_key); !saved) {
        (void)delete_bucket_secret(state, id);
        return std::unexpected(std::move(saved.error()));
    }
    return id;
}

std::expected<SettingsAndSecret, CommandError> load_bucket_settings_and_secret(
    BackupFolderState& state, const BucketRef& ref) {
    // Settings given directly come with their own secret, so neither the list nor the shelf is
    // consulted.
    if (const auto* given = std::get_if<BucketRef::Given>(&ref.ref))
        return SettingsAndSecret{normalize_bucket_settings(given->given), given->secret};
    const auto& id = std::get<BucketRef::Saved>(ref.ref).saved;
    for (const auto& destination : snapshot_backup_folder_state(state).destinations) {
        const auto* bucket = std::get_if<records::BucketEntry>(&destination);
        if (bucket == nullptr || bucket->id != id)
            continue;
        auto found = lookup_bucket_secret(state, id);
        if (!found)
            return std::unexpected(CommandError{std::move(found.error().message), ErrorCode::internal, {}});
        // A secret that was found wins over any trouble noted beside it. Trouble is reported apart
        // from a missing secret, with its own reason, so the caller can tell an unreadable keyring
        // from a secret that is gone.
        if (found->secret)
            return SettingsAndSecret{bucket->bucket, std::move(*found->secret)};
        if (found->trouble)
            return std::unexpected(CommandError{keyring_trouble_text(*found), ErrorCode::not_found,
                                                ErrorReason::bucket_keyring});
        return std::unexpected(CommandError{"The bucket's secret is gone", ErrorCode::not_found, {}});
    }
    return std::unexpected(CommandError{"No such bucket", ErrorCode::not_found, {}});
}

void remember_removed_bucket(records::BackupFolderState& contents,
                             const records::BucketEntry& removed) {
    const std::string key = records::bucket_place_key(removed.bucket);
    // An older record of this bucket goes first, so the new one replaces it and moves to the
    // front.
    std::erase_if(contents.removed_buckets,
                  [&](const records::RemovedBucket& r) { return r.place == key; });
    contents.removed_buckets.insert(contents.removed_buckets.begin(),
                                    records::RemovedBucket{key, removed.written});
    // New records enter at the front, so the cut falls on the oldest. With 20 other buckets
    // remembered, a new one makes 21 and the last is dropped.
    if (contents.removed_buckets.size() > k_removed_buckets_kept)
        contents.removed_buckets.resize(k_removed_buckets_kept);
}

void forget_removed_bucket(BackupFolderState& state, const records::BucketEntry& removed,
                           const StagingCleaner& clear_staging) {
    // Read before the deletion below, because the staging cleaner is handed the secret and could
    // not get it afterwards. A failed lookup passes on none.
    std::optional<std::string> secret;
    if (auto found = lookup_bucket_secret(state, removed.id))
        secret = std::move(found->secret);
    if (auto deleted = delete_bucket_secret(state, removed.id); !deleted)
        write_error_line("The removed bucket's secret could not be deleted: " +
                         deleted.error().message);
    const fs::path staging = backup_state_folder(state) / "archive-staging" / removed.id;
    {
        // The block releases the running lock before the cleaner is called. A poisoned lock counts
        // as a running job, and the staging folder is then left alone.
        auto running = state.running.lock();
        if (!running || (*running)->contains(removed.id))
            return;
    }
    std::error_code missing;
    (void)fs::status(staging, missing);
    // An empty cleaner is skipped here, since calling an empty std::function throws.
    if (!missing && clear_staging)
        clear_staging(removed, std::move(secret), staging);
}

}  // namespace nt::backup
