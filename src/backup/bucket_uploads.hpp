#pragma once

// One bucket's share of an archive run (stage, upload, prune), clearing a place's staging
// folder together with the multipart uploads it still records, and fetching a bucket's key
// file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backup/bucket_archives.hpp"
#include "backup/s3_client.hpp"
#include "records/backup_records.hpp"

namespace nt::backup {

// A key file is well under a kibibyte; anything longer than this is not read on.
inline constexpr std::size_t k_most_key_file_bytes = 65'536;

// Downloads and reads a key file object (at most k_most_key_file_bytes). A missing object
// is KeyNotInBucket; text that is no key file, or too long to be one, is Seal BadKeyFile
// "not a key file".
boost::asio::awaitable<std::expected<records::WrappedKey, BucketArchiveError>>
fetch_bucket_key_file(const BucketHandle& handle, std::string key);

// Empties the folder: the multipart upload each ".upload.json" in it records is aborted at
// the bucket first (a failure is one line on standard error), then every entry goes.
boost::asio::awaitable<void> abort_old_uploads(const BucketHandle& handle,
                                               std::filesystem::path folder);

// What the run hands to one bucket's job.
struct BucketJob {
    records::BucketEntry place;
    std::optional<std::filesystem::path> resumable;
    std::optional<std::string> secret;
    // None when nothing was built (every place had an archive to resume).
    std::optional<BuildResult> build;
    std::filesystem::path pack;
    std::filesystem::path staging;
    std::shared_ptr<const BucketHttpClient> client;
    std::string computer_name;
    records::UtcTime run_time{};
    // Whether the place is still among the destinations; asked when the upload starts and
    // every `still_present_every` while it runs.
    std::function<bool()> still_present;
    std::chrono::milliseconds still_present_every{2000};
};

// Whether the destinations still hold a bucket place with that id.
bool bucket_place_is_listed(BackupFolderState& state, const std::string& id);

boost::asio::awaitable<BucketJobOutcome> upload_archive_to_bucket(BucketJob job);

}  // namespace nt::backup
