/*
 * Checks the rules that decide when a feed is fetched next, and the writes that store each fetch's
 * outcome. The first half calls the timing functions directly with a fixed now and chosen jitter,
 * so waits are compared to the millisecond. The second half sends outcomes through
 * `store_feed_fetch_result` into an in-memory cache and reads the columns back; jitter is drawn
 * inside there, so most waits are checked as a range of ten percent either way. Those tests are
 * sequences: each store starts from the state the one before it left.
 */
#include "feeds/refresh_timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/time.hpp"
#include "feeds/cache.hpp"
#include "feeds/post_store.hpp"
#include "shell/db_state.hpp"

namespace nt::feeds {
namespace {

using namespace std::chrono_literals;

// The result is used without a check, so this is only for literals that are known to parse.
TimePoint at(std::string_view text) { return *parse_timestamp_text(text); }
const TimePoint k_now = at("2025-03-01T12:00:00.000Z");

// Waits are compared as whole milliseconds after `k_now`: an hour is 3'600'000.
std::int64_t ms_after(TimePoint next) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(next - k_now).count();
}

TEST(FeedTiming, FetchHelpersReadHeadersAsTheFetchNeedsThem) {
    struct Case {
        std::string_view header;
        std::optional<std::uint64_t> max_age;
    };
    // `no-cache` and `no-store` cancel the age wherever they stand in the header. A value that is
    // not a whole number of zero or more is passed over and the next `max-age` tried, so "-5"
    // followed by "+7" gives 7. Ages above a day are cut to 86400, but a number too large to read
    // gives nothing instead of the cap. Names match in any case and as a whole, so `s-maxage` does
    // not count.
    const Case cases[] = {
        {"max-age=600", 600},
        {"max-age=600, no-cache", std::nullopt},
        {"No-Store, max-age=5", std::nullopt},
        {"public, max-age=\"90000\"", 86400},
        {"max-age=abc, max-age=60", 60},
        {"max-age=-5, max-age=+7", 7},
        {"max-age=+", std::nullopt},
        {"max-age=", std::nullopt},
        {"max-age=99999999999999999999999", std::nullopt},
        {"  MAX-AGE=12  ", 12},
        {"s-maxage=30", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_cache_max_age(c.header), c.max_age) << c.header;

    // The date forms below are measured from here: 07:30:00 is 120 s away.
    const auto now = at("2015-10-21T07:28:00.000Z");
    struct Retry {
        std::string_view header;
        std::optional<std::uint64_t> secs;
    };
    // Seconds and HTTP dates are both read. A date already past means no wait, 0, which is not the
    // same as no answer. The next day at 09:00 is 91,920 s away and is cut to 86400, as is the
    // plain 999999.
    const Retry retries[] = {
        {"120", 120},
        {" +30 ", 30},
        {"+", std::nullopt},
        {"-5", std::nullopt},
        {"999999", 86400},
        {"Wed, 21 Oct 2015 07:30:00 GMT", 120},
        {"Wed, 21 Oct 2015 07:00:00 GMT", 0},
        {"Thu, 22 Oct 2015 09:00:00 GMT", 86400},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : retries)
        EXPECT_EQ(parse_retry_after(r.header, now), r.secs) << r.header;
    // A fraction of a second is dropped, never rounded up.
    EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:30:00 GMT", now + 500ms), 119u);

    // Matching ignores case and needs two things: the start of an HTML page and a known mark of a
    // challenge.
    EXPECT_TRUE(looks_like_challenge_page("<!DOCTYPE html><title>JUST A MOMENT...</title>"));
    EXPECT_TRUE(looks_like_challenge_page("<HTML><script src=/cdn-cgi/challenge-platform/x>"));
    // The same title as above, but with no doctype or html tag, so a text that merely contains the
    // phrase is not taken for a challenge page.
    EXPECT_FALSE(looks_like_challenge_page("<title>Just a moment...</title>"));
    EXPECT_FALSE(looks_like_challenge_page("<html><body>An ordinary page</body></html>"));
    // Only the first 64 KiB count.
    EXPECT_FALSE(looks_like_challenge_page("<html>" + std::string(70000, ' ') + "captcha"));

    // The number is added for `status` failures only: `too_large` drops its 200, while `status`
    // keeps even a 0.
    EXPECT_EQ(feed_fetch_error_code(FeedFetchFailure::status, 404), "status:404");
    EXPECT_EQ(feed_fetch_error_code(FeedFetchFailure::too_large, 200), "too_large");
    EXPECT_EQ(feed_fetch_error_code(FeedFetchFailure::refused, 0), "refused");
    EXPECT_EQ(feed_fetch_error_code(FeedFetchFailure::status, 0), "status:0");
    EXPECT_EQ(feed_preview_failure_message(FeedFetchFailure::blocked, 0), "The feed could not be read (blocked)");
    EXPECT_EQ(feed_preview_failure_message(FeedFetchFailure::status, 503), "The feed could not be read (status:503)");
    // Parse failures and refused addresses have sentences of their own; the other kinds shown put
    // the error code in brackets.
    EXPECT_EQ(feed_preview_failure_message(FeedFetchFailure::parse, 200), "Not a feed the app can read");
    EXPECT_EQ(feed_preview_failure_message(FeedFetchFailure::refused, 0),
              "Pages on this computer or the local network are not requested");
}

TEST(FeedTiming, JitterIsOneOfTheThousandthsWithinOne) {
    std::set<double> seen;
    for (int i = 0; i < 2000; ++i) {
        const double j = draw_fetch_jitter();
        ASSERT_GE(j, -1.0);
        ASSERT_LE(j, 1.0);
        // Moves the range to 0 to 2000, where each permitted value is a whole number: -0.25
        // becomes 750. The check allows a tiny error because most thousandths have no exact binary
        // form.
        const double thousandths = (j + 1.0) * 1000.0;
        EXPECT_NEAR(thousandths, std::round(thousandths), 1e-6);
        seen.insert(j);
    }
    // Even draws from the 2001 values would give about 1260 different ones in 2000 tries, so 500
    // leaves wide room for chance and still catches a draw that hardly varies.
    EXPECT_GT(seen.size(), 500u);
}

TEST(FeedTiming, RulesAtTheEdgesOfTheirHints) {
    // Success: hints only lengthen, capped at a day; stale feeds wait 12 hours.
    EXPECT_EQ(ms_after(next_fetch_after_success(k_now, 60, std::nullopt, std::nullopt, k_now, 0.0)), 3'600'000);
    // Full jitter is a tenth of the wait: 3'600'000 less or plus 360'000.
    EXPECT_EQ(ms_after(next_fetch_after_success(k_now, 60, std::nullopt, std::nullopt, k_now, -1.0)), 3'240'000);
    EXPECT_EQ(ms_after(next_fetch_after_success(k_now, 60, std::nullopt, std::nullopt, k_now, 1.0)), 3'960'000);
    // A ttl of 2880 minutes asks for two days and gets one.
    EXPECT_EQ(ms_after(next_fetch_after_success(k_now, 60, 2880u, std::nullopt, std::nullopt, 0.0)), 86'400'000);
    // The max-age is in seconds: 600 is ten minutes, less than the hour already planned, so it
    // changes nothing.
    EXPECT_EQ(ms_after(next_fetch_after_success(k_now, 60, std::nullopt, 600u, std::nullopt, 0.0)), 3'600'000);
    // An interval of 0 is planned as if it were an hour.
    EXPECT_EQ(ms_after(next_fetch_after_success(k_now, 0, std::nullopt, std::nullopt, std::nullopt, 0.0)), 3'600'000);
    // The newest post is 31 days old, so twelve hours replace the five minutes. At exactly 30
    // days, in the next check, the feed is not stale yet and keeps its 300'000 ms.
    EXPECT_EQ(ms_after(next_fetch_after_success(k_now, 5, std::nullopt, std::nullopt, k_now - 31 * 24h, 0.0)),
              43'200'000);
    EXPECT_EQ(ms_after(next_fetch_after_success(k_now, 5, std::nullopt, std::nullopt, k_now - 30 * 24h, 0.0)), 300'000);
    // Intervals above a day are not capped.
    EXPECT_EQ(ms_after(next_fetch_after_success(k_now, 2000, std::nullopt, std::nullopt, std::nullopt, 0.0)),
              120'000'000);
    // A jitter outside [-1, 1] is clamped.
    EXPECT_EQ(ms_after(next_fetch_after_success(k_now, 60, std::nullopt, std::nullopt, std::nullopt, 7.0)), 3'960'000);

    // Retry: the server's wait is not jittered, the interval is.
    EXPECT_EQ(ms_after(next_fetch_after_retry(k_now, 60, 0, 0.5)), 3'780'000);
    // The longer of the two waits wins. The interval with full jitter is 66 minutes, so the
    // server's day is used, and it stays exact.
    EXPECT_EQ(ms_after(next_fetch_after_retry(k_now, 60, 86400, 1.0)), 86'400'000);
    // A server that asks for 200,000 s is held to a day.
    EXPECT_EQ(ms_after(next_fetch_after_retry(k_now, 60, 200000, -1.0)), 86'400'000);

    // Failure: 2, 4, 8, 16 hours, then a day; a week of failing means a day whatever n.
    EXPECT_EQ(ms_after(next_fetch_after_failure(k_now, 60, 1, k_now, 0.0)), 7'200'000);
    // The interval doubles with each failure: 60 minutes × 2⁴ is 960 minutes, 16 hours.
    EXPECT_EQ(ms_after(next_fetch_after_failure(k_now, 60, 4, k_now, 0.0)), 57'600'000);
    // Five failures would make 32 hours, so the cap of a day takes over.
    EXPECT_EQ(ms_after(next_fetch_after_failure(k_now, 60, 5, std::nullopt, 0.0)), 86'400'000);
    // A huge count must not overflow the doubling. The jitter is applied after the cap here, so
    // the wait can reach a day and a tenth.
    EXPECT_EQ(ms_after(next_fetch_after_failure(k_now, 60, 4000000000u, std::nullopt, 1.0)), 95'040'000);
    // Exactly a week of failing is enough for the daily wait; one second less, in the next check,
    // still gives the doubled minute, 120'000 ms.
    EXPECT_EQ(ms_after(next_fetch_after_failure(k_now, 1, 1, k_now - 7 * 24h, 0.0)), 86'400'000);
    EXPECT_EQ(ms_after(next_fetch_after_failure(k_now, 1, 1, k_now - 7 * 24h + 1s, 0.0)), 120'000);
    // This interval doubled 16 times is more milliseconds than a signed 64-bit number holds, so
    // the cap has to come before any such product is formed.
    EXPECT_EQ(ms_after(next_fetch_after_failure(k_now, 4000000000u, 16, std::nullopt, 0.0)), 86'400'000);
}

TEST(FeedTiming, DueTestForEachTarget) {
    FeedScheduleState healthy;
    healthy.fetched_at = k_now - 1h;
    healthy.succeeded_at = k_now - 1h;
    healthy.next_fetch_at = k_now + 1h;
    // Planned for exactly now: the limit is inclusive, so this one is due.
    FeedScheduleState overdue = healthy;
    overdue.next_fetch_at = k_now;
    FeedScheduleState gone = healthy;
    gone.last_error = "gone";
    gone.next_fetch_at.reset();
    FeedScheduleState limited = healthy;
    limited.last_error = "status:429";
    // Once the planned time has passed, the 429 no longer holds the feed back.
    FeedScheduleState limit_over = limited;
    limit_over.next_fetch_at = k_now - 1s;
    FeedScheduleState title_only;  // made by an import: never fetched
    FeedScheduleState no_plan = healthy;
    no_plan.next_fetch_at.reset();

    // Named variables, because the cases keep pointers to them; temporaries would be gone by the
    // time the loop runs.
    const RefreshTarget scheduled = RefreshScheduled{};
    const RefreshTarget all = RefreshAllFeeds{};
    const RefreshTarget one = RefreshOneFeed{"u1"};
    struct Case {
        const FeedScheduleState* state;
        std::uint32_t interval;
        const RefreshTarget* target;
        std::string_view uid;
        bool due;
    };
    // An interval of 0 stops scheduled refetching, but a feed never fetched is still taken once,
    // whether it has a row or not. A run for all feeds ignores the plan, yet leaves out gone feeds
    // and those still under a 429. Asking for one feed retries even a gone one, but still respects
    // the 429, and touches no other uid.
    const Case cases[] = {
        {nullptr, 60, &scheduled, "u1", true},
        {&healthy, 60, &scheduled, "u1", false},
        {&overdue, 60, &scheduled, "u1", true},
        {&gone, 60, &scheduled, "u1", false},
        {&no_plan, 60, &scheduled, "u1", true},
        {&overdue, 0, &scheduled, "u1", false},
        {&title_only, 0, &scheduled, "u1", true},
        {nullptr, 0, &scheduled, "u1", true},
        {&healthy, 60, &all, "u1", true},
        {&gone, 60, &all, "u1", false},
        {&limited, 60, &all, "u1", false},
        {&limit_over, 60, &all, "u1", true},
        {&gone, 60, &one, "u1", true},
        {&gone, 60, &one, "u2", false},
        {&limited, 60, &one, "u1", false},
        {&healthy, 0, &one, "u1", true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The rows carry no names, so the message gives the index, counted from 0.
        EXPECT_EQ(is_feed_due_for_refresh(c.state, k_now, c.interval, *c.target, c.uid), c.due) << "case " << i;
    }
}

TEST(FeedTiming, AnnouncedMoveNeedsThreeFetchesInARow) {
    // The count is kept outside the test under the uid, so this one must not be used by other
    // tests in the same process.
    const std::string uid = "move-test-feed";
    const std::optional<std::string> a = "https://new.example/feed";
    const std::optional<std::string> b = "https://other.example/feed";
    EXPECT_EQ(*track_feed_move(uid, a), std::nullopt);
    EXPECT_EQ(*track_feed_move(uid, a), std::nullopt);
    // The third announcement in a row answers the address, and later ones go on answering it.
    EXPECT_EQ(*track_feed_move(uid, a), a);
    EXPECT_EQ(*track_feed_move(uid, a), a);
    // A different target starts again at one; a fetch without a move forgets it.
    EXPECT_EQ(*track_feed_move(uid, b), std::nullopt);
    EXPECT_EQ(*track_feed_move(uid, b), std::nullopt);
    EXPECT_EQ(*track_feed_move(uid, std::nullopt), std::nullopt);
    EXPECT_EQ(*track_feed_move(uid, b), std::nullopt);
    EXPECT_EQ(*track_feed_move(uid, b), std::nullopt);
    EXPECT_EQ(*track_feed_move(uid, b), b);
    // Takes the count past 255, where one kept in eight bits would wrap to zero and lose the
    // answer.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(*track_feed_move(uid, b), b);
}

// GoogleTest builds a new fixture for every test, so each starts with an empty cache. The helpers
// lock the connection themselves and must not be called while a test holds it.
class FeedStateWrites : public ::testing::Test {
  protected:
    FeedCache cache{"feeds.db", *open_memory_feed_cache()};

    struct Row {
        std::optional<std::string> etag, last_modified, fetched_at, succeeded_at, next_fetch_at, failing_since,
            last_error, moved_to;
        std::int64_t failures = 0;
        std::optional<std::int64_t> ttl, max_age;
    };
    // Answers `nullopt` when the feed has no row. The numbers in the reader follow the order of
    // the SELECT, so a column added in the middle shifts all those after it.
    std::optional<Row> row(std::string_view uid) {
        auto guard = cache.connection.lock();
        auto st = (*guard)->prepare(
            "SELECT etag, last_modified, fetched_at, succeeded_at, next_fetch_at, failing_since, last_error, "
            "moved_to, failures, ttl_minutes, max_age_secs FROM feed_state WHERE feed_uid = ?1");
        EXPECT_TRUE(st && st->bind_all(uid));
        // Returns a `DbResult` so that `NT_TRY` can leave the reader with the error of the first
        // column that fails.
        auto got = st->query_optional([](const db::Row& r) -> db::DbResult<Row> {
            Row out;
            out.etag = NT_TRY(r.get<std::optional<std::string>>(0));
            out.last_modified = NT_TRY(r.get<std::optional<std::string>>(1));
            out.fetched_at = NT_TRY(r.get<std::optional<std::string>>(2));
            out.succeeded_at = NT_TRY(r.get<std::optional<std::string>>(3));
            out.next_fetch_at = NT_TRY(r.get<std::optional<std::string>>(4));
            out.failing_since = NT_TRY(r.get<std::optional<std::string>>(5));
            out.last_error = NT_TRY(r.get<std::optional<std::string>>(6));
            out.moved_to = NT_TRY(r.get<std::optional<std::string>>(7));
            out.failures = NT_TRY(r.get<std::int64_t>(8));
            out.ttl = NT_TRY(r.get<std::optional<std::int64_t>>(9));
            out.max_age = NT_TRY(r.get<std::optional<std::int64_t>>(10));
            return out;
        });
        EXPECT_TRUE(got.has_value());
        return got ? *got : std::nullopt;
    }
    // Reads the states with the same loader for all feeds and picks one; `nullopt` stands for a
    // feed without a row.
    std::optional<FeedScheduleState> state_of(std::string_view uid) {
        auto guard = cache.connection.lock();
        auto rows = load_feed_states(**guard);
        EXPECT_TRUE(rows.has_value());
        for (auto& [u, s] : *rows)
            if (u == uid)
                return s;
        return std::nullopt;
    }
    // The state is read at the moment of the call, so tests build a new `DueFeed` before each
    // store instead of keeping one that has gone out of date.
    DueFeed due(std::string_view uid, FeedDestination destination = FeedDestination::feeds) {
        DueFeed d;
        d.feed.uid = std::string(uid);
        d.feed.url = "https://example.test/" + std::string(uid);
        d.feed.destination = destination;
        d.state = state_of(uid);
        return d;
    }
    // Uses an interval of 60 minutes and expects success. An error is recorded as a failure and
    // answered as 0. The outcome is taken by value, so a test may store the same one several
    // times.
    std::uint32_t store(const DueFeed& feed, FeedFetchOutcome outcome, TimePoint now = k_now,
                        const InboxDeliveryHook& hook = {}) {
        auto stored = store_feed_fetch_result(cache, hook, feed, outcome, 60, now);
        EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().message);
        return stored ? *stored : 0;
    }
    static FeedFetchOutcome fetched(std::vector<std::string> keys, std::optional<std::string> etag,
                                    std::optional<std::uint32_t> ttl = std::nullopt) {
        FeedFetched f;
        for (auto& k : keys) {
            ParsedPost p;
            p.key = k;
            p.title = k;
            // An hour before `k_now`, recent enough that the rule for stale feeds does not
            // lengthen the plans in these tests.
            p.published_at = "2025-03-01T11:00:00.000Z";
            f.feed.posts.push_back(p);
        }
        f.feed.ttl = ttl;
        f.etag = std::move(etag);
        // Set for every fetched document, so a later NULL in that column must come from another
        // write.
        f.last_modified = "Sat, 01 Mar 2025 11:00:00 GMT";
        FeedFetchOutcome o;
        o.kind = std::move(f);
        return o;
    }
    static FeedFetchOutcome failed(FeedFetchFailure failure, std::uint16_t status = 0) {
        FeedFailed f;
        f.failure = failure;
        f.status = status;
        FeedFetchOutcome o;
        o.kind = f;
        return o;
    }
};

TEST_F(FeedStateWrites, EachOutcomeWritesItsColumns) {
    // A first success: validators, both times, a jittered hour, the ttl as given.
    EXPECT_EQ(store(due("f"), fetched({"a", "b"}, "\"v1\"", 30u)), 2u);
    auto r = *row("f");
    EXPECT_EQ(r.etag, "\"v1\"");
    EXPECT_EQ(r.fetched_at, "2025-03-01T12:00:00.000Z");
    EXPECT_EQ(r.succeeded_at, r.fetched_at);
    const auto next = ms_after(*parse_timestamp_text(*r.next_fetch_at));
    // An hour with a tenth either way. The ttl of 30 minutes is shorter than the interval and has
    // no effect on the plan.
    EXPECT_GE(next, 54 * 60'000);
    EXPECT_LE(next, 66 * 60'000);
    EXPECT_EQ(r.ttl, 30);
    EXPECT_EQ(r.failures, 0);

    // Not modified keeps the ttl, replaces max-age (with NULL when absent).
    FeedFetchOutcome same;
    // Only the etag is given; `last_modified` is left out to show that a 304 replaces both
    // validators with what it carries, and so clears that column.
    FeedNotModified nm;
    nm.etag = "\"v1\"";
    same.kind = nm;
    same.max_age_secs = 600;
    store(due("f"), same);
    r = *row("f");
    EXPECT_EQ(r.ttl, 30);
    EXPECT_EQ(r.max_age, 600);
    EXPECT_EQ(r.last_modified, std::nullopt);
    same.max_age_secs.reset();
    store(due("f"), same);
    EXPECT_EQ(row("f")->max_age, std::nullopt);

    // Failures count up and keep their start; an offline mark counts nothing.
    store(due("f"), failed(FeedFetchFailure::status, 404), k_now + 1h);
    r = *row("f");
    EXPECT_EQ(r.failures, 1);
    EXPECT_EQ(r.last_error, "status:404");
    EXPECT_EQ(r.failing_since, "2025-03-01T13:00:00.000Z");
    // A failure leaves the validators and the last success alone, so the next request can still be
    // conditional.
    EXPECT_EQ(r.etag, "\"v1\"");
    EXPECT_EQ(r.succeeded_at, "2025-03-01T12:00:00.000Z");
    const auto failure_wait = *parse_timestamp_text(*r.next_fetch_at) - (k_now + 1h);
    // The first failure waits two hours, 120 minutes with 12 either way.
    EXPECT_GE(failure_wait, 108min);
    EXPECT_LE(failure_wait, 132min);
    store(due("f"), failed(FeedFetchFailure::blocked), k_now + 3h);
    {
        // The braces give the connection back before `row()` locks it again.
        auto guard = cache.connection.lock();
        ASSERT_TRUE(record_feed_offline(**guard, "f", k_now + 4h).has_value());
    }
    r = *row("f");
    EXPECT_EQ(r.failures, 2);
    EXPECT_EQ(r.last_error, "offline");
    // Being offline plans the next try five minutes on, 16:00 to 16:05, without jitter.
    EXPECT_EQ(r.next_fetch_at, "2025-03-01T16:05:00.000Z");
    // Still the time of the blocked fetch at 15:00: an offline mark is not recorded as a fetch.
    EXPECT_EQ(r.fetched_at, "2025-03-01T15:00:00.000Z");
    store(due("f"), failed(FeedFetchFailure::timeout), k_now + 5h);
    r = *row("f");
    // Two failures before the offline mark and one after it make three.
    EXPECT_EQ(r.failures, 3);
    EXPECT_EQ(r.failing_since, "2025-03-01T13:00:00.000Z");
    // Third failure: 8 hours.
    const auto third = *parse_timestamp_text(*r.next_fetch_at) - (k_now + 5h);
    // 480 minutes with 48 either way.
    EXPECT_GE(third, 432min);
    EXPECT_LE(third, 528min);

    // Retry later stores the status and never plans earlier than the server asked.
    FeedFetchOutcome later;
    FeedRetryLater rl;
    rl.seconds = 86400;
    rl.status = 503;
    later.kind = rl;
    store(due("f"), later, k_now + 6h);
    r = *row("f");
    EXPECT_EQ(r.last_error, "status:503");
    // 18:00 plus 86,400 s. The server's wait is longer than the jittered interval could be, so the
    // time is exact.
    EXPECT_EQ(r.next_fetch_at, "2025-03-02T18:00:00.000Z");
    // Being told to come back later counts as a failure as well, the fourth.
    EXPECT_EQ(r.failures, 4);

    // Gone: no plan; failures stay. Success after that is healthy again.
    FeedFetchOutcome gone;
    // No ttl, validators or wait come with this outcome; it takes the feed out of the schedule.
    gone.kind = FeedGone{};
    store(due("f"), gone, k_now + 7h);
    r = *row("f");
    EXPECT_EQ(r.last_error, "gone");
    EXPECT_EQ(r.next_fetch_at, std::nullopt);
    EXPECT_EQ(r.failures, 4);
    store(due("f"), fetched({"a", "b", "c"}, std::nullopt), k_now + 8h);
    r = *row("f");
    EXPECT_EQ(r.last_error, std::nullopt);
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(r.failing_since, std::nullopt);
    // The document came without an etag, so the old one is cleared and can't be sent with the next
    // request.
    EXPECT_EQ(r.etag, std::nullopt);
    // A fetched document without a ttl clears the stored one.
    EXPECT_EQ(r.ttl, std::nullopt);

    // Rows that did not exist yet are made by each write.
    store(due("new-fail"), failed(FeedFetchFailure::connection));
    EXPECT_EQ(row("new-fail")->failures, 1);
    store(due("new-gone"), gone);
    EXPECT_EQ(row("new-gone")->last_error, "gone");
}

TEST_F(FeedStateWrites, MovedToAppearsOnTheThirdPermanentRedirect) {
    auto moved = fetched({"a"}, std::nullopt);
    moved.moved_to = "https://moved.test/feed";
    // The tracker counts by uid, so the address is stored only with the third store of this same
    // outcome.
    store(due("m"), moved);
    EXPECT_EQ(row("m")->moved_to, std::nullopt);
    store(due("m"), moved);
    EXPECT_EQ(row("m")->moved_to, std::nullopt);
    store(due("m"), moved);
    EXPECT_EQ(row("m")->moved_to, "https://moved.test/feed");
    // One fetch without the redirect clears the column at once.
    store(due("m"), fetched({"a"}, std::nullopt));
    EXPECT_EQ(row("m")->moved_to, std::nullopt);
}

TEST_F(FeedStateWrites, InboxHookGetsOnlyNewPostsOfInboxFeeds) {
    std::vector<std::vector<std::int64_t>> calls;
    InboxDeliveryHook hook = [&](const DueFeed&, std::span<const std::int64_t> ids) {
        calls.emplace_back(ids.begin(), ids.end());
        return std::expected<std::uint32_t, CommandError>(static_cast<std::uint32_t>(ids.size()));
    };
    // Of the four stores here two reach the hook: this one with both posts and the third with only
    // "c". The second brings nothing new and the last is not an inbox feed.
    store(due("i", FeedDestination::inbox), fetched({"a", "b"}, std::nullopt), k_now, hook);
    store(due("i", FeedDestination::inbox), fetched({"a", "b"}, std::nullopt), k_now + 1h, hook);
    store(due("i", FeedDestination::inbox), fetched({"a", "b", "c"}, std::nullopt), k_now + 2h, hook);
    store(due("n", FeedDestination::notify), fetched({"a"}, std::nullopt), k_now, hook);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].size(), 2u);
    EXPECT_EQ(calls[1].size(), 1u);

    // The hook's error is answered after everything was recorded.
    InboxDeliveryHook failing = [](const DueFeed&, std::span<const std::int64_t>) {
        return std::expected<std::uint32_t, CommandError>(std::unexpected(internal_error("no library")));
    };
    // Called directly because `store()` treats an error as a test failure.
    auto stored = store_feed_fetch_result(cache, failing, due("i", FeedDestination::inbox),
                                          fetched({"d"}, "\"e\""), 60, k_now + 3h);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message, "no library");
    // The new etag is in the row, so the outcome was written although the delivery failed.
    EXPECT_EQ(row("i")->etag, "\"e\"");
}

TEST_F(FeedStateWrites, HeldBackFailuresAsOfflineOrCounted) {
    store(due("x"), failed(FeedFetchFailure::status, 500));
    store(due("x"), failed(FeedFetchFailure::status, 500));
    // "x" already has two counted failures and "y" has no row yet, so both the update and the
    // insert are covered.
    std::vector<DeferredFetchFailure> list(2);
    list[0].feed = due("x");
    list[0].failure = FeedFetchFailure::connection;
    list[1].feed = due("y");
    list[1].failure = FeedFetchFailure::timeout;
    // `true` marks the feeds as offline: the count of "x" stays at 2, and "y" gets a row without a
    // fetch time.
    ASSERT_TRUE(record_deferred_fetch_failures(cache, list, true, 60, k_now).has_value());
    EXPECT_EQ(row("x")->failures, 2);
    EXPECT_EQ(row("x")->last_error, "offline");
    EXPECT_EQ(row("y")->last_error, "offline");
    EXPECT_EQ(row("y")->fetched_at, std::nullopt);
    // The states are read again because the call above has changed both rows.
    list[0].feed = due("x");
    list[1].feed = due("y");
    // `false` charges each failure to its feed under its own code: "x" goes from 2 to 3 and "y"
    // from 0 to 1.
    ASSERT_TRUE(record_deferred_fetch_failures(cache, list, false, 60, k_now).has_value());
    EXPECT_EQ(row("x")->failures, 3);
    EXPECT_EQ(row("x")->last_error, "connection");
    EXPECT_EQ(row("y")->failures, 1);
    EXPECT_EQ(row("y")->last_error, "timeout");
}

TEST_F(FeedStateWrites, ReplanMovesOnlyHealthyFeedsAndOnlyEarlier) {
    store(due("h"), fetched({"a"}, std::nullopt));
    store(due("bad"), failed(FeedFetchFailure::parse));
    const auto before_h = row("h")->next_fetch_at;
    const auto before_bad = row("bad")->next_fetch_at;
    // Held to the end of the test, so the rows are read through this guard from here on; `row()`
    // would lock the same connection.
    auto guard = cache.connection.lock();
    EXPECT_EQ(*replan_feed_fetch_times(**guard, k_now, 0), 0);
    // Four hours are at least 216 minutes even with full jitter, while "h" is at most 66 minutes
    // away, so nothing moves.
    EXPECT_EQ(*replan_feed_fetch_times(**guard, k_now, 240), 0);
    // Answers the number of rows moved: "h" comes forward, the failing feed keeps its back-off.
    EXPECT_EQ(*replan_feed_fetch_times(**guard, k_now, 5), 1);
    std::optional<std::string> after_h;
    {
        auto st = (*guard)->prepare("SELECT next_fetch_at FROM feed_state WHERE feed_uid = 'h'");
        after_h = *st->query_row([](const db::Row& r) { return r.get<std::string>(0); });
    }
    // The stored times are UTC text of fixed width, so comparing the strings compares the times.
    EXPECT_LT(*after_h, *before_h);
    const auto wait = *parse_timestamp_text(*after_h) - k_now;
    // Five minutes with 30 seconds either way; the new plan is jittered too.
    EXPECT_GE(wait, 270s);
    EXPECT_LE(wait, 330s);
    auto st = (*guard)->prepare("SELECT next_fetch_at FROM feed_state WHERE feed_uid = 'bad'");
    EXPECT_EQ(*st->query_row([](const db::Row& r) { return r.get<std::string>(0); }), *before_bad);
}

}  // namespace
}  // namespace nt::feeds
