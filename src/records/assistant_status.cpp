#include "records/assistant_status.hpp"

namespace nt::records::assistant {

McpStatus mcp_status_from_settings(std::optional<std::string_view> access,
                                   std::optional<std::string_view> mode,
                                   std::optional<std::string_view> last_client,
                                   std::optional<std::string_view> last_at) {
    McpStatus status;
    if (access)
        status.access = access_from_name(*access).value_or(Access::off);
    if (mode) {
        const auto m = access_from_name(*mode);
        if (m && *m != Access::off)
            status.mode = *m;
    }
    if (last_client && !last_client->empty())
        status.last_client = std::string(*last_client);
    if (last_at)
        status.last_at = std::string(*last_at);
    return status;
}

void serialize_McpStatus(const McpStatus& status, json::JsonWriter& w) {
    w.begin_object();
    w.key("access");
    serialize_Access(status.access, w);
    w.key("mode");
    serialize_Access(status.mode, w);
    w.key("last_client").optional_string(status.last_client);
    w.key("last_at").optional_string(status.last_at);
    w.end_object();
}

std::string respond_mcp_status(const McpStatus& status) {
    json::JsonWriter w;
    serialize_McpStatus(status, w);
    return w.take();
}

}  // namespace nt::records::assistant
