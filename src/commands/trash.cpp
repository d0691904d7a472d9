// Deleting bookmarks of the trash for good.

#include <functional>
#include <cstdint>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "records/bookmark_records.hpp"
#include "store/trash.hpp"

namespace nt::commands {

namespace {

// The picture cache drops the pictures of purged bookmarks on its next sweep, which the
// purge asks for; nothing waits for it here.
boost::asio::awaitable<CommandResult<std::vector<store::PurgedBookmark>>> purge(
    const AppHandle& app, std::shared_ptr<DbState> state, store::PurgeScope scope) {
    // The scope moves into the job, while services is held by reference. Both app and the services
    // behind it must outlast the job; the callers see to app by keeping it in their own frames
    // while they await this coroutine.
    auto job = [scope = std::move(scope), &services = app.services()](db::Connection& c) {
        const std::function<void()> wake = [&services] { services.wake_picture_cleanup(); };
        return store::purge_trashed_bookmarks(c, scope, wake);
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// The count is that of the rows the purge returned, so an empty trash gives 0 and still counts as
// success. One general event with a null payload goes out, however many bookmarks went.
boost::asio::awaitable<CommandResult<std::int64_t>> empty_trash(AppHandle app,
                                                                std::shared_ptr<DbState> state) {
    // Named, not a temporary: GCC 12 loses temporaries of a co_await expression.
    store::PurgeScope scope = store::PurgeAll{};
    auto purged = co_await purge(app, std::move(state), std::move(scope));
    if (!purged)
        co_return std::unexpected(std::move(purged.error()));
    app.emit("library-invalidated", "null");
    co_return static_cast<std::int64_t>(purged->size());
}

// The reply counts what was purged, not what was asked for: if five ids come in and the purge
// returns three rows, the answer is 3. The event is built from the same rows.
boost::asio::awaitable<CommandResult<std::int64_t>> delete_forever_many(
    AppHandle app, std::shared_ptr<DbState> state, std::vector<std::int64_t> ids) {
    store::PurgeScope scope = store::PurgeIds{std::move(ids)};
    auto purged = co_await purge(app, std::move(state), std::move(scope));
    if (!purged)
        co_return std::unexpected(std::move(purged.error()));
    capture::emit_bookmarks_deleted(app, *purged);
    co_return static_cast<std::int64_t>(purged->size());
}

boost::asio::awaitable<CommandResult<void>> delete_forever(AppHandle app,
                                                           std::shared_ptr<DbState> state,
                                                           std::int64_t id) {
    store::PurgeScope scope = store::PurgeOne{id};
    auto purged = co_await purge(app, std::move(state), std::move(scope));
    if (!purged)
        co_return std::unexpected(std::move(purged.error()));
    // Here an empty result is an error, unlike in the two commands above, where it means 0. The
    // check must also stay ahead of front(), which is undefined on an empty vector.
    if (purged->empty())
        co_return std::unexpected(command_error_with_reason(
            ErrorCode::not_found, ErrorReason::not_in_trash, "This bookmark is not in the trash"));
    json::JsonWriter w;
    records::serialize_bookmark_change(w, capture::deleted_change(purged->front()));
    // The event goes out only after the purge has succeeded, so a failed deletion announces
    // nothing.
    app.emit("bookmark-changed", w.take());
    co_return CommandResult<void>{};
}

}  // namespace

void add_trash_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    // The single form takes one integer under "id" and the many form a list under "ids"; the names
    // and types must match what each handler receives.
    rows.add(async_command("delete_forever", params(db(), integer("id")), &delete_forever));
    rows.add(async_command("delete_forever_many", params(db(), integer_list("ids")),
                           &delete_forever_many));
    rows.add(async_command("empty_trash", params(db()), &empty_trash));
}

}  // namespace nt::commands
