#pragma once

// Opening the library: deciding whether a file may be used at all, moving an earlier
// build's library aside, setting the connection up and bringing its schema up to date.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "store/library_state.hpp"
#include "store/migrations.hpp"

namespace nt::store {

inline constexpr int k_library_busy_timeout_ms = 5000;
// "NTLB" read as one big-endian 32-bit integer.
inline constexpr std::int64_t k_library_application_id = 0x4E544C42;

// The options every library connection runs with. Triggers and views only call functions
// registered as innocuous, and a trigger's own writes never fire triggers again. Every write
// that fires triggers keeps a statement journal; holding it in memory instead of a temporary
// file doubles the speed of single-bookmark inserts.
inline constexpr std::string_view k_library_connection_options =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA cache_size = -65536;"
    "PRAGMA trusted_schema = OFF;"
    "PRAGMA recursive_triggers = OFF;"
    "PRAGMA temp_store = MEMORY;";

struct LibraryPaths {
    std::filesystem::path db_path;
    std::filesystem::path backups_folder;
};

// The SQL functions a library connection needs; an empty function is skipped.
struct LibraryHooks {
    // Every function the schema's triggers and views call.
    std::function<db::DbResult<void>(db::Connection&)> register_functions;
    // The sort-key functions for the sort language stored in the library.
    std::function<db::DbResult<void>(db::Connection&)> register_sort_functions;
};

struct OpenedLibrary {
    db::Connection connection;
    // The earlier build's library this open moved out of the way.
    std::optional<std::filesystem::path> moved_aside;
};

using OpenLibraryResult = std::expected<OpenedLibrary, OpenFailure>;

OpenLibraryResult open_library(const LibraryPaths& paths,
                               const std::vector<MigrationStep>& migrations, std::int64_t supported,
                               const LibraryHooks& hooks);

// The application's SQL functions and the sort functions for the stored language.
LibraryHooks library_sql_hooks();

// The library of the state with this build's migrations.
OpenLibraryResult open_current_library(const Library& library,
                                       const LibraryHooks& hooks = library_sql_hooks());

struct QuickCheckResult {
    bool sound = true;
    std::string report;  // the problems joined with "; " when not sound
};
db::DbResult<QuickCheckResult> quick_check_library(db::Connection& connection);

OpenFailure open_failure_from_error(const DbError& error,
                                    const std::filesystem::path& library_path);

}  // namespace nt::store
