#pragma once

// The file dialogs as the command bodies use them: shown on the blocking pool (the person
// may take minutes), modal to the main window.

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/desktop.hpp"

namespace nt::commands {

// The chosen path, none when the dialog was dismissed; a host without dialogs, or a
// choice that is no local file, is {internal, the shell's text}.
boost::asio::awaitable<shell::CommandResult<shell::FileChoice>> choose_file(
    shell::AppHandle app, shell::FileDialog dialog);

}  // namespace nt::commands
