#include "mcp/server_info.hpp"

#include "core/json_write.hpp"

namespace nt::mcp {

std::string_view negotiate_protocol_version(std::string_view requested) {
    for (const std::string_view version : k_protocol_versions)
        if (version == requested)
            return version;
    return k_protocol_versions.back();
}

std::string initialize_result_json(std::string_view protocol_version) {
    json::JsonWriter w;
    w.begin_object();
    w.key("protocolVersion").string(protocol_version);
    w.key("capabilities").begin_object();
    w.key("tools").begin_object().key("listChanged").boolean(true).end_object();
    w.end_object();
    w.key("serverInfo").begin_object();
    w.key("name").string(k_server_name);
    w.key("title").string(k_server_title);
    w.key("version").string(NT_APP_VERSION);
    w.end_object();
    w.key("instructions").string(k_instructions);
    w.end_object();
    return w.take();
}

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
