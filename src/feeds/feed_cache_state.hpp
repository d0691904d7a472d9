#pragma once

// The feed cache as the application shares it: where feeds.db lives and the one connection
// to it behind "the feed cache lock". Kept apart from the cache's operations so that the
// shell's state registry can name it without linking them.

#include <filesystem>

#include "core/lock.hpp"
#include "core/sqlite.hpp"

namespace nt::feeds {

struct FeedCache {
    FeedCache() = default;
    FeedCache(std::filesystem::path cache_path, db::Connection cache_connection)
        : path(std::move(cache_path)), connection(std::move(cache_connection)) {}

    // Computed at start-up; kept even while the cache runs in memory.
    std::filesystem::path path;
    // The feed cache lock. Every reader and writer takes it for the whole of its work and
    // never takes the library lock while holding it.
    PoisonableMutex<db::Connection> connection;
};

}  // namespace nt::feeds
