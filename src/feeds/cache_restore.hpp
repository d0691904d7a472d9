#pragma once

// Putting a feed cache file from elsewhere (a backup archive) into the running cache. The
// file goes through the same hardened open as the cache's own file before anything of it
// is copied, so a file carrying tables, triggers or views of its own never reaches the live
// cache.

#include <expected>
#include <filesystem>
#include <string>

#include "feeds/feed_cache_state.hpp"

namespace nt::feeds {

// Checks the file and copies it into the live connection with SQLite's backup interface,
// under the feed cache lock; the error is the text to report. A refused file, or a copy that
// fails part way, leaves the live cache as it was.
std::expected<void, std::string> restore_feed_cache_from_file(FeedCache& cache,
                                                              const std::filesystem::path& source);

// Only the check: opens the file as a feed cache (which migrates it to this build's
// version) and closes it again.
std::expected<void, std::string> check_outside_feed_cache_file(const std::filesystem::path& source);

}  // namespace nt::feeds
