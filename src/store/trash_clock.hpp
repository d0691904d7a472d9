#pragma once

// Emptying the trash on running time: a bookmark trashed more than 30 days ago is deleted
// for good only once the application has run for 24 hours since it last came back from an
// absence, so someone returning after weeks away still has a day to rescue things.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"

namespace nt::store {

inline constexpr std::string_view k_trash_clock_looked_key = "trash_clock_looked";
inline constexpr std::string_view k_trash_clock_wait_key = "trash_clock_wait_ms";
// A longer gap between two passes means the application was not running.
inline constexpr std::int64_t k_trash_clock_max_gap_seconds = 172800;
inline constexpr std::int64_t k_trash_clock_wait_ms = 86400000;
inline constexpr std::int64_t k_trash_keep_seconds = 2592000;

// One pass of the clock at `now` (UTC), under the library lock: advances the stored clock,
// and once the wait has run out purges the bookmarks trashed at or before now - 30 days.
// Answers the purged ids (empty while waiting). The hourly maintenance calls it each pass.
db::DbResult<std::vector<std::int64_t>> run_trash_clock(
    db::Connection& connection, std::chrono::system_clock::time_point now,
    const std::function<void()>& wake_picture_cleanup = {});

}  // namespace nt::store
