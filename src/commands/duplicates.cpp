// Duplicate groups: listing, dismissing and merging them.

#include "commands/registration.hpp"
#include "records/change_replies.hpp"

namespace nt::commands {

void add_duplicate_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("dismiss_duplicates", params(db(), text("key"), integer_list("ids")),
                           later));
    rows.add(async_command("get_duplicates", params(db()), later));
    rows.add(async_command(
        "merge_duplicates",
        params(db(), record_list("groups", "MergeGroup", &records::deserialize_MergeGroup_from_value)),
        later));
    rows.add(async_command("undismiss_duplicates", params(db(), text("key"), integer_list("ids")),
                           later));
}

}  // namespace nt::commands
