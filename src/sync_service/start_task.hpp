#pragma once

// The one long-lived task that decides, round after round, whether a sync client runs for
// the signed-in account and the open library: it starts one, replaces one that no longer
// fits, or stops one, and keeps the short text of its last round for the status and the log.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.hpp"

namespace nt::sync_service {

class SyncState;

// The start-state texts, one per way a round can end.
inline constexpr std::string_view k_start_sync_off = "sync off";
inline constexpr std::string_view k_start_no_relay = "no relay in this build";
inline constexpr std::string_view k_start_no_library = "no library ready";
inline constexpr std::string_view k_start_stopped = "stopped until the person acts";
inline constexpr std::string_view k_start_no_token = "no account token";
inline constexpr std::string_view k_start_changed = "not started: changed while waiting";
inline constexpr std::string_view k_start_no_identity = "this device's identity can't be kept";
inline constexpr std::string_view k_start_running = "running";

// How long a round waits before the next one, unless woken.
inline constexpr std::chrono::seconds k_round_wait_long{300};
inline constexpr std::chrono::seconds k_round_wait_short{60};

// Return once the application's lifecycle says running (at once when it does), or once it
// says not running. Without a lifecycle the application counts as running for good.
boost::asio::awaitable<void> await_app_running(shell::AppHandle app);
boost::asio::awaitable<void> await_app_not_running(shell::AppHandle app);

// Gives the start task one wake-up: its current wait ends and the next round begins.
void wake_sync_start(SyncState& state);

// The task body; never returns on its own.
boost::asio::awaitable<void> run_sync_start_task(shell::AppHandle app);
// Spawns the task on the runtime; init_sync_state does this once.
void spawn_sync_start_task(const shell::AppHandle& app);

// start_over's follow-up: after 541 s, one more look at a kept start-over sign-in, so one
// that no client took expires.
boost::asio::awaitable<void> start_over_follow_up(shell::AppHandle app);

}  // namespace nt::sync_service
