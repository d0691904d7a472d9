/*
 * Carries archives to bucket destinations on threads, records how each attempt ended, and adds
 * bucket places or cleans up after removed ones. A run claims its places in the shared running
 * set, looks up their secrets, builds at most one zip for all of them and gives each place its own
 * job; it returns after all jobs are joined. The uploads are coroutines that block_on_strand
 * drives on the runtime while the calling thread waits. add_backup_bucket tests the bucket,
 * settles the key and stores the place before it starts the first run.
 */
#include "backup/bucket_jobs.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/strand.hpp>

#include "archive/key_file.hpp"
#include "backup/bucket_checks.hpp"
#include "backup/bucket_places.hpp"
#include "backup/folder_places.hpp"
#include "backup/s3_objects.hpp"
#include "core/runtime_asio.hpp"
#include "core/state_file.hpp"
#include "platform/system_facts.hpp"
#include "shell/app_handle.hpp"
#include "store/library_state.hpp"

namespace nt::backup {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::system_clock;

// Calls fn when the scope is left, by return or by exception. Destructors are noexcept, so an
// exception from fn would end the program. Guards run in reverse order of declaration, which
// run_bucket_archives relies on.
template <typename F>
struct OnExit {
    F fn;
    ~OnExit() { fn(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

// The client given is const and may be shared, so the pool is set on a copy. The pool is a plain
// pointer that is not owned and must outlive the copy; null is allowed.
std::shared_ptr<const BucketHttpClient> with_pool(const BucketHttpClient& client, BlockingPool* pool) {
    auto copy = std::make_shared<BucketHttpClient>(client);
    copy->pool = pool;
    return copy;
}

// Runs a started thread's body, or the body here when no thread can be started.
template <typename F>
void start_or_run(std::vector<std::jthread>& threads, F body) {
    try {
        // body is copied into the thread, not moved: if the start fails, the catch below still
        // needs it whole to run the job on this thread. F must therefore be copyable.
        threads.emplace_back(body);
    } catch (const std::system_error&) {
        body();
    }
}

// Unlike start_or_run, a thread that cannot be started means the body does not run at all; only an
// error line is written. The body must own what it uses, since the caller does not wait for it.
template <typename F>
void detach_thread(const shell::AppHandle& app, std::string_view failure_prefix, F body) {
    try {
        std::thread([app, prefix = std::string(failure_prefix), body = std::move(body)] {
            // Held for the whole body, so the application's background threads count this one
            // until it is done.
            const shell::BackgroundThreads::Presence presence(app.services().background());
            try {
                // An exception leaving a detached thread would end the program, so whatever the
                // body throws becomes an error line here.
                body();
            } catch (...) {
                write_error_line(prefix + failure_text(std::current_exception()));
            }
        }).detach();
    } catch (const std::system_error& e) {
        write_error_line(std::string(failure_prefix) + e.what());
    }
}

// Gives the same outcome to each place, for failures that hit the run before any job exists. A
// result that could not be recorded is ignored, and the remaining places still get their turn.
void record_for_all(const BucketRunSetting& setting, const std::vector<records::BucketEntry>& places,
                    const BucketJobOutcome& outcome) {
    for (const auto& place : places)
        (void)record_bucket_job_result(setting.state, setting.emit, place, outcome);
}

// One bucket's thread: its job to the end, a line when it failed, its outcome recorded.
// Whatever the job throws is that job's failure; nothing leaves the thread.
void archive_one_bucket(const BucketRunSetting& setting, BucketJob job) {
    // Copied before the job is moved into run_job, because the place is still needed to record the
    // outcome.
    const records::BucketEntry place = job.place;
    BucketJobOutcome outcome;
    try {
        outcome = setting.run_job(std::move(job));
    } catch (...) {
        outcome = Failure{bucket_io_error(failure_text(std::current_exception()))};
    }
    if (const auto* failed = std::get_if<Failure>(&outcome))
        write_error_line("An archive for a bucket failed: " + fmt_bucket_archive_error(failed->error));
    try {
        (void)record_bucket_job_result(setting.state, setting.emit, place, outcome);
    } catch (...) {
        // A failure to record is dropped; the next job records its own outcome.
    }
}

// Runs fn on the blocking pool, or right here when there is none. Both ways turn an exception into
// the outer error of the result. A fn that returns an expected itself gives two layers, which is
// why callers test first `!written` for a throw and then `!*written` for fn's own failure.
template <typename F>
asio::awaitable<TaskResult<std::invoke_result_t<F&>>> on_pool(const shell::AppHandle& app, F fn) {
    BlockingPool* pool = app.services().blocking_pool();
    if (pool == nullptr) {
        try {
            co_return TaskResult<std::invoke_result_t<F&>>(fn());
        } catch (...) {
            co_return std::unexpected(task_error_from_current_exception());
        }
    }
    co_return co_await run_blocking(*pool, std::move(fn));
}

// Runs the task to its end on a strand of the runtime, blocking this thread (never a
// runtime thread). The strand keeps a race's sides and their cancellation on one thread at
// a time.
template <typename T>
TaskResult<T> block_on_strand(const shell::AppHandle& app, asio::awaitable<T> task) {
    // The callback shares ownership of the promise. future.get() may return while set_value is
    // still finishing on the runtime thread, and a promise on this stack could be destroyed under
    // it.
    auto promise = std::make_shared<std::promise<TaskResult<T>>>();
    auto future = promise->get_future();
    asio::co_spawn(asio::make_strand(io_context_of(app.runtime())),
                   nt::detail::run_task<T>(std::move(task),
                                           [promise](TaskResult<T> result) {
                                               promise->set_value(std::move(result));
                                           }),
                   asio::detached);
    return future.get();
}

CommandError internal_error(std::string text) { return CommandError{std::move(text), ErrorCode::internal, {}}; }

// Carries both halves of the result out of the pool call: the wrapped key to be stored in the
// bucket, and the public key to be returned for sealing.
struct MadeKey {
    records::WrappedKey file;
    records::ArchivePublicKey public_key;
};

// A new key pair wrapped under the passphrase, stored as keys/ID.json.
asio::awaitable<std::expected<records::ArchivePublicKey, BucketArchiveError>> make_bucket_key(
    const shell::AppHandle& app, const BucketHandle& handle, const std::string& passphrase,
    const fs::path& staging) {
    // Lambdas are named before they are awaited: g++ 12 loses the captures of a lambda
    // temporary inside a co_await expression.
    auto make = [passphrase] {
        // Only the wrapped form and the public key leave this lambda; the unwrapped pair ends with
        // it.
        auto key = archive::generate_archive_key_pair();
        return MadeKey{archive::wrap_archive_key(key.pair, key.public_key, passphrase), key.public_key};
    };
    auto made = co_await on_pool(app, std::move(make));
    if (!made)
        co_return std::unexpected(bucket_io_error(made.error().message));
    const std::string id = made->file.id;
    const fs::path file = staging / (id + ".json");
    // Capturing by reference is sound here because the coroutine stays suspended, with its frame
    // alive, until on_pool has finished the call.
    auto write = [&]() -> TextResult<void> {
        std::error_code error;
        // The staging folder may not exist yet. create_directories reports no error for a folder
        // that is already there.
        fs::create_directories(staging, error);
        if (error)
            return text_error(error.message());
        if (auto done = write_json_file(file, records::serialize_WrappedKey(made->file)); !done)
            return text_error(done.error().message());
        return {};
    };
    auto written = co_await on_pool(app, std::move(write));
    if (!written)
        co_return std::unexpected(bucket_io_error(written.error().message));
    if (!*written)
        co_return std::unexpected(bucket_io_error(written->error().message));
    auto uploaded =
        co_await upload_file_to_bucket(handle, "keys/" + id + ".json", file, staging / (id + ".upload.json"));
    // Done before the upload's result is looked at, so the local key file goes whether or not the
    // upload succeeded.
    remove_file_quietly(file);
    if (!uploaded)
        co_return std::unexpected(BucketArchiveError{bucket_error::Storage{std::move(uploaded.error())}});
    co_return made->public_key;
}

// The first of the bucket's key files that the passphrase opens, or a new key when the
// bucket has none.
asio::awaitable<std::expected<records::ArchivePublicKey, BucketArchiveError>> find_bucket_key(
    const shell::AppHandle& app, const BucketHandle& handle, const std::string& passphrase,
    const fs::path& staging) {
    auto names = co_await list_bucket_key_files(handle);
    if (!names)
        co_return std::unexpected(BucketArchiveError{bucket_error::Storage{std::move(names.error())}});
    // A new key is made only for a bucket without key files. If files exist and none opens, the
    // caller gets an error and no second key is added beside them.
    if (names->empty())
        co_return co_await make_bucket_key(app, handle, passphrase, staging);
    std::optional<BucketArchiveError> last;
    for (const auto& name : *names) {
        auto file = co_await fetch_bucket_key_file(handle, name);
        if (!file) {
            // A storage error concerns the bucket and not this one file, so the search stops.
            // Other errors, such as a file that cannot be read as a key, are remembered and the
            // next file is tried.
            if (std::holds_alternative<bucket_error::Storage>(file.error()))
                co_return std::unexpected(std::move(file.error()));
            last = std::move(file.error());
            continue;
        }
        auto open = [file = std::move(*file), passphrase] {
            return archive::read_key_file(file, passphrase);
        };
        auto opened = co_await on_pool(app, std::move(open));
        if (!opened)
            co_return std::unexpected(bucket_io_error(opened.error().message));
        if (*opened)
            co_return (*opened)->public_key;
        // With a.json and b.json both sealed under other passphrases, the loop ends with the error
        // of b.json, the last one tried.
        last = bucket_error::Seal{std::move(opened->error())};
    }
    // last is set here: names is not empty, and each pass through the loop either returned or
    // stored an error.
    co_return std::unexpected(std::move(*last));
}

}  // namespace

// The place serves only to give its id; the entry that changes is the one in the current
// destinations. The change itself reports no failure, so an error returned here comes from
// change_destinations.
std::expected<Summaries, CommandError> record_bucket_job_result(BackupFolderState& state,
                                                                const EmitFn& emit,
                                                                const records::BucketEntry& place,
                                                                const BucketJobOutcome& outcome) {
    return change_destinations(state, emit, [&](records::BackupFolderState& contents) {
        record_bucket_archive_outcome(contents.destinations, place.id, outcome);
        return std::expected<void, CommandError>{};
    });
}

void run_bucket_archives(const BucketRunSetting& setting, std::vector<records::BucketEntry> places) {
    std::vector<std::string> ids;
    {
        // If the set cannot be locked, the run ends before it has claimed a place. The lock covers
        // only this block, so other runs can claim their places while this one uploads.
        auto running = setting.state.running.lock();
        if (!running)
            return;
        // insert reports false for an id already in the set, from another run or from a duplicate
        // in places, and that place is dropped. With A running and places A and B, only B stays
        // and ids holds only B. Only ids claimed here may be released later, or this run would
        // free another run's place.
        std::erase_if(places, [&](const records::BucketEntry& place) {
            if (!(*running)->insert(place.id).second)
                return true;
            ids.push_back(place.id);
            return false;
        });
    }
    // The ids leave the running set on every way out, or the places would never be
    // archived again until the next start.
    const OnExit release{[&] {
        // The release must happen even after another thread failed while holding the lock, hence
        // the variant that ignores poisoning. As the guard declared first, it runs last, after the
        // threads are joined and the pack is removed.
        auto running = setting.state.running.lock_ignoring_poison();
        for (const auto& id : ids)
            running->erase(id);
    }};
    if (places.empty())
        return;

    const fs::path staging = setting.library_path.parent_path() / k_archive_staging_folder;
    // Collected from all bucket destinations, not just this run's places, so that the staging
    // folders of buckets sitting this run out are also named as ones to keep.
    std::set<std::string> keep;
    for (const auto& destination : snapshot_backup_folder_state(setting.state).destinations)
        if (const auto* bucket = std::get_if<records::BucketEntry>(&destination))
            keep.insert(bucket->id);
    clean_archive_staging(staging, keep, system_clock::now());

    auto built_client = build_bucket_http_client();
    if (!built_client) {
        record_for_all(setting, places, Failure{bucket_io_error(built_client.error().message)});
        return;
    }
    // One client serves all jobs of the run; each job holds a shared pointer to it.
    const auto client = with_pool(**built_client, setting.pool);

    // Runs parallel to places by index. A place erased below gets no entry, so the two stay
    // aligned: if B of A, B, C has keyring trouble, places becomes A, C and secrets holds those of
    // A and C.
    std::vector<std::optional<std::string>> secrets;
    for (auto place = places.begin(); place != places.end();) {
        auto found = lookup_bucket_secret(setting.state, place->id);
        // A failed lookup ends the run for all places still in the list. Those erased earlier
        // already have their own keyring failure recorded. The detail goes to the error line, and
        // the recorded text stays general.
        if (!found) {
            write_error_line("The bucket secrets could not be read: " + found.error().message);
            record_for_all(setting, places,
                           Failure{bucket_io_error("the bucket secrets could not be read")});
            return;
        }
        // A keyring that cannot be looked into now keeps its places out of this run; the
        // next run asks it again.
        if (!found->secret && found->trouble) {
            const std::string text = keyring_trouble_text(*found);
            write_error_line("An archive for a bucket failed: " + text);
            (void)record_bucket_job_result(setting.state, setting.emit, *place,
                                           Failure{bucket_error::Keyring{text}});
            place = places.erase(place);
            continue;
        }
        // May be empty when no secret is found and the keyring reports no trouble; the job then
        // starts without one.
        secrets.push_back(std::move(found->secret));
        ++place;
    }
    if (places.empty())
        return;

    // Read once, so that all places are judged for age, and the run is stamped, by the same
    // moment.
    const auto now = system_clock::now();
    std::vector<std::optional<fs::path>> resumable;
    bool build_needed = false;
    for (const auto& place : places) {
        // An archive left by an earlier run is taken up again unless it is more than a day old;
        // then it counts as not found and the place gets the new build.
        auto found = find_resumable_archive(staging / place.id, now);
        if (found && found->older_than_a_day)
            found.reset();
        // One place without a resumable file is enough to need a build. If A has a file from three
        // hours ago and B has none, the pack is built once, and A's job still carries its file.
        build_needed = build_needed || !found;
        resumable.push_back(found ? std::optional<fs::path>(found->file) : std::nullopt);
    }

    // Cut down to whole seconds, so 10:15:30.9 becomes 10:15:30, and shared by all jobs of the
    // run.
    const auto run_time = std::chrono::floor<std::chrono::seconds>(now);
    const std::string name = platform::computer_name();
    // The random part keeps runs for different places, which may overlap, from writing to the same
    // pack.
    const fs::path pack = staging / ("pack-" + new_uuid_string() + ".zip");
    // Declared before the build, so a file left half written by a failed build is removed too, and
    // before the threads, so they are joined first even when an exception leaves the function.
    const OnExit remove_pack{[&pack] { remove_file_quietly(pack); }};
    // Stays empty when each place has an archive to resume.
    std::optional<BuildResult> build;
    if (build_needed) {
        try {
            build = build_run_archive(places, name, setting.library_path, pack);
        } catch (...) {
            // A throw is turned into an ordinary build error and handed to the jobs, so the run
            // goes on and each job ends with its own outcome.
            build = std::unexpected(archive::ArchiveError{
                archive::FileFailed{"", failure_text(std::current_exception())}});
        }
    }

    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < places.size(); ++i) {
        BucketJob job;
        job.place = places[i];
        job.resumable = resumable[i];
        job.secret = secrets[i];
        job.build = build;
        job.pack = pack;
        job.staging = staging;
        job.client = client;
        job.computer_name = name;
        job.run_time = run_time;
        // Lets a job ask whether its place is still in the list, as it may be removed while the
        // upload runs. The id is held by value; the state is a reference, valid because the run
        // joins its jobs before returning.
        job.still_present = [&state = setting.state, id = places[i].id] {
            return bucket_place_is_listed(state, id);
        };
        // setting is captured by reference, which holds only because this function does not return
        // before the threads are joined.
        start_or_run(threads, [&setting, job = std::move(job)]() mutable {
            archive_one_bucket(setting, std::move(job));
        });
    }
    threads.clear();  // joins every job before the pack goes
}

void run_bucket_archives(const shell::AppHandle& app, std::vector<records::BucketEntry> places) {
    // The pointers stay in this frame for the whole run, since setting below refers to the state
    // they hold. If either is missing, nothing is run or recorded.
    auto state = app.states().get<BackupFolderState>();
    auto library = app.states().get<store::Library>();
    if (!state || !library)
        return;
    const BucketRunSetting setting{
        *state,
        library->db_path(),
        emitter_of(app),
        [&app](BucketJob job) -> BucketJobOutcome {
            // Called on the job's own thread, which waits here while the upload runs on the
            // runtime. An exception from the coroutine arrives as the error of done and becomes
            // the job's failure.
            auto done = block_on_strand(app, upload_archive_to_bucket(std::move(job)));
            if (!done)
                return Failure{bucket_io_error(done.error().message)};
            return std::move(*done);
        },
        app.services().blocking_pool(),
    };
    run_bucket_archives(setting, std::move(places));
}

void run_bucket_archives_thread(const shell::AppHandle& app, std::vector<records::BucketEntry> places) {
    run_bucket_archives(app, std::move(places));
}

void run_new_bucket_archive(const shell::AppHandle& app, const std::string& place_id) {
    auto state = app.states().get<BackupFolderState>();
    if (!state)
        return;
    // The place is looked up again by id because it may have been removed or changed between the
    // spawn and this point. An id no longer listed ends the call quietly.
    for (const auto& destination : snapshot_backup_folder_state(*state).destinations) {
        const auto* bucket = std::get_if<records::BucketEntry>(&destination);
        if (bucket != nullptr && bucket->id == place_id) {
            run_bucket_archives(app, {*bucket});
            return;
        }
    }
}

void spawn_bucket_archive_thread(const shell::AppHandle& app, std::string place_id) {
    detach_thread(app, "An archive for a new bucket failed: ",
                  [app, place_id = std::move(place_id)] { run_new_bucket_archive(app, place_id); });
}

void abort_removed_bucket_uploads(const shell::AppHandle& app, const records::BucketSettings& settings,
                                  std::optional<std::string> secret, const fs::path& staging) {
    // Without the secret no request can be signed, so only the local folder is removed. A client
    // or handle that cannot be made is passed over in the same way.
    if (secret) {
        if (auto client = build_bucket_http_client()) {
            if (auto handle = make_bucket_handle(
                    settings, std::move(*secret), with_pool(**client, app.services().blocking_pool()))) {
                (void)block_on_strand(app, abort_old_uploads(*handle, staging));
            }
        }
    }
    // Must come after the abort, which reads the staging folder to learn which uploads to end. An
    // error here, or a folder that does not exist, is ignored.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}

StagingCleaner removed_bucket_cleaner(const shell::AppHandle& app) {
    // Settings, secret and path are copied into the thread's body, because the references given to
    // the callback may end as soon as it returns.
    return [app](const records::BucketEntry& place, std::optional<std::string> secret,
                 const fs::path& staging) {
        detach_thread(app, "Cleaning up after a removed bucket failed: ",
                      [app, settings = place.bucket, secret = std::move(secret), staging] {
                          abort_removed_bucket_uploads(app, settings, secret, staging);
                      });
    };
}

asio::awaitable<std::expected<Summaries, CommandError>> add_backup_bucket(
    shell::AppHandle app, records::BucketSettings settings, std::string secret,
    std::optional<std::string> passphrase) {
    // Done first, so the duplicate check, the connection test and the stored place all see the
    // same form of the settings.
    settings = normalize_bucket_settings(std::move(settings));
    auto state = app.states().get<BackupFolderState>();
    if (!state)
        co_return std::unexpected(internal_error("the backup destinations are not loaded"));
    // Asked before any request, so a bucket already in the list costs no network traffic and gets
    // no test object.
    if (is_bucket_listed(*state, settings))
        co_return std::unexpected(invalid_request_error_with_reason(
            ErrorReason::backup_folder_taken, "The bucket is in the list already"));
    auto client = build_bucket_http_client();
    if (!client)
        co_return std::unexpected(internal_error(std::move(client.error().message)));
    // The secret is copied here and not moved, because it is needed again when the place is
    // stored.
    auto handle = make_bucket_handle(settings, secret, with_pool(**client, app.services().blocking_pool()));
    if (!handle)
        co_return std::unexpected(s3_error_to_command_error(handle.error()));
    // Nothing is saved until the keys have proved that they can write and delete in this bucket.
    if (auto tested = co_await test_bucket_connection(*handle); !tested)
        co_return std::unexpected(s3_error_to_command_error(tested.error()));

    // Stays empty without a passphrase and is handed to add_bucket_place like that. A passphrase
    // that is given but empty is an error, not the same as none.
    std::optional<records::ArchivePublicKey> public_key;
    if (passphrase) {
        if (passphrase->empty())
            co_return std::unexpected(
                CommandError{"The passphrase is empty", ErrorCode::invalid_request, {}});
        // A folder of its own for each call, so that two additions at once do not remove each
        // other's files.
        const fs::path staging =
            backup_state_folder(*state) / k_archive_staging_folder / ("key-" + new_uuid_string());
        auto found = co_await find_bucket_key(app, *handle, *passphrase, staging);
        std::error_code ignored;
        // Removed before the result is checked, so no key material stays on disk after a failure
        // either.
        fs::remove_all(staging, ignored);
        if (!found)
            co_return std::unexpected(archive_error_to_backup_error(found.error()));
        public_key = *found;
    }

    // Holds copies of all it needs and is named before the await, for the reason given in
    // make_bucket_key.
    auto add = [app, state, settings, secret, public_key] {
        return add_bucket_place(*state, emitter_of(app), settings, secret, public_key);
    };
    auto added = co_await on_pool(app, std::move(add));
    if (!added)
        co_return std::unexpected(internal_error(std::move(added.error().message)));
    if (!*added)
        co_return std::unexpected(std::move(added->error()));
    // Started only after the place is stored, because the thread looks the id up in the
    // destinations and would find nothing earlier. The answer does not wait for this first
    // archive, whose outcome is recorded later.
    spawn_bucket_archive_thread(app, std::move(**added));
    co_return destination_summaries(snapshot_backup_folder_state(*state).destinations);
}

}  // namespace nt::backup
