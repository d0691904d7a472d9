#pragma once

// The shell's own commands that the page calls by their "plugin:" names: the application
// version, event subscriptions and the window bar's actions. Which of them a page may call
// is decided by the caller (app::shell_command_allowed) before it asks here.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/desktop.hpp"
#include "shell/dispatcher.hpp"

namespace nt::shell {

inline constexpr std::string_view k_shell_command_prefix = "plugin:";

inline bool is_shell_command(std::string_view name) {
    return name.starts_with(k_shell_command_prefix);
}

// The answer to one allowed shell command; desktop may be null (no window at all).
Answer answer_shell_command(std::string_view name, const nlohmann::json& args, Desktop* desktop,
                            std::string_view version);

// The refusal of a shell command outside the page's grants.
Answer refuse_shell_command(std::string_view name);

}  // namespace nt::shell
