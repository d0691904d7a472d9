#pragma once

#include <span>
#include <string_view>

#include "shell/command.hpp"

namespace nt::commands {

// Every command the page can call, each once, in the order of the families
// (commands/registration.hpp); fixed when the program is built.
std::span<const shell::Command> command_table();

// The command of this exact name (byte for byte), or null. Allocates nothing.
const shell::Command* find_command(std::string_view name);

}  // namespace nt::commands
