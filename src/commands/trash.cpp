// Deleting bookmarks of the trash for good.

#include "commands/registration.hpp"

namespace nt::commands {

void add_trash_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("delete_forever", params(db(), integer("id")), later));
    rows.add(async_command("delete_forever_many", params(db(), integer_list("ids")), later));
    rows.add(async_command("empty_trash", params(db()), later));
}

}  // namespace nt::commands
