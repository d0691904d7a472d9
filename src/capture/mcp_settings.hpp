#pragma once

// How far assistant applications may reach into the library (stored in the library's
// settings), the status the settings view shows, and the texts that help the person
// connect an assistant application to the tool server program beside this one.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "mcp_tools/tool_args.hpp"
#include "records/assistant_status.hpp"
#include "records/file_replies.hpp"

namespace nt::capture {

using mcp_tools::Access;
using records::assistant::McpStatus;

inline constexpr std::string_view k_mcp_server_name = "noral-tac";
inline constexpr std::string_view k_mcp_server_program = "noraltac-mcp";

// mcp_access, and mcp_mode unless the access is off, in one transaction.
db::DbResult<void> save_mcp_access_setting(db::Connection& connection, Access access);
// Off on any failure, so a damaged value closes the assistants out.
Access read_mcp_access(db::Connection& connection);
// Never fails: every unreadable setting gives its default.
McpStatus load_mcp_status(db::Connection& connection);

// The tool server program beside the running executable.
std::expected<std::filesystem::path, std::string> mcp_server_exe_path();
// The path as a command line shows it: in double quotes, or, when the path holds a
// character a shell would still expand or take as an escape inside double quotes, in
// single quotes.
std::string quote_path_for_shell(std::string_view path);
records::McpSetup build_mcp_setup(const std::filesystem::path& server);

}  // namespace nt::capture
