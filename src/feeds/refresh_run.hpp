#pragma once

// Refresh runs (one at a time in the process, at most four fetches at once, one per host
// with a pause between a host's feeds), the background refresh that newly followed feeds
// start, and the scheduler that runs the due feeds every few minutes and sweeps the cache
// once a day.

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

// Starts a run in the background (one feed with a uid, else the due feeds) and returns at
// once.
void spawn_feed_refresh_task(const shell::AppHandle& app, std::optional<std::string> feed_uid);

// Starts the scheduler loop; call once, from the application set-up.
void start_feed_scheduler(const shell::AppHandle& app);

// The daily sweep of the feed cache against the followed feeds (blocking).
std::expected<void, CommandError> sweep_feed_cache(const shell::AppHandle& app);

}  // namespace nt::feeds
