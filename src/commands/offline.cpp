// Offline copies of articles: saving one, opening it, removing one or all, and the totals.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "capture/capture.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "records/offline_records.hpp"
#include "store/trash.hpp"
#include "web/offline/offline_html.hpp"
#include "web/offline/offline_save.hpp"
#include "web/offline/offline_store.hpp"

namespace nt::commands {

namespace {

namespace offline = web::offline;
using shell::JsonText;

// Shared by the two removal commands, which fail when the library has no folder. Opening a copy
// treats the same case as having no copy.
CommandError no_folder_error() {
    return internal_error("the library has no folder");
}

// The article is moved on into the save, which returns both the stored copy for the reply and,
// when it has one, the bookmark to announce.
boost::asio::awaitable<CommandResult<JsonText>> save_offline_copy(AppHandle app,
                                                                  std::shared_ptr<DbState> state,
                                                                  std::int64_t bookmark_id,
                                                                  records::OfflineArticle article) {
    // A tuning object registered with the app replaces the built-in limits. Without one the
    // pointer is null and the constants apply. The limits are copied, so the save does not depend
    // on the tuning object.
    const auto tuning = app.states().get<offline::OfflineSaveTuning>();
    const offline::OfflineSaveLimits limits = tuning ? tuning->limits : offline::OFFLINE_SAVE_LIMITS;
    auto installed = co_await offline::save_article_offline(app, std::move(state), bookmark_id,
                                                             std::move(article), limits);
    if (!installed)
        co_return std::unexpected(std::move(installed.error()));
    // The bookmark is optional in a successful save. Without it no event goes out, but the caller
    // still gets the copy in the reply.
    if (installed->bookmark)
        capture::emit_bookmark_changed(app, records::BookmarkChangeKind::updated, *installed->bookmark);
    co_return JsonText{records::respond_offline_copy(installed->copy)};
}

// The article is built on the pool once the lock is released: inlining the images is the
// large part of the work.
boost::asio::awaitable<CommandResult<JsonText>> get_offline_copy(AppHandle app,
                                                                 std::shared_ptr<DbState> state,
                                                                 std::int64_t bookmark_id) {
    // Only the loading needs the connection. A library without a folder yields an empty optional,
    // which counts as success, so the caller gets a reply without an article rather than an error.
    auto job = [bookmark_id](db::Connection& c)
        -> db::DbResult<std::optional<offline::LoadedOfflineCopy>> {
        const auto folder = store::offline_folder_of_library(c);
        if (!folder)
            return std::nullopt;
        return offline::load_offline_copy(c, *folder, bookmark_id);
    };
    // Receives the loaded copy as its own, so the contents can be moved into the article builder.
    // When nothing was loaded, the view stays empty and the reply is still written from it.
    auto write = [](std::optional<offline::LoadedOfflineCopy>&& loaded) -> JsonText {
        std::optional<records::OfflineCopyView> view;
        if (loaded)
            view = offline::build_offline_article_reply(std::move(*loaded));
        return JsonText{records::respond_get_offline_copy(view)};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job), std::move(write));
}

// Deletes first and reads the bookmark afterwards, in the same job, so the announced bookmark
// shows its state after the removal.
boost::asio::awaitable<CommandResult<void>> remove_offline_copy(AppHandle app,
                                                                std::shared_ptr<DbState> state,
                                                                std::int64_t bookmark_id) {
    // Three outcomes travel back: an error when there is no folder or the deletion fails, an empty
    // optional when there is nothing to announce, and otherwise the bookmark.
    auto job = [bookmark_id](db::Connection& c) -> CommandResult<std::optional<store::Bookmark>> {
        const auto folder = store::offline_folder_of_library(c);
        if (!folder)
            return std::unexpected(no_folder_error());
        // Returning here on failure keeps a failed deletion from being announced as an update.
        if (auto deleted = offline::delete_offline_copy(c, *folder, bookmark_id); !deleted)
            return std::unexpected(database_error_to_command_error(std::move(deleted.error())));
        // A bookmark that cannot be read again is simply not announced.
        auto bookmark = store::load_bookmark_by_id(c, bookmark_id);
        if (!bookmark)
            return std::nullopt;
        // What is moved out is itself an optional: a row that does not exist passes through as
        // empty and, like a failed read, ends without an event.
        return std::move(*bookmark);
    };
    auto bookmark = co_await run_library_job(app, std::move(state), std::move(job));
    if (!bookmark)
        co_return std::unexpected(std::move(bookmark.error()));
    // The outer value was checked for an error above; this tests the optional inside it, hence the
    // double dereference in the call.
    if (*bookmark)
        capture::emit_bookmark_changed(app, records::BookmarkChangeKind::updated, **bookmark);
    co_return CommandResult<void>{};
}

// Like the single removal, but it answers with the number of copies deleted, and one library-wide
// event stands in for an event per bookmark.
boost::asio::awaitable<CommandResult<std::uint32_t>> remove_all_offline_copies(
    AppHandle app, std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) -> CommandResult<std::int64_t> {
        const auto folder = store::offline_folder_of_library(c);
        if (!folder)
            return std::unexpected(no_folder_error());
        auto deleted = offline::delete_all_offline_copies(c, *folder);
        // The job returns a CommandResult because a missing folder is a command error, so database
        // errors have to be converted to that type by hand.
        if (!deleted)
            return std::unexpected(database_error_to_command_error(std::move(deleted.error())));
        return *deleted;
    };
    auto deleted = co_await run_library_job(app, std::move(state), std::move(job));
    if (!deleted)
        co_return std::unexpected(std::move(deleted.error()));
    // Depends on success alone: a run that deleted 0 copies still sends it.
    app.emit("library-invalidated", "null");
    co_return static_cast<std::uint32_t>(*deleted);
}

boost::asio::awaitable<CommandResult<JsonText>> offline_stats(AppHandle app,
                                                              std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) -> db::DbResult<JsonText> {
        // A failed query leaves the job here with its database error, before any reply is built.
        auto totals = NT_TRY(offline::offline_copy_totals(c));
        return JsonText{records::respond_offline_stats(totals)};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

}  // namespace

// After the app handle, the entries of each params list line up with the body's parameters: db()
// feeds the state, and the named arguments follow in the same order. Reordering one side means
// reordering the other.
void add_offline_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("get_offline_copy", params(db(), integer("bookmarkId")), &get_offline_copy));
    rows.add(async_command("offline_stats", params(db()), &offline_stats));
    rows.add(async_command("remove_all_offline_copies", params(db()), &remove_all_offline_copies));
    rows.add(async_command("remove_offline_copy", params(db(), integer("bookmarkId")),
                           &remove_offline_copy));
    // The article is parsed by its records reader before the body runs, so the body receives a
    // typed value and never sees the JSON.
    rows.add(async_command(
        "save_offline_copy",
        params(db(), integer("bookmarkId"),
               record("article", "OfflineArticle", reader_of(&records::offline_article_reader))),
        &save_offline_copy));
}

}  // namespace nt::commands
