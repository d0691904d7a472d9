// Link metadata, thumbnails, offline copies and link checks: rows whose bodies come with
// that subsystem.

#include "commands/registration.hpp"

namespace nt::commands {

void add_web_content_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("fetch_reader_page", params(text("url")), later));
    rows.add(sync_command("get_preview_refresh", params(state<Refresher>("refresher")), later));
    rows.add(sync_command("stop_link_check", params(state<Checker>("checker")), later));
    rows.add(sync_command("stop_preview_refresh", params(state<Refresher>("refresher")), later));
}

}  // namespace nt::commands
