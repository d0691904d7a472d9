#pragma once

// The revisions from 2026-07-28 on have no initialize: every request carries in its `_meta`
// the revision it is written in, the client's capabilities and (usually) the client's name,
// every result says it is complete and names the server, and change notifications reach
// only a client that opened a subscription for them. These are the pieces of that: reading
// the envelope, stamping results and reading a subscription's filter.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nt::mcp {

inline constexpr std::string_view k_protocol_version_key = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view k_client_info_key = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view k_client_capabilities_key =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view k_log_level_key = "io.modelcontextprotocol/logLevel";
inline constexpr std::string_view k_server_info_key = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view k_subscription_id_key = "io.modelcontextprotocol/subscriptionId";

inline constexpr int k_internal_error = -32603;
inline constexpr int k_unsupported_protocol_version = -32022;

// Revisions are dates: this one and every later one work by envelope.
bool is_envelope_revision(std::string_view version);

// The request's `_meta` when it is an object.
const nlohmann::json* request_meta(const nlohmann::json& params);
// Whether the request claims the envelope: its `_meta` names a protocol version (of any
// type; a wrong one is an envelope problem, not the absence of a claim).
bool has_envelope_claim(const nlohmann::json& params);
// The version the claim names, when it is a text.
std::optional<std::string> envelope_version(const nlohmann::json& params);

struct EnvelopeIssue {
    std::string key;
    std::string problem;
};

// The first problem of an envelope: a required member missing (the version, the client's
// capabilities), or a member of the wrong shape.
std::optional<EnvelopeIssue> envelope_issue(const nlohmann::json& meta);
// A claim with a sound envelope naming an envelope revision.
bool has_valid_envelope(const nlohmann::json& params);
// The client's name from the envelope; empty when it sends none.
std::string envelope_client_name(const nlohmann::json& params);

// The -32602 answer to a broken envelope: message and data.
std::string envelope_issue_message(const EnvelopeIssue& issue);
std::string envelope_issue_data(const EnvelopeIssue& issue);
inline constexpr std::string_view k_missing_envelope =
    "Request is missing the required _meta envelope for protocol revision 2026-07-28 "
    "(io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities)";

// The -32022 answer: message and data naming what is served and what was asked (none when
// the request named no version).
std::string unsupported_version_message(const std::optional<std::string>& requested);
std::string unsupported_version_data(const std::optional<std::string>& requested);

// A result object of an envelope session: `resultType` complete and the server named in
// its `_meta`; `cacheable` results (lists, discover) also say how long they hold: not at
// all, and for this client only, as the tools follow the person's access setting.
std::string stamp_result(std::string_view result_object, bool cacheable);

// What a subscriptions/listen asks for, read from its params; none when `notifications`
// is missing or not a filter.
struct ListenFilter {
    bool tools_list_changed = false;
};
std::optional<ListenFilter> read_listen_filter(const nlohmann::json& params);

// The notification the listen is acknowledged with (the filter honoured), and one change
// notification on that subscription, both stamped with its id.
std::string listen_acknowledged_json(const nlohmann::json& subscription_id,
                                     const ListenFilter& honoured);
std::string subscription_notification_json(const nlohmann::json& subscription_id,
                                           std::string_view method);

}  // namespace nt::mcp
