// Collections and the starter library.

#include "commands/registration.hpp"
#include "records/collection_records.hpp"

namespace nt::commands {

void add_collection_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("create_collection",
                           params(db(), text("name"), optional_integer("parent"),
                                  optional_text("color"), optional_text("icon")),
                           later));
    rows.add(async_command("create_starter_collections", params(db(), text_list("names")), later));
    rows.add(async_command(
        "create_starter_library",
        params(db(), text_list("names"),
               record_list("links", "StarterLink", &records::deserialize_StarterLink_from_value)),
        later));
    rows.add(async_command("delete_collection", params(db(), integer("id")), later));
    rows.add(async_command("get_collections", params(db()), later));
    rows.add(async_command("get_starter_links", params(db()), later));
    rows.add(async_command(
        "move_collection",
        params(db(), integer("id"), optional_integer("parent"), optional_integer("before")), later));
    rows.add(async_command("next_collection_id", params(db()), later));
    rows.add(async_command("rename_collection", params(db(), integer("id"), text("name")), later));
    rows.add(async_command(
        "set_collection_style",
        params(db(), integer("id"), optional_text("color"), optional_text("icon")), later));
}

}  // namespace nt::commands
