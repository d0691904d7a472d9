// Library-wide repairs: rebuilding the search index and replacing moved addresses.

#include "commands/registration.hpp"

namespace nt::commands {

void add_maintenance_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("rebuild_search_index", params(db()), later));
    rows.add(async_command("replace_addresses", params(db(), integer_list("ids")), later));
}

}  // namespace nt::commands
