#pragma once

// The assistant connection status: the reply of get_mcp_status and set_mcp_access and the
// payload of "mcp-status".

#include <optional>
#include <string>
#include <string_view>

#include "core/json_write.hpp"
#include "mcp_tools/tool_args.hpp"

namespace nt::records::assistant {

using mcp_tools::Access;
using mcp_tools::access_from_name;
using mcp_tools::access_name;

struct McpStatus {
    Access access = Access::off;
    // The access that turning assistants on again restores; never off.
    Access mode = Access::read;
    std::optional<std::string> last_client;
    // The stored time stamp text of the last request, as stored.
    std::optional<std::string> last_at;

    friend bool operator==(const McpStatus&, const McpStatus&) = default;
};

// The status from the stored texts of the settings mcp_access, mcp_mode, mcp_last_client and
// mcp_last_at (none when a setting is missing). An access that is not exactly one of the
// names counts as off; a mode that is missing, unreadable or off counts as read; an empty
// last client counts as none.
McpStatus mcp_status_from_settings(std::optional<std::string_view> access,
                                   std::optional<std::string_view> mode,
                                   std::optional<std::string_view> last_client,
                                   std::optional<std::string_view> last_at);

// {"access","mode","last_client","last_at"}, every key always written.
void serialize_McpStatus(const McpStatus& status, json::JsonWriter& writer);
std::string respond_mcp_status(const McpStatus& status);

}  // namespace nt::records::assistant
