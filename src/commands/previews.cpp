// Preview refresh and link checks: rows whose bodies come with those background jobs.

#include "commands/registration.hpp"
#include "updates/shell_records.hpp"

namespace nt::commands {

void add_preview_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("get_link_check", params(db()), later));
    rows.add(async_command("get_preview_counts", params(db()), later));
    rows.add(async_command("refresh_preview", params(db(), integer("id")), later));
    rows.add(async_command("start_link_check",
                           params(db(), optional_integer_list("ids"), boolean("resume")), later));
    rows.add(async_command(
        "start_preview_refresh",
        params(db(), optional_enumeration("scope", "Scope", reader_of(&updates::scope_reader)),
               optional_integer_list("ids")),
        later));
}

}  // namespace nt::commands
