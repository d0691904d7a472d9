#pragma once

// The sync report: a plain text of what sync is doing, for a person to paste into a support
// message. Devices appear by short ids; no key, token or full relay address is ever in it.

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "sync_service/state.hpp"

namespace nt::sync_service {

// Runs on the blocking pool: it reads files and waits for the log's flush.
std::string build_sync_report(const shell::AppHandle& app);

// The relay address as the report shows it: its host, and the port when not the default.
std::string relay_host_for_report(std::string_view relay_address);

// What the library key file looks like, without changing it. `client_account` is the
// running client's account, none when no client runs.
std::string describe_key_file(SyncState& state, const std::optional<std::string>& client_account);

}  // namespace nt::sync_service
