// Preview refresh and link checks: the commands that start, stop and read the two
// background jobs, and the refresh of one bookmark's preview.

#include <optional>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "records/bookmark_records.hpp"
#include "records/link_check_records.hpp"
#include "store/bookmark_rows.hpp"
#include "store/bookmark_writes.hpp"
#include "updates/shell_records.hpp"
#include "web/linkcheck/checker.hpp"
#include "web/page_fetch.hpp"
#include "web/refresh/refresher.hpp"
#include "web/thumbs/picture_cache_app.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

// The checker makes the report, but it needs a library connection for it, so the call runs as a
// library job rather than directly.
boost::asio::awaitable<CommandResult<JsonText>> get_link_check(AppHandle app,
                                                               std::shared_ptr<DbState> state) {
    auto checker = app.states().get<shell::Checker>();
    // The captured shared pointer keeps the checker alive until the job has run.
    auto job = [checker](db::Connection& c) -> db::DbResult<JsonText> {
        const auto status = NT_TRY(checker->report(c));
        return JsonText{records::serialize_link_check_status(status)};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Answers null also when a check was running already: it goes on untouched.
boost::asio::awaitable<CommandResult<JsonText>> start_link_check(
    AppHandle app, std::shared_ptr<DbState> state, std::optional<std::vector<std::int64_t>> ids,
    bool resume) {
    auto checker = app.states().get<shell::Checker>();
    // Mutable because the body moves the captured state and ids onward, so the job can be run only
    // once. It hands the checker the state itself rather than a connection, which is why it goes
    // through the blocking runner and not the library one.
    auto job = [app, checker, state = std::move(state), ids = std::move(ids),
                resume]() mutable -> CommandResult<JsonText> {
        auto started = checker->start(app, std::move(state), std::move(ids), resume);
        // The checker's own error value is wrapped here, so a failed start reaches the caller
        // under the database error code, whatever its cause.
        if (!started)
            return std::unexpected(CommandError{std::move(started.error()),
                                                ErrorCode::database_error, std::nullopt});
        return JsonText{"null"};
    };
    co_return co_await run_blocking_job(app, std::move(job));
}

// The page's details fetched again for one bookmark; the library lock is not held while the
// page is fetched, and the address check of the update lets an edit made meanwhile win.
boost::asio::awaitable<CommandResult<JsonText>> refresh_preview(AppHandle app,
                                                                std::shared_ptr<DbState> state,
                                                                std::int64_t id) {
    // A bookmark that does not exist becomes a no-row error, which ends the command before any
    // page is fetched.
    auto read = [id](db::Connection& c) -> db::DbResult<std::string> {
        auto bookmark = NT_TRY(store::load_bookmark_by_id(c, id));
        if (!bookmark)
            return std::unexpected(DbError::no_row());
        return std::move(bookmark->url);
    };
    // The state is copied here, not moved, because the second library job below still needs it.
    auto address = co_await run_library_job(app, state, std::move(read));
    if (!address)
        co_return std::unexpected(std::move(address).error());
    // The result is not an expected value, so there is no error branch: whatever details the fetch
    // produced go on to the update.
    web::FetchedMetadata fetched = co_await web::fetch_page_metadata(*address);
    // The address read at the start travels with the update, so the store can compare it with the
    // row. It is moved only now, after the fetch has finished using it.
    auto apply = [id, url = std::move(*address), m = std::move(fetched.metadata)](db::Connection& c) {
        return store::apply_preview_metadata(
            c, id, url, store::PageMetadata{m.title, m.description, m.image_url, m.favicon_url,
                                            m.site_name});
    };
    auto bookmark = co_await run_library_job(app, std::move(state), std::move(apply));
    if (!bookmark)
        co_return std::unexpected(std::move(bookmark).error());
    // The event, the picture fetch and the reply all use the bookmark returned by the update, not
    // the one read before the fetch, so they agree with what was stored.
    capture::emit_bookmark_changed(app, records::BookmarkChangeKind::updated, *bookmark);
    web::thumbs::queue_picture_fetch_for_bookmark(app, *bookmark);
    co_return JsonText{records::respond_bookmark(*bookmark)};
}

// Takes a scope, a list of ids or both, and answers with the status of the started job as JSON.
boost::asio::awaitable<CommandResult<JsonText>> start_preview_refresh(
    AppHandle app, std::shared_ptr<DbState> state, std::optional<updates::Scope> scope,
    std::optional<std::vector<std::int64_t>> ids) {
    // Each argument may be left out on its own, so this is where a request with neither is
    // refused.
    if (!ids && !scope)
        co_return std::unexpected(invalid_request_error("Choose the bookmarks to refresh"));
    // Ids win over a scope when both are given. An empty list still counts as given: ids [] with a
    // scope makes a request for no ids, not for the scope. Dereferencing the scope is valid
    // because the check above leaves it present whenever ids are absent.
    web::RefreshRequest request = ids ? web::RefreshRequest{std::move(*ids)} : web::RefreshRequest{*scope};
    // Mutable so that the captured state can be moved into the refresh job; like the link check's
    // job, it is good for one run.
    auto job = [app, state = std::move(state),
                request = std::move(request)]() mutable -> CommandResult<JsonText> {
        auto started = web::start_preview_refresh_job(app, std::move(state), request, false);
        if (!started)
            return std::unexpected(CommandError{std::move(started.error()),
                                                ErrorCode::database_error, std::nullopt});
        return JsonText{web::refresh_status_json(*started)};
    };
    co_return co_await run_blocking_job(app, std::move(job));
}

// Counting and writing the JSON both happen inside the library job, so only finished text comes
// back.
boost::asio::awaitable<CommandResult<JsonText>> get_preview_counts(AppHandle app,
                                                                   std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) -> db::DbResult<JsonText> {
        const auto counts = NT_TRY(web::count_bookmarks_missing_preview(c));
        return JsonText{web::preview_counts_json(counts)};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Answers from the refresher's in-memory status without a library job, so it can be a plain
// synchronous command.
CommandResult<JsonText> get_preview_refresh(const AppHandle&,
                                            std::shared_ptr<shell::Refresher> refresher) {
    return JsonText{web::refresh_status_json(refresher->status())};
}

// Passes on the request and answers null, with no look at whether the run has ended. A caller that
// needs to know reads get_preview_refresh.
CommandResult<JsonText> stop_preview_refresh(const AppHandle&,
                                             std::shared_ptr<shell::Refresher> refresher) {
    refresher->request_stop();
    return JsonText{"null"};
}

}  // namespace

void add_preview_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("get_link_check", params(db()), &get_link_check));
    rows.add(async_command("get_preview_counts", params(db()), &get_preview_counts));
    // The refresher commands take the managed refresher in place of the library state, and being
    // synchronous they return a result rather than an awaitable.
    rows.add(sync_command("get_preview_refresh", params(state<Refresher>("refresher")),
                          &get_preview_refresh));
    rows.add(async_command("refresh_preview", params(db(), integer("id")), &refresh_preview));
    rows.add(async_command("start_link_check",
                           params(db(), optional_integer_list("ids"), boolean("resume")),
                           &start_link_check));
    // Both arguments are optional to the parser; the rule that at least one is present lives in
    // the body.
    rows.add(async_command(
        "start_preview_refresh",
        params(db(), optional_enumeration("scope", "Scope", reader_of(&updates::scope_reader)),
               optional_integer_list("ids")),
        &start_preview_refresh));
    rows.add(sync_command("stop_preview_refresh", params(state<Refresher>("refresher")),
                          &stop_preview_refresh));
}

}  // namespace nt::commands
