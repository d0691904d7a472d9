// Lists of bookmarks: one page of a query, or the ids of all it matches.

#include "commands/registration.hpp"
#include "records/bookmark_records.hpp"

namespace nt::commands {

void add_listing_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    const auto query = [] {
        return record("query", "BookmarkQuery", reader_of(&records::bookmark_query_reader));
    };
    rows.add(async_command("get_bookmark_ids", params(db(), query()), later));
    rows.add(async_command("get_bookmarks", params(db(), query()), later));
}

}  // namespace nt::commands
