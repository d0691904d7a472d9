#pragma once

// The feed cache database, feeds.db beside the library: everything fetched from feeds, kept
// apart so that it can be set aside, remade or emptied without touching the bookmarks. The
// file is checked at every start; an unusable one is moved to feeds.damaged.db and replaced,
// and when even that fails the run keeps an empty cache in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace nt::feeds {

// "NTFC" read as a big-endian 32-bit number.
inline constexpr std::int64_t k_feed_cache_application_id = 0x4E544643;
inline constexpr std::int64_t k_feed_cache_version = 5;
inline constexpr int k_feed_cache_busy_timeout_ms = 5000;

// Opens (creating a missing file), checks, configures and migrates a cache file; the error
// is a text saying why the file cannot be used. Files from outside (archives) pass through
// here too, so the connection is hardened and any schema object the steps do not make is
// refused before anything runs on the file.
std::expected<db::Connection, std::string> open_feed_cache(const std::filesystem::path& path);

// Busy timeout, write-ahead log, normal synchronisation and nt_feed_match.
db::DbResult<void> configure_feed_cache(db::Connection& connection);
db::DbResult<void> migrate_feed_cache(db::Connection& connection);
// Registers nt_feed_match on a connection.
db::DbResult<void> register_feed_match(db::Connection& connection);

struct OpenedFeedCache {
    db::Connection connection;
    std::optional<std::filesystem::path> set_aside;
};
// Opens feeds.db in the folder; a file that cannot be used is set aside as
// feeds.damaged.db (with its companions) and a new one made.
db::DbResult<OpenedFeedCache> open_or_remake_feed_cache(const std::filesystem::path& folder);

db::DbResult<db::Connection> open_memory_feed_cache();

struct MadeFeedCache {
    std::filesystem::path path;
    db::Connection connection;
};
// The start-up form: open or remake, else memory; failures are lines on standard error.
std::optional<MadeFeedCache> make_feed_cache(const std::filesystem::path& library_folder);

// Empties all three tables in one transaction, then compacts the file.
db::DbResult<void> clear_feed_cache(db::Connection& connection);

// The folding nt_feed_match compares with: Unicode lower case, then ё as е and final
// sigma as σ.
std::string fold_for_match(std::string_view text);

// feeds.db in the folder of the library file ("feeds.db" when it has no folder part).
std::filesystem::path feed_cache_path_for_library(const std::filesystem::path& library_file);

}  // namespace nt::feeds
