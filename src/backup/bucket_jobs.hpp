#pragma once

// The threads that carry archive runs to buckets: the first run of a new bucket place, the
// run for every bucket place after a backup, one thread per bucket inside a run, and the
// clean-up after a removed bucket place; the recording of each bucket's outcome; and
// adding a bucket place, which starts its first run.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backup/bucket_places.hpp"
#include "backup/bucket_uploads.hpp"
#include "backup/destinations.hpp"
#include "core/error.hpp"
#include "records/bucket_settings.hpp"

namespace nt::shell {
class AppHandle;
}

namespace nt::backup {

// Applies the outcome to a copy of the destinations, writes it, keeps it and announces
// "backup-folder".
std::expected<Summaries, CommandError> record_bucket_job_result(BackupFolderState& state,
                                                                const EmitFn& emit,
                                                                const records::BucketEntry& place,
                                                                const BucketJobOutcome& outcome);

// What a run needs besides its places, so that it can also run without an application.
struct BucketRunSetting {
    BackupFolderState& state;
    std::filesystem::path library_path;
    EmitFn emit;
    // Runs one bucket's job to its end on this thread; may throw.
    std::function<BucketJobOutcome(BucketJob)> run_job;
    // Where file work of the jobs runs (none: on the runtime).
    BlockingPool* pool = nullptr;
};

// The run (blocking). Places another run is archiving are left to it. Nothing fails out of
// it: each place's outcome is recorded, and a job that throws is recorded as its failure
// without touching the other jobs; the places leave the running set and the run's archive
// is deleted on every path.
void run_bucket_archives(const BucketRunSetting& setting, std::vector<records::BucketEntry> places);
void run_bucket_archives(const shell::AppHandle& app, std::vector<records::BucketEntry> places);

// One thread for the bucket places among the destinations (all of them, or only `only_id`),
// run to its end on the calling thread: the share of copy_to_backup_places for buckets.
void run_bucket_archives_thread(const shell::AppHandle& app, std::vector<records::BucketEntry> places);

// A detached thread that archives the new place, if it is still there.
void spawn_bucket_archive_thread(const shell::AppHandle& app, std::string place_id);
void run_new_bucket_archive(const shell::AppHandle& app, const std::string& place_id);

// After a bucket place was removed: aborts the uploads its staging folder records (when its
// secret is known), then removes the folder. Blocking.
void abort_removed_bucket_uploads(const shell::AppHandle& app, const records::BucketSettings& settings,
                                  std::optional<std::string> secret,
                                  const std::filesystem::path& staging);
// The same on a detached thread: what forget_removed_bucket hands the place to.
StagingCleaner removed_bucket_cleaner(const shell::AppHandle& app);

// The body of add_backup_bucket: answers the destination summaries after the addition.
boost::asio::awaitable<std::expected<Summaries, CommandError>> add_backup_bucket(
    shell::AppHandle app, records::BucketSettings settings, std::string secret,
    std::optional<std::string> passphrase);

}  // namespace nt::backup
