#pragma once

// Repairs what crashes, outside changes and purges leave between the rows of
// offline_copies and the folders beside the library: rows whose copy is missing or names
// another address go with their folders, numbered folders without a row go, and staging
// and set-aside folders more than a day old go. Runs under the library lock, file work
// included, so it never meets an install, delete or load half-way.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/sqlite.hpp"
#include "shell/app_handle.hpp"

namespace nt::web::offline {

// True when the copy folder lacks article.html, or its article.json names another url.
bool offline_copy_is_missing_or_stale(const std::filesystem::path& offline_folder,
                                      std::int64_t bookmark_id, std::string_view url);

// The number of rows removed as broken or stale.
db::DbResult<std::int64_t> sweep_broken_offline_copies(
    db::Connection& connection,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

inline constexpr std::string_view k_sweep_failure_prefix =
    "Sweeping offline copies failed, will try again: ";

// Adds the sweep to the hourly library maintenance.
void install_offline_copy_sweep(shell::AppServices& services);

}  // namespace nt::web::offline
