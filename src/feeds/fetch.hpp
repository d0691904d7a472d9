#pragma once

// Fetching one feed address: the guarded request loop with the feed client, the capped body
// and every answer turned into one FeedFetchOutcome. A fetch never fails as a call; refusals,
// time-outs, bad statuses, oversized bodies and challenge pages are outcomes, so that the
// refresh run can record each feed and the schedule can plan the next attempt from it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/url/url.hpp"
#include "feeds/parse.hpp"
#include "web/http_client.hpp"

namespace nt {
class BlockingPool;
}

namespace nt::feeds {

// The same for the refresh run and the preview.
inline constexpr const web::FetchSettings& feed_fetch_limits = web::FEED_FETCH;

enum class FeedFetchFailure : std::uint8_t { refused, timeout, connection, blocked, status, parse, too_large };

struct FeedValidators {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

struct FeedFetched {
    ParsedFeed feed;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};
struct FeedNotModified {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};
struct FeedGone {};
struct FeedRetryLater {
    std::uint64_t seconds = 0;  // 0 to 86400
    std::uint16_t status = 0;   // 429 or 503
};
struct FeedFailed {
    FeedFetchFailure failure = FeedFetchFailure::connection;
    std::uint16_t status = 0;  // meaningful for FeedFetchFailure::status only
};

using FeedFetchKind = std::variant<FeedFetched, FeedNotModified, FeedGone, FeedRetryLater, FeedFailed>;

struct FeedFetchOutcome {
    FeedFetchKind kind = FeedFailed{};
    // From the final answer's cache-control; absent when no answer came.
    std::optional<std::uint64_t> max_age_secs;
    // The final address when every redirect on the way was permanent and it differs from
    // the requested one.
    std::optional<std::string> moved_to;
};

// The failure when the outcome is Failed.
std::optional<FeedFailed> feed_fetch_failure_of(const FeedFetchOutcome& outcome);

// Fetches the feed and parses its body on the parse threads. Never throws for network
// reasons; the outcome says what happened.
boost::asio::awaitable<FeedFetchOutcome> fetch_feed_body(url::Url address, FeedValidators validators,
                                                         web::FetchSettings limits = feed_fetch_limits);

// "refused", "timeout", "connection", "blocked", "status:404", "parse", "too_large".
std::string feed_fetch_error_code(FeedFetchFailure failure, std::uint16_t status);

// What the feed preview tells the person about a failed fetch.
std::string feed_preview_failure_message(FeedFetchFailure failure, std::uint16_t status);

// The max-age of a cache-control header, at most 86400; none with no-store or no-cache.
std::optional<std::uint64_t> parse_cache_max_age(std::string_view header);

// Seconds of a retry-after header (a number or an HTTP date), 0 to 86400.
std::optional<std::uint64_t> parse_retry_after(std::string_view header, std::chrono::system_clock::time_point now);

// Whether a 2xx body that is no feed is a bot-challenge page (looks at the first 64 KiB).
bool looks_like_challenge_page(std::string_view body);

}  // namespace nt::feeds
