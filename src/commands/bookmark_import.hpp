#pragma once

// The import of a browser's bookmark file: read without any lock, written in one
// transaction under the library lock, with progress events while it writes.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/db_state.hpp"

namespace nt::commands {

boost::asio::awaitable<shell::CommandResult<shell::JsonText>> import_html_bookmarks(
    shell::AppHandle app, std::shared_ptr<shell::DbState> state, std::string html_content,
    std::optional<bool> to_inbox);

}  // namespace nt::commands
