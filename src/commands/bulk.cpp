// One change to a selection of bookmarks, and undo.

#include "commands/registration.hpp"
#include "records/bulk_change.hpp"

namespace nt::commands {

void add_bulk_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command(
        "bulk_update",
        params(db(), integer_list("ids"),
               record("change", "BulkChange", &records::deserialize_BulkChange_from_value)),
        later));
    rows.add(async_command("undo", params(db(), optional_integer("command")), later));
}

}  // namespace nt::commands
