/*
 * Decides whether another program should serve in place of this one, and starts it. The path from
 * own_program_path is what handover_target compares against, and a target it answers is then given
 * to exec_handover.
 */
#include "mcp/handover.hpp"

#include <unistd.h>

#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace nt::mcp {

namespace fs = std::filesystem;

std::optional<fs::path> own_program_path() {
    std::error_code ec;
    fs::path self = fs::canonical("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return self;
}

std::optional<std::string> handover_target(const char* value, const fs::path& own_program) {
    if (value == nullptr)
        return std::nullopt;
    const fs::path target(value);
    std::error_code ec;
    // status follows links, so a link to a folder fails here as the folder does.
    if (!fs::is_regular_file(fs::status(target, ec)) || ec)
        return std::nullopt;
    const fs::path resolved = fs::canonical(target, ec);
    if (ec)
        return std::nullopt;
    // Both sides are canonical, so a link to this program counts as this program too.
    if (resolved == own_program)
        return std::nullopt;
    return std::string(value);
}

void exec_handover(const std::string& target, char** environment) {
    // The equals sign belongs to the prefix, so a variable whose longer name merely starts the
    // same way is kept.
    const std::string prefix = std::string(k_server_variable) + "=";
    std::vector<char*> env;
    for (char** e = environment; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, prefix.data(), prefix.size()) != 0)
            env.push_back(*e);
    env.push_back(nullptr);
    // execve takes writable, null-terminated strings, hence a copy with its own terminator.
    std::vector<char> program(target.begin(), target.end());
    program.push_back('\0');
    char* argv[] = {program.data(), nullptr};
    ::execve(program.data(), argv, env.data());
}

}  // namespace nt::mcp
