#pragma once

// The Reading list's progress and its upkeep: storing how far a saved page was read (and
// marking it read at the end), and the hourly pass that takes read bookmarks off the list
// some days after they were read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"

namespace nt::store {

// Stores the progress, clamped to 0..1 (NaN as 0), on a live bookmark; reaching 1 marks it
// read when reading_mark_at_end is on. Nothing is written when nothing would change.
// Answers the bookmark read back with its tags, none when no bookmark has the id.
db::DbResult<std::optional<Bookmark>> set_bookmark_reading_progress(db::Connection& connection,
                                                                    std::int64_t id,
                                                                    double progress);

// The housekeeping pass at `now` (UTC), under the library lock: in one transaction takes
// every live bookmark read at or before now - reading_keep_days off the Reading list, and
// answers their ids. A keep time reaching back before the year 0 keeps them for ever. The
// hourly maintenance calls it each pass.
db::DbResult<std::vector<std::int64_t>> tidy_reading_list(
    db::Connection& connection, std::chrono::system_clock::time_point now);

}  // namespace nt::store
