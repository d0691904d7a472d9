#pragma once

// Carrying tools/list and tools/call to the application and its answers back. The server
// takes no access decision of its own: the application checks the level, the tool and the
// arguments, and the server only keeps the assistant's list of tools in step with the level.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp_tools/tool_args.hpp"

namespace nt::mcp {

using mcp_tools::Access;

// The one text the assistant sees for every way of not reaching the application: the
// client's own error texts are for diagnosis and would only confuse the person.
inline constexpr std::string_view k_app_unreachable =
    "Noral Tac is not running and could not be started.";
inline constexpr std::string_view k_no_answer_text = "Noral Tac could not answer";
inline constexpr std::string_view k_request_too_large =
    "This call is too large for Noral Tac: its message may hold at most 1 MiB. Send shorter "
    "arguments.";
inline constexpr std::string_view k_version_mismatch_text =
    "Noral Tac and its MCP server are of different versions. Restart the assistant's app after "
    "Noral Tac updates.";

// The pipe message version the application accepts.
inline constexpr int k_message_protocol = 2;

// The application's answer, or the text to show instead.
using AppAnswer = std::expected<nlohmann::json, std::string>;

// One exchange with the application (blocking): the message, and whether the application may
// be started when it does not answer.
using AskApp = std::function<AppAnswer(const nlohmann::json& message, bool may_start)>;

// {client, protocol, type}.
nlohmann::json tools_list_message(std::string_view client);
// {arguments, client, protocol, tool, type}; arguments as given (null when none).
nlohmann::json tool_call_message(std::string_view client, std::string_view tool,
                                 const nlohmann::json& arguments);
// {caller "mcp", message}.
nlohmann::json app_envelope(const nlohmann::json& message);

// The exchange through the application client: a call too large to send becomes
// k_request_too_large, every other client failure k_app_unreachable.
AppAnswer ask_app(const nlohmann::json& message, bool may_start);

// The level an answer carries in `access`, when it carries one of the three exact texts.
std::optional<Access> answer_access(const nlohmann::json& answer);
// The level a list answer stands for: off when the application could not be asked or named
// no level.
Access list_level(const AppAnswer& answer);

// What a tools/call gets: a tool result, or a -32602 error with its message.
struct CallOutcome {
    // Compact JSON of the CallToolResult when there is no protocol error.
    std::string tool_result;
    std::optional<std::string> invalid_params;
};

// {content:[{type:"text",text}], isError:true}.
std::string error_tool_result(std::string_view text);
// The mapping of one application answer. With `refusals_as_tool_errors` (the revisions from
// 2025-11-25 on) arguments the application refused are a tool result with isError, not a
// -32602; an unknown tool stays a protocol error in every revision.
CallOutcome answer_to_tool_result(const nlohmann::json& answer,
                                  bool refusals_as_tool_errors = false);

// Whether the last level seen let assistants add: decides when the assistant is told that
// the list of tools has changed.
class AddsAllowed {
public:
    enum class State : std::uint8_t { unknown, no, yes };

    // A tools/list answered at this level: never a change to announce.
    void note_list(Access level);
    // A call's answer with its level (none leaves the state): true when the list changed
    // between two known states.
    bool note_call(std::optional<Access> level);
    State state() const { return state_; }

private:
    State state_ = State::unknown;
};

}  // namespace nt::mcp
