#pragma once

#include <span>
#include <string_view>

#include "shell/command.hpp"

namespace nt::shell {

// Every command the page can call, each once; the order is fixed when the program is
// built.
std::span<const Command> command_table();

// The command of this exact name (byte for byte), or null. Allocates nothing.
const Command* find_command(std::string_view name);

}  // namespace nt::shell
