// Collections and the starter library.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "records/bookmark_records.hpp"
#include "records/collection_records.hpp"
#include "store/collection_moves.hpp"
#include "store/collections.hpp"
#include "store/starter_library.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

// Carries a store result over to a command result, mapping the collection error on the way. It
// takes an rvalue so that the value can be moved out. The void case needs `if constexpr`: there is
// no value to move, and the other branch would not compile for it.
template <typename T>
CommandResult<T> from_collection_result(store::CollectionResult<T>&& result) {
    if (!result)
        return std::unexpected(records::collection_error_to_command_error(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// The payload is the JSON text null: the event says that the library changed, not what changed, so
// a listener has to load again.
void emit_library_invalidated(const AppHandle& app) {
    app.emit("library-invalidated", "null");
}

// The list is read and turned into JSON inside the job, so nothing but finished text leaves it. A
// failed query leaves the job through NT_TRY.
boost::asio::awaitable<CommandResult<JsonText>> get_collections(AppHandle app,
                                                                std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) -> db::DbResult<JsonText> {
        auto list = NT_TRY(store::query_collections_with_counts(c));
        return JsonText{records::respond_collection_list(list)};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Sends no event; the page learns of the new collection from the reply alone.
boost::asio::awaitable<CommandResult<JsonText>> create_collection(
    AppHandle app, std::shared_ptr<DbState> state, std::string name,
    std::optional<std::int64_t> parent, std::optional<std::string> color,
    std::optional<std::string> icon) {
    // `mutable` because color and icon are moved out of the captures; in a const lambda those
    // moves would become copies. It also means the job is good for one run, since a second would
    // find both moved from.
    auto job = [name = std::move(name), parent, color = std::move(color),
                icon = std::move(icon)](db::Connection& c) mutable -> CommandResult<JsonText> {
        // A refused name or parent has to become a command error before NT_TRY sees it, because
        // NT_TRY returns the error from a job that answers CommandResult.
        auto made = NT_TRY(from_collection_result(
            store::create_collection_checked(c, name, parent, std::move(color), std::move(icon))));
        return JsonText{records::respond_create_collection(made)};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Passes the name on as it came; the rules for names are applied by the checked store call, and
// its refusal comes back as a collection error. Success has no value and sends no event.
boost::asio::awaitable<CommandResult<void>> rename_collection(AppHandle app,
                                                              std::shared_ptr<DbState> state,
                                                              std::int64_t id, std::string name) {
    auto job = [id, name = std::move(name)](db::Connection& c) -> CommandResult<void> {
        return from_collection_result(store::rename_collection_checked(c, id, name));
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Both optionals go to the store as given, an absent one included, so a caller that wants to
// change one of the two should look there for what absence does to the other.
boost::asio::awaitable<CommandResult<void>> set_collection_style(AppHandle app,
                                                                 std::shared_ptr<DbState> state,
                                                                 std::int64_t id,
                                                                 std::optional<std::string> color,
                                                                 std::optional<std::string> icon) {
    // `mutable` for the same reason as in create_collection: color and icon are moved on to the
    // store.
    auto job = [id, color = std::move(color),
                icon = std::move(icon)](db::Connection& c) mutable -> CommandResult<void> {
        return from_collection_result(
            store::update_collection_style(c, id, std::move(color), std::move(icon)));
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Hands `parent` and `before` on unchecked; whether the move fits the tree is decided by the store
// call, inside the job, where the tree cannot change under the library lock.
boost::asio::awaitable<CommandResult<void>> move_collection(AppHandle app,
                                                            std::shared_ptr<DbState> state,
                                                            std::int64_t id,
                                                            std::optional<std::int64_t> parent,
                                                            std::optional<std::int64_t> before) {
    auto job = [id, parent, before](db::Connection& c) -> CommandResult<void> {
        return from_collection_result(store::move_collection_in_tree(c, id, parent, before));
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Children move up and bookmarks lose their collection, so every view reloads.
boost::asio::awaitable<CommandResult<void>> delete_collection(AppHandle app,
                                                              std::shared_ptr<DbState> state,
                                                              std::int64_t id) {
    auto job = [id](db::Connection& c) { return store::delete_collection_lift_children(c, id); };
    auto done = co_await run_library_job(app, std::move(state), std::move(job));
    // Only a delete that succeeded makes the views reload; after a failure the error is returned
    // as it is and what the page shows still holds.
    if (done)
        emit_library_invalidated(app);
    co_return done;
}

// Tells the id the next new collection will get, without reserving it: once another collection is
// inserted the answer is out of date.
boost::asio::awaitable<CommandResult<std::int64_t>> next_collection_id(
    AppHandle app, std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) {
        // SQLite keeps the highest id given out per AUTOINCREMENT table in sqlite_sequence, so ids
        // of deleted collections are not offered again. A seq of 7 gives 8. Before the first
        // insert the table has no row there, the subquery is NULL, COALESCE makes it 0 and the
        // answer is 1.
        return c.query_row(
            "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'collections'), 0) + 1",
            [](const db::Row& row) { return row.get<std::int64_t>(0); });
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Creates the collections for all names in one job and answers with the list in the form
// get_collections uses.
boost::asio::awaitable<CommandResult<JsonText>> create_starter_collections(
    AppHandle app, std::shared_ptr<DbState> state, std::vector<std::string> names) {
    auto job = [names = std::move(names)](db::Connection& c) -> db::DbResult<JsonText> {
        auto made = NT_TRY(store::create_starter_collections(c, names));
        return JsonText{records::respond_collection_list(made)};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// The page metadata of the new links is fetched once the page fetcher is part of the
// build; the links keep the titles and descriptions the front end chose until then.
boost::asio::awaitable<CommandResult<JsonText>> create_starter_library(
    AppHandle app, std::shared_ptr<DbState> state, std::vector<std::string> names,
    std::vector<store::StarterLink> links) {
    // Collections and links are made in one job, so no other job under the library lock sees the
    // collections without their links.
    auto job = [names = std::move(names), links = std::move(links)](db::Connection& c) {
        return store::create_starter_library_rows(c, names, links);
    };
    auto rows = co_await run_library_job(app, std::move(state), std::move(job));
    if (!rows)
        co_return std::unexpected(std::move(rows.error()));
    // New collections alone send no event, as they are in the reply; the reload is for views that
    // show bookmarks.
    if (!rows->bookmarks.empty())
        emit_library_invalidated(app);
    // The bookmarks are serialized one by one, in the order the store returned them, and set into
    // the reply beside the collections.
    std::vector<std::string> link_records;
    link_records.reserve(rows->bookmarks.size());
    for (const auto& bookmark : rows->bookmarks)
        link_records.push_back(records::respond_bookmark(bookmark));
    co_return JsonText{records::respond_starter_library(rows->collections, link_records)};
}

// Answers bare ids, so the result needs no JSON text of its own as the lists above do.
boost::asio::awaitable<CommandResult<std::vector<std::int64_t>>> get_starter_links(
    AppHandle app, std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) { return store::load_starter_link_ids(c); };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

}  // namespace

// "create_starter_collections" has 26 bytes, the longest name the command table accepts; a longer
// one aborts the program when the table is built. The optional params match the std::optional
// parameters of the handlers.
void add_collection_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("create_collection",
                           params(db(), text("name"), optional_integer("parent"),
                                  optional_text("color"), optional_text("icon")),
                           &create_collection));
    rows.add(async_command("create_starter_collections", params(db(), text_list("names")),
                           &create_starter_collections));
    rows.add(async_command(
        "create_starter_library",
        params(db(), text_list("names"),
               record_list("links", "StarterLink", &records::deserialize_StarterLink_from_value)),
        &create_starter_library));
    rows.add(async_command("delete_collection", params(db(), integer("id")), &delete_collection));
    rows.add(async_command("get_collections", params(db()), &get_collections));
    rows.add(async_command("get_starter_links", params(db()), &get_starter_links));
    rows.add(async_command(
        "move_collection",
        params(db(), integer("id"), optional_integer("parent"), optional_integer("before")),
        &move_collection));
    rows.add(async_command("next_collection_id", params(db()), &next_collection_id));
    rows.add(async_command("rename_collection", params(db(), integer("id"), text("name")),
                           &rename_collection));
    rows.add(
        async_command("set_collection_style",
                      params(db(), integer("id"), optional_text("color"), optional_text("icon")),
                      &set_collection_style));
}

}  // namespace nt::commands
