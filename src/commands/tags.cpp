// The figures and lists around the bookmark list: counts, tags, sites, the record of tag
// clean-ups, and the collection a bookmark's site usually goes to.

#include "commands/registration.hpp"

namespace nt::commands {

void add_tag_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("get_cleaned_tags", params(db()), later));
    rows.add(async_command("get_counts", params(db()), later));
    rows.add(async_command("get_domains", params(db()), later));
    rows.add(async_command("get_tags", params(db()), later));
    rows.add(async_command("suggest_collection", params(db(), integer("id")), later));
}

}  // namespace nt::commands
