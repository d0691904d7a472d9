// Desktop options and actions: start at login, hiding the window, opening links and
// showing files and folders.

#include "commands/registration.hpp"
#include "platform/desktop_files.hpp"
#include "records/backup_args.hpp"

namespace nt::commands {

void add_desktop_option_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(sync_command("get_autostart", params(),
                          [](const AppHandle&) { return platform::get_autostart(); }));
    rows.add(async_command("hide_to_background", params(db()), later));
    rows.add(sync_command("open_url_external", params(text("url")), later));
    rows.add(sync_command("reveal_backup", params(library(), text("fileName")), later));
    rows.add(sync_command("reveal_library_place",
                          params(library(), enumeration("place", "Place", &records::read_Place)),
                          later));
    rows.add(async_command("reveal_offline_folder", params(db()), later));
    rows.add(sync_command(
        "set_autostart", params(boolean("enabled")),
        [](const AppHandle&, bool enabled) { return platform::set_autostart(enabled); }));
}

}  // namespace nt::commands
