#pragma once

// Backup archives in storage buckets: how they are named, which of this computer's archives
// a bucket keeps, the error record of a run and its jobs (and of a restore), each job's
// outcome and how it is recorded on its place, and the run itself: one archive built for
// all the run's buckets, then one thread per bucket that stages, uploads and prunes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "archive/archive_format.hpp"
#include "archive/sealing.hpp"
#include "backup/backup_folder_state.hpp"
#include "backup/s3_client.hpp"
#include "core/error.hpp"
#include "records/backup_records.hpp"
#include "records/backup_values.hpp"
#include "records/bucket_entry.hpp"

namespace nt::backup {

// ---- Names ----

inline constexpr std::string_view k_archive_staging_folder = "archive-staging";

// ASCII letters (lower-cased) and digits kept, every run of other characters one "-", no
// "-" at either end, at most 40 characters; "computer" when nothing is left.
std::string computer_name_slug(std::string_view name);

// "noraltac-" slug "-" %Y%m%dT%H%M%SZ, then ".nta" (sealed) or ".zip".
std::string build_archive_file_name(std::string_view computer_name, records::UtcTime created_at,
                                    bool sealed);

// The key of the newest archive among object keys (equal times: the greater key).
std::optional<std::string> newest_archive_key(std::span<const std::string> keys);

// This computer's recorded archives among the listed keys that the retention rule does not
// keep, in listing order. Other computers' archives and unrecorded ones never are.
std::vector<std::string> archives_to_prune(std::span<const std::string> listed,
                                           std::span<const std::string> written,
                                           std::string_view computer_id);

// SHA-256 over the manifest's files sorted by path, one "path NUL size NUL sha256 LF" each:
// the same library content gives the same fingerprint, whenever the archive was made.
std::string archive_fingerprint(std::span<const records::ManifestFile> files);

// ---- Errors and outcomes ----

namespace bucket_error {
struct Storage {
    S3Error error;
};
struct Seal {
    archive::SealError error;
};
struct Archive {
    archive::ArchiveError error;
};
struct Io {
    std::string message;
};
struct NoPassphrase {};
struct KeyNotInBucket {};
// The place's secret may be in a keyring that cannot be looked into now.
struct Keyring {
    std::string message;
};
}  // namespace bucket_error

using BucketArchiveError =
    std::variant<bucket_error::Storage, bucket_error::Seal, bucket_error::Archive,
                 bucket_error::Io, bucket_error::NoPassphrase, bucket_error::KeyNotInBucket,
                 bucket_error::Keyring>;

std::string fmt_bucket_archive_error(const BucketArchiveError& error);

inline BucketArchiveError bucket_io_error(std::string message) {
    return bucket_error::Io{std::move(message)};
}

// Sealing errors as the command error payload.
CommandError archive_error_to_command_error(const archive::SealError& error);
// The run's, jobs' and restore's errors as the command error payload.
CommandError archive_error_to_backup_error(const BucketArchiveError& error);

struct Checked {};
struct Failure {
    BucketArchiveError error;
};
struct Archived {
    std::string key;
    std::uint64_t size = 0;
    records::UtcTime created_at{};
    std::vector<std::string> written;
    std::optional<std::string> fingerprint;
};
using BucketJobOutcome = std::variant<Checked, Failure, Archived>;

// Applies one job's outcome to the first bucket place with that id; nothing when none.
void record_bucket_archive_outcome(std::vector<records::Destination>& destinations,
                                   std::string_view place_id, const BucketJobOutcome& outcome,
                                   records::UtcTime now = std::chrono::system_clock::now());

// ---- The staging folder ----

// Everything in the staging folder that is not named in `keep` and was last written more
// than a day ago goes (folders with their content); failures are ignored.
void clean_archive_staging(const std::filesystem::path& staging, const std::set<std::string>& keep,
                           records::UtcTime now);

struct ResumableArchive {
    std::filesystem::path file;
    bool older_than_a_day = false;
};
// The archive with the greatest name in a place's folder.
std::optional<ResumableArchive> find_resumable_archive(const std::filesystem::path& folder,
                                                       records::UtcTime now = std::chrono::system_clock::now());

// Seals the archive to the key, or puts it under the destination's name through a hard
// link (a copy where links do not go), never leaving a half-written destination.
std::expected<void, BucketArchiveError> stage_archive_for_bucket(
    const std::filesystem::path& source, const std::optional<records::ArchivePublicKey>& key,
    const std::filesystem::path& destination);

// The run's archive for its places at `pack`: its fingerprint or the build's error.
using BuildResult = std::expected<std::string, archive::ArchiveError>;
BuildResult build_run_archive(std::span<const records::BucketEntry> places,
                              std::string_view computer_name,
                              const std::filesystem::path& library_path,
                              const std::filesystem::path& pack);

}  // namespace nt::backup
