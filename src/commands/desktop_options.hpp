#pragma once

// Showing the last exported file, a row of the library-file family.

#include <memory>

#include "shell/command.hpp"
#include "shell/managed_states.hpp"

namespace nt::commands {

shell::CommandResult<void> reveal_export(const shell::AppHandle& app,
                                         std::shared_ptr<shell::LastExport> last);

}  // namespace nt::commands
