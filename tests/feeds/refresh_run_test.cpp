/*
 * Runs whole feed refreshes on the fixture's runtime and checks the events they send, the rows
 * they leave in the cache and the pace of their fetches. A test adds feeds to the database, wraps
 * an answer function in `options()`, and `refresh()` blocks until the run has ended; the results
 * are then read from the event log, the `feed_state` table and the shared `Observed` record.
 * Events and observations pile up over the runs of one test, so counts are totals unless the
 * events are cleared. The background task and the scheduler loop take no such fetcher, so their
 * tests poll for the effects.
 */
#include "feeds/refresh_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/commands_fixture.hpp"
#include "core/runtime_asio.hpp"
#include "feeds/cache.hpp"
#include "feeds/feed_clock.hpp"
#include "feeds/feed_events.hpp"

namespace nt::feeds {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The status keeps its default here, which suits the failures that come without an HTTP answer; a
// test that needs a status builds its own outcome.
FeedFetchOutcome outcome_failed(FeedFetchFailure failure) {
    FeedFailed f;
    f.failure = failure;
    FeedFetchOutcome o;
    o.kind = f;
    return o;
}

// The feed holds one post whose key is the argument. Callers mostly pass the address, so fetching
// a feed again brings the same key and no new post.
FeedFetchOutcome outcome_fetched(std::string key) {
    FeedFetched f;
    ParsedPost p;
    p.key = key;
    p.title = key;
    f.feed.posts.push_back(p);
    FeedFetchOutcome o;
    o.kind = std::move(f);
    return o;
}

// Adds a feed cache and an event recorder to the command fixture. The cache is registered in
// `states`, which is how a run given `app()` gets at it.
class RefreshRuns : public commands::testing::CommandsFixture {
  protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        cache = std::make_shared<FeedCache>("feeds.db", *open_memory_feed_cache());
        states->manage(cache);
        // Events may arrive from the runtime's threads while the test thread reads, so both sides
        // take `events_mutex`. The views are copied into strings because the list outlives the
        // call.
        services->set_event_sink([this](std::string_view event, std::string_view payload) {
            const std::lock_guard lock(events_mutex);
            events.emplace_back(std::string(event), std::string(payload));
        });
    }
    void TearDown() override {
        // A run started in the background may still be sending its last events: the loop
        // stops here, before the events they go into are gone.
        runtime.stop_and_join();
        // The delivery hook is set by a free function and not held by the fixture, so it would
        // outlast the test. One test's hook refers to its own locals, hence the reset.
        set_inbox_delivery({});
        CommandsFixture::TearDown();
    }

    // Answers the new row's uid, or an empty string after a recorded failure. The database lock
    // ends with this call, so a run started next can take it.
    std::string add_feed(const std::string& url, FeedDestination destination = FeedDestination::feeds) {
        auto connection = db->connection.lock();
        auto row = insert_feed_row(**connection, url, std::nullopt, destination);
        EXPECT_TRUE(row.has_value());
        return row ? row->uid : std::string();
    }

    // A fetcher that answers what `answer` says for each address, noting when each fetch
    // started and ended and how many ran at once.
    struct Observed {
        // Guards all the fields below while fetches run. Tests read them without it, but only
        // after the run's future has answered.
        std::mutex mutex;
        std::vector<std::string> fetched;
        std::map<std::string, std::vector<std::pair<SteadyClock::time_point, SteadyClock::time_point>>> by_host;
        int in_flight = 0;
        int most_in_flight = 0;
        std::map<std::string, int> host_in_flight;
        // Stays true once set, so a single overlap anywhere in a run is still seen at the end.
        bool two_on_one_host = false;
    };
    std::shared_ptr<Observed> observed = std::make_shared<Observed>();

    // `hold` is how long each fetch pretends to take, and `gap` is the wait between two fetches on
    // one host. Every call shares the same `observed`, so a second run in a test adds to the
    // counts of the first.
    RefreshRunOptions options(std::function<FeedFetchOutcome(const std::string&)> answer,
                              std::chrono::milliseconds hold = 0ms, std::chrono::milliseconds gap = 40ms) {
        RefreshRunOptions o;
        o.host_gap = gap;
        // The fetcher keeps its own share of the record and does not capture the fixture, so a
        // fetch that ends late still writes to live memory.
        auto seen = observed;
        // The captures live in the closure and not in the coroutine's frame, so the stored
        // function must stay alive until every fetch it started has ended.
        o.fetch = [seen, answer, hold](BlockingPool&, url::Url address,
                                       FeedValidators) -> boost::asio::awaitable<FeedFetchOutcome> {
            const std::string text = address.href();
            const std::string host(address.host());
            const auto start = SteadyClock::now();
            {
                // The lock is given up before the wait below. Held across `co_await`, it could be
                // released on another thread, which a `std::mutex` does not allow, and it would
                // also keep the other fetches from being counted.
                std::lock_guard lock(seen->mutex);
                seen->fetched.push_back(text);
                // The count goes up inside the comparison, so this fetch is included: with two
                // already in flight the peak becomes at least 3.
                seen->most_in_flight = std::max(seen->most_in_flight, ++seen->in_flight);
                if (++seen->host_in_flight[host] > 1)
                    seen->two_on_one_host = true;
            }
            if (hold.count() > 0)
                co_await sleep_for(hold);
            {
                std::lock_guard lock(seen->mutex);
                --seen->in_flight;
                --seen->host_in_flight[host];
                // Entries are added as fetches end. With no two fetches on one host at once, that
                // is also the order in which they started, and the gap test relies on it.
                seen->by_host[host].emplace_back(start, SteadyClock::now());
            }
            co_return answer(text);
        };
        return o;
    }

    // Two results are nested here: the outer one tells whether the task itself came through, the
    // inner one is the run's own answer. A broken task is recorded as a failure and turned into an
    // error, so callers need to check one level only.
    std::expected<void, CommandError> refresh(RefreshTarget target, RefreshRunOptions o) {
        auto done = spawn_future(runtime, run_feed_refresh(app(), std::move(target), std::move(o))).get();
        EXPECT_TRUE(done.has_value());
        return done ? *done : std::unexpected(internal_error("task failed"));
    }

    // Progress events are shown by their payload and other events by name alone, since the
    // `feeds-changed` payload carries the whole feed list and would make exact comparison
    // unwieldy.
    std::vector<std::string> event_log() {
        const std::lock_guard lock(events_mutex);
        std::vector<std::string> out;
        for (const auto& [name, payload] : events)
            out.push_back(name == "feeds-refresh" ? payload : name);
        return out;
    }
    void clear_events() {
        const std::lock_guard lock(events_mutex);
        events.clear();
    }
    // Three answers are possible: the stored code, `nullopt` for a row whose error is NULL, and
    // "(no row)" when the feed has no row yet or the query fails. The polling tests wait for that
    // last text to go away.
    std::optional<std::string> last_error_of(const std::string& uid) {
        auto guard = cache->connection.lock();
        auto st = (*guard)->prepare("SELECT last_error FROM feed_state WHERE feed_uid = ?1");
        EXPECT_TRUE(st && st->bind_all(uid));
        auto value = st->query_optional([](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
        return value && *value ? **value : std::optional<std::string>("(no row)");
    }
    // Answers -1 when there is no row, so a feed never recorded can't pass for one with zero
    // failures.
    std::int64_t failures_of(const std::string& uid) {
        auto guard = cache->connection.lock();
        auto st = (*guard)->prepare("SELECT failures FROM feed_state WHERE feed_uid = ?1");
        EXPECT_TRUE(st && st->bind_all(uid));
        return st->query_row([](const db::Row& r) { return r.get<std::int64_t>(0); }).value_or(-1);
    }

    std::shared_ptr<FeedCache> cache;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(RefreshRuns, ProgressEventsOfEachKindOfRun) {
    auto ok = [](const std::string& url) { return outcome_fetched(url); };
    // Nothing followed: a scheduled run says nothing; a run for a uid not followed reports.
    ASSERT_TRUE(refresh(RefreshScheduled{}, options(ok)).has_value());
    EXPECT_TRUE(event_log().empty());
    // With no feed to fetch the total is 0, yet the run still sends its start, its end and the
    // list, so whoever asked for this feed sees the request finish.
    ASSERT_TRUE(refresh(RefreshOneFeed{"not-followed"}, options(ok)).has_value());
    EXPECT_EQ(event_log(), (std::vector<std::string>{R"({"running":true,"done":0,"total":0})",
                                                     R"({"running":false,"done":0,"total":0})", "feeds-changed"}));
    clear_events();

    add_feed("https://a.test/1");
    add_feed("https://a.test/2");
    add_feed("https://b.test/1");
    // Feeds without a state row count as due, so a scheduled run takes all three at once.
    ASSERT_TRUE(refresh(RefreshScheduled{}, options(ok)).has_value());
    // The third feed's progress already says `running` false with 3 of 3 done, and the closing
    // event says the same again; that is why the line appears twice. Only counts are sent, so the
    // order in which the two hosts finish doesn't matter.
    EXPECT_EQ(event_log(), (std::vector<std::string>{
                               R"({"running":true,"done":0,"total":3})", R"({"running":true,"done":1,"total":3})",
                               R"({"running":true,"done":2,"total":3})", R"({"running":false,"done":3,"total":3})",
                               R"({"running":false,"done":3,"total":3})", "feeds-changed"}));
    // All three were planned an hour out: the next scheduled run has nothing to do.
    clear_events();
    ASSERT_TRUE(refresh(RefreshScheduled{}, options(ok)).has_value());
    EXPECT_TRUE(event_log().empty());
    EXPECT_EQ(observed->fetched.size(), 3u);
    // A run for all feeds does not wait for the planned times: three more fetches on top of the
    // first three make six.
    ASSERT_TRUE(refresh(RefreshAllFeeds{}, options(ok)).has_value());
    EXPECT_EQ(observed->fetched.size(), 6u);
    // The list is the last event of a run, so `back()` is its payload.
    const auto changed = nlohmann::json::parse(events.back().second);
    EXPECT_EQ(changed["feeds"].size(), 3u);
}

TEST_F(RefreshRuns, NetworkFailuresAreOfflineOnlyAcrossHosts) {
    const auto a1 = add_feed("https://a.test/1");
    const auto a2 = add_feed("https://a.test/2");
    auto down = [](const std::string&) { return outcome_failed(FeedFetchFailure::connection); };
    // Both feeds are on one host, so the trouble may be that host's alone: the failures are
    // charged to the feeds and each count becomes 1.
    ASSERT_TRUE(refresh(RefreshAllFeeds{}, options(down)).has_value());
    EXPECT_EQ(last_error_of(a1), "connection");
    EXPECT_EQ(failures_of(a2), 1);

    const auto b1 = add_feed("https://b.test/1");
    // A timeout and a refused connection both count as network trouble; the two hosts need not
    // fail in the same way for the run to be taken as offline.
    auto timeouts = [](const std::string& url) {
        return outcome_failed(url.find("b.test") != std::string::npos ? FeedFetchFailure::timeout
                                                                      : FeedFetchFailure::connection);
    };
    ASSERT_TRUE(refresh(RefreshAllFeeds{}, options(timeouts)).has_value());
    EXPECT_EQ(last_error_of(a1), "offline");
    EXPECT_EQ(last_error_of(b1), "offline");
    // The offline mark leaves the count from the first run as it was.
    EXPECT_EQ(failures_of(a1), 1);

    // One answer of another kind and every failure counts.
    auto one_fine = [](const std::string& url) {
        return url.ends_with("/2") ? outcome_fetched("x") : outcome_failed(FeedFetchFailure::connection);
    };
    ASSERT_TRUE(refresh(RefreshAllFeeds{}, options(one_fine)).has_value());
    EXPECT_EQ(last_error_of(a1), "connection");
    EXPECT_EQ(failures_of(a1), 2);
    EXPECT_EQ(last_error_of(a2), std::nullopt);
    // Only this last run counted for `b1`; the offline one made its row with no failures, so the
    // count is 1 and not 2.
    EXPECT_EQ(failures_of(b1), 1);
}

// Twelve feeds share one host and ten have a host each, 22 fetches over 11 hosts. That is enough
// to fill the four places while the busy host still has to go one by one.
TEST_F(RefreshRuns, OneHostAtATimeFourAtMostWithAGapBetweenAHostsFeeds) {
    for (int i = 0; i < 12; ++i)
        add_feed("https://busy.test/" + std::to_string(i));
    for (int i = 0; i < 10; ++i)
        add_feed("https://h" + std::to_string(i) + ".test/feed");
    auto ok = [](const std::string& url) { return outcome_fetched(url); };
    // The busy host alone needs at least 12 × 30 ms of fetching and 11 × 60 ms of gaps, a little
    // over a second.
    ASSERT_TRUE(refresh(RefreshAllFeeds{}, options(ok, 30ms, 60ms)).has_value());
    EXPECT_EQ(observed->fetched.size(), 22u);
    EXPECT_LE(observed->most_in_flight, 4);
    // Without a lower bound, a run that fetched strictly one after another would pass as well.
    EXPECT_GE(observed->most_in_flight, 2);
    EXPECT_FALSE(observed->two_on_one_host);
    const auto& busy = observed->by_host["busy.test"];
    ASSERT_EQ(busy.size(), 12u);
    // The gap is measured from the end of one fetch to the start of the next, so the 30 ms a fetch
    // takes does not count towards the 60 ms.
    for (std::size_t i = 1; i < busy.size(); ++i)
        EXPECT_GE(busy[i].first - busy[i - 1].second, 60ms) << i;
}

TEST_F(RefreshRuns, AFetchThatFailsLeavesNoRunWaiting) {
    // Six hosts are more than the four places: if a throwing fetch kept its place, the last two
    // would wait for ever and the run would not end.
    for (int i = 0; i < 6; ++i)
        add_feed("https://h" + std::to_string(i) + ".test/feed");
    RefreshRunOptions throwing;
    throwing.fetch = [](BlockingPool&, url::Url, FeedValidators) -> boost::asio::awaitable<FeedFetchOutcome> {
        // The `co_return` below is never reached but makes the lambda a coroutine, so the
        // exception comes out where the fetch is awaited and not where it is called.
        throw std::runtime_error("fetch broke");
        co_return FeedFetchOutcome{};
    };
    ASSERT_TRUE(refresh(RefreshAllFeeds{}, std::move(throwing)).has_value());
    const auto log = event_log();
    ASSERT_GE(log.size(), 3u);
    // The closing event stands just before the list. Feeds whose fetch threw are counted as done
    // too, so the total is still reached.
    EXPECT_EQ(log[log.size() - 2], R"({"running":false,"done":6,"total":6})");
    // The run lock and every permit came back: the next run fetches all six.
    auto ok = [](const std::string& url) { return outcome_fetched(url); };
    ASSERT_TRUE(refresh(RefreshAllFeeds{}, options(ok)).has_value());
    // The throwing fetcher recorded nothing, so these six all belong to the second run.
    EXPECT_EQ(observed->fetched.size(), 6u);
    EXPECT_LE(observed->most_in_flight, 4);
}

TEST_F(RefreshRuns, RunsNeverOverlap) {
    add_feed("https://a.test/1");
    add_feed("https://b.test/1");
    auto ok = [](const std::string& url) { return outcome_fetched(url); };
    // Each run holds its two fetches for 150 ms, long enough for an overlap to show: two runs at
    // once would put three or four in flight.
    auto first = spawn_future(runtime, run_feed_refresh(app(), RefreshAllFeeds{}, options(ok, 150ms)));
    auto second = spawn_future(runtime, run_feed_refresh(app(), RefreshAllFeeds{}, options(ok, 150ms)));
    ASSERT_TRUE(first.get().has_value());
    ASSERT_TRUE(second.get().has_value());
    // Four fetches, never more than the two of one run at once.
    EXPECT_EQ(observed->fetched.size(), 4u);
    EXPECT_EQ(observed->most_in_flight, 2);
}

TEST_F(RefreshRuns, InboxFeedsHandTheirNewPostsOn) {
    const auto inbox = add_feed("https://a.test/inbox", FeedDestination::inbox);
    add_feed("https://a.test/plain");
    // Atomic because the hook may be called on one of the runtime's threads.
    std::atomic<int> delivered{0};
    set_inbox_delivery([&](const shell::AppHandle&, const FeedRow& feed, std::span<const std::int64_t> ids) {
        EXPECT_EQ(feed.uid, inbox);
        delivered += static_cast<int>(ids.size());
        return std::expected<std::uint32_t, CommandError>(static_cast<std::uint32_t>(ids.size()));
    });
    auto ok = [](const std::string& url) { return outcome_fetched(url); };
    ASSERT_TRUE(refresh(RefreshAllFeeds{}, options(ok)).has_value());
    // The second run brings the same key, so the inbox feed has nothing new and the total stays at
    // 1.
    ASSERT_TRUE(refresh(RefreshAllFeeds{}, options(ok)).has_value());
    EXPECT_EQ(delivered.load(), 1);
}

TEST_F(RefreshRuns, AnAddressThatDoesNotParseIsRefusedWithoutARequest) {
    const auto bad = add_feed("not an address");
    auto ok = [](const std::string& url) { return outcome_fetched(url); };
    ASSERT_TRUE(refresh(RefreshAllFeeds{}, options(ok)).has_value());
    EXPECT_TRUE(observed->fetched.empty());
    // The feed still gets a row, so the failure shows in its state although the fetcher was not
    // called.
    EXPECT_EQ(last_error_of(bad), "refused");
}

TEST_F(RefreshRuns, BackgroundRunFetchesTheNewFeed) {
    // The `.invalid` domain is reserved and does not resolve, so the fetch fails without any
    // server to rely on.
    const auto uid = add_feed("https://unreachable.invalid/feed");
    spawn_feed_refresh_task(app(), uid);
    // Gives the background run up to 400 × 25 ms, ten seconds, and stops as soon as a row appears.
    for (int i = 0; i < 400 && last_error_of(uid) == "(no row)"; ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_NE(last_error_of(uid), "(no row)");
    EXPECT_EQ(failures_of(uid), 1);
}

// A feed that stops answering is failing once a week of the feed clock has passed since its
// first failure: in the list the run sends out and in the commands' list, both judged at
// the clock's now, with the fetch times written by the same clock.
TEST_F(RefreshRuns, AFeedFailsAfterAWeekOfTheFeedClock) {
    using std::chrono::days;
    using std::chrono::hours;
    using std::chrono::minutes;
    const auto start = std::chrono::sys_days{std::chrono::year{2031} / 1 / 10} + hours(9);
    // Shared and atomic because the clock registered below reads it from the runtime's threads
    // while the test moves it.
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto set = [now, start](std::chrono::seconds later) {
        now->store(std::chrono::duration_cast<std::chrono::nanoseconds>((start + later).time_since_epoch()).count());
    };
    set(0s);
    states->manage(std::make_shared<FeedClock>([now] { return std::chrono::nanoseconds(now->load()); }));
    const auto uid = add_feed("https://a.test/feed");
    // An HTTP error is an answer from the server, so it is charged to the feed at once and can't
    // be taken for being offline.
    auto broken = [](const std::string&) {
        FeedFailed f;
        f.failure = FeedFetchFailure::status;
        f.status = 500;
        FeedFetchOutcome o;
        o.kind = f;
        return o;
    };
    // The cases build on each other and must stay in this order: the first sets the start of the
    // failing, the later ones are measured from it. 604,740 s after it the feed is still "ok", at
    // 604,800 s, exactly a week, it is "failing".
    const struct {
        std::chrono::seconds after_first;
        const char* state;
    } cases[] = {{0s, "ok"}, {days(6) + hours(23) + minutes(59), "ok"}, {days(7), "failing"}, {days(9), "failing"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_first.count());
        set(c.after_first);
        clear_events();
        ASSERT_TRUE(refresh(RefreshAllFeeds{}, options(broken)).has_value());
        // Stays null if no list was sent, and the comparison below then fails.
        nlohmann::json sent;
        for (const auto& [name, payload] : events)
            if (name == "feeds-changed")
                sent = nlohmann::json::parse(payload)["feeds"][0]["health"];
        auto listed = spawn_future(runtime, load_feeds_with_state(app())).get();
        ASSERT_TRUE(listed && *listed);
        const auto health = nlohmann::json::parse(records::serialize_feeds_changed(**listed))["feeds"][0]["health"];
        EXPECT_EQ(sent, health);
        EXPECT_EQ(health["state"].get<std::string>(), c.state);
        if (std::string_view(c.state) == "failing") {
            // The start of the failing is the first case's time, also in the case two days later.
            EXPECT_EQ(health["since"].get<std::string>(), "2031-01-10T09:00:00.000Z");
        }
        // Held until the end of this round only; the next run needs the same connection to write
        // its result.
        auto guard = cache->connection.lock();
        auto st = (*guard)->prepare("SELECT fetched_at FROM feed_state WHERE feed_uid = ?1");
        ASSERT_TRUE(st && st->bind_all(uid));
        auto fetched = st->query_row([](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
        ASSERT_TRUE(fetched.has_value());
        EXPECT_EQ(*fetched, format_timestamp_text(start + c.after_first));
    }
}

TEST_F(RefreshRuns, WithoutTheCacheARunDoesNothing) {
    // This registry has the database but no cache, while the services are the fixture's own, so
    // any event the run sent would still reach the log.
    auto other_states = std::make_shared<shell::StateRegistry>();
    other_states->manage(db);
    shell::AppHandle without(other_states, runtime, services);
    add_feed("https://a.test/1");
    auto ok = [](const std::string& url) { return outcome_fetched(url); };
    auto done = spawn_future(runtime, run_feed_refresh(without, RefreshAllFeeds{}, options(ok))).get();
    ASSERT_TRUE(done && *done);
    EXPECT_TRUE(event_log().empty());
    EXPECT_TRUE(observed->fetched.empty());
}

TEST_F(RefreshRuns, SchedulerRunsDueFeedsAndStaysQuietOtherwise) {
    const auto uid = add_feed("https://unreachable.invalid/feed");
    FeedSchedulerTimes times;
    times.start_delay = 10ms;
    times.pass = 20ms;
    // Far longer than the test lasts, so a second run within it can only mean that the gap was
    // ignored.
    times.run_gap = 60'000ms;
    // The loop goes on until `TearDown` stops the runtime, so its result is ignored.
    spawn(runtime, feed_scheduler_loop(app(), times), [](TaskResult<void>) {});
    // The first pass runs at once: the new feed gets a row (the fetch itself fails: the
    // guard refuses a name that does not resolve).
    for (int i = 0; i < 400 && last_error_of(uid) == "(no row)"; ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_NE(last_error_of(uid), "(no row)");
    // The row is written before the run's last events: the count is taken once they stop.
    auto events_after_first = event_log().size();
    // Waits until two readings 50 ms apart agree, for at most five seconds.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        const auto now = event_log().size();
        if (now == events_after_first)
            break;
        events_after_first = now;
    }
    EXPECT_GE(events_after_first, 3u);
    // Time for about ten more passes.
    std::this_thread::sleep_for(200ms);
    // Passes go on every 20 ms, but the next run waits for its gap.
    EXPECT_EQ(event_log().size(), events_after_first);
}

TEST_F(RefreshRuns, AfterASleepTheSchedulerWaitsAMomentAndRunsAtOnce) {
    add_feed("https://unreachable.invalid/feed");
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    FeedSchedulerTimes times;
    times.start_delay = 1ms;
    times.pass = 20ms;
    times.run_gap = 300s;
    times.woke_after = 900s;
    times.wake_pause = 150ms;
    states->manage(std::make_shared<FeedClock>([now] { return std::chrono::nanoseconds(now->load()); }));
    spawn(runtime, feed_scheduler_loop(app(), times), [](TaskResult<void>) {});
    // A run that has something to report ends with one `feeds-changed`, so these count the
    // finished runs.
    auto runs = [this] {
        int ended = 0;
        for (const auto& e : event_log())
            ended += e == "feeds-changed";
        return ended;
    };
    for (int i = 0; i < 400 && runs() < 1; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(runs(), 1);
    // The feed is due again at once, so every scheduled run now reports.
    {
        auto guard = cache->connection.lock();
        // The failed fetch has put the next one off, and a scheduled run with nothing due sends no
        // event, so `runs()` would miss it. The braces give the connection back before the loop
        // needs it.
        ASSERT_TRUE((*guard)->execute("UPDATE feed_state SET next_fetch_at = NULL").has_value());
    }
    // 200 s later: no wake-up, and the next run waits for its 300 s.
    now->store(std::chrono::nanoseconds(200s).count());
    // About five passes see the clock at 200 s, short of both the 300 s gap and the 900 s that
    // count as a sleep.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs(), 1);
    // An hour of sleep: the run comes only after the pause that lets the network return.
    now->store(std::chrono::nanoseconds(200s + 3600s).count());
    // The jump of 3600 s is above `woke_after`. The pause itself is real time, so it is measured
    // with the steady clock while the feed clock stands still.
    const auto slept = SteadyClock::now();
    for (int i = 0; i < 400 && runs() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs(), 2);
    EXPECT_GE(SteadyClock::now() - slept, 150ms);
}

}  // namespace
}  // namespace nt::feeds
