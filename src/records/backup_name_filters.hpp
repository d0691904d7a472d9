#pragma once

// Filters that turn raw listings into backup entries: the automatic library copies of the
// backups folder, the backup archives of a backup folder, and this computer's archives in a
// storage bucket's listing. Each looks at one item and yields an entry or nothing.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/backup_values.hpp"

namespace nt::records {

// ---- Archive names: "noraltac-<computer>-<%Y%m%dT%H%M%SZ>.zip" or ".nta" (sealed) ----

struct ArchiveName {
    // May itself hold "-".
    std::string computer;
    UtcTime created_at{};
    bool sealed = false;
    friend bool operator==(const ArchiveName&, const ArchiveName&) = default;
};

std::optional<ArchiveName> parse_archive_file_name(std::string_view name);

// "<computer id>/<archive name>" of a bucket listing; the key files under "keys/" are no
// archives.
struct ParsedArchiveKey {
    std::string computer_id;
    ArchiveName name;
    friend bool operator==(const ParsedArchiveKey&, const ParsedArchiveKey&) = default;
};

std::optional<ParsedArchiveKey> parse_bucket_archive_key(std::string_view key);

// ---- Filters ----

// "noraltac.auto-%Y%m%d-%H%M%S.db"; the time carries no zone.
struct AutomaticCopy {
    std::filesystem::path path;
    std::chrono::local_seconds taken_at{};
    friend bool operator==(const AutomaticCopy&, const AutomaticCopy&) = default;
};

// One entry of the backups folder, by its full path. Names that are not valid UTF-8 are
// skipped.
std::optional<AutomaticCopy> automatic_copy_entry(const std::filesystem::path& entry);

struct FolderArchive {
    std::string file_name;
    ArchiveName parsed;
    std::filesystem::path path;
    // As the directory listing reported it.
    std::optional<UtcTime> modified;
    friend bool operator==(const FolderArchive&, const FolderArchive&) = default;
};

// One entry of a backup folder with the modification time its listing gave.
std::optional<FolderArchive> folder_archive_entry(const std::filesystem::path& entry,
                                                  std::optional<UtcTime> modified);

struct BucketArchive {
    std::string key;
    UtcTime created_at{};
    bool sealed = false;
    friend bool operator==(const BucketArchive&, const BucketArchive&) = default;
};

// One object key of a bucket listing; only archives whose computer part is byte-equal to
// computer_id are kept.
std::optional<BucketArchive> bucket_archive_entry(std::string_view key,
                                                  std::string_view computer_id);

}  // namespace nt::records
