#pragma once

// The capture socket's server: the browser host and the assistant server connect, write one
// JSON line (the envelope) and read one JSON line back. Each request runs on the blocking
// pool under the library lock; its announcements go out before the answer.

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "assistant/assistant_requests.hpp"
#include "capture/capture_channel.hpp"
#include "capture/mcp_settings.hpp"

namespace nt::shell {
class AppHandle;
struct DbState;
}  // namespace nt::shell

namespace nt::capture {

// Cut-off for one request line, its line feed included, plus the one byte that shows it is
// longer.
inline constexpr std::size_t k_request_read_limit = 1048577;

// Loads the stored contacts, takes the first-instance flag, listens and starts the accept
// loop on the runtime; returns at once. The outcome is recorded in the channel and sent
// with "capture-status".
void start_capture_pipe_server(const shell::AppHandle& app, std::shared_ptr<shell::DbState> db,
                               std::shared_ptr<ChannelState> channel);

struct AssistantHandled {
    assistant::AssistantResult result;
    // The status read again once the request noted its caller.
    std::optional<McpStatus> status;
};

// One assistant-tool request on the blocking pool: the library lock, then the journal lock,
// for the whole request; either one poisoned is the database error reply.
AssistantHandled handle_assistant_pipe_request(shell::DbState& db, const nlohmann::json& message);

// The status with the current time, as "capture-status".
void emit_capture_status(const shell::AppHandle& app, ChannelState& channel);

// One line on standard error, written whole.
void write_capture_log(std::string_view prefix, std::string_view text);

// Called once the library has opened: the server with the registered library and channel.
void start_capture_pipe_server_for(const shell::AppHandle& app);

}  // namespace nt::capture
