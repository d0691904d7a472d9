// Lists of bookmarks: one page of a query, or the ids of all it matches. The store builds
// the title and site keys for "en" first when no sort language was ever chosen.

#include <cstdint>
#include <memory>
#include <vector>

#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "records/bookmark_records.hpp"
#include "store/bookmark_query.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

// Both are reads that emit nothing, so they answer from the pool thread (pool_command).
auto get_bookmarks(const AppHandle&, std::shared_ptr<DbState> state, store::BookmarkQuery query) {
    auto job = [query = std::move(query)](db::Connection& c) {
        return store::query_bookmark_page(c, query);
    };
    // Written after the job has released the lock, so that it is held only for the queries.
    return library_job(std::move(state), std::move(job), [](store::BookmarkPage&& page) {
        return JsonText{records::respond_bookmark_page(page)};
    });
}

auto get_bookmark_ids(const AppHandle&, std::shared_ptr<DbState> state,
                      store::BookmarkQuery query) {
    return library_job(std::move(state), [query = std::move(query)](db::Connection& c) {
        return store::query_bookmark_ids(c, query);
    });
}

}  // namespace

void add_listing_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    const auto query = [] {
        return record("query", "BookmarkQuery", reader_of(&records::bookmark_query_reader));
    };
    rows.add(pool_command("get_bookmark_ids", params(db(), query()), &get_bookmark_ids));
    rows.add(pool_command("get_bookmarks", params(db(), query()), &get_bookmarks));
}

}  // namespace nt::commands
