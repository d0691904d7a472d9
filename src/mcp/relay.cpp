/*
 * Builds the messages sent to the application, makes the exchange, and translates the reply into
 * what a tools/call returns. ask_app folds each failure into an AppAnswer, and a reply then goes
 * to answer_to_tool_result for its content and to answer_access for its level. AddsAllowed
 * remembers the last level, to tell when the list of tools has changed.
 */
#include "mcp/relay.hpp"

#include <exception>

#include "core/json_write.hpp"
#include "mcp_tools/tool_specs.hpp"
#include "relay/app_client.hpp"

namespace nt::mcp {

nlohmann::json tools_list_message(std::string_view client) {
    return {{"type", "mcp"}, {"protocol", k_message_protocol}, {"client", client}};
}

nlohmann::json tool_call_message(std::string_view client, std::string_view tool,
                                 const nlohmann::json& arguments) {
    // A call is the list message with two more members; the presence of `tool` is what tells them
    // apart.
    nlohmann::json message = tools_list_message(client);
    message["tool"] = tool;
    message["arguments"] = arguments;
    return message;
}

nlohmann::json app_envelope(const nlohmann::json& message) {
    return {{"caller", "mcp"}, {"message", message}};
}

AppAnswer ask_app(const nlohmann::json& message, bool may_start) {
    try {
        auto reply = relay::request_app_starting(app_envelope(message), may_start);
        // The size refusal is picked out first because the assistant can act on it by sending
        // less; the other client errors share one text.
        if (!reply && reply.error().kind == relay::ClientErrorKind::too_large)
            return std::unexpected(std::string(k_request_too_large));
        if (!reply)
            return std::unexpected(std::string(k_app_unreachable));
        return std::move(*reply);
    } catch (const std::exception& e) {
        // Exceptions end here as text, so callers have only the AppAnswer to handle.
        return std::unexpected(std::string("the exchange with Noral Tac failed: ") + e.what());
    }
}

std::optional<Access> answer_access(const nlohmann::json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    const auto access = answer.find("access");
    if (access == answer.end() || !access->is_string())
        return std::nullopt;
    return mcp_tools::parse_access(access->get_ref<const std::string&>());
}

Access list_level(const AppAnswer& answer) {
    if (!answer)
        return Access::off;
    // A missing or unknown level counts as off, the most restrictive reading.
    return answer_access(*answer).value_or(Access::off);
}

namespace {

// A member of the answer when it has this type; absent otherwise.
const nlohmann::json* member(const nlohmann::json& answer, std::string_view name,
                             nlohmann::json::value_t type) {
    if (!answer.is_object())
        return nullptr;
    const auto it = answer.find(name);
    // The type must match exactly, with no conversion: "ok":1 or "ok":"true" is not a boolean, so
    // such an answer is treated as a failure.
    if (it == answer.end() || it->type() != type)
        return nullptr;
    return &*it;
}

const std::string* text_member(const nlohmann::json& answer, std::string_view name) {
    const auto* m = member(answer, name, nlohmann::json::value_t::string);
    return m ? &m->get_ref<const std::string&>() : nullptr;
}

void text_content(json::JsonWriter& w, std::string_view text) {
    w.key("content").begin_array();
    w.begin_object().key("type").string("text").key("text").string(text).end_object();
    w.end_array();
}

}  // namespace

std::string error_tool_result(std::string_view text) {
    json::JsonWriter w;
    w.begin_object();
    text_content(w, text);
    w.key("isError").boolean(true);
    w.end_object();
    return w.take();
}

// Takes the success branch only for ok being true; anything else, a reply that is not an object
// included, falls through to the failure texts. Exactly one side of the outcome is filled:
// invalid_params is set only for a protocol error, and tool_result is then empty.
CallOutcome answer_to_tool_result(const nlohmann::json& answer, bool refusals_as_tool_errors) {
    const auto* ok = member(answer, "ok", nlohmann::json::value_t::boolean);
    if (ok != nullptr && ok->get<bool>()) {
        // The application answered, but the tool itself reports an error, so it goes out as a tool
        // result and not as a protocol error.
        if (const std::string* error = text_member(answer, "error"))
            return {error_tool_result(*error), std::nullopt};
        // Static, so that the reference below has something to bind to when the answer has no
        // result; the text is then "null" and structuredContent is left out.
        static const nlohmann::json null_result;
        const auto it = answer.find("result");
        const nlohmann::json& result = it == answer.end() ? null_result : *it;
        const std::string text = json::write_json_value_compact(result);
        json::JsonWriter w;
        // An object result is written twice, once escaped as text and once raw, hence twice its
        // size.
        w.reserve(2 * text.size() + 96);
        w.begin_object();
        text_content(w, text);
        // Clients check structured content against an object schema and refuse anything
        // else, null included, so only an object result goes there.
        if (result.is_object())
            w.key("structuredContent").raw_value(text);
        w.key("isError").boolean(false);
        w.end_object();
        return {w.take(), std::nullopt};
    }
    const std::string* message = text_member(answer, "message");
    const std::string failure = message ? *message : std::string(k_no_answer_text);
    const std::string* code = text_member(answer, "code");
    // Must come before the next test, which would also catch invalid_params. With the flag set the
    // code ends here as a tool result; without it, it goes on to become a protocol error, as
    // unknown_tool does either way.
    if (code != nullptr && *code == "invalid_params" && refusals_as_tool_errors)
        return {error_tool_result(failure), std::nullopt};
    if (code != nullptr && (*code == "unknown_tool" || *code == "invalid_params"))
        return {{}, failure};
    // The application's own message is replaced here by the advice to restart.
    if (code != nullptr && *code == "incompatible_protocol")
        return {error_tool_result(k_version_mismatch_text), std::nullopt};
    return {error_tool_result(failure), std::nullopt};
}

void AddsAllowed::note_list(Access level) {
    state_ = level == Access::read_and_add ? State::yes : State::no;
}

bool AddsAllowed::note_call(std::optional<Access> level) {
    if (!level)
        return false;
    const State next = *level == Access::read_and_add ? State::yes : State::no;
    // The first level seen is never a change. From no, a call answered with read_and_add gives
    // true and the state yes; the same level again gives false.
    const bool changed = state_ != State::unknown && state_ != next;
    state_ = next;
    return changed;
}

}  // namespace nt::mcp
