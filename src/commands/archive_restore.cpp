/*
 * Restores the library from an archive in a bucket. The archive is downloaded into a restore
 * folder of its own, opened with the passphrase when it is sealed, and unpacked; the library file
 * found there then goes through the general restore routine. Offline copies and the feed cache
 * follow from the same unpacked folder, and what could not be put back is noted in the reply
 * rather than failing the restore. File work runs on the blocking pool, and the restore folder has
 * to last until the last step that reads from it.
 */
#include "commands/archive_restore.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include <sodium.h>
#include <utility>

#include "archive/key_file.hpp"
#include "archive/sealing.hpp"
#include "archive/unpack.hpp"
#include "backup/archive_restore.hpp"
#include "backup/bucket_archives.hpp"
#include "backup/bucket_checks.hpp"
#include "backup/bucket_uploads.hpp"
#include "backup/s3_objects.hpp"
#include "commands/frame.hpp"
#include "commands/library_restore.hpp"
#include "core/runtime_asio.hpp"
#include "feeds/feed_events.hpp"
#include "library_io/library_files.hpp"
#include "records/backup_name_filters.hpp"
#include "records/file_replies.hpp"

namespace nt::commands {

namespace {

namespace fs = std::filesystem;
using backup::BucketArchiveError;
using shell::JsonText;

// The steps up to the unpacked archive share this error type, so restore_archive turns their
// failures into a command error in one place.
template <typename T>
using Fetched = std::expected<T, BucketArchiveError>;

BucketArchiveError seal_failure(archive::SealError error) {
    return backup::bucket_error::Seal{std::move(error)};
}

// Used for clean-up, where a failure must not replace the answer already decided. A folder that
// does not exist is no error.
void remove_folder_quietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void remove_file_quietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// lstat does not follow links, so a symbolic link under the library's name is refused even when it
// points to a regular file.
bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs file work on the blocking pool; a job that did not finish is Io with its text.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(shell::AppHandle app, F fn) {
    // The job must itself return an expected with BucketArchiveError, because the failures of the
    // pool are returned through that same type.
    BlockingPool* pool = app.services().blocking_pool();
    if (pool == nullptr)
        co_return std::unexpected(backup::bucket_io_error("no blocking pool to run the restore on"));
    auto done = co_await run_blocking(*pool, std::move(fn));
    if (!done)
        co_return std::unexpected(backup::bucket_io_error(std::move(done.error().message)));
    co_return std::move(*done);
}

// Every answer from the download on waits for the restore folder to go.
boost::asio::awaitable<void> remove_restore_folder(shell::AppHandle app, fs::path restore) {
    auto remove = [restore]() -> Fetched<void> {
        remove_folder_quietly(restore);
        return {};
    };
    auto removed = co_await on_pool(app, std::move(remove));
    // When the pool could not run the job, the folder is removed right here instead.
    if (!removed)
        remove_folder_quietly(restore);
}

// Leaves the plain archive's content in `restore`/unpacked.
boost::asio::awaitable<Fetched<void>> fetch_and_open_archive(shell::AppHandle app,
                                                             const backup::BucketHandle& handle,
                                                             std::string key,
                                                             std::optional<std::string> passphrase,
                                                             fs::path restore) {
    // The name is checked before a folder is made or the bucket is asked. It also tells whether
    // the archive is sealed.
    const auto parsed = records::parse_bucket_archive_key(key);
    if (!parsed)
        co_return std::unexpected(
            backup::bucket_error::Archive{archive::BadManifest{"not an archive's name"}});
    // Every job below is a named local: a lambda with captures made as a temporary inside
    // a co_await expression is destroyed twice by this compiler's coroutines.
    auto make_folder = [restore]() -> Fetched<void> {
        std::error_code ec;
        fs::create_directories(restore, ec);
        if (ec)
            return std::unexpected(backup::bucket_io_error(library_io::io_error_text(ec)));
        return {};
    };
    // The download writes into this folder, so it has to exist first.
    auto made = co_await on_pool(app, std::move(make_folder));
    if (!made)
        co_return std::unexpected(std::move(made.error()));

    // The listing's size bounds the download, so that an endless body cannot fill the disk
    // beside the library; the sealing overhead of that size is allowed on top.
    auto listed = co_await backup::list_bucket_objects(handle, key);
    if (!listed)
        co_return std::unexpected(backup::bucket_error::Storage{std::move(listed.error())});
    std::optional<std::uint64_t> most;
    for (const auto& object : *listed)
        if (object.name == key && object.size > 0)
            most = object.size + archive::k_sealed_header_size +
                   archive::k_sealed_tag_size * (object.size / archive::k_sealed_piece_size + 2);
    // The part after the last slash names the file: a/b.zip gives b.zip. Without a slash, npos + 1
    // is 0 and the whole key is taken.
    const fs::path downloaded = restore / key.substr(key.rfind('/') + 1);
    auto got = co_await backup::download_bucket_object_to_file(handle, key, downloaded, most);
    if (!got)
        co_return std::unexpected(backup::bucket_error::Storage{std::move(got.error())});

    // From here on zip names the plain archive: the download itself, or the opened copy once a
    // sealed one has been dealt with.
    fs::path zip = downloaded;
    if (parsed->name.sealed) {
        // An empty passphrase counts as a missing one.
        if (!passphrase || passphrase->empty())
            co_return std::unexpected(backup::bucket_error::NoPassphrase{});
        // The sealed file itself says which key it needs, so this comes before the key file is
        // fetched: an id of ab12 leads to keys/ab12.json.
        auto read_key_id = [downloaded]() -> Fetched<std::string> {
            auto id = archive::read_sealed_archive_key_id(downloaded);
            if (!id)
                return std::unexpected(seal_failure(std::move(id.error())));
            return std::move(*id);
        };
        auto key_id = co_await on_pool(app, std::move(read_key_id));
        if (!key_id)
            co_return std::unexpected(std::move(key_id.error()));
        std::string key_file_name = "keys/" + *key_id + ".json";
        auto key_file = co_await backup::fetch_bucket_key_file(handle, std::move(key_file_name));
        if (!key_file)
            co_return std::unexpected(std::move(key_file.error()));
        zip = restore / backup::k_opened_archive_name;
        // The job is mutable because it wipes the passphrase it holds.
        auto open_sealed = [file = std::move(*key_file), passphrase = std::move(*passphrase),
                            downloaded, zip]() mutable -> Fetched<void> {
                // The key pair lives only inside this job; its private key is wiped as it goes.
                auto pair = archive::read_key_file(file, passphrase);
                // Wiped before the result is looked at, so a wrong passphrase takes the same way.
                // sodium_memzero is not optimised away, as a plain memset at this point could be.
                sodium_memzero(passphrase.data(), passphrase.size());
                if (!pair)
                    return std::unexpected(seal_failure(std::move(pair.error())));
                if (auto done = archive::open_sealed_archive(pair->pair, downloaded, zip); !done)
                    return std::unexpected(seal_failure(std::move(done.error())));
                return {};
        };
        auto opened = co_await on_pool(app, std::move(open_sealed));
        if (!opened)
            co_return std::unexpected(std::move(opened.error()));
        // The sealed file is no longer needed, and deleting it now frees its space before the
        // unpacking.
        remove_file_quietly(downloaded);
    }

    auto unpack = [zip, staging = restore / backup::k_unpacked_folder]() -> Fetched<void> {
        if (auto done = archive::unpack_archive_to_staging(zip, staging); !done)
            return std::unexpected(backup::bucket_error::Archive{std::move(done.error())});
        return {};
    };
    auto unpacked = co_await on_pool(app, std::move(unpack));
    if (!unpacked)
        co_return std::unexpected(std::move(unpacked.error()));
    // For an archive that was not sealed this is the download itself. Just the unpacked content is
    // needed from here on.
    remove_file_quietly(zip);
    co_return Fetched<void>{};
}

}  // namespace

// The shared pointers are taken by value, so the library and the backup state stay alive while the
// coroutine is suspended.
boost::asio::awaitable<CommandResult<JsonText>> restore_archive(
    shell::AppHandle app, std::shared_ptr<shell::Library> library,
    std::shared_ptr<shell::BackupFolderState> state, backup::BucketRef bucket, std::string key,
    std::optional<std::string> passphrase) {
    using Outcome = records::BackupRestoreOutcome;
    // Failures up to the handle return directly, as no restore folder exists yet; the later ones
    // remove it first.
    auto loaded = backup::load_bucket_settings_and_secret(*state, bucket);
    if (!loaded)
        co_return std::unexpected(std::move(loaded.error()));
    auto built = backup::build_bucket_http_client();
    if (!built)
        co_return std::unexpected(internal_error(std::move(built.error().message)));
    // The download writes its file from the blocking pool, never on the runtime's threads.
    auto client = std::make_shared<backup::BucketHttpClient>(**built);
    client->pool = app.services().blocking_pool();
    auto handle = backup::make_bucket_handle(loaded->settings, std::move(loaded->secret),
                                             std::move(client));
    if (!handle)
        co_return std::unexpected(backup::s3_error_to_command_error(handle.error()));

    const fs::path data_folder = library->db_path().parent_path();
    // The downloaded, opened and unpacked files all lie under this one folder, so removing it
    // clears every stage.
    const fs::path restore = backup::new_archive_restore_folder(
        data_folder / backup::k_archive_staging_folder);

    auto fetched = co_await fetch_and_open_archive(app, *handle, key, std::move(passphrase), restore);
    if (!fetched) {
        co_await remove_restore_folder(app, restore);
        // The error is converted after the folder has gone, so the caller does not get its answer
        // while the clean-up still runs.
        co_return std::unexpected(backup::archive_error_to_backup_error(fetched.error()));
    }
    const fs::path unpacked = restore / backup::k_unpacked_folder;
    const fs::path library_file = unpacked / "noraltac.db";
    // Checked while the current library is still untouched, so an archive without a library file
    // changes nothing.
    if (!is_plain_file(library_file)) {
        co_await remove_restore_folder(app, restore);
        co_return std::unexpected(backup::archive_error_to_backup_error(backup::bucket_error::Archive{
            archive::ManifestMismatch{"no library in the archive"}}));
    }

    // Written by exactly one of the two paths that put the feed cache back.
    auto feeds_put_back = std::make_shared<std::atomic<bool>>(true);
    // Handed to the restore routine, which runs it with the app handle. Its result speaks for the
    // offline copies alone; the feed cache reports through the shared flag, which this coroutine
    // reads at the end.
    AfterRestoreStep put_back_archive_extras = [data_folder, unpacked,
                                                feeds_put_back](const shell::AppHandle& on) {
        const bool offline = backup::put_back_offline_copies(data_folder, unpacked);
        // With the library closed, the command cannot put the feed cache back after the
        // routine: the file goes in here.
        if (!on.states().get<shell::DbState>())
            feeds_put_back->store(backup::restore_feed_cache_from_archive(
                on.states().get<shell::FeedCache>(), data_folder, unpacked));
        return offline;
    };
    // Noted before the restore, since the states may change while it runs; it decides below
    // whether this command puts the feed cache back.
    const bool open_at_start = app.states().get<shell::DbState>() != nullptr;

    auto target = library_restore_target(app, *library);
    if (!target) {
        co_await remove_restore_folder(app, restore);
        co_return std::unexpected(std::move(target.error()));
    }
    const store::LibraryPaths paths{library->db_path(), library->backups_folder()};
    // Comes before the job that replaces the library, and applies just when there is an open
    // library state to wait on.
    if (target->state)
        co_await shell::wait_for_beside_writers(target->state);
    // The job owns copies of all it uses, as it runs on another thread; it is mutable so that the
    // step can be moved out of it.
    auto job = [app, state = target->state, paths, library_file,
                step = std::move(put_back_archive_extras)]() mutable {
        return restore_library_from_file(app, state, paths, library_file, std::move(step));
    };
    auto done = co_await run_blocking_job(app, std::move(job));
    // Two levels of failure: here the job itself did not finish, which is a command error.
    if (!done) {
        co_await remove_restore_folder(app, restore);
        co_return std::unexpected(std::move(done.error()));
    }
    // Here the job ran but the restore was refused, which is an ordinary reply carrying the reason
    // and not a command error.
    if (!*done) {
        co_await remove_restore_folder(app, restore);
        co_return JsonText{records::serialize_backup_restore_outcome(
            restore_error_outcome(std::move(done->error())))};
    }
    // Published after a successful restore and before the feed step below looks up the app's
    // states.
    publish_restored_library(app, *library, *target);

    if (open_at_start) {
        auto put_back_feeds = [cache = app.states().get<shell::FeedCache>(), data_folder, unpacked] {
            return backup::restore_feed_cache_from_archive(cache, data_folder, unpacked);
        };
        auto put = co_await run_blocking_job(app, std::move(put_back_feeds));
        // False both when the job did not finish and when the cache could not be put back.
        feeds_put_back->store(put && *put);
        // Looked up again at this point, as open_at_start describes the state before the restore.
        if (app.states().get<shell::DbState>())
            co_await feeds::notify_feeds_changed(app);
    }

    Outcome::Restored restored{(*done)->bookmarks, library_io::file_name_text((*done)->before_restore),
                               std::nullopt, std::nullopt};
    // The two marks stay empty when all went in. With the offline copies in place and the feed
    // cache left out, just feeds_left_out is set, and the reply still says restored.
    if (!(*done)->step_done)
        restored.offline_left_out = true;
    if (!feeds_put_back->load())
        restored.feeds_left_out = true;
    // Has to come last, because the feed cache is read from the unpacked folder above.
    co_await remove_restore_folder(app, restore);
    co_return JsonText{records::serialize_backup_restore_outcome({std::move(restored)})};
}

}  // namespace nt::commands
