#pragma once

// The sync commands of the front end: turning sync on and off, joining the group again,
// starting the group over with a fresh sign-in, and acting on the group's devices through the
// running client. Each command that changes the sync state answers the status record and
// emits it as "sync-status"; refusals are the error payload.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "sync/session_types.hpp"
#include "sync_service/state.hpp"
#include "sync_service/status.hpp"

namespace nt::sync_service {

template <typename T>
using SyncCommandResult = std::expected<T, CommandError>;

// The refusals the commands share.
inline constexpr std::string_view k_sync_not_running = "Sync is not running";
inline constexpr std::string_view k_sync_is_off = "Sync is off";
inline constexpr std::string_view k_not_a_device_id = "Not a device id";

// A sign-in kept for the next client expires once it is older than this.
inline constexpr std::chrono::seconds k_start_over_sign_in_life{540};
// When start_over's follow-up looks again, so that a sign-in nobody took expires.
inline constexpr std::chrono::seconds k_start_over_follow_up{541};

boost::asio::awaitable<SyncCommandResult<SyncStatus>> enable_sync(shell::AppHandle app,
                                                                  std::optional<std::string> name);
// Also what an account deletion runs.
SyncCommandResult<SyncStatus> disable_sync(const shell::AppHandle& app);
SyncCommandResult<SyncStatus> join_sync_again(const shell::AppHandle& app);
// The e-mail address the code went to.
boost::asio::awaitable<SyncCommandResult<std::string>> send_start_over_code(shell::AppHandle app);
boost::asio::awaitable<SyncCommandResult<SyncStatus>> start_over(shell::AppHandle app,
                                                                 std::string code);
// Hands a kept start-over sign-in to the running client, or drops it once it is too old.
void deliver_start_over_sign_in(const shell::AppHandle& app, SyncState& state);

// Sends the action to the running client: "Sync is not running" when none runs or its
// channel closed, and then nothing changed. Once sent, the last error is cleared.
SyncCommandResult<SyncStatus> send_sync_session_command(const shell::AppHandle& app,
                                                        SyncState& state,
                                                        sync::SessionAction action);

SyncCommandResult<SyncStatus> approve_device(const shell::AppHandle& app, std::string_view device);
SyncCommandResult<SyncStatus> reject_device(const shell::AppHandle& app, std::string_view device);
SyncCommandResult<SyncStatus> remove_device(const shell::AppHandle& app, std::string_view device);
SyncCommandResult<SyncStatus> rename_device(const shell::AppHandle& app, std::string_view device,
                                            std::string_view name);
SyncCommandResult<SyncStatus> request_main(const shell::AppHandle& app);
SyncCommandResult<SyncStatus> answer_main_request(const shell::AppHandle& app, bool allow);
SyncCommandResult<SyncStatus> sync_now(const shell::AppHandle& app);
SyncCommandResult<SyncStatus> dismiss_sync_notice(const shell::AppHandle& app, std::string_view id);
// On the blocking pool: the log flushed, then shown in the file manager (or its folder).
SyncCommandResult<void> reveal_sync_log(const shell::AppHandle& app);

// What ends a signed-out person's sync: the running client is taken out, the session facts
// cleared and the start task woken. Installed as the account's session-ended listener.
void stop_sync_after_sign_out(const shell::AppHandle& app);

// Fills in the account's hooks: turning sync off after the account was deleted, and the
// end of a session. Part of init_sync_state when the account state is registered.
void install_sync_account_hooks(const shell::AppHandle& app);

}  // namespace nt::sync_service
