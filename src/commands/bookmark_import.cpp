#include "commands/bookmark_import.hpp"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "commands/frame.hpp"
#include "library_io/bookmark_file.hpp"
#include "library_io/bookmark_import.hpp"
#include "records/import_progress.hpp"
#include "records/import_report_records.hpp"
#include "web/refresh/refresher.hpp"

namespace nt::commands {

namespace {

// The new bookmarks join a running preview refresh, or start one, so that their pictures
// and site names are fetched. The import has committed by now: a failed start does not make
// its answer an error.
boost::asio::awaitable<void> add_to_preview_refresh(AppHandle app, std::shared_ptr<DbState> state,
                                                    std::vector<std::int64_t> ids) {
    auto job = [app, state = std::move(state), ids = std::move(ids)]() mutable {
        static_cast<void>(web::start_preview_refresh_job(app, std::move(state),
                                                         web::RefreshRequest{std::move(ids)}, true));
    };
    static_cast<void>(co_await run_blocking_job(app, std::move(job)));
}

}  // namespace

boost::asio::awaitable<CommandResult<shell::JsonText>> import_html_bookmarks(
    AppHandle app, std::shared_ptr<DbState> state, std::string html_content,
    std::optional<bool> to_inbox) {
    // Jobs are named, not temporaries: GCC 12 loses temporaries of a co_await expression.
    auto parse = [html = std::move(html_content)]() mutable {
        auto file = library_io::parse_netscape_bookmarks_html(html, std::chrono::system_clock::now());
        html = std::string();
        return file;
    };
    auto parsed = co_await run_blocking_job(app, std::move(parse));
    if (!parsed)
        co_return std::unexpected(std::move(parsed).error());

    auto job = [app, file = std::move(*parsed), inbox = to_inbox.value_or(false)](
                   db::Connection& c) {
        return library_io::import_html_bookmarks_into_library(
            c, file, inbox, [&app](const records::ImportProgress& progress) {
                app.emit("import-progress", records::import_progress_payload(progress));
            });
    };
    auto outcome = co_await run_library_job(app, state, std::move(job));
    if (!outcome)
        co_return std::unexpected(std::move(outcome).error());
    app.emit("library-invalidated", "null");
    if (!outcome->added_ids.empty()) {
        std::vector<std::int64_t> added = std::move(outcome->added_ids);
        co_await add_to_preview_refresh(app, state, std::move(added));
    }
    co_return shell::JsonText{records::respond_html_import_report(std::move(outcome->report))};
}

}  // namespace nt::commands
