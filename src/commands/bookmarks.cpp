// Edits of one bookmark at a time, and the favourite test of a selection.

#include "commands/registration.hpp"
#include "records/bookmark_patch.hpp"

namespace nt::commands {

void add_bookmark_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("add_bookmark",
                           params(db(), text("url"), optional_text("title"),
                                  optional_integer("collectionId"), text_list("tags")),
                           later));
    rows.add(async_command("all_favorite", params(db(), integer_list("ids")), later));
    rows.add(async_command("restore_bookmark", params(db(), integer("id")), later));
    rows.add(async_command("set_reading_progress", params(db(), integer("id"), number("progress")),
                           later));
    rows.add(async_command("trash_bookmark", params(db(), integer("id")), later));
    rows.add(async_command(
        "update_bookmark",
        params(db(), integer("id"),
               record("patch", "BookmarkPatch", &records::deserialize_BookmarkPatch_from_value)),
        later));
}

}  // namespace nt::commands
