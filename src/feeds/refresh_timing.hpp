#pragma once

// When each followed feed is fetched next: the due test of a run, the three timing rules
// (success, retry-later, failure) with their jitter, the writes of each fetch outcome to
// feed_state, the confirmation of announced moves, and replanning when the interval
// shortens. Everything here runs on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "feeds/feed_cache_state.hpp"
#include "feeds/feeds_table.hpp"
#include "feeds/fetch.hpp"

namespace nt::shell {
struct DbState;
}

namespace nt::feeds {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

inline constexpr std::uint32_t k_default_refresh_minutes = 60;
inline constexpr std::int64_t k_offline_retry_secs = 300;

struct FeedScheduleState {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> last_error;
    std::optional<TimePoint> fetched_at;
    std::optional<TimePoint> succeeded_at;
    std::optional<TimePoint> next_fetch_at;
    std::optional<TimePoint> failing_since;
    std::uint32_t failures = 0;
    std::optional<std::uint32_t> ttl_minutes;
    std::optional<std::uint64_t> max_age_secs;
};

struct RefreshScheduled {};
struct RefreshAllFeeds {};
struct RefreshOneFeed {
    std::string uid;
};
using RefreshTarget = std::variant<RefreshScheduled, RefreshAllFeeds, RefreshOneFeed>;

struct DueFeed {
    FeedRow feed;
    std::optional<FeedScheduleState> state;
};

struct FeedScheduleInputs {
    std::vector<DueFeed> due;
    std::uint32_t interval_minutes = k_default_refresh_minutes;
};

// Called with an Inbox feed and the ids of the posts a fetch just inserted, on the blocking
// pool, with no lock held; answers the number of bookmarks made.
using InboxDeliveryHook =
    std::function<std::expected<std::uint32_t, CommandError>(const DueFeed& feed, std::span<const std::int64_t> post_ids)>;

bool is_feed_due_for_refresh(const FeedScheduleState* state, TimePoint now, std::uint32_t interval_minutes,
                             const RefreshTarget& target, std::string_view feed_uid);

std::expected<FeedScheduleInputs, CommandError> load_feed_schedule_inputs(shell::DbState& library, FeedCache& cache,
                                                                          const RefreshTarget& target, TimePoint now);

// Every feed_state row by feed uid, each time column parsed (a text that does not parse
// counts as absent).
db::DbResult<std::vector<std::pair<std::string, FeedScheduleState>>> load_feed_states(db::Connection& cache);

// j in {-1.000, -0.999, ..., 1.000}, from the bytes of a new random UUID.
double draw_fetch_jitter();

TimePoint next_fetch_after_success(TimePoint now, std::uint32_t interval_minutes, std::optional<std::uint32_t> ttl_minutes,
                                   std::optional<std::uint64_t> max_age_secs, std::optional<TimePoint> newest_post,
                                   double jitter);
TimePoint next_fetch_after_retry(TimePoint now, std::uint32_t interval_minutes, std::uint64_t wait_secs, double jitter);
TimePoint next_fetch_after_failure(TimePoint now, std::uint32_t interval_minutes, std::uint32_t failures,
                                   std::optional<TimePoint> failing_since, double jitter);

struct FeedSuccessWrite {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    TimePoint now;
    TimePoint next;
    std::optional<std::string> moved_to;
    // Outer: whether the document was read (and so the ttl known); inner: the ttl.
    std::optional<std::optional<std::uint32_t>> ttl_minutes;
    std::optional<std::uint64_t> max_age_secs;
};
db::DbResult<std::int64_t> record_feed_fetch_success(db::Connection& cache, std::string_view uid,
                                                     const FeedSuccessWrite& write);
db::DbResult<std::int64_t> record_feed_fetch_failure(db::Connection& cache, std::string_view uid, TimePoint now,
                                                     TimePoint next, std::string_view last_error);
db::DbResult<std::int64_t> record_feed_offline(db::Connection& cache, std::string_view uid, TimePoint now);
db::DbResult<std::int64_t> record_feed_gone(db::Connection& cache, std::string_view uid, TimePoint now);

std::optional<TimePoint> newest_stored_post_time(db::Connection& cache, std::string_view uid);

// The confirmed new address (after three fetches in a row ended there), or none.
std::expected<std::optional<std::string>, CommandError> track_feed_move(std::string_view feed_uid,
                                                                        const std::optional<std::string>& moved_to);

// Records one outcome; answers the number of posts inserted.
std::expected<std::uint32_t, CommandError> store_feed_fetch_result(FeedCache& cache, const InboxDeliveryHook& hook,
                                                                   const DueFeed& feed, const FeedFetchOutcome& outcome,
                                                                   std::uint32_t interval_minutes, TimePoint now);

struct DeferredFetchFailure {
    DueFeed feed;
    FeedFetchFailure failure = FeedFetchFailure::connection;
    std::uint16_t status = 0;
};
std::expected<void, CommandError> record_deferred_fetch_failures(FeedCache& cache,
                                                                 std::span<const DeferredFetchFailure> failures,
                                                                 bool looked_offline, std::uint32_t interval_minutes,
                                                                 TimePoint now);

// With the feed cache lock held by the caller: healthy feeds planned later than the new
// interval allows move earlier. Answers how many moved.
db::DbResult<std::int64_t> replan_feed_fetch_times(db::Connection& cache, TimePoint now,
                                                   std::uint32_t interval_minutes);

}  // namespace nt::feeds
