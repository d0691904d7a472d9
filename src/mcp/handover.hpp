#pragma once

// The copy of the server inside an assistant bundle defers to the installed one, named by
// NORALTAC_MCP_SERVER, so an updated application always meets a server of its own version.

#include <filesystem>
#include <optional>
#include <string>

namespace nt::mcp {

inline constexpr const char* k_server_variable = "NORALTAC_MCP_SERVER";

// The program to hand over to: the variable's value itself, when it names an existing
// regular file (links followed) that is not this very program. None when the variable is
// absent or any step fails, and the server then serves by itself.
std::optional<std::string> handover_target(const char* value,
                                           const std::filesystem::path& own_program);

// This program as the file system finally names it; none when it cannot be had.
std::optional<std::filesystem::path> own_program_path();

// Replaces this process with the target, with no arguments and the environment less the
// variable, so the same standard streams and the exit status are the target's. Returns only
// when the program could not be started.
void exec_handover(const std::string& target, char** environment);

}  // namespace nt::mcp
