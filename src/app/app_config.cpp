/*
 * Answers what version was built and which shell commands a page may call.
 */
#include "app/app_config.hpp"

#include <algorithm>

namespace nt::app {

std::string_view app_version() {
    return NT_APP_VERSION;
}

bool shell_command_allowed(std::string_view command, std::string_view window_label,
                           bool from_app_origin) {
    if (!from_app_origin) {
        return false;
    }
    // A command missing from the table yields end(), which must be tested before its windows are
    // read.
    const auto grant = std::ranges::find(k_shell_grants, command, &ShellGrant::command);
    return grant != k_shell_grants.end() &&
           std::ranges::find(grant->windows, window_label) != grant->windows.end();
}

}  // namespace nt::app
