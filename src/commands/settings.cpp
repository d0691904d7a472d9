// The application settings kept in the library: reading, window-close and sort-language
// settings.

#include "commands/registration.hpp"

namespace nt::commands {

void add_settings_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("get_app_settings", params(db()), later));
    rows.add(async_command("set_close_to_tray", params(db(), boolean("enabled")), later));
    rows.add(async_command("set_feeds_refresh_minutes", params(db(), u32("minutes")), later));
    rows.add(async_command("set_reading_mark_at_end", params(db(), boolean("enabled")), later));
    rows.add(async_command("set_reading_save_offline", params(db(), boolean("enabled")), later));
    rows.add(async_command("set_sort_language", params(db(), text("language")), later));
}

}  // namespace nt::commands
