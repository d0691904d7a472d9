/*
 * Carries one archive to one bucket and tidies up around it. The job either resumes a file it was
 * given or empties the staging folder and stages a new archive there, then uploads it while
 * watching that the place still exists, and finally prunes old archives. The resume record beside
 * the staged file ties the steps together: the upload is given its path, and abort_old_uploads
 * finds it by its suffix. The written list travels through the job by value and comes back in the
 * outcome, so nothing here changes the stored destinations.
 */
#include "backup/bucket_uploads.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "backup/destinations.hpp"
#include "backup/s3_objects.hpp"
#include "core/runtime_asio.hpp"
#include "core/utf8.hpp"
#include "records/backup_name_filters.hpp"

namespace nt::backup {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds k_key_file_request{60};

std::unexpected<BucketArchiveError> storage_failure(S3Error error) {
    return std::unexpected(BucketArchiveError{bucket_error::Storage{std::move(error)}});
}

// Shared by the length check, the capped read and the parser, so a caller sees one error for all
// three.
std::unexpected<BucketArchiveError> not_a_key_file() {
    return std::unexpected(BucketArchiveError{bucket_error::Seal{archive::BadKeyFile{"not a key file"}}});
}

// Blocking file work goes to the client's pool when it has one, so that sealing or copying
// an archive never holds a runtime thread.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> off_the_runtime(const BucketJob& job, F fn) {
    // Without a pool, the work runs right here on the calling thread.
    if (job.client == nullptr || job.client->pool == nullptr)
        co_return fn();
    auto done = co_await run_blocking(*job.client->pool, std::move(fn));
    // A failure of the pool itself leaves as an exception, since the return type is whatever fn
    // returns and has no room for it.
    if (!done)
        throw std::runtime_error(done.error().message);
    co_return std::move(*done);
}

Failure failure(BucketArchiveError error) { return Failure{std::move(error)}; }

asio::awaitable<S3Result<std::vector<std::string>>> list_names(const BucketHandle& handle,
                                                               std::string sub_prefix) {
    auto listed = co_await list_bucket_objects(handle, std::move(sub_prefix));
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    std::vector<std::string> names;
    names.reserve(listed->size());
    for (auto& object : *listed)
        names.push_back(std::move(object.name));
    co_return names;
}

// Ends (true) once the place is gone; never ends while it stays.
asio::awaitable<bool> until_place_is_gone(const BucketJob& job) {
    for (;;) {
        // Asked before the first sleep, so a place that is already gone is noticed at once and not
        // one interval later.
        if (!job.still_present())
            co_return true;
        co_await sleep_for(job.still_present_every);
    }
}

// Deletes this computer's archives the retention rule does not keep and answers the new
// written list; a failure leaves `written` as it came and is one line on standard error.
asio::awaitable<std::vector<std::string>> prune_old_archives(const BucketHandle& handle,
                                                            const records::BucketEntry& place,
                                                            std::vector<std::string> written,
                                                            const std::string& new_key) {
    auto listed = co_await list_names(handle, place.computer + "/");
    // Without a listing there is no telling what is still in the bucket, so nothing is deleted.
    if (!listed) {
        write_error_line("Pruning old archives in a bucket failed: " + listed.error().text());
        co_return written;
    }
    std::vector<std::string> deleted;
    for (const auto& key : archives_to_prune(*listed, written, place.computer)) {
        // The archive just uploaded is never deleted, whatever the retention rule answers.
        if (key == new_key)
            continue;
        auto gone = co_await delete_bucket_object(handle, key);
        if (!gone) {
            write_error_line("Pruning old archives in a bucket failed: " + gone.error().text());
            // Names deleted before this failure stay in the list for now. A later prune drops
            // them, because the listing no longer has them.
            co_return written;
        }
        deleted.push_back(key);
    }
    std::vector<std::string> kept;
    // Keeps the new key and the names still in the bucket. With a, b and c written, c new, the
    // listing holding b and c, and b just deleted, a falls out as unlisted, b as deleted, and only
    // c stays.
    for (auto& key : written) {
        if (std::ranges::find(deleted, key) != deleted.end())
            continue;
        if (key == new_key || std::ranges::find(*listed, key) != listed->end())
            kept.push_back(std::move(key));
    }
    co_return kept;
}

}  // namespace

asio::awaitable<std::expected<records::WrappedKey, BucketArchiveError>> fetch_bucket_key_file(
    const BucketHandle& handle, std::string key) {
    // The object is read straight from the answer, never more than a key file can be: a
    // hostile bucket cannot make this download or hold a large object.
    auto pass = co_await check_bucket_endpoint(handle);
    if (!pass)
        co_return storage_failure(pass.error().kind_only());
    BucketRequest request =
        signed_bucket_request(handle, "GET", handle.prefix + key, {}, {}, k_key_file_request);
    auto answer = co_await send_bucket_request(handle, *pass, std::move(request));
    if (!answer) {
        const S3Error& e = answer.error();
        // Only a refusal with status 404 means that the key file is absent; other failures stay
        // storage errors.
        if (e.kind == S3ErrorKind::Refused && e.status == 404)
            co_return std::unexpected(BucketArchiveError{bucket_error::KeyNotInBucket{}});
        co_return storage_failure(e.kind_only());
    }
    // Turns away a declared length of 65,537 before any of the body is read, while 65,536 may go
    // on. An answer can come without a length, so the read below has the same limit.
    if (const auto declared = answer->content_length(); declared && *declared > k_most_key_file_bytes)
        co_return not_a_key_file();
    auto body = co_await read_answer_body(*answer, k_most_key_file_bytes);
    if (!body) {
        // A body the capped read rejects as a bad answer is reported as no key file; other read
        // errors, such as a broken connection, stay storage errors.
        if (body.error().kind == S3ErrorKind::BadAnswer)
            co_return not_a_key_file();
        co_return storage_failure(body.error().kind_only());
    }
    auto parsed = records::parse_json_WrappedKey(*body);
    if (!parsed)
        co_return not_a_key_file();
    co_return std::move(*parsed);
}

asio::awaitable<void> abort_old_uploads(const BucketHandle& handle, fs::path folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    // The entries are gathered before anything is deleted, because changing a folder during
    // iteration leaves it unspecified what the iterator still sees.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    // A folder that cannot be opened, or is not there, ends the work. If the error comes partway,
    // the entries found so far are still handled.
    if (error && entries.empty())
        co_return;
    for (const auto& path : entries) {
        if (!path.native().ends_with(".upload.json"))
            continue;
        auto aborted = co_await abort_saved_upload(handle, path);
        if (!aborted)
            write_error_line("An old upload to a bucket could not be aborted: " +
                             aborted.error().text());
    }
    // Runs only after the abort attempts, which need the records on disk. A record goes even when
    // its abort failed, and the folder itself stays.
    for (const auto& path : entries) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

bool bucket_place_is_listed(BackupFolderState& state, const std::string& id) {
    // Compares ids, so the same bucket removed and added again does not count as this place. A
    // poisoned destinations lock gives an empty snapshot and thus false.
    for (const auto& destination : snapshot_backup_folder_state(state).destinations) {
        const auto* bucket = std::get_if<records::BucketEntry>(&destination);
        if (bucket != nullptr && bucket->id == id)
            return true;
    }
    return false;
}

// The job is taken by value, so the coroutine owns it across its suspensions and the reference to
// its place stays valid.
asio::awaitable<BucketJobOutcome> upload_archive_to_bucket(BucketJob job) {
    using namespace asio::experimental::awaitable_operators;
    const records::BucketEntry& place = job.place;
    if (!job.secret)
        co_return failure(bucket_io_error("the bucket's secret is missing"));
    auto made = make_bucket_handle(place.bucket, *job.secret, job.client);
    if (!made)
        co_return failure(bucket_error::Storage{std::move(made.error())});
    const BucketHandle handle = std::move(*made);
    const fs::path folder = job.staging / place.id;

    // Stays empty for a resumed file, whose outcome then carries no fingerprint.
    std::optional<std::string> fingerprint;
    fs::path file;
    // A resumed file must skip abort_old_uploads, which would delete its resume record and
    // whatever else is in the staging folder.
    if (job.resumable) {
        file = *job.resumable;
    } else {
        co_await abort_old_uploads(handle, folder);
        if (!job.build)
            co_return failure(bucket_io_error("no archive was made"));
        if (!*job.build)
            co_return failure(bucket_error::Archive{job.build->error()});
        fingerprint = **job.build;
        // Skips the upload only if the last run did not fail, the content is unchanged and the
        // newest written archive is still in the bucket. If the listing fails or lacks that
        // archive, a new one is uploaded.
        if (!place.failed && place.fingerprint && *place.fingerprint == *fingerprint) {
            if (const auto newest = newest_archive_key(place.written)) {
                auto listed = co_await list_names(handle, place.computer + "/");
                if (listed && std::ranges::find(*listed, *newest) != listed->end())
                    co_return Checked{};
            }
        }
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            co_return failure(bucket_io_error(error.message()));
        file = folder / build_archive_file_name(job.computer_name, job.run_time,
                                                place.public_key.has_value());
        // Named before it is awaited: g++ 12 loses the captures of a lambda temporary
        // inside a co_await expression.
        auto stage = [&job, &place, &file] {
            return stage_archive_for_bucket(job.pack, place.public_key, file);
        };
        auto staged = co_await off_the_runtime(job, std::move(stage));
        if (!staged)
            co_return failure(std::move(staged.error()));
    }

    const std::string name = file.filename().native();
    if (name.empty() || !utf8::is_valid(name))
        co_return failure(bucket_io_error("an archive without a name"));
    // The time comes from the file name, so an archive resumed later keeps the time in its name. A
    // name that does not parse gets the current time in whole seconds.
    const auto parsed = records::parse_archive_file_name(name);
    const records::UtcTime created_at =
        parsed ? parsed->created_at
               : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string key = place.computer + "/" + name;
    std::error_code size_error;
    // Measured before the upload, because the file is removed once it succeeds.
    const std::uint64_t size = fs::file_size(file, size_error);
    if (size_error)
        co_return failure(bucket_io_error(size_error.message()));
    // The suffix must match the one abort_old_uploads looks for, or the upload would not be
    // aborted when the folder is emptied.
    const fs::path resume = file.parent_path() / (name + ".upload.json");

    // The upload and the still-present check race; whichever ends first decides, and the
    // other is cancelled (an upload cancelled mid-request sends nothing more).
    auto raced = co_await (upload_file_to_bucket(handle, key, file, resume) ||
                           until_place_is_gone(job));
    // Index 1 is the second operand of the race: the place went away first.
    if (raced.index() == 1) {
        co_await abort_old_uploads(handle, folder);
        co_return failure(bucket_io_error("the bucket was removed"));
    }
    // The file and its resume record are left in place here, so a later job can be given the file
    // to resume.
    if (auto& uploaded = std::get<0>(raced); !uploaded)
        co_return failure(bucket_error::Storage{std::move(uploaded.error())});
    remove_file_quietly(file);
    remove_file_quietly(resume);

    std::vector<std::string> written = place.written;
    // A resumed archive may carry a key that is listed already, and it must not appear twice.
    if (std::ranges::find(written, key) == written.end())
        written.push_back(key);
    // Asked once more, since the place may have been removed after the last check; its older
    // archives are then left alone.
    if (job.still_present())
        written = co_await prune_old_archives(handle, place, std::move(written), key);
    co_return Archived{key, size, created_at, std::move(written), std::move(fingerprint)};
}

}  // namespace nt::backup
