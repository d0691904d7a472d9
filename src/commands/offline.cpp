// Offline copies of articles: rows whose bodies come with the offline copies.

#include "commands/registration.hpp"
#include "records/offline_records.hpp"

namespace nt::commands {

void add_offline_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("get_offline_copy", params(db(), integer("bookmarkId")), later));
    rows.add(async_command("offline_stats", params(db()), later));
    rows.add(async_command("remove_all_offline_copies", params(db()), later));
    rows.add(async_command("remove_offline_copy", params(db(), integer("bookmarkId")), later));
    rows.add(async_command(
        "save_offline_copy",
        params(db(), integer("bookmarkId"),
               record("article", "OfflineArticle", reader_of(&records::offline_article_reader))),
        later));
}

}  // namespace nt::commands
