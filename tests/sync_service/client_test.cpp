// The sync client's worker and change watcher on a real library: what the front end is told
// after received changes, what an old client may still do, and when local edits are handed
// to the session.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_asio.hpp"
#include "core/time.hpp"
#include "feeds/post_store.hpp"
#include "shell/managed_states.hpp"
#include "sync/baseline.hpp"
#include "sync/net_clock.hpp"
#include "sync/sync_library_support.hpp"
#include "sync_service/client.hpp"
#include "sync_service/library_env.hpp"
#include "sync_service/reducer.hpp"
#include "sync_service_support.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using sync::AppliedChanges;

// Owns copies of both texts, because the sink is handed string views that need not outlive its
// call.
struct Emitted {
    std::string name;
    std::string payload;
};

// An app with an open, prepared library, on which a worker can be run without a relay or a
// session: run_worker plays the session's part, and the event sink keeps what the front end would
// be told.
struct ClientApp : SyncApp {
    std::shared_ptr<shell::DbState> db;
    // Ids in the order the bookmarks were added: index 0 is the bookmark made with number 1, index
    // 200 the one made with 201.
    std::vector<std::int64_t> bookmarks;
    // Guards emitted: the worker runs on the app's runtime, so the sink can be called from another
    // thread than the test's.
    std::mutex mutex;
    std::vector<Emitted> emitted;

    explicit ClientApp(std::string_view name, int bookmark_count = 0) : SyncApp(fresh_folder(name)) {
        db = open_library();
        // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(prepare_library_job(db, *state));
        auto c = db->connection.lock();
        for (int i = 1; i <= bookmark_count; ++i)
            bookmarks.push_back(sync::testing::add_bookmark(**c, i));
        // Set after the bookmarks are added, so nothing emitted during the setup gets into the
        // list. The lambda holds this, so the object has to stay where it was built.
        core->services().set_event_sink([this](std::string_view event, std::string_view payload) {
            std::lock_guard hold(mutex);
            emitted.push_back({std::string(event), std::string(payload)});
        });
    }

    // Leaves the list as it is, unlike take, which empties it.
    std::vector<std::string> names() {
        std::lock_guard hold(mutex);
        std::vector<std::string> out;
        for (const auto& e : emitted)
            out.push_back(e.name);
        return out;
    }
    // Hands over the events so far and starts an empty list, so that one app can serve several
    // runs and each check sees its own run's events.
    std::vector<Emitted> take() {
        std::lock_guard hold(mutex);
        return std::exchange(emitted, {});
    }

    // Runs a worker of client `number` over the events until its channel closes.
    struct Run {
        // The three flags are shared with the worker: a test can set them through before, and read
        // after the run what the worker made of them.
        std::shared_ptr<std::atomic<bool>> replaced = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> key_lost = std::make_shared<std::atomic<bool>>(false);
        // What the worker sent towards the session, in order, collected once the run is over.
        std::vector<sync::SyncCommand> commands;
    };
    // The events are all queued before the worker starts, and the sender is dropped right after,
    // so the worker handles them in order, meets the closed channel and ends. A test therefore
    // sees the finished result when this returns and needs no polling. number decides whether the
    // worker counts as the current client: it is compared with state->client_counter, which the
    // test sets first.
    Run run_worker(std::uint64_t number, std::vector<sync::ClientEvent> events,
                   std::function<void(Run&)> before = {}) {
        Run run;
        // Has to come before the spawn: a flag set later could miss the only event of the run.
        if (before)
            before(run);
        auto [command_sender, command_receiver] = sync::make_command_channel();
        auto [event_sender, event_receiver] = sync::make_worker_channel();
        for (auto& e : events)
            event_sender.send(std::move(e));
        auto done = spawn_future(core->runtime(), run_sync_worker(WorkerParts{
                                                      .app = app(),
                                                      .number = number,
                                                      .commands = command_sender,
                                                      .events = std::move(event_receiver),
                                                      .library = db,
                                                      .library_replaced = run.replaced,
                                                      .finished = run.finished,
                                                      .key_lost = run.key_lost,
                                                  }));
        { auto gone = std::move(event_sender); }
        // The future becomes ready when the worker returns, which needs the event sender gone. The
        // bound turns a worker that hangs into a failure instead of a test that never ends.
        EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
        while (auto command = command_receiver.try_receive())
            run.commands.push_back(std::move(*command));
        return run;
    }
};

// Wraps the batch the way the session reports it: a ChangesApplied inside a SessionOutput, which
// is one kind of ClientEvent.
sync::ClientEvent applied(AppliedChanges changes) {
    return sync::SessionOutput(sync::output::ChangesApplied{std::move(changes)});
}

// Counts overlapping hits too, as the search goes on one character after the last hit: "aa" is
// found twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// ---- What the front end is told -----------------------------------------------------------

TEST(SyncWorker, ReceivedChangesAreAnnouncedByTheirSize) {
    struct Row {
        std::string name;
        std::function<AppliedChanges(const std::vector<std::int64_t>&)> changes;
        std::string event;
        // Number of updated records expected in the payload; 0 leaves the payload unchecked, as
        // for library-invalidated.
        std::size_t records = 0;
    };
    // n must not be above ids.size(); the 201 bookmarks of the app cover the largest row.
    const auto first = [](const std::vector<std::int64_t>& ids, std::size_t n) {
        return std::vector<std::int64_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    };
    // The rows sit on both sides of each limit: 1 id gives the single event, 200 the list, 201 the
    // reload of everything. whole_library wins even with 2 ids, and one id that cannot be read
    // back turns a batch of 4 into a full reload.
    const std::vector<Row> rows = {
        {"one bookmark", [&](const auto& ids) { return AppliedChanges{.bookmark_ids = first(ids, 1)}; },
         "bookmark-changed", 1},
        {"200 bookmarks are reloaded",
         [&](const auto& ids) { return AppliedChanges{.bookmark_ids = first(ids, 200)}; }, "bookmarks-changed",
         200},
        {"201 bookmarks reload the library",
         [&](const auto& ids) { return AppliedChanges{.bookmark_ids = first(ids, 201)}; },
         "library-invalidated"},
        {"the whole library",
         [&](const auto& ids) { return AppliedChanges{.bookmark_ids = first(ids, 2), .whole_library = true}; },
         "library-invalidated"},
        {"a bookmark gone before the reload",
         [&](const auto& ids) {
             // Three ids that exist and one that does not, so the reload comes back one bookmark
             // short.
             auto some = first(ids, 3);
             some.push_back(999'999);
             return AppliedChanges{.bookmark_ids = some};
         },
         "library-invalidated"},
    };
    ClientApp app("announce", 201);
    // Equal to the number given to run_worker, so this worker is the current client and its
    // sync-status is announced as well.
    app.state->client_counter = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        app.run_worker(1, {applied(row.changes(app.bookmarks))});
        const auto events = app.take();
        // Fatal, because the lines below index both events.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].name, row.event);
        EXPECT_EQ(events[1].name, "sync-status");
        if (row.records > 0) {
            EXPECT_EQ(count_of(events[0].payload, "\"kind\":\"updated\""), row.records) << events[0].payload;
        }
    }
}

// A newer client was started while this one's batch was being applied: the batch is in the
// library, so the front end must still hear of it; only the status stays the new client's.
TEST(SyncWorker, AReplacedClientStillAnnouncesWhatItApplied) {
    ClientApp app("replaced", 3);
    // One ahead of the worker's number 1, which makes that worker the replaced one.
    app.state->client_counter = 2;
    auto run = app.run_worker(
        1, {sync::SessionOutput(sync::output::PhaseChanged{{.kind = sync::PhaseSummary::Kind::Online}}),
            applied(AppliedChanges{.bookmark_ids = {app.bookmarks[0]}}),
            applied(AppliedChanges{.bookmark_ids = {app.bookmarks[1], app.bookmarks[2]}}),
            sync::ClientEvent(sync::client_event::ClientStopped{sync::StopReason::Revoked})});
    // Each batch is announced by its own size, 1 id and then 2, and no sync-status follows, in
    // contrast to the current client above.
    EXPECT_EQ(app.names(), (std::vector<std::string>{"bookmark-changed", "bookmarks-changed"}));
    std::lock_guard hold(app.state->live_mutex);
    // The phase, the time of the last sync and the stop reason each had an event in the run that
    // would have set them for a current client.
    EXPECT_FALSE(app.state->live.session.phase);
    EXPECT_FALSE(app.state->live.last_sync_at);
    EXPECT_FALSE(app.state->live.stop_reason);
    EXPECT_TRUE(run.finished->load());
}

TEST(SyncWorker, ARemovedFeedLeavesTheFeedCache) {
    ClientApp app("feeds");
    // The batch carries the feed's uid as an id and the cache tables hold its text, so both are
    // made from one value.
    const auto gone = sync::new_random_replica_id();
    const std::string gone_text = sync::replica_id_text(gone);
    auto cache = feeds::start_feed_cache(
        app.folder, [&]() -> std::expected<std::vector<std::string>, std::string> {
            return std::vector<std::string>{gone_text};
        },
        now_timestamp_text());
    ASSERT_TRUE(cache);
    // The worker is given no cache among its parts; it has to find this one through the app's
    // managed states.
    app.core->states().manage(cache);
    {
        // The lock ends with this block. Held any longer, it would keep the worker from the cache
        // it has to clear.
        auto c = cache->connection.lock();
        ASSERT_TRUE((**c).execute("INSERT INTO feed_state (feed_uid, fetched_at) VALUES (?1, '2024-01-01T00:00:00.000Z')",
                                  gone_text));
        ASSERT_TRUE((**c).execute("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES (?1, 'k', "
                                  "'2024-01-01T00:00:00.000Z')",
                                  gone_text));
    }
    app.state->client_counter = 1;
    app.run_worker(1, {applied(AppliedChanges{.feed_uids = {gone}, .feeds = true})});
    const auto events = app.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "feeds-changed");
    EXPECT_EQ(events[1].name, "sync-status");
    auto c = cache->connection.lock();
    for (const char* table : {"feed_state", "feed_items"}) {
        auto left = (**c).query_row(std::string("SELECT COUNT(*) FROM ") + table + " WHERE feed_uid = ?1",
                                    [](const db::Row& r) { return r.get<std::int64_t>(0); }, gone_text);
        ASSERT_TRUE(left);
        EXPECT_EQ(*left, 0) << table;
    }
}

TEST(SyncWorker, ALostKeyAndAReplacedLibraryAreActedOnAtTheNextEvent) {
    ClientApp app("flags", 1);
    app.state->client_counter = 1;
    {
        // Puts a slot with the worker's own number in place, so that there is a client for the
        // worker to take out. The mutex is released before the run, as the worker needs the slot
        // itself.
        std::lock_guard hold(app.state->client_mutex);
        auto handle = std::make_unique<SyncClientHandle>();
        app.state->client = ClientSlot{std::move(handle), 1};
    }
    // An ordinary event with no bearing on either flag; it gives the worker an occasion to look at
    // them.
    const auto phase = sync::ClientEvent(sync::SessionOutput(sync::output::PhaseChanged{{.kind = sync::PhaseSummary::Kind::Online}}));
    auto run = app.run_worker(1, {phase}, [](ClientApp::Run& r) {
        r.key_lost->store(true);
        r.replaced->store(true);
    });
    // The worker takes the flag back once it has acted, so one lost key is reported once.
    EXPECT_FALSE(run.key_lost->load());
    // Two flags, yet one command: the stop belongs to the replaced library.
    ASSERT_EQ(run.commands.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<sync::StopCommand>(run.commands[0]));
    EXPECT_TRUE(app.state->wake.take());
    {
        std::lock_guard hold(app.state->client_mutex);
        EXPECT_FALSE(app.state->client);
    }
    {
        std::lock_guard hold(app.state->live_mutex);
        EXPECT_EQ(app.state->live.status_error, SyncErrorCode::LibraryReplaced);
        ASSERT_FALSE(app.state->live.recent_events.empty());
        bool key_line = false;
        // Compared by their ends, since something stands before the text in each line; the leading
        // space is part of the match.
        for (const auto& line : app.state->live.recent_events)
            key_line = key_line || line.ends_with(" key file set aside: waiting for the key");
        EXPECT_TRUE(key_line);
    }
    const auto ring = app.state->sync_log->ring();
    EXPECT_NE(std::find_if(ring.begin(), ring.end(),
                           [](const std::string& l) { return l.ends_with(" client 1 stopped: the library was replaced"); }),
              ring.end());
}

// ---- The change watcher ---------------------------------------------------------------

TEST(SyncChangeWatch, ReadingsAndTheirRequests) {
    using tp = ChangeWatch::time_point;
    const tp t0{};
    struct Step {
        // One reading: when it was taken, in seconds after t0, what it gave (nothing for a failed
        // one), and whether it should lead to a send.
        int second;
        std::optional<std::int64_t> counter;
        bool sends;
    };
    struct Row {
        std::string name;
        std::optional<std::int64_t> known;
        std::vector<Step> steps;
    };
    // In the first row the counter goes from 5 to 6 at second 2, stays at 6 at second 3 and is
    // sent then, and second 4 does not send it again. In the second row no second is quiet, so the
    // edit noticed at second 1 goes out at second 6, five seconds on, and the edit at second 7
    // begins a new wait.
    const std::vector<Row> rows = {
        {"an edit is sent after one quiet second", 5, {{1, 5, false}, {2, 6, false}, {3, 6, true}, {4, 6, false}}},
        {"continuous edits are sent every 5 s",
         5,
         {{1, 6, false}, {2, 7, false}, {3, 8, false}, {4, 9, false}, {5, 10, false}, {6, 11, true}, {7, 12, false}}},
        {"without a known counter the first reading only records it", std::nullopt, {{1, 9, false}, {2, 9, false}}},
        {"an edit before the first reading is sent", 5, {{1, 7, false}, {2, 7, true}}},
        {"a reading that gave nothing changes nothing", 5, {{1, std::nullopt, false}, {2, 5, false}}},
        {"a pending edit is still sent when a reading fails", 5, {{1, 6, false}, {2, std::nullopt, true}}},
        {"a lower counter is not an edit", 5, {{1, 3, false}, {2, 5, false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One watch for all steps of a row: each answer depends on the readings before it.
        ChangeWatch watch(row.known);
        for (const auto& step : row.steps)
            EXPECT_EQ(watch.note_reading(step.counter, t0 + std::chrono::seconds(step.second)), step.sends)
                << "second " << step.second;
    }
}

// The watcher on a real library and a clock the test moves: an edit the start task did not
// see yet is handed to the session about a second after the watcher noticed it.
TEST(SyncChangeWatch, AnEditOnTheLibraryReachesTheSession) {
    ClientApp app("watch", 1);
    // Read before the next bookmark is added, so the watcher starts from a counter that is already
    // behind the library.
    auto counter = read_own_counter_job(app.db);
    ASSERT_TRUE(counter);
    {
        auto c = app.db->connection.lock();
        sync::testing::add_bookmark(**c, 2);  // after the start task's reading
    }
    // The watcher keeps a pointer to this clock, so the test has to see it end before the clock
    // goes.
    sync::ManualNetClock clock;
    auto [command_sender, command_receiver] = sync::make_command_channel();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> told{0};
    auto done = spawn_future(app.core->runtime(), watch_local_changes(WatcherParts{
                                                      .app = app.app(),
                                                      .library = app.db,
                                                      .commands = command_sender,
                                                      .finished = finished,
                                                      .known_counter = counter,
                                                      .clock = &clock,
                                                      .on_local_changes = [&told] { ++told; },
                                                  }));
    // Moves the watcher by exactly one reading. It first waits until the watcher sleeps, notes the
    // number of sleeps begun, and after the second has passed waits for a newer sleep, which shows
    // that the reading and any send are done. The number must be noted before the clock moves, or
    // the new sleep could already be in it.
    const auto tick = [&] {
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        const auto started = clock.sleeps_started();
        clock.advance(1s);
        ASSERT_TRUE(clock.wait_for_sleep_after(started));
    };
    // Empties the channel, so each call counts what was sent since the one before.
    const auto local_changes = [&] {
        int n = 0;
        while (auto command = command_receiver.try_receive())
            n += std::holds_alternative<sync::SessionAction>(*command) &&
                 std::holds_alternative<sync::action::LocalChanges>(std::get<sync::SessionAction>(*command));
        return n;
    };
    tick();  // the first reading notices the edit
    EXPECT_EQ(local_changes(), 0);
    tick();  // a quiet second later it is sent
    EXPECT_EQ(local_changes(), 1);
    tick();
    EXPECT_EQ(local_changes(), 0);
    // An edit each second is still sent within 5 s.
    for (int i = 0; i < 6; ++i) {
        {
            // Each edit comes before its tick, so every reading finds a higher counter. The first
            // of the six readings notices an edit and the sixth is 5 s later, which gives one send
            // for all six edits.
            auto c = app.db->connection.lock();
            sync::testing::add_bookmark(**c, 10 + i);
        }
        tick();
    }
    EXPECT_EQ(local_changes(), 1);
    // The tap that times an edit's way heard of each LocalChanges sent, and of no other reading.
    EXPECT_EQ(told.load(), 2);
    // The watcher is asleep on the manual clock and cannot see the flag until it wakes, hence one
    // more second after setting it.
    finished->store(true);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace nt::sync_service
