#pragma once

// The thread that opens the library off the main thread, registers the open library and
// then looks after it for the rest of the run.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_handle.hpp"

namespace nt::store {
class Library;
}

namespace nt::shell {

struct DbState;

inline constexpr std::chrono::seconds k_maintenance_round_interval{3600};

// Starts the library thread (detached). When no thread can be created the caller stops
// with the failure text.
std::expected<void, std::string> spawn_library_open_thread(const AppHandle& app);

// The body of that thread: open, register, publish, then the maintenance loop. Returns
// only when the open failed or the application's background threads are asked to stop.
void run_library_thread(const AppHandle& app);

// Rounds of upkeep for the open library, one an hour. Returns only when the background
// threads are asked to stop.
void run_library_maintenance_loop(const AppHandle& app, store::Library& library,
                                  const std::shared_ptr<DbState>& state,
                                  const std::optional<std::string>& moved_aside);

}  // namespace nt::shell
