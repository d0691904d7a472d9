/*
 * Reads and checks the `_meta` envelope that requests carry from revision 2026-07-28 on, and
 * writes the matching answers. request_meta is the way in: the claim, version, client name and
 * validity checks all start from it and treat a missing or malformed `_meta` as no envelope.
 * envelope_issue gives the first problem found, which the message and data writers turn into an
 * error. The rest stamps results and handles subscriptions, whose notifications carry the
 * subscription's id.
 */
#include "mcp/request_envelope.hpp"

#include <array>

#include "core/json_write.hpp"
#include "mcp/server_info.hpp"

namespace nt::mcp {

namespace {

using Json = nlohmann::json;

constexpr std::string_view k_first_envelope_revision = "2026-07-28";

// The pointer leads into the object passed in, so it holds only while that object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string type_problem(const Json& value, std::string_view expected) {
    return "expected " + std::string(expected) + ", received " + std::string(value.type_name());
}

// The capability members a client may declare are objects when present.
std::optional<EnvelopeIssue> capabilities_issue(const Json& capabilities) {
    const std::string key(k_client_capabilities_key);
    if (!capabilities.is_object())
        return EnvelopeIssue{key, type_problem(capabilities, "object")};
    // Absent members are fine, but a null one is present and is refused as "expected object,
    // received null". Names outside this list are not checked.
    for (const std::string_view name : {"experimental", "sampling", "elicitation", "roots",
                                        "extensions"}) {
        const Json* m = member(capabilities, name);
        if (m != nullptr && !m->is_object())
            return EnvelopeIssue{key + "." + std::string(name), type_problem(*m, "object")};
    }
    // The loop above has already made sure that roots is an object when present.
    if (const Json* roots = member(capabilities, "roots")) {
        const Json* changed = member(*roots, "listChanged");
        if (changed != nullptr && !changed->is_boolean())
            return EnvelopeIssue{key + ".roots.listChanged", type_problem(*changed, "boolean")};
    }
    return std::nullopt;
}

std::optional<EnvelopeIssue> client_info_issue(const Json& info) {
    const std::string key(k_client_info_key);
    if (!info.is_object())
        return EnvelopeIssue{key, type_problem(info, "object")};
    // Both are required once client info is given, although the client info itself may be left
    // out.
    for (const std::string_view name : {"name", "version"}) {
        const Json* m = member(info, name);
        if (m == nullptr)
            return EnvelopeIssue{key + "." + std::string(name), "expected string, received undefined"};
        if (!m->is_string())
            return EnvelopeIssue{key + "." + std::string(name), type_problem(*m, "string")};
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 8> k_log_levels = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

}  // namespace

// Compares as text, which for year-month-day names is also the order in time: "2025-11-25" sorts
// before "2026-07-28" and gives false, while the first revision itself gives true.
bool is_envelope_revision(std::string_view version) {
    return version >= k_first_envelope_revision;
}

const Json* request_meta(const Json& params) {
    if (!params.is_object())
        return nullptr;
    const Json* meta = member(params, "_meta");
    return meta != nullptr && meta->is_object() ? meta : nullptr;
}

// Asks only whether the key is there. A version of a wrong type, such as 5, is still a claim,
// though envelope_version answers none for it; this lets a caller tell a faulty envelope from
// none.
bool has_envelope_claim(const Json& params) {
    const Json* meta = request_meta(params);
    return meta != nullptr && meta->contains(k_protocol_version_key);
}

std::optional<std::string> envelope_version(const Json& params) {
    const Json* meta = request_meta(params);
    const Json* version = meta != nullptr ? member(*meta, k_protocol_version_key) : nullptr;
    if (version == nullptr || !version->is_string())
        return std::nullopt;
    return version->get<std::string>();
}

// Expects meta to be an object, as request_meta answers it. The checks run in a fixed order and
// stop at the first problem, so a client with several faults learns of them one at a time.
std::optional<EnvelopeIssue> envelope_issue(const Json& meta) {
    // Has to come first: the at() calls below throw when their key is missing.
    for (const std::string_view key : {k_protocol_version_key, k_client_capabilities_key}) {
        if (!meta.contains(key))
            return EnvelopeIssue{std::string(key), "missing"};
    }
    if (const Json& version = meta.at(k_protocol_version_key); !version.is_string())
        return EnvelopeIssue{std::string(k_protocol_version_key), type_problem(version, "string")};
    if (const Json* info = member(meta, k_client_info_key)) {
        if (auto issue = client_info_issue(*info))
            return issue;
    }
    if (auto issue = capabilities_issue(meta.at(k_client_capabilities_key)))
        return issue;
    if (const Json* token = member(meta, "progressToken")) {
        // 7 and "7" pass; 1.5 and null do not.
        if (!token->is_string() && !token->is_number_integer())
            return EnvelopeIssue{"progressToken", type_problem(*token, "string or integer")};
    }
    if (const Json* level = member(meta, k_log_level_key)) {
        // Stays false for a value that is not a string, so a wrong type and an unknown name give
        // the same problem. The type test also guards get_ref, which throws on other types. Names
        // match exactly, so "Info" is refused.
        bool known = false;
        if (level->is_string())
            for (const auto name : k_log_levels)
                known = known || level->get_ref<const std::string&>() == name;
        if (!known)
            return EnvelopeIssue{std::string(k_log_level_key), "expected a logging level"};
    }
    return std::nullopt;
}

bool has_valid_envelope(const Json& params) {
    const Json* meta = request_meta(params);
    if (meta == nullptr || !meta->contains(k_protocol_version_key))
        return false;
    const auto version = envelope_version(params);
    // All three must hold: the version is a string, its revision uses envelopes, and the envelope
    // has no issue. A complete envelope naming an older revision is therefore not valid here.
    return version && is_envelope_revision(*version) && !envelope_issue(*meta);
}

// Empty when any step on the way is missing or of a wrong type, so it can be used on requests
// whose envelope was never checked.
std::string envelope_client_name(const Json& params) {
    const Json* meta = request_meta(params);
    const Json* info = meta != nullptr ? member(*meta, k_client_info_key) : nullptr;
    const Json* name = info != nullptr && info->is_object() ? member(*info, "name") : nullptr;
    return name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
}

std::string envelope_issue_message(const EnvelopeIssue& issue) {
    return "Invalid _meta envelope for protocol revision 2026-07-28: " + issue.key + ": " +
           issue.problem;
}

std::string envelope_issue_data(const EnvelopeIssue& issue) {
    json::JsonWriter w;
    w.begin_object().key("envelope").begin_object();
    w.key("key").string(issue.key).key("problem").string(issue.problem);
    w.end_object().end_object();
    return w.take();
}

std::string unsupported_version_message(const std::optional<std::string>& requested) {
    if (!requested)
        return "Unsupported protocol version: the request did not name a protocol version";
    return "Unsupported protocol version: " + *requested;
}

// Lists the supported versions so that the client can choose another; `requested` is left out, not
// null, when the request named none.
std::string unsupported_version_data(const std::optional<std::string>& requested) {
    json::JsonWriter w;
    w.begin_object().key("supported").begin_array();
    for (const auto version : k_envelope_protocol_versions)
        w.string(version);
    w.end_array();
    if (requested)
        w.key("requested").string(*requested);
    w.end_object();
    return w.take();
}

// Adds the closing members by splicing text, which saves parsing the result again. A text that
// does not end in a brace is answered unchanged. Names already present are not looked for, so the
// result must not carry resultType, ttlMs, cacheScope or _meta itself, or they would appear twice.
std::string stamp_result(std::string_view result_object, bool cacheable) {
    std::string out(result_object);
    if (out.empty() || out.back() != '}')
        return out;
    // Reopens the object: {"a":1} becomes {"a":1 and then gains a comma and the new members. For
    // {} only the opening brace is left, and the size test below leaves the comma out.
    out.pop_back();
    json::JsonWriter w;
    w.begin_object();
    w.key("resultType").string("complete");
    if (cacheable)
        w.key("ttlMs").integer(0).key("cacheScope").string("private");
    w.key("_meta").begin_object().key(k_server_info_key).raw_value(server_identity_json());
    w.end_object();
    w.end_object();
    const std::string added = w.take();
    // `added` is {"resultType":…}: its members go after the result's own.
    if (out.size() > 1)
        out += ',';
    // Starting at 1 skips the opening brace of `added`; its closing brace ends the joined object.
    out.append(added, 1, std::string::npos);
    return out;
}

// None means a malformed request, not an empty wish: a filter with no members gives a ListenFilter
// with its defaults.
std::optional<ListenFilter> read_listen_filter(const Json& params) {
    if (!params.is_object())
        return std::nullopt;
    const Json* filter = member(params, "notifications");
    if (filter == nullptr || !filter->is_object())
        return std::nullopt;
    ListenFilter out;
    for (const std::string_view flag : {"toolsListChanged", "promptsListChanged",
                                        "resourcesListChanged"}) {
        const Json* m = member(*filter, flag);
        if (m == nullptr)
            continue;
        if (!m->is_boolean())
            return std::nullopt;
        // The other two flags are checked for their type but not kept, so they never reach the
        // acknowledgement.
        if (flag == "toolsListChanged")
            out.tools_list_changed = m->get<bool>();
    }
    // Checked in the same way and then dropped: a list with a single non-string refuses the whole
    // filter, while a good one leaves no trace in the answer.
    if (const Json* uris = member(*filter, "resourceSubscriptions")) {
        if (!uris->is_array())
            return std::nullopt;
        for (const Json& uri : *uris)
            if (!uri.is_string())
                return std::nullopt;
    }
    return out;
}

std::string listen_acknowledged_json(const Json& subscription_id, const ListenFilter& honoured) {
    json::JsonWriter w;
    w.begin_object();
    w.key("jsonrpc").string("2.0");
    w.key("method").string("notifications/subscriptions/acknowledged");
    w.key("params").begin_object();
    w.key("notifications").begin_object();
    // What is not honoured is left out rather than written as false, so a client that asked only
    // for other notifications gets an empty object.
    if (honoured.tools_list_changed)
        w.key("toolsListChanged").boolean(true);
    w.end_object();
    // The id is written as the JSON value it came as, so 1 and "1" stay distinct and the client
    // can match it to its request.
    w.key("_meta").begin_object().key(k_subscription_id_key).value(subscription_id).end_object();
    w.end_object();
    w.end_object();
    return w.take();
}

std::string subscription_notification_json(const Json& subscription_id, std::string_view method) {
    json::JsonWriter w;
    w.begin_object();
    w.key("jsonrpc").string("2.0");
    w.key("method").string(method);
    w.key("params").begin_object();
    // The same key and id as in the acknowledgement, which ties this notification to its
    // subscription.
    w.key("_meta").begin_object().key(k_subscription_id_key).value(subscription_id).end_object();
    w.end_object();
    w.end_object();
    return w.take();
}

}  // namespace nt::mcp
