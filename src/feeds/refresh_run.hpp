#pragma once

// Refresh runs (one at a time in the process, at most four fetches at once, one per host
// with a pause between a host's feeds), the background refresh that newly followed feeds
// start, and the scheduler that runs the due feeds every few minutes and sweeps the cache
// once a day.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "feeds/refresh_timing.hpp"
#include "shell/app_handle.hpp"

namespace nt::feeds {

inline constexpr std::string_view k_feeds_refresh_event = "feeds-refresh";

// Saves an Inbox feed's new posts as bookmarks (the saving of posts provides it and
// registers it at set-up). Without one, an Inbox feed's posts stay in the cache unsaved.
using InboxDelivery = std::function<std::expected<std::uint32_t, CommandError>(
    const shell::AppHandle& app, const FeedRow& feed, std::span<const std::int64_t> post_ids)>;
void set_inbox_delivery(InboxDelivery deliver);

// The host text a run groups feeds by (empty when the address does not parse).
std::string feed_host(std::string_view address);

// Runs the refresh for the target; fails only when the run's inputs could not be read.
boost::asio::awaitable<std::expected<void, CommandError>> run_feed_refresh(shell::AppHandle app,
                                                                           RefreshTarget target);

// What a run fetches with and how long a host rests between two of its feeds; the plain
// form above uses fetch_feed_body and one second.
using FeedFetcher = std::function<boost::asio::awaitable<FeedFetchOutcome>(BlockingPool& pool, url::Url address,
                                                                           FeedValidators validators)>;
struct RefreshRunOptions {
    FeedFetcher fetch;
    std::chrono::milliseconds host_gap{1000};
};
boost::asio::awaitable<std::expected<void, CommandError>> run_feed_refresh(shell::AppHandle app, RefreshTarget target,
                                                                           RefreshRunOptions options);

// True when the run saw at least two hosts and every outcome was a time-out or a
// connection failure.
struct HostFailure {
    std::string host;
    std::optional<FeedFetchFailure> failure;
};
bool fetch_failures_look_offline(std::span<const HostFailure> outcomes);

// Starts a run in the background (one feed with a uid, else the due feeds) and returns at
// once.
void spawn_feed_refresh_task(const shell::AppHandle& app, std::optional<std::string> feed_uid);

// The scheduler's waits, counted on the feed clock's running time (feeds/feed_clock.hpp);
// the defaults are the application's.
struct FeedSchedulerTimes {
    std::chrono::milliseconds start_delay{30'000};
    std::chrono::milliseconds pass{30'000};
    std::chrono::milliseconds run_gap{300'000};
    std::chrono::milliseconds woke_after{900'000};
    std::chrono::milliseconds wake_pause{10'000};
    std::chrono::milliseconds sweep_gap{86'400'000};
};
boost::asio::awaitable<void> feed_scheduler_loop(shell::AppHandle app, FeedSchedulerTimes times = {});

// Starts the scheduler loop; call once, from the application set-up (tests give other
// times).
void start_feed_scheduler(const shell::AppHandle& app, FeedSchedulerTimes times = {});

// The daily sweep of the feed cache against the followed feeds (blocking).
std::expected<void, CommandError> sweep_feed_cache(const shell::AppHandle& app);

}  // namespace nt::feeds
