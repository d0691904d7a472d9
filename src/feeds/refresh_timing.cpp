/*
 * Decides when a feed is fetched next and keeps that decision in the feed_state table. Loading
 * joins the library's feeds with their stored state and keeps those the target makes due. After a
 * fetch the outcome picks one of the next_fetch functions and one of the record functions, which
 * write the time the next load compares with. The three next_fetch functions are pure calculations
 * with the clock and the jitter passed in. Redirect counts are the exception to the stored state:
 * they live in a process-wide map behind its own lock.
 */
#include "feeds/refresh_timing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/lock.hpp"
#include "core/overloaded.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "feeds/post_store.hpp"
#include "shell/db_state.hpp"

namespace nt::feeds {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Upper bound of one day for waits a feed or server suggests and for the doubling after failures.
constexpr std::uint64_t k_hint_cap_secs = 86400;
// A feed whose newest post is more than 30 days old counts as quiet and is asked at most about
// every 12 hours.
constexpr std::int64_t k_stale_feed_secs = 2592000;
constexpr std::uint64_t k_stale_feed_wait_secs = 43200;
// After seven days of failures the wait is a full day whatever the failure count says.
constexpr std::int64_t k_long_failing_secs = 604800;

// An interval of 0 switches off repeated scheduled fetches, but the calculations still need a
// positive wait, so the default stands in.
std::uint64_t effective_interval(std::uint32_t interval_minutes) {
    return interval_minutes == 0 ? k_default_refresh_minutes : interval_minutes;
}

// Milliseconds × (1 + 0.1 j), truncated toward zero; too large saturates, NaN is 0.
std::int64_t jittered_ms(double wait_ms, double jitter) {
    // Jitter moves the wait by at most a tenth: one hour, 3,600,000 ms, becomes 3,780,000 with 0.5
    // and 3,240,000 with -1. Values outside -1 to 1 are pulled in.
    const double j = std::clamp(jitter, -1.0, 1.0);
    const double value = wait_ms * (1.0 + 0.1 * j);
    // Tested first, because a NaN passes neither comparison below and converting it to an integer
    // is undefined.
    if (std::isnan(value))
        return 0;
    // The bound is 2^63, one above the largest int64. It has to be excluded with >= since the cast
    // would be undefined there.
    if (value >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

TimePoint add_ms(TimePoint now, std::int64_t ms) {
    // The clock counts nanoseconds: keep far waits inside what it holds.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000 / 2;
    // The limit is half of the range in milliseconds, about 146 years, which leaves the other half
    // for the present time itself.
    return now + milliseconds(std::min(ms, limit));
}

// A missing text and an unreadable one both give no time, which the due check treats alike.
std::optional<TimePoint> parse_time(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return parse_rfc3339_utc(*text);
}

std::optional<TimePoint> parse_time_text(std::string_view text) { return parse_rfc3339_utc(text); }

// A server that answered 429 or 503 is left alone until its planned time, even when the user asks
// for a refresh. Once the time has passed the old error no longer matters.
bool is_limited(const FeedScheduleState& state, TimePoint now) {
    return (state.last_error == "status:429" || state.last_error == "status:503") && state.next_fetch_at &&
           *state.next_fetch_at > now;
}

std::string stamp(TimePoint t) { return format_timestamp_text(t); }

// Maps a feed's uid to its latest redirect target and how often in a row it was seen. It is kept
// in memory only, so counting starts again with the process. The transparent comparison allows
// lookups by string_view.
PoisonableMutex<std::map<std::string, std::pair<std::string, std::uint8_t>, std::less<>>>& pending_feed_moves() {
    static PoisonableMutex<std::map<std::string, std::pair<std::string, std::uint8_t>, std::less<>>> moves;
    return moves;
}

// The column is signed, so values above its maximum are held there instead of turning negative.
std::optional<std::int64_t> as_column(std::optional<std::uint64_t> v) {
    if (!v)
        return std::nullopt;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::int64_t>::max()));
}

// The Failed branch of recording an outcome, shared by the run's held-back failures.
db::DbResult<std::int64_t> record_failed(db::Connection& c, const DueFeed& feed, FeedFetchFailure failure,
                                         std::uint16_t status, std::uint32_t interval, TimePoint now) {
    const std::uint32_t stored = feed.state ? feed.state->failures : 0;
    // The count including this failure, worked out from the state loaded at the start of the run;
    // it stays at the maximum instead of wrapping to 0. The statement that stores the failure adds
    // its own 1 in the row.
    const std::uint32_t n = stored == std::numeric_limits<std::uint32_t>::max() ? stored : stored + 1;
    std::optional<TimePoint> since = feed.state ? feed.state->failing_since : std::nullopt;
    // The first failure starts the period now, matching the COALESCE in the statement that stores
    // it.
    if (!since)
        since = now;
    const TimePoint next = next_fetch_after_failure(now, interval, n, since, draw_fetch_jitter());
    return record_feed_fetch_failure(c, feed.feed.uid, now, next, feed_fetch_error_code(failure, status));
}

}  // namespace

// A null state means the feed was never recorded, which makes it due for each target that covers
// it.
bool is_feed_due_for_refresh(const FeedScheduleState* state, TimePoint now, std::uint32_t interval_minutes,
                             const RefreshTarget& target, std::string_view feed_uid) {
    return std::visit(
        Overloaded{
            [&](const RefreshScheduled&) {
                if (state == nullptr)
                    return true;
                // A feed reported as gone is left out of scheduled runs and of refreshing all.
                // Asking for that one feed still fetches it.
                if (state->last_error == "gone")
                    return false;
                // With interval 0 a feed is fetched once, after it is added, and then only on
                // request. An offline record sets neither time, so such a feed still gets its
                // first fetch.
                if (interval_minutes == 0 && (state->fetched_at || state->succeeded_at))
                    return false;
                if (!state->next_fetch_at)
                    return true;
                return *state->next_fetch_at <= now;
            },
            [&](const RefreshAllFeeds&) {
                if (state == nullptr)
                    return true;
                // Ignores the planned time, as the user asked now; only a gone feed or a server's
                // current limit holds a feed back.
                return state->last_error != "gone" && !is_limited(*state, now);
            },
            [&](const RefreshOneFeed& one) {
                if (one.uid != feed_uid)
                    return false;
                return state == nullptr || !is_limited(*state, now);
            },
        },
        target);
}

db::DbResult<std::vector<std::pair<std::string, FeedScheduleState>>> load_feed_states(db::Connection& c) {
    auto st = NT_TRY(c.prepare(
        "SELECT feed_uid, etag, last_modified, last_error, fetched_at, succeeded_at, next_fetch_at, "
        "failing_since, failures, ttl_minutes, max_age_secs FROM feed_state"));
    // The columns are read by position, so the order in the SELECT and the numbers here have to
    // change together.
    return st.query_all([](const db::Row& row) -> db::DbResult<std::pair<std::string, FeedScheduleState>> {
        FeedScheduleState s;
        auto uid = NT_TRY(row.get<std::string>(0));
        s.etag = NT_TRY(row.get<std::optional<std::string>>(1));
        s.last_modified = NT_TRY(row.get<std::optional<std::string>>(2));
        s.last_error = NT_TRY(row.get<std::optional<std::string>>(3));
        s.fetched_at = parse_time(NT_TRY(row.get<std::optional<std::string>>(4)));
        s.succeeded_at = parse_time(NT_TRY(row.get<std::optional<std::string>>(5)));
        s.next_fetch_at = parse_time(NT_TRY(row.get<std::optional<std::string>>(6)));
        s.failing_since = parse_time(NT_TRY(row.get<std::optional<std::string>>(7)));
        const auto failures = NT_TRY(row.get<std::optional<std::int64_t>>(8)).value_or(0);
        // Forced into the range of the field: a negative count becomes 0 and a huge one the
        // maximum.
        s.failures = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(failures, 0, std::numeric_limits<std::uint32_t>::max()));
        // A stored number outside the field's range is treated as absent, so it can't shorten or
        // stretch the schedule.
        if (const auto ttl = NT_TRY(row.get<std::optional<std::int64_t>>(9));
            ttl && *ttl >= 0 && *ttl <= std::numeric_limits<std::uint32_t>::max())
            s.ttl_minutes = static_cast<std::uint32_t>(*ttl);
        if (const auto age = NT_TRY(row.get<std::optional<std::int64_t>>(10)); age && *age >= 0)
            s.max_age_secs = static_cast<std::uint64_t>(*age);
        return std::pair{std::move(uid), std::move(s)};
    });
}

std::expected<FeedScheduleInputs, CommandError> load_feed_schedule_inputs(shell::DbState& library, FeedCache& cache,
                                                                          const RefreshTarget& target, TimePoint now) {
    std::vector<FeedRow> feeds;
    std::uint32_t interval = k_default_refresh_minutes;
    {
        // The guard lives in this block, so the library is free again before the cache is locked.
        // The interval is read under the same lock as the list.
        auto guard = library.connection.lock();
        if (!guard)
            return std::unexpected(internal_error("the library lock"));
        auto listed = list_library_feeds(**guard);
        if (!listed)
            return std::unexpected(database_error_to_command_error(std::move(listed).error()));
        feeds = std::move(*listed);
        interval = read_feeds_refresh_minutes(**guard);
    }
    std::map<std::string, FeedScheduleState, std::less<>> states;
    {
        // Copied into a map under the lock; the matching below works on the copies and holds
        // neither database.
        auto guard = cache.connection.lock();
        if (!guard)
            return std::unexpected(internal_error("the feed cache lock"));
        auto rows = load_feed_states(**guard);
        if (!rows)
            return std::unexpected(database_error_to_command_error(std::move(rows).error()));
        for (auto& [uid, state] : *rows)
            states.insert_or_assign(std::move(uid), std::move(state));
    }
    FeedScheduleInputs inputs;
    inputs.interval_minutes = interval;
    for (auto& feed : feeds) {
        const auto found = states.find(feed.uid);
        // Points into the map, which is not changed while the loop runs. Null stands for a feed
        // with no stored state.
        const FeedScheduleState* state = found == states.end() ? nullptr : &found->second;
        if (!is_feed_due_for_refresh(state, now, interval, target, feed.uid))
            continue;
        DueFeed due;
        // Moved only after the due check, which still reads the uid.
        due.feed = std::move(feed);
        if (state)
            due.state = *state;
        inputs.due.push_back(std::move(due));
    }
    return inputs;
}

// Gives one of 2001 values from -1.0 to 1.0 in steps of 0.001: a remainder of 0 becomes -1.0, 1000
// becomes 0.0 and 2000 becomes 1.0.
double draw_fetch_jitter() {
    const std::string text = new_uuid_v4_text();
    // The 128-bit number, big-endian, modulo 2001, digit by digit.
    unsigned remainder = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            continue;
        // Taking the remainder at each digit keeps the number below 32,016, so 128 bits never have
        // to be held. The digits 7d1 give 7, then 125, then 2001, which becomes 0. Hyphens are
        // skipped above.
        remainder = (remainder * 16 + digit) % 2001;
    }
    return static_cast<double>(remainder) / 1000.0 - 1.0;
}

TimePoint next_fetch_after_success(TimePoint now, std::uint32_t interval_minutes, std::optional<std::uint32_t> ttl_minutes,
                                   std::optional<std::uint64_t> max_age_secs, std::optional<TimePoint> newest_post,
                                   double jitter) {
    // Starts from the user's interval, and the hints can only lengthen it. With 60 minutes, a ttl
    // of 180 gives three hours and a ttl of 20 changes nothing. An interval longer than a day is
    // kept, because the cap applies to the hints alone.
    std::uint64_t base = effective_interval(interval_minutes) * 60;
    // Widened to 64 bits before multiplying, as a large ttl in minutes would not fit 32 bits in
    // seconds.
    if (ttl_minutes)
        base = std::max(base, std::min<std::uint64_t>(std::uint64_t{*ttl_minutes} * 60, k_hint_cap_secs));
    if (max_age_secs)
        base = std::max(base, std::min(*max_age_secs, k_hint_cap_secs));
    // A newest post dated in the future gives a negative age and so does not count as quiet.
    if (newest_post && now - *newest_post > seconds(k_stale_feed_secs))
        base = std::max(base, k_stale_feed_wait_secs);
    return add_ms(now, jittered_ms(static_cast<double>(base) * 1000.0, jitter));
}

TimePoint next_fetch_after_retry(TimePoint now, std::uint32_t interval_minutes, std::uint64_t wait_secs, double jitter) {
    // Capped before the multiplication, so a huge wait from the server can't overflow.
    const auto server = static_cast<std::int64_t>(std::min(wait_secs, k_hint_cap_secs) * 1000);
    const auto planned = jittered_ms(static_cast<double>(effective_interval(interval_minutes)) * 60000.0, jitter);
    // The jitter touches only the planned wait, so the feed is not asked before the server's wait,
    // capped at a day, is over. For 7200 seconds and a 60-minute interval, two hours win over at
    // most 66 minutes.
    return add_ms(now, std::max(server, planned));
}

TimePoint next_fetch_after_failure(TimePoint now, std::uint32_t interval_minutes, std::uint32_t failures,
                                   std::optional<TimePoint> failing_since, double jitter) {
    // The wait doubles with each failure until it reaches a day. With a 30-minute interval the
    // first failure waits 1 hour, the second 2 and the third 4; the sixth would be 32 and is cut
    // to 24. A feed failing for seven days skips the calculation and keeps the full day.
    std::uint64_t wait = k_hint_cap_secs;
    if (!failing_since || now - *failing_since < seconds(k_long_failing_secs)) {
        // At most 2^32 × 60 × 2^16: no overflow in 64 bits.
        const std::uint64_t product = effective_interval(interval_minutes) * 60 * (std::uint64_t{1} << std::min(failures, 16u));
        wait = std::min(product, k_hint_cap_secs);
    }
    // Jitter comes after the cap, so feeds that reached it spread out between 21.6 and 26.4 hours.
    return add_ms(now, jittered_ms(static_cast<double>(wait) * 1000.0, jitter));
}

// Writes both times from one value and clears the failure count, the failing period and the last
// error, so the next failure starts from the short wait again.
db::DbResult<std::int64_t> record_feed_fetch_success(db::Connection& c, std::string_view uid,
                                                     const FeedSuccessWrite& write) {
    auto st = NT_TRY(c.cached(
        "INSERT INTO feed_state (feed_uid, etag, last_modified, fetched_at, succeeded_at, next_fetch_at, failures, "
        "failing_since, last_error, moved_to, ttl_minutes, max_age_secs) "
        "VALUES (?1, ?2, ?3, ?4, ?4, ?5, 0, NULL, NULL, ?6, ?7, ?8) "
        "ON CONFLICT (feed_uid) DO UPDATE SET etag = excluded.etag, last_modified = excluded.last_modified, "
        "fetched_at = excluded.fetched_at, succeeded_at = excluded.succeeded_at, "
        "next_fetch_at = excluded.next_fetch_at, moved_to = excluded.moved_to, "
        "max_age_secs = excluded.max_age_secs, failures = 0, failing_since = NULL, last_error = NULL, "
        "ttl_minutes = CASE WHEN ?9 THEN excluded.ttl_minutes ELSE feed_state.ttl_minutes END"));
    // The ttl is an optional inside an optional. An unset outer one keeps the stored ttl, as for
    // an unchanged feed; a set outer one with nothing inside clears it. The flag bound last tells
    // the statement which case it is.
    std::optional<std::int64_t> ttl;
    if (write.ttl_minutes && *write.ttl_minutes)
        ttl = static_cast<std::int64_t>(**write.ttl_minutes);
    NT_TRY(st->bind_all(uid, write.etag, write.last_modified, stamp(write.now), stamp(write.next), write.moved_to, ttl,
                        as_column(write.max_age_secs), write.ttl_minutes.has_value()));
    return st->execute();
}

// The row counts for itself: a new one starts with 1 failure, an existing one adds 1. COALESCE
// keeps the earliest start of the failing period, from which the seven days are measured.
db::DbResult<std::int64_t> record_feed_fetch_failure(db::Connection& c, std::string_view uid, TimePoint now,
                                                     TimePoint next, std::string_view last_error) {
    auto st = NT_TRY(c.cached(
        "INSERT INTO feed_state (feed_uid, fetched_at, next_fetch_at, failures, failing_since, last_error) "
        "VALUES (?1, ?2, ?3, 1, ?2, ?4) "
        "ON CONFLICT (feed_uid) DO UPDATE SET fetched_at = excluded.fetched_at, "
        "next_fetch_at = excluded.next_fetch_at, last_error = excluded.last_error, "
        "failures = feed_state.failures + 1, "
        "failing_since = COALESCE(feed_state.failing_since, excluded.failing_since)"));
    NT_TRY(st->bind_all(uid, stamp(now), stamp(next), last_error));
    return st->execute();
}

// Leaves the failure count, failing_since and fetched_at as they were, so a lost network neither
// lengthens a feed's later waits nor makes it look fetched.
db::DbResult<std::int64_t> record_feed_offline(db::Connection& c, std::string_view uid, TimePoint now) {
    auto st = NT_TRY(c.cached(
        "INSERT INTO feed_state (feed_uid, next_fetch_at, last_error) VALUES (?1, ?2, 'offline') "
        "ON CONFLICT (feed_uid) DO UPDATE SET next_fetch_at = excluded.next_fetch_at, "
        "last_error = excluded.last_error"));
    NT_TRY(st->bind_all(uid, stamp(now + seconds(k_offline_retry_secs))));
    return st->execute();
}

// No next time is planned. Since an empty next time would otherwise mean due, it is the 'gone'
// error that keeps the feed out of scheduled runs.
db::DbResult<std::int64_t> record_feed_gone(db::Connection& c, std::string_view uid, TimePoint now) {
    auto st = NT_TRY(c.cached(
        "INSERT INTO feed_state (feed_uid, fetched_at, next_fetch_at, last_error) VALUES (?1, ?2, NULL, 'gone') "
        "ON CONFLICT (feed_uid) DO UPDATE SET fetched_at = excluded.fetched_at, next_fetch_at = NULL, "
        "last_error = 'gone'"));
    NT_TRY(st->bind_all(uid, stamp(now)));
    return st->execute();
}

// A database error reads the same as no posts, since the time only tunes the wait. MAX compares
// the stored texts, so their format has to sort in time order.
std::optional<TimePoint> newest_stored_post_time(db::Connection& c, std::string_view uid) {
    auto st = c.cached("SELECT MAX(published_at) FROM feed_items WHERE feed_uid = ?1");
    if (!st || !(*st)->bind_all(uid))
        return std::nullopt;
    auto newest = (*st)->query_row([](const db::Row& row) { return row.get<std::optional<std::string>>(0); });
    if (!newest || !*newest)
        return std::nullopt;
    return parse_time_text(**newest);
}

// Confirms a redirect once the same target was seen in three calls in a row. X, X, X gives
// nothing, nothing, X; with X, Y, X the count is 1 each time. From the fourth X on the target is
// returned again.
std::expected<std::optional<std::string>, CommandError> track_feed_move(std::string_view feed_uid,
                                                                        const std::optional<std::string>& moved_to) {
    auto guard = pending_feed_moves().lock();
    if (!guard)
        return std::unexpected(internal_error("moves"));
    auto& moves = **guard;
    std::optional<std::pair<std::string, std::uint8_t>> removed;
    if (const auto found = moves.find(feed_uid); found != moves.end()) {
        removed = std::move(found->second);
        // The old entry goes first, so a fetch without a redirect has already reset the count when
        // the function returns below.
        moves.erase(found);
    }
    if (!moved_to)
        return std::nullopt;
    std::uint8_t count = 1;
    // Stays at 255, because wrapping to 0 would make a long confirmed move look new.
    if (removed && removed->first == *moved_to)
        count = removed->second == 255 ? 255 : static_cast<std::uint8_t>(removed->second + 1);
    moves.emplace(std::string(feed_uid), std::pair{*moved_to, count});
    if (count >= 3)
        return *moved_to;
    return std::nullopt;
}

std::expected<std::uint32_t, CommandError> store_feed_fetch_result(FeedCache& cache, const InboxDeliveryHook& hook,
                                                                   const DueFeed& feed, const FeedFetchOutcome& outcome,
                                                                   std::uint32_t interval, TimePoint now) {
    // Called for each outcome stored here, before the cache is locked, so an answer without a
    // redirect breaks the row.
    auto confirmed = track_feed_move(feed.feed.uid, outcome.moved_to);
    if (!confirmed)
        return std::unexpected(std::move(confirmed).error());
    // Filled by the branch for a fetched feed alone; for the other outcomes it stays empty, the
    // result is 0 and nothing is delivered.
    std::vector<std::int64_t> inserted;
    {
        auto guard = cache.connection.lock();
        if (!guard)
            return std::unexpected(internal_error("the feed cache lock"));
        db::Connection& c = **guard;
        const auto& uid = feed.feed.uid;
        auto as_error = [](DbError e) { return std::unexpected(database_error_to_command_error(std::move(e))); };
        // Each branch returns the result of its write, so one check after the visit covers all
        // outcomes.
        const db::DbResult<std::int64_t> written = std::visit(
            Overloaded{
                [&](const FeedFetched& fetched) -> db::DbResult<std::int64_t> {
                    // Posts are stored before the state. If this fails, the new etag is not saved,
                    // so the next request can't be answered as unchanged while posts are absent.
                    auto ids = NT_TRY(store_feed_posts(c, uid, fetched.feed, stamp(now)));
                    inserted = std::move(ids);
                    std::optional<TimePoint> newest;
                    for (const auto& post : fetched.feed.posts)
                        if (post.published_at)
                            if (const auto at = parse_time_text(*post.published_at); at && (!newest || *at > *newest))
                                newest = at;
                    // When no fetched post has a readable date, the stored posts decide whether
                    // the feed is quiet.
                    if (!newest)
                        newest = newest_stored_post_time(c, uid);
                    FeedSuccessWrite write;
                    write.etag = fetched.etag;
                    write.last_modified = fetched.last_modified;
                    write.now = now;
                    write.next = next_fetch_after_success(now, interval, fetched.feed.ttl, outcome.max_age_secs, newest,
                                                          draw_fetch_jitter());
                    write.moved_to = *confirmed;
                    write.ttl_minutes = fetched.feed.ttl;
                    write.max_age_secs = outcome.max_age_secs;
                    return record_feed_fetch_success(c, uid, write);
                },
                [&](const FeedNotModified& same) -> db::DbResult<std::int64_t> {
                    const auto newest = newest_stored_post_time(c, uid);
                    // An unchanged answer brings no feed text and so no ttl. The stored one is
                    // used for planning, and the write leaves the ttl unset so that it is kept.
                    const auto ttl = feed.state ? feed.state->ttl_minutes : std::nullopt;
                    FeedSuccessWrite write;
                    write.etag = same.etag;
                    write.last_modified = same.last_modified;
                    write.now = now;
                    write.next =
                        next_fetch_after_success(now, interval, ttl, outcome.max_age_secs, newest, draw_fetch_jitter());
                    write.moved_to = *confirmed;
                    write.max_age_secs = outcome.max_age_secs;
                    return record_feed_fetch_success(c, uid, write);
                },
                [&](const FeedGone&) { return record_feed_gone(c, uid, now); },
                [&](const FeedRetryLater& later) {
                    // Stored as a failure with the status in its text. That text is what
                    // is_limited later compares with 429 and 503.
                    const auto next = next_fetch_after_retry(now, interval, later.seconds, draw_fetch_jitter());
                    return record_feed_fetch_failure(c, uid, now, next, "status:" + std::to_string(later.status));
                },
                [&](const FeedFailed& f) { return record_failed(c, feed, f.failure, f.status, interval, now); },
            },
            outcome.kind);
        if (!written)
            return as_error(written.error());
    }
    // The cache lock ended with the block above, so the delivery does not keep other users of the
    // cache waiting.
    if (!inserted.empty() && feed.feed.destination == FeedDestination::inbox && hook) {
        auto delivered = hook(feed, inserted);
        if (!delivered)
            return std::unexpected(std::move(delivered).error());
    }
    return static_cast<std::uint32_t>(inserted.size());
}

std::expected<void, CommandError> record_deferred_fetch_failures(FeedCache& cache,
                                                                 std::span<const DeferredFetchFailure> failures,
                                                                 bool looked_offline, std::uint32_t interval,
                                                                 TimePoint now) {
    // One lock covers the whole batch, and the first database error ends it with the remaining
    // entries unwritten.
    auto guard = cache.connection.lock();
    if (!guard)
        return std::unexpected(poisoned_lock_error());
    for (const auto& entry : failures) {
        // When the run looked offline, each entry gets the short fixed retry; otherwise each
        // counts as a real failure of its feed.
        const auto written = looked_offline
                                 ? record_feed_offline(**guard, entry.feed.feed.uid, now)
                                 : record_failed(**guard, entry.feed, entry.failure, entry.status, interval, now);
        if (!written)
            return std::unexpected(database_error_to_command_error(written.error()));
    }
    return {};
}

// Brings planned fetches forward to fit the interval given, and never pushes one back. A feed
// planned in 20 hours moves to about one hour with a 60-minute interval and no longer hints. With
// a longer interval the old plan stands until its next fetch. Returns the number of rows moved.
db::DbResult<std::int64_t> replan_feed_fetch_times(db::Connection& c, TimePoint now, std::uint32_t interval) {
    // With interval 0 an already fetched feed is not refreshed on schedule, so there is nothing to
    // bring forward.
    if (interval == 0)
        return 0;
    struct Healthy {
        std::string uid;
        std::optional<std::string> next;
        std::optional<std::int64_t> ttl;
        std::optional<std::int64_t> max_age;
    };
    // Failing, gone and offline feeds have a last error and are left out, so their waits are not
    // shortened.
    auto read = NT_TRY(c.prepare(
        "SELECT feed_uid, next_fetch_at, ttl_minutes, max_age_secs FROM feed_state "
        "WHERE failures = 0 AND last_error IS NULL"));
    // All rows are collected before the updates begin, so the loop does not change the table while
    // reading it.
    auto rows = NT_TRY(read.query_all([](const db::Row& row) -> db::DbResult<Healthy> {
        Healthy h;
        h.uid = NT_TRY(row.get<std::string>(0));
        h.next = NT_TRY(row.get<std::optional<std::string>>(1));
        h.ttl = NT_TRY(row.get<std::optional<std::int64_t>>(2));
        h.max_age = NT_TRY(row.get<std::optional<std::int64_t>>(3));
        return h;
    }));
    auto tx = NT_TRY(db::Transaction::begin(c));
    std::int64_t moved = 0;
    for (const auto& row : rows) {
        const auto planned = row.next ? parse_time_text(*row.next) : std::nullopt;
        // A missing or unreadable time already makes the feed due.
        if (!planned)
            continue;
        // Same range checks as in load_feed_states, so both plan from the same hints.
        std::optional<std::uint32_t> ttl;
        if (row.ttl && *row.ttl >= 0 && *row.ttl <= std::numeric_limits<std::uint32_t>::max())
            ttl = static_cast<std::uint32_t>(*row.ttl);
        std::optional<std::uint64_t> max_age;
        if (row.max_age && *row.max_age >= 0)
            max_age = static_cast<std::uint64_t>(*row.max_age);
        const auto candidate = next_fetch_after_success(now, interval, ttl, max_age, newest_stored_post_time(c, row.uid),
                                                        draw_fetch_jitter());
        if (candidate < *planned) {
            NT_TRY(c.execute("UPDATE feed_state SET next_fetch_at = ?2 WHERE feed_uid = ?1", row.uid, stamp(candidate)));
            ++moved;
        }
    }
    // The new times take effect together with this commit.
    NT_TRY(tx.commit());
    return moved;
}

}  // namespace nt::feeds
