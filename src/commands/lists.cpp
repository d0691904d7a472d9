// Shareable lists: previewing, importing, building, saving, reading and downloading list
// files. Reading a text as a list never holds a lock; the library work holds only the
// library lock, and the feed steps after an import take the feed cache lock on their own.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/file_dialogs.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "feeds/feed_events.hpp"
#include "library_io/library_files.hpp"
#include "lists/bundle.hpp"
#include "lists/download.hpp"
#include "lists/export.hpp"
#include "lists/format.hpp"
#include "lists/import.hpp"
#include "lists/preview.hpp"
#include "feeds/refresh_run.hpp"
#include "web/parse_pool.hpp"
#include "web/refresh/refresher.hpp"
#include "records/export_records.hpp"
#include "records/file_replies.hpp"
#include "records/import_progress.hpp"
#include "records/list_import_records.hpp"
#include "records/list_outcome_records.hpp"
#include "shell/feedback.hpp"

namespace nt::commands {

namespace {

namespace fs = std::filesystem;
using shell::JsonText;

using ParseResult = std::expected<lists::ParsedList, lists::ListReadError>;

// The reader on the parse threads (a list file is outside text), without any lock.
boost::asio::awaitable<CommandResult<ParseResult>> read_list_text(AppHandle, std::string text) {
    // The job is a named local: a lambda that owns a string as a temporary inside a co_await
    // expression is destroyed twice by this compiler's coroutines.
    const std::size_t size = text.size();
    // The size was read before this capture, which leaves the parameter empty.
    auto job = [text = std::move(text)] { return lists::parse_list_file(text); };
    auto parsed = co_await web::run_parse(size, std::move(job));
    // Two layers of failure: here the parse job itself did not finish, which is a command error. A
    // text that is no readable list is a finished job, and its ListReadError stays inside the
    // returned ParseResult, so callers test the result first and then what it holds.
    if (!parsed)
        co_return std::unexpected(join_error_to_command_error(std::move(parsed).error()));
    co_return std::move(*parsed);
}

// For import and save, where an unreadable text ends the command. The preview answers with an
// outcome instead.
CommandError list_read_failure(const lists::ListReadError& error) {
    return invalid_request_error(lists::list_read_error_message(error));
}

// A follow-up step that failed after the import was committed: one line on standard error.
void report_follow_up(std::string_view what, std::string_view message) {
    // A string_view need not end in a null character, so each length is passed as the precision.
    // The first text brings its own separator, a colon and a space.
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(message.size()),
                 message.data());
}

// ---- Preview and import ----------------------------------------------------------------

boost::asio::awaitable<CommandResult<JsonText>> preview_list(AppHandle app, std::shared_ptr<DbState> state,
                                                             std::string text, std::string source) {
    auto parsed = co_await read_list_text(app, std::move(text));
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    // To the preview an unreadable list is an ordinary answer that the page can show, so the
    // command succeeds with an outcome that describes the error.
    if (!*parsed)
        co_return JsonText{records::respond_list_preview_outcome(lists::preview_outcome_of(parsed->error()))};
    // The double dereference passes both layers, the command result and then the parse result. The
    // closure owns the list and the source, because it runs later as a library job.
    auto build = [list = std::move(**parsed), source = std::move(source)](db::Connection& c) {
        return lists::build_list_preview(c, list, source);
    };
    auto preview = co_await run_library_job(app, std::move(state), std::move(build));
    if (!preview)
        co_return std::unexpected(std::move(preview.error()));
    co_return JsonText{records::respond_list_preview_outcome(
        {records::ListPreviewOutcome::Ready{std::move(*preview)}})};
}

// After the commit: the feeds' names into the cache, the new feed list to the page.
boost::asio::awaitable<void> after_feeds_followed(AppHandle app, std::shared_ptr<DbState> state,
                                                  std::vector<std::pair<std::string, std::string>> titles) {
    // Awaited before the feeds are loaded below, so that a load which reads the cache finds the
    // new names there. Without a cache or without titles the step is skipped.
    if (auto cache = app.states().get<shell::FeedCache>(); cache && !titles.empty()) {
        // The captured pointer keeps the cache alive while the job runs, and the cache lock is
        // taken and released within the job, never across a suspension.
        auto keep = [cache, titles = std::move(titles)]() -> CommandResult<void> {
            auto guard = cache->connection.lock();
            if (!guard)
                return std::unexpected(poisoned_lock_error());
            // A failure here costs only the names: it is reported below and the feed list is still
            // sent.
            if (auto kept = feeds::remember_feed_title(**guard, titles); !kept)
                return std::unexpected(database_error_to_command_error(kept.error()));
            return {};
        };
        auto kept = co_await run_blocking_job(app, std::move(keep));
        if (!kept)
            report_follow_up("The names of a list's feeds were not kept: ", kept.error().message);
    }
    // A failed load is not reported by itself. The list read from the library alone takes its
    // place, and a line is written only when that fails too.
    auto loaded = co_await feeds::load_feeds_with_state(app);
    if (loaded) {
        feeds::emit_feeds_changed(app, *loaded);
        co_return;
    }
    auto listed = co_await run_library_job(app, std::move(state),
                                           [](db::Connection& c) { return feeds::list_library_feeds(c); });
    if (listed)
        feeds::emit_feeds_changed(app, *listed);
    else
        report_follow_up("The feeds of a list were followed, telling the interface failed: ", listed.error().message);
}

boost::asio::awaitable<CommandResult<JsonText>> import_list(AppHandle app, std::shared_ptr<DbState> state,
                                                            std::string text, records::ListImportOptions options) {
    // Checked before the parse, so a blank name is answered without reading the text, and before
    // any write to the library.
    if (lists::is_blank_new_collection(options))
        co_return std::unexpected(
            invalid_request_error_with_reason(ErrorReason::empty_collection_name, "Enter a collection name"));
    auto parsed = co_await read_list_text(app, std::move(text));
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    if (!*parsed)
        co_return std::unexpected(list_read_failure(parsed->error()));
    // The progress callback is called from inside the import, so an exception from emit must not
    // leave it: it would unwind through the unfinished import. The closure has its own copy of the
    // app handle, and the callback's reference to that copy is valid for as long as the job runs.
    auto job = [app, list = std::move(**parsed), options = std::move(options)](db::Connection& c) {
        const lists::ImportProgress progress = [&app](std::uint32_t done, std::uint32_t total) {
            try {
                app.emit("import-progress", records::import_progress_payload({done, total}));
            } catch (...) {
                // A lost progress event only leaves the page's bar behind.
            }
        };
        return lists::import_list_into_library(c, list, options, progress);
    };
    // The state is copied here, not moved, because the follow-up steps below need it again.
    auto imported = co_await run_library_job(app, state, std::move(job));
    if (!imported)
        co_return std::unexpected(std::move(imported.error()));
    // The import is committed from here on, so no failure below is returned as an error: the page
    // would take the import for failed although its rows are there. Follow-up failures are
    // reported or swallowed, and the report is answered in the end.
    try {
        app.emit("library-invalidated", "null");
    } catch (...) {
        // The page reloads on its next change event.
    }
    // The names and the feed list are awaited first and the refresh is spawned after them. An
    // import that followed no feed does neither.
    if (imported->report.feeds_followed > 0) {
        co_await after_feeds_followed(app, state, std::move(imported->feed_titles));
        feeds::spawn_feed_refresh_task(app, std::nullopt);
    }
    if (!imported->new_ids.empty()) {
        // The new bookmarks join a preview refresh under way, or start one; the import has
        // committed, so a failed start only goes to the error output.
        auto start = [app, state, ids = std::move(imported->new_ids)]() mutable -> CommandResult<void> {
            // Moving out of the captures is why the lambda is mutable; it also means that the job
            // can be run only once.
            auto started = web::start_preview_refresh_job(app, std::move(state), web::RefreshRequest{std::move(ids)}, true);
            if (!started)
                return std::unexpected(internal_error(started.error()));
            return {};
        };
        auto started = co_await run_blocking_job(app, std::move(start));
        if (!started)
            report_follow_up("The previews of a list's links were not started: ", started.error().message);
    }
    co_return JsonText{records::respond_list_import_outcome(imported->report)};
}

// ---- Building ----------------------------------------------------------------------------

bool has_feed_item(const records::BundleModel& model) {
    // Stops at the first feed found. Sections without items, or a model without sections, give
    // false.
    for (const auto& section : model.sections)
        for (const auto& item : section.items)
            if (std::holds_alternative<records::BundleItem::Feed>(item.value))
                return true;
    return false;
}

boost::asio::awaitable<CommandResult<JsonText>> build_bundle_list(AppHandle app, std::shared_ptr<DbState> state,
                                                                  records::BundleModel model) {
    std::vector<lists::BundleFeed> feeds;
    // The feeds are loaded only when an item refers to one. Otherwise the builder gets an empty
    // vector, and a failing feed load cannot stop a list made of links alone.
    if (has_feed_item(model)) {
        auto loaded = co_await feeds::load_feeds_with_state(app);
        if (!loaded)
            co_return std::unexpected(std::move(loaded.error()));
        feeds.reserve(loaded->size());
        for (auto& row : *loaded) {
            // The row's own title wins over the one the feed gave itself. With no title and a feed
            // title of "News" the result is "News"; with neither it stays unset. Only the chosen
            // string is moved out of the row.
            auto title = row.title ? std::move(row.title) : std::move(row.feed_title);
            feeds.push_back({std::move(row.uid), std::move(row.url), std::move(title), std::move(row.site_url)});
        }
    }
    std::string generator = "Noral Tac " + std::string(shell::feedback_app_version());
    // Read before the job waits for its turn at the library, so the date is that of the request,
    // in local time.
    std::string date = library_io::local_date_text(std::chrono::system_clock::now());
    auto build = [model = std::move(model), feeds = std::move(feeds), generator = std::move(generator),
                  date = std::move(date)](db::Connection& c) {
        // A missing or unreadable setting only leaves the list without a language.
        std::string language;
        if (auto st = c.cached("SELECT value FROM app_settings WHERE key=?1"); st && (*st)->bind_all("sort_language")) {
            // The first test is for a failed query and the second for a missing row; only past
            // both does the double dereference reach the string.
            if (auto value = (*st)->query_optional([](const db::Row& row) { return row.get<std::string>(0); });
                value && *value)
                language = std::move(**value);
        }
        return lists::build_list_bundle(c, model, feeds, generator, language, date);
    };
    auto built = co_await run_library_job(app, std::move(state), std::move(build));
    if (!built)
        co_return std::unexpected(std::move(built.error()));
    co_return JsonText{records::respond_bundle_list_text(std::move(*built))};
}

// ---- Saving ------------------------------------------------------------------------------

boost::asio::awaitable<CommandResult<JsonText>> save_list(AppHandle app, std::shared_ptr<shell::LastExport> last,
                                                          std::string text, std::string id,
                                                          std::optional<std::string> name) {
    using Outcome = records::ExportFileOutcome;
    // The text is copied, not moved, because it is what gets written later. The parse only checks
    // and counts it: nothing is rebuilt from the parsed list, and a text that cannot be read back
    // is turned down before the dialog opens.
    auto parsed = co_await read_list_text(app, text);
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    if (!*parsed)
        co_return std::unexpected(list_read_failure(parsed->error()));
    // Links and feeds are counted together: 12 links and 3 feeds are answered as 15.
    const auto count = static_cast<std::uint32_t>((*parsed)->links.size() + (*parsed)->feeds.size());

    shell::FileDialog dialog;
    dialog.kind = shell::FileDialog::Kind::save;
    dialog.filters = {{"Noral list", {"ntac"}}};
    // A given name goes before the id. This is only the dialog's proposal; the file is written to
    // the path that comes back.
    dialog.proposed_name = name ? lists::list_file_name_from_name(*name) : lists::list_file_name_from_id(id);
    auto chosen = co_await choose_file(app, std::move(dialog));
    if (!chosen)
        co_return std::unexpected(std::move(chosen.error()));
    // A dialog closed without a choice is an outcome, not an error, and leaves the remembered path
    // of the last export as it was.
    if (!*chosen)
        co_return JsonText{records::serialize_export_file_outcome({Outcome::Cancelled{}})};
    const fs::path path = std::move(**chosen);

    // The path is copied into the job because the answers below still need it, while the text is
    // done with after the write and can be moved.
    auto write = [path, text = std::move(text)] { return library_io::write_file_atomically(path, text); };
    auto written = co_await run_blocking_job(app, std::move(write));
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    // The job ran but the write failed. The page gets the file name, the folder and the kind of
    // problem as an outcome, so that it can word the message itself.
    if (!*written)
        co_return JsonText{records::serialize_export_file_outcome(
            {Outcome::Failed{library_io::file_name_text(path), library_io::folder_text(path),
                             written->error().problem, std::move(written->error().detail)}})};
    // The file is on disk whatever happened to the lock: the answer says so. The remembered
    // path is replaced whole, so a lock poisoned by an earlier holder can still take it.
    *last->path.lock_ignoring_poison() = path;
    co_return JsonText{records::serialize_export_file_outcome({Outcome::Saved{library_io::file_name_text(path), count}})};
}

// ---- Reading and downloading --------------------------------------------------------------

boost::asio::awaitable<CommandResult<JsonText>> read_list_file(AppHandle app, std::string path) {
    auto job = [path = std::move(path)] { return lists::read_list_file_blocking(path); };
    auto read = co_await run_blocking_job(app, std::move(job));
    // The starting value covers a job that did not finish, so that case gives the same answer as a
    // file that cannot be read. This command therefore returns no command error of its own.
    records::ListFileReadOutcome outcome{records::ListFileReadOutcome::Unreadable{}};
    if (read)
        outcome = std::move(*read);
    co_return JsonText{records::respond_list_file_read_outcome(std::move(outcome))};
}

boost::asio::awaitable<CommandResult<JsonText>> download_list(AppHandle app, std::string url, std::uint32_t ticket) {
    // The callback owns a copy of the app handle and catches what emit throws, so a failed event
    // cannot end the download.
    auto emit = [app](std::string payload) {
        try {
            app.emit("list-download-progress", payload);
        } catch (...) {
            // A lost progress event changes nothing about the download.
        }
    };
    // The ticket goes along so that cancel_list_download, a separate command, can name this
    // download while the coroutine is suspended here.
    auto outcome = co_await lists::download_list(std::move(url), ticket, std::move(emit));
    co_return JsonText{records::respond_list_download_outcome(std::move(outcome))};
}

CommandResult<void> cancel_list_download(const AppHandle&, std::uint32_t ticket) {
    // The ticket is handed over as an upper bound, so the page has to number its downloads
    // upwards: a cancel for 4 is meant for 4 and those before it, not for 5. The answer is success
    // in every case and does not wait for a download to end.
    lists::cancel_list_downloads_up_to(ticket);
    return {};
}

}  // namespace

// The entries of params stand in the order of the handler's parameters after the app handle. For
// import_list, db() fills the state, then come the text and the options; a change to a handler's
// signature has to be repeated here.
void add_list_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command(
        "build_bundle_list",
        params(db(), record("model", "BundleModel", &records::deserialize_BundleModel_from_value)),
        &build_bundle_list));
    // This handler is a plain function, so it can take the app handle by reference. The coroutines
    // take theirs by value, because their frames must own what they use after a suspension.
    rows.add(sync_command("cancel_list_download", params(u32("ticket")), &cancel_list_download));
    rows.add(async_command("download_list", params(text("url"), u32("ticket")), &download_list));
    rows.add(async_command("import_list",
                           params(db(), text("text"),
                                  record("options", "ListImportOptions",
                                         &records::deserialize_ListImportOptions_from_value)),
                           &import_list));
    rows.add(async_command("preview_list", params(db(), text("text"), text("source")), &preview_list));
    rows.add(async_command("read_list_file", params(text("path")), &read_list_file));
    // The one command here that takes the last export instead of the database: saving a list does
    // not touch the library. The name is optional, and the handler falls back to the id.
    rows.add(async_command("save_list",
                           params(last_export(), text("text"), text("id"), optional_text("name")),
                           &save_list));
}

}  // namespace nt::commands
