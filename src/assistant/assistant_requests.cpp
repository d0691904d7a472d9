/*
 * Answers one assistant request with one JSON reply, passing it through a chain of checks that
 * each return early: message shape, protocol, presence of a tool name, known tool, access level. A
 * request that passes them all runs its tool with a context that also collects what the tool
 * captured or changed, and both go back to the caller beside the reply. On the way the calling
 * client and the time are stored in app_settings, at a limited rate.
 */
#include "assistant/assistant_requests.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "assistant/assistant_text.hpp"
#include "assistant/assistant_tools.hpp"
#include "capture/extension_messages.hpp"
#include "capture/mcp_settings.hpp"
#include "core/json_write.hpp"
#include "core/overloaded.hpp"
#include "core/time.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_specs.hpp"
#include "store/settings.hpp"

namespace nt::assistant {

namespace {

using Json = nlohmann::json;
namespace ra = mcp_tools;

#ifndef NT_APP_VERSION
// A fallback for builds that do not define the version.
#define NT_APP_VERSION "0.0.0"
#endif

constexpr std::string_view k_incompatible = "Noral Tac and its MCP server versions do not match";
constexpr std::string_view k_access_off =
    "Noral Tac has access for AI assistants turned off. The person can turn it on in Noral "
    "Tac: Settings \u2192 Connections.";
constexpr std::string_view k_access_read_only =
    "Noral Tac lets AI assistants only read the library. The person can allow adding in Noral "
    "Tac: Settings \u2192 Connections.";
constexpr auto k_contact_refresh = std::chrono::seconds(60);

std::string incompatible_protocol_reply() {
    Json reply{{"code", "incompatible_protocol"},
               {"message", k_incompatible},
               {"ok", false},
               {"protocol", k_assistant_protocol},
               {"version", NT_APP_VERSION}};
    return json::write_json_value_compact(reply);
}

// `ok` is true even when the key is "error": the request was understood and answered, and the tool
// or the access level said no. Malformed requests go through pipe_error_reply instead.
std::string tool_reply(ra::Access access, const char* key, Json value) {
    Json reply{{"access", ra::access_name(access)}, {"ok", true}};
    reply[key] = std::move(value);
    return json::write_json_value_compact(reply);
}

// The same with a result written already.
std::string tool_reply_text(ra::Access access, std::string_view result) {
    // The result goes in as it stands, so it must be one complete JSON value; anything else would
    // break the whole reply.
    json::JsonWriter w;
    w.begin_object().key("access").string(ra::access_name(access)).key("ok").boolean(true);
    w.key("result").raw_value(result).end_object();
    return w.take();
}

// A read that fails looks the same as a setting that is absent, so note_contact() then simply
// writes.
std::optional<std::string> stored_setting(db::Connection& connection, std::string_view key) {
    auto value = store::read_app_setting_value(connection, key);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// Written at most once a minute per client, so that a busy assistant does not turn every
// tool call into a settings write and an event.
bool note_contact(db::Connection& connection, const std::string& client,
                  std::chrono::system_clock::time_point now) {
    const auto last_client = stored_setting(connection, "mcp_last_client");
    const auto last_at = stored_setting(connection, "mcp_last_at");
    if (last_client && *last_client == client && last_at) {
        // With 12:00:00 stored, the same client is skipped at 12:00:59 and written at 12:01:00. A
        // stored time later than now, as after the clock was set back, does not hold writes up,
        // nor does one that cannot be parsed. Two clients taking turns are written on every
        // change.
        if (auto at = parse_timestamp_text(*last_at); at && *at <= now && now - *at < k_contact_refresh)
            return false;
    }
    // One statement for both rows, so that client and time change together.
    auto upsert = connection.cached(
        "INSERT INTO app_settings (key,value) VALUES ('mcp_last_client',?1),('mcp_last_at',?2) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    // A failure here or below gives false and no more: the contact record is a side matter, and
    // the tool still runs.
    if (!upsert)
        return false;
    if (!(*upsert)->bind_all(std::string_view(client), std::string_view(format_timestamp_text(now))))
        return false;
    return (*upsert)->execute().has_value();
}

}  // namespace

AssistantResult handle_assistant_tool_request(db::Connection& connection,
                                              store::UndoJournal& journal, const Json& value,
                                              std::chrono::system_clock::time_point now) {
    AssistantResult out;
    auto message = ra::deserialize_Message_from_value(value);
    if (!message) {
        out.reply = capture::pipe_error_reply("invalid_request", capture::k_unknown_message);
        return out;
    }
    if (message->protocol != k_assistant_protocol) {
        out.reply = incompatible_protocol_reply();
        return out;
    }
    const ra::Access access = capture::read_mcp_access(connection);
    // A message without a tool asks for the access level. It is answered even when access is off,
    // and leaves no contact.
    if (!message->tool) {
        out.reply = json::write_json_value_compact(
            Json{{"access", ra::access_name(access)}, {"ok", true}});
        return out;
    }
    const std::string& tool = *message->tool;
    const mcp_tools::ToolSpec* spec = mcp_tools::find_tool_spec(tool);
    if (spec == nullptr) {
        out.reply = capture::pipe_error_reply("unknown_tool", "Noral Tac has no tool " + tool);
        return out;
    }
    std::string client = recognise_assistant_client(message->client);
    // Before the access check, so that the settings page also learns of a refused caller.
    out.contact_noted = note_contact(connection, client, now);

    // Tested ahead of access_allows() so that access turned off gets its own message, not the
    // read-only one.
    if (access == ra::Access::off) {
        out.reply = tool_reply(access, "error", std::string(k_access_off));
        return out;
    }
    if (!mcp_tools::access_allows(access, *spec)) {
        out.reply = tool_reply(access, "error", std::string(k_access_read_only));
        return out;
    }
    // `client` is moved away here, so note_contact() has to come before. The last two members
    // start empty for the tool to fill.
    AssistantToolContext context{connection, journal, std::move(client), std::nullopt, {}};
    ToolOutcome outcome = run_assistant_tool(tool, message->arguments(), context);
    // An ArgumentError means the call itself was malformed, so it takes the protocol error form; a
    // ToolError is an answer from the tool and keeps the access level beside it.
    out.reply = std::visit(
        Overloaded{
            [&](Json& result) { return tool_reply(access, "result", std::move(result)); },
            [&](ResultText& result) { return tool_reply_text(access, result.json); },
            [&](ToolError& error) { return tool_reply(access, "error", std::move(error.text)); },
            [&](ArgumentError& error) {
                return capture::pipe_error_reply("invalid_params", error.text);
            },
        },
        outcome);
    // Copied out whatever the outcome, so that anything the tool recorded before it reported an
    // error still reaches the caller.
    out.captured = std::move(context.captured);
    out.changed = std::move(context.changed);
    return out;
}

}  // namespace nt::assistant
