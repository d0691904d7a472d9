#pragma once

// The feed list with its state as the commands and neighbours need it from the runtime, and
// the "feeds-changed" event that tells the page the list changed. Header-only: these run in
// command tasks (the command frame), which the feed library itself does not link.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/frame.hpp"
#include "feeds/feed_clock.hpp"
#include "feeds/feeds_table.hpp"
#include "feeds/post_store.hpp"
#include "shell/managed_states.hpp"

namespace nt::feeds {

inline constexpr std::string_view k_feeds_changed_event = "feeds-changed";

// The library's rows, then, when the feed cache runs, their state from it: two jobs on the
// blocking pool, one lock each. Without a running cache the rows come back as read.
inline boost::asio::awaitable<shell::CommandResult<std::vector<FeedRow>>> load_feeds_with_state(
    shell::AppHandle app) {
    auto state = app.states().get<shell::DbState>();
    if (!state)
        co_return std::unexpected(internal_error("the library is not open"));
    auto rows = co_await commands::run_library_job(app, state,
                                                   [](db::Connection& c) { return list_library_feeds(c); });
    if (!rows)
        co_return std::unexpected(std::move(rows).error());
    auto cache = app.states().get<shell::FeedCache>();
    if (!cache)
        co_return std::move(*rows);
    // The job is a named local: a lambda that owns a vector as a temporary inside a co_await
    // expression is destroyed twice by this compiler's coroutines.
    auto job = [cache, clock = feed_clock_of(app), listed = std::move(*rows)]() mutable -> shell::CommandResult<std::vector<FeedRow>> {
        auto guard = cache->connection.lock();
        if (!guard)
            return std::unexpected(poisoned_lock_error());
        if (auto filled = load_feed_summaries(**guard, listed, clock->now_text()); !filled)
            return std::unexpected(database_error_to_command_error(filled.error()));
        return std::move(listed);
    };
    auto filled = co_await commands::run_blocking_job(app, std::move(job));
    co_return filled;
}

// Emits "feeds-changed" for a list the caller already has; a failure is dropped.
inline void emit_feeds_changed(const shell::AppHandle& app, std::span<const FeedRow> feeds) {
    try {
        app.emit(k_feeds_changed_event, records::serialize_feeds_changed(feeds));
    } catch (...) {
        // A lost event only leaves the page's list stale until the next one.
    }
}

// Loads the list with state and emits it; nothing is emitted or reported when either fails.
inline boost::asio::awaitable<void> notify_feeds_changed(shell::AppHandle app) {
    auto feeds = co_await load_feeds_with_state(app);
    if (feeds)
        emit_feeds_changed(app, *feeds);
}

}  // namespace nt::feeds
