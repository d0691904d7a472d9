/*
 * Picks the revision a session speaks and builds the JSON in which the server describes itself. On
 * initialize the session stores the negotiated revision, and later tests it here to choose batch
 * and error behaviour. Enveloped requests skip negotiation and are checked against a separate
 * list, which also feeds the discover answer. No state is kept between calls.
 */
#include "mcp/server_info.hpp"

#include "core/json_write.hpp"

namespace nt::mcp {

std::string_view negotiate_protocol_version(std::string_view requested) {
    for (const std::string_view version : k_protocol_versions)
        if (version == requested)
            return version;
    // Relies on the list being sorted oldest first: a request for "2026-07-28" matches nothing
    // above and gets "2025-11-25".
    return k_protocol_versions.back();
}

bool is_served_envelope_revision(std::string_view version) {
    for (const std::string_view served : k_envelope_protocol_versions)
        if (served == version)
            return true;
    return false;
}

// An empty version, as before initialize, sorts below every date and so gives false.
bool refused_arguments_are_tool_errors(std::string_view protocol_version) {
    // Revision names are dates, so they compare in order of time.
    return protocol_version >= "2025-11-25";
}

bool accepts_batches(std::string_view protocol_version) {
    return protocol_version == "2025-03-26";
}

namespace {

// Needs an object already open in the writer and leaves it open for the caller's next keys.
void write_capabilities(json::JsonWriter& w) {
    w.key("capabilities").begin_object();
    w.key("tools").begin_object().key("listChanged").boolean(true).end_object();
    w.end_object();
}

}  // namespace

std::string server_identity_json() {
    json::JsonWriter w;
    w.begin_object();
    w.key("name").string(k_server_name);
    w.key("title").string(k_server_title);
    w.key("version").string(NT_APP_VERSION);
    w.end_object();
    return w.take();
}

std::string discover_result_json() {
    json::JsonWriter w;
    w.begin_object();
    w.key("supportedVersions").begin_array();
    for (const std::string_view version : k_envelope_protocol_versions)
        w.string(version);
    w.end_array();
    write_capabilities(w);
    w.key("instructions").string(k_instructions);
    w.end_object();
    return w.take();
}

std::string initialize_result_json(std::string_view protocol_version) {
    json::JsonWriter w;
    w.begin_object();
    w.key("protocolVersion").string(protocol_version);
    write_capabilities(w);
    // The identity is already serialized JSON, so it goes in raw; string() would turn it into
    // quoted text.
    w.key("serverInfo").raw_value(server_identity_json());
    w.key("instructions").string(k_instructions);
    w.end_object();
    return w.take();
}

// A missing or wrongly typed member at any level yields an empty name, so a bad clientInfo does
// not fail the handshake.
std::string client_name_of(const nlohmann::json& initialize_params) {
    if (!initialize_params.is_object())
        return {};
    const auto info = initialize_params.find("clientInfo");
    if (info == initialize_params.end() || !info->is_object())
        return {};
    const auto name = info->find("name");
    if (name == info->end() || !name->is_string())
        return {};
    return name->get<std::string>();
}

}  // namespace nt::mcp
