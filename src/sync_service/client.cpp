/*
 * Builds a sync client and runs the tasks that tie it to the application. start_sync_client joins
 * them by two channels: commands flow from the handle, the worker and the watcher to the relay
 * connection, and events flow from the connection to the worker. The worker has each event
 * recorded in the sync state, carries out the resulting jobs and emits the status. The watcher
 * turns rises of the library's change counter into LocalChanges commands. Shared flags tell the
 * tasks that the client has finished, that its library was replaced or that its key was lost.
 */
#include "sync_service/client.hpp"

#include <chrono>
#include <cstdio>
#include <utility>
#include <variant>

#include "capture/capture.hpp"
#include "core/runtime_asio.hpp"
#include "core/time.hpp"
#include "feeds/feed_cache_state.hpp"
#include "feeds/feeds_table.hpp"
#include "feeds/post_store.hpp"
#include "feeds/refresh_run.hpp"
#include "records/feed_records.hpp"
#include "shell/lifecycle.hpp"
#include "shell/managed_states.hpp"
#include "sync/net_task.hpp"
#include "sync/net_tls.hpp"
#include "sync_service/credentials.hpp"
#include "sync_service/library_env.hpp"
#include "sync_service/reducer.hpp"
#include "sync_service/status.hpp"

namespace nt::sync_service {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t k_reload_limit = 200;

// One clock serves every client. Being a function-local static it lasts until the program ends, so
// the tasks may keep a plain pointer or reference to it.
sync::NetClock& system_net_clock() {
    static sync::SystemNetClock clock;
    return clock;
}

template <typename T>
void report_task_end(std::string_view what, const TaskResult<T>& result) {
    // A string_view need not end in a zero byte, so its length is passed as the precision, which
    // printf takes as an int.
    if (!result)
        std::fprintf(stderr, "Sync could not keep its %.*s running: %s\n",
                     static_cast<int>(what.size()), what.data(), result.error().message.c_str());
}

bool is_client_stopped(const sync::ClientEvent& event) {
    return std::holds_alternative<sync::client_event::ClientStopped>(event);
}

// Looks through two layers: the event must hold a SessionOutput, and that in turn a
// ChangesApplied. The pointer refers into the event, so it is valid only as long as the event is.
const sync::AppliedChanges* applied_changes_of(const sync::ClientEvent& event) {
    const auto* output = std::get_if<sync::SessionOutput>(&event);
    if (!output)
        return nullptr;
    const auto* applied = std::get_if<sync::output::ChangesApplied>(output);
    return applied ? &applied->changes : nullptr;
}

void emit_library_invalidated(const shell::AppHandle& app) {
    app.emit("library-invalidated", "null");
}

// Starts one of the client's tasks from the runtime's queue. Spawned from a runtime thread, a
// task would run on the caller's stack up to its first wait, under whatever locks the caller
// holds: the start task holds the client lock here, which the worker's first status takes.
template <typename Done>
void spawn_from_queue(Runtime& runtime, asio::awaitable<void> task, Done on_done) {
    // An awaitable can only be moved, so the lambda owns the task and is mutable to pass it on.
    // The runtime is held by reference and must still exist when the queue gets to this entry.
    asio::post(io_context_of(runtime), [&runtime, task = std::move(task), on_done]() mutable {
        spawn(runtime, std::move(task), std::move(on_done));
    });
}

}  // namespace

ConnectionConfig sync_connection_config(std::string relay_address) {
    ConnectionConfig config;
    config.relay_url = std::move(relay_address);
    config.initial_backoff = 1s;
    config.max_backoff = 300s;
    config.busy_backoff = 30s;
    config.keepalive_interval = 30s;
    config.tick_interval = 1s;
    config.message_rate = 15.0;
    config.message_burst = 15.0;
    // The two byte limits belong together: the allowance for a minute is three full bursts, 3 ×
    // 8'388'608 = 25'165'824.
    config.bytes_per_minute = 25'165'824.0;
    config.byte_burst = 8'388'608.0;
    return config;
}

// ---- Starting a client ------------------------------------------------------------------

std::unique_ptr<SyncClientHandle> start_sync_client(
    const shell::AppHandle& app, std::string relay_address, std::filesystem::path key_path,
    const DeviceIdentity& identity, std::string account_id,
    std::shared_ptr<shell::DbState> library, sync::ReplicaId library_id,
    std::optional<std::int64_t> own_counter, std::uint64_t number) {
    auto handle = std::make_unique<SyncClientHandle>();
    handle->account_id = account_id;
    handle->library_id = library_id;
    handle->number = number;
    // Shared by the library environment and the worker; the worker clears it when it reports the
    // lost key.
    auto key_lost = std::make_shared<std::atomic<bool>>(false);

    auto state = sync_state_of(app);
    BlockingPool* pool = app.services().blocking_pool();
    std::shared_ptr<const sync::IdentityKeyPair> signing;
    // A missing key document and one that cannot be parsed both leave signing null, and the check
    // below handles them together. That check returns before client_tasks is raised, so a client
    // born finished leaves no count behind.
    if (identity.key_document) {
        auto pair = sync::ed25519_keypair_from_pkcs8(
            std::span<const std::uint8_t>(identity.key_document->data(), identity.key_document->size()));
        if (pair)
            signing = std::make_shared<const sync::IdentityKeyPair>(std::move(*pair));
    }
    if (!state || !pool || !signing || !library) {
        // The identity was checked when it was read, so this is a fault of the build: the
        // client is born finished, and the start task replaces it at its next round.
        std::fputs("Sync cannot start its client: the device key or the library is missing\n", stderr);
        handle->finished->store(true);
        return handle;
    }

    auto shared = std::make_shared<sync::SharedSession>();
    shared->session = sync::new_sync_session(sync::new_sync_session_config(
        identity.device_id, std::move(signing), account_id, identity.name, state->options.app_version));
    shared->env = std::make_unique<LibraryEnvironment>(LibraryEnvironment::Parts{
        .key_path = std::move(key_path),
        .account_id = account_id,
        .library = library,
        .library_replaced = handle->library_replaced,
        .key_lost = key_lost,
        .library_id = library_id,
        .protection = state->protection,
    });

    *state->client_tasks += 3;
    // The connection task gets the command receiver and the event sender. Command senders go to
    // the handle, the worker and the watcher; the event receiver goes to the worker alone.
    auto [command_sender, command_receiver] = sync::make_command_channel();
    auto [event_sender, event_receiver] = sync::make_worker_channel();
    handle->commands = command_sender;

    sync::RelayTaskParts parts;
    parts.config = sync_connection_config(std::move(relay_address));
    parts.credentials = make_credentials_source(app, account_id);
    parts.session = shared;
    parts.pool = pool;
    parts.clock = &system_net_clock();
    parts.commands = std::move(command_receiver);
    parts.worker = std::move(event_sender);
    if (!state->options.relay_extra_anchor.empty())
        parts.tls = sync::build_relay_tls_config(state->options.relay_extra_anchor);
    // client_tasks was raised by three before anything was queued, and each completion handler
    // takes one off, whether its task succeeded or failed. Raising it after queuing could let a
    // task that ends early lower the count first.
    spawn_from_queue(app.runtime(), sync::run_relay_connection(std::move(parts)),
          [tasks = state->client_tasks](TaskResult<void> done) {
              report_task_end("relay connection", done);
              --*tasks;
          });

    // Named first: g++ 12 destroys an aggregate temporary handed to a coroutine's by-value
    // parameter a second time, which released the library handle once too often.
    WorkerParts worker{
        .app = app,
        .number = number,
        .commands = command_sender,
        .events = std::move(event_receiver),
        .library = library,
        .library_replaced = handle->library_replaced,
        .finished = handle->finished,
        .key_lost = key_lost,
    };
    spawn_from_queue(app.runtime(), run_sync_worker(std::move(worker)),
          [tasks = state->client_tasks](TaskResult<void> done) {
              report_task_end("worker", done);
              --*tasks;
          });

    // Starting from the counter the start task read, an edit made before the watcher's first
    // reading still shows up as a rise. Without that value the first reading only sets the
    // baseline.
    WatcherParts watcher{
        .app = app,
        .library = std::move(library),
        .commands = command_sender,
        .finished = handle->finished,
        .known_counter = own_counter,
        .clock = nullptr,
        .on_local_changes = state->options.local_changes_tap,
    };
    spawn_from_queue(app.runtime(), watch_local_changes(std::move(watcher)),
          [tasks = state->client_tasks](TaskResult<void> done) {
              report_task_end("change watcher", done);
              --*tasks;
          });
    return handle;
}

// ---- The worker ---------------------------------------------------------------------------

void reconcile_feeds_after_sync(const shell::AppHandle& app, shell::DbState& library,
                                const sync::AppliedChanges& changes) {
    std::vector<feeds::FeedRow> followed;
    std::vector<std::string> departed;
    {
        // The library lock is held just for this block. Both lists are moved out, so the cache
        // work and the events below run without it.
        auto connection = library.connection.lock();
        if (!connection)
            return;
        auto gone = list_departed_feeds(**connection, changes.feed_uids);
        // If the first query failed, its error is passed on in place of the second query's result,
        // so one check covers both. On failure the function returns before any posts are forgotten
        // or feeds-changed is emitted.
        auto listed = gone ? feeds::list_library_feeds(**connection)
                           : db::DbResult<std::vector<feeds::FeedRow>>(std::unexpected(gone.error()));
        if (!listed) {
            std::fprintf(stderr, "Reading the feeds after sync failed: %s\n", listed.error().message.c_str());
            return;
        }
        departed = std::move(*gone);
        followed = std::move(*listed);
    }
    bool unfetched = false;
    if (auto cache = app.states().get<shell::FeedCache>()) {
        for (const auto& uid : departed)
            feeds::forget_feed_posts(cache.get(), uid);
        if (auto connection = cache->connection.lock()) {
            // The outcome is ignored on purpose of the event below: feeds-changed goes out with
            // the followed rows whether or not their summaries could be loaded.
            static_cast<void>(feeds::load_feed_summaries(**connection, followed, feeds::feed_clock_of(app)->now_text()));
            std::vector<std::string> uids;
            uids.reserve(followed.size());
            for (const auto& feed : followed)
                uids.push_back(feed.uid);
            // A failed lookup counts as "nothing unfetched", so an unreadable cache starts no
            // refresh.
            unfetched = feeds::any_feed_without_state(**connection, uids).value_or(false);
        }
    }
    // The feed list's event (feeds/feed_events.hpp has it for the command tasks, whose frame
    // this library does not link).
    app.emit("feeds-changed", records::serialize_feeds_changed(followed));
    if (unfetched)
        feeds::spawn_feed_refresh_task(app, std::nullopt);
}

// A lock that cannot be taken comes back as a database error. The result may hold fewer bookmarks
// than ids were given; apply_result_job compares the two sizes.
db::DbResult<std::vector<store::Bookmark>> load_changed_bookmarks(shell::DbState& library,
                                                                  std::span<const std::int64_t> ids) {
    auto connection = library.connection.lock();
    if (!connection)
        return std::unexpected(DbError::other(std::string(k_poisoned_lock_message)));
    return store::load_bookmarks_by_ids(**connection, ids);
}

asio::awaitable<void> apply_result_job(shell::AppHandle app, std::shared_ptr<shell::DbState> library,
                                       sync::AppliedChanges changes) {
    BlockingPool* pool = app.services().blocking_pool();
    if (!pool || !library) {
        emit_library_invalidated(app);
        co_return;
    }
    // Feeds come before the bookmark decision because the branches below return early; a
    // whole-library change would otherwise skip them.
    if (changes.feeds || !changes.feed_uids.empty()) {
        // The job borrows changes by reference. That holds because changes lives in this
        // coroutine's frame, which stays suspended here until the job has ended.
        auto reconcile = [app, library, &changes] { reconcile_feeds_after_sync(app, *library, changes); };
        static_cast<void>(co_await run_blocking(*pool, std::move(reconcile)));
    }
    // The limit itself still reloads: 200 ids are loaded one batch, 201 give library-invalidated.
    if (changes.whole_library || changes.bookmark_ids.size() > k_reload_limit) {
        emit_library_invalidated(app);
        co_return;
    }
    if (changes.bookmark_ids.empty())
        co_return;
    auto load = [library, ids = changes.bookmark_ids] { return load_changed_bookmarks(*library, ids); };
    auto loaded = co_await run_blocking(*pool, std::move(load));
    // Covers a job that did not run, a failed query and rows that are gone. With 3 ids and 2 rows,
    // an update for the two would leave the third stale in the front end, so the whole library is
    // invalidated instead.
    if (!loaded || !*loaded || (*loaded)->size() != changes.bookmark_ids.size()) {
        emit_library_invalidated(app);
        co_return;
    }
    capture::emit_bookmarks_updated(app, **loaded);
}

asio::awaitable<void> run_sync_worker(WorkerParts parts) {
    auto state = sync_state_of(parts.app);
    for (;;) {
        auto event = co_await parts.events.receive();
        // The closed channel is the worker's only way out, and the finished flag set here is what
        // the watcher looks at to end as well.
        if (!event) {
            parts.finished->store(true);
            co_return;
        }
        // Without a state there is nothing to record, but events are still taken off the channel
        // so that its closing is noticed.
        if (!state)
            continue;
        if (state->client_counter.load() != parts.number) {
            // A newer client runs: this one's status changes are dropped, but changes it
            // already committed to the library are still announced.
            if (const auto* changes = applied_changes_of(*event)) {
                auto announce = apply_result_job(parts.app, parts.library, *changes);
                co_await std::move(announce);
            }
            continue;
        }
        const bool stopped = is_client_stopped(*event);
        // Jobs run in the order given, and an announcement is awaited before the next job starts.
        // Later events wait in the channel meanwhile, so the front end hears of batches in the
        // order they were applied.
        for (auto& next : record_session_event(*state, *event)) {
            if (std::holds_alternative<job::PairWithHub>(next)) {
                static_cast<void>(sync::send_sync_command(parts.commands, sync::action::PairWithHub{}));
            } else if (std::holds_alternative<job::SaveSettings>(next)) {
                state->save_sync_settings();
            } else if (std::holds_alternative<job::SaveNotices>(next)) {
                // A failed write is reported and the loop goes on; the same holds for the device
                // facts below.
                if (auto saved = state->save_sync_notices(); !saved) {
                    std::fprintf(stderr, "Sync cannot keep its notices: %s\n", saved.error().message.c_str());
                    log_sync_line(*state, "notices could not be written");
                }
            } else if (std::holds_alternative<job::SaveDeviceFacts>(next)) {
                if (auto saved = state->save_device_facts(); !saved) {
                    std::fprintf(stderr, "Sync cannot keep what it knows of the other devices: %s\n",
                                 saved.error().message.c_str());
                    log_sync_line(*state, "device facts could not be written");
                }
            } else if (auto* applied = std::get_if<job::ApplyResult>(&next)) {
                auto announce = apply_result_job(parts.app, parts.library, std::move(applied->changes));
                co_await std::move(announce);
            }
        }
        // exchange reads and clears in one step: one report leads to one call, and a flag raised
        // just afterwards is kept for the next event.
        if (parts.key_lost->exchange(false))
            mark_key_lost(parts.app, *state);
        // This flag is only read, not cleared, so further events of this client come through here
        // again while its number is the current one.
        if (parts.library_replaced->load()) {
            state->client_stopped_library_replaced(parts.number);
            sync::send_sync_stop_command(parts.commands);
            state->wake_sync_start();
        }
        // Comes after the jobs, so what the last event asked for is done before the client is
        // marked finished. The status goes out last and reflects all of it.
        if (stopped)
            state->client_finished(parts.number);
        emit_sync_status(parts.app, *state);
    }
}

// ---- The change watcher ---------------------------------------------------------------

bool ChangeWatch::note_reading(std::optional<std::int64_t> counter, time_point now) {
    // Without a reading the known counter stays as it is, but the time check below still runs, so
    // a failed read does not hold back a change that is already due.
    if (counter) {
        // Only a rise over a known value is a change. first_ keeps the time of the earliest unsent
        // rise and latest_ moves with each one, so latest_ is set whenever first_ is.
        if (known_ && *counter > *known_) {
            if (!first_)
                first_ = now;
            latest_ = now;
        }
        // The known value never falls: with 7 known, a reading of 5 keeps 7, and only 8 or more
        // counts as new.
        known_ = known_ ? std::max(*known_, *counter) : *counter;
    }
    if (!first_)
        return false;
    // A single rise at second 10 is due at second 11, after one quiet second. With a rise at every
    // second from 10 on, the quiet second never comes, and the 5 s limit makes it due at second
    // 15.
    if (now - *latest_ >= 1s || now - *first_ >= 5s) {
        // Clearing both times starts a new batch, so the next rise gets its own 1 s and 5 s
        // limits.
        first_.reset();
        latest_.reset();
        return true;
    }
    return false;
}

asio::awaitable<void> watch_local_changes(WatcherParts parts) {
    // Waits and time stamps come from the same clock, so the limits in ChangeWatch are measured in
    // the time the loop sleeps by.
    sync::NetClock& clock = parts.clock ? *parts.clock : system_net_clock();
    const shell::WatchReceiver running = shell::subscribe_lifecycle_running(parts.app);
    // A closed switch counts as running, so the loop does not stay paused for want of a signal; it
    // then ends by the finished flag or a refused command.
    const auto app_running = [&running] { return running.closed() || running.value(); };
    BlockingPool* pool = parts.app.services().blocking_pool();
    if (!pool)
        co_return;
    ChangeWatch watch(parts.known_counter);
    for (;;) {
        // The lifecycle's switch has no waiters on the runtime: it is looked at each second.
        while (!app_running()) {
            if (parts.finished->load())
                co_return;
            co_await clock.sleep_for(1s);
        }
        co_await clock.sleep_for(1s);
        // The application may have paused during the wait. Going back to the top skips the
        // reading, and edits made meanwhile show up as a rise at the first reading after the
        // pause, since watch keeps its known value.
        if (!app_running())
            continue;
        if (parts.finished->load())
            co_return;
        // The job is a named local: a lambda with captures as a temporary inside a co_await
        // expression is destroyed twice by this compiler's coroutines.
        auto job = [library = parts.library] { return read_own_counter_job(library); };
        auto read = co_await run_blocking(*pool, std::move(job));
        // A job that could not run is treated like a reading that gave nothing; the next one
        // follows a second later.
        const std::optional<std::int64_t> counter = read ? *read : std::nullopt;
        if (watch.note_reading(counter, clock.now())) {
            if (parts.on_local_changes)
                parts.on_local_changes();
            // A refused command means that nobody receives them any more, so the watcher ends
            // without waiting for the finished flag.
            if (!sync::send_sync_command(parts.commands, sync::action::LocalChanges{}))
                co_return;
        }
        if (parts.finished->load())
            co_return;
    }
}

}  // namespace nt::sync_service
