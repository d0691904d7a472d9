// Duplicate groups: listing, dismissing and merging them.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "records/bookmark_records.hpp"
#include "records/change_replies.hpp"
#include "store/duplicates.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

// Gives one array with an object for each group, in the order received. An empty span gives an
// empty array rather than null, so a caller can loop over the answer without a special case.
std::string duplicate_groups_json(std::span<const store::DuplicateGroup> groups) {
    json::JsonWriter w;
    w.begin_array();
    for (const auto& g : groups) {
        w.begin_object();
        w.key("key").string(g.key);
        w.key("main").integer(g.main);
        w.key("bookmarks").begin_array();
        for (const auto& b : g.bookmarks)
            records::serialize_bookmark(w, b);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return w.take();
}

boost::asio::awaitable<CommandResult<JsonText>> get_duplicates(AppHandle app,
                                                               std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) -> db::DbResult<JsonText> {
        // Bookmarks saved before their keys were kept join their groups first; without
        // them the groups are still right for every other bookmark.
        static_cast<void>(store::fill_missing_url_keys(c));
        // Unlike the fill before it, whose result is dropped, a failure here ends the job and
        // becomes the command's error.
        auto groups = NT_TRY(store::list_duplicate_groups(c));
        return JsonText{duplicate_groups_json(groups)};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Clamps before narrowing, because the cast alone would wrap. For example -1 gives 0, and
// 4294967296 gives 4294967295, where a bare cast would give 0.
std::uint32_t capped_count(std::int64_t n) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, 0xFFFFFFFFll));
}

using MarkRows = db::DbResult<std::int64_t> (*)(db::Connection&, std::string_view,
                                                std::span<const std::int64_t>);

// Dismissing and taking a dismissal back differ only in the store operation; both
// announce the change, also when no row changed.
boost::asio::awaitable<CommandResult<std::uint32_t>> change_dismissals(
    const AppHandle& app, std::shared_ptr<DbState> state, MarkRows mark, std::string key,
    std::vector<std::int64_t> ids) {
    // The job owns key and ids, so the views that mark receives point at strings and numbers that
    // live for the whole call.
    auto job = [mark, key = std::move(key), ids = std::move(ids)](db::Connection& c) {
        return mark(c, key, ids);
    };
    // app is a reference and is used again after this suspension. Both callers hold their own copy
    // and await this coroutine to its end, which keeps the reference valid; a detached call would
    // not.
    auto done = co_await run_library_job(app, std::move(state), std::move(job));
    if (!done)
        co_return std::unexpected(std::move(done.error()));
    // Sent after the job has succeeded and before the answer. The payload is the JSON text null,
    // so a listener has to ask for the groups again to see what changed.
    app.emit("duplicates-changed", "null");
    co_return capped_count(*done);
}

boost::asio::awaitable<CommandResult<std::uint32_t>> dismiss_duplicates(
    AppHandle app, std::shared_ptr<DbState> state, std::string key, std::vector<std::int64_t> ids) {
    co_return co_await change_dismissals(app, std::move(state), &store::dismiss_duplicate_bookmarks,
                                         std::move(key), std::move(ids));
}

boost::asio::awaitable<CommandResult<std::uint32_t>> undismiss_duplicates(
    AppHandle app, std::shared_ptr<DbState> state, std::string key, std::vector<std::int64_t> ids) {
    co_return co_await change_dismissals(app, std::move(state),
                                         &store::undismiss_duplicate_bookmarks, std::move(key),
                                         std::move(ids));
}

boost::asio::awaitable<CommandResult<JsonText>> merge_duplicates(
    AppHandle app, std::shared_ptr<DbState> state, std::vector<store::MergeGroup> groups) {
    // The groups are copied into the job, not moved, because the reply below reads the coroutine's
    // own list once more after the merge.
    auto job = [groups](db::Connection& c, store::UndoJournal& journal) {
        return store::merge_duplicates_recorded(journal, c, groups);
    };
    auto done = co_await run_journaled_job(app, std::move(state), std::move(job));
    if (!done)
        co_return std::unexpected(std::move(done.error()));
    // The result is read twice, first for the event and then for the reply, so it must not be
    // moved out here.
    capture::emit_bookmarks_updated(app, done->result);
    co_return JsonText{records::serialize_merge_duplicates_result(
        records::merge_duplicates_result(groups, done->result, done->command))};
}

}  // namespace

void add_duplicate_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    // The entries of params stand in the order of the function's parameters after the app handle:
    // state, key, ids. Change both together.
    rows.add(async_command("dismiss_duplicates", params(db(), text("key"), integer_list("ids")),
                           &dismiss_duplicates));
    rows.add(async_command("get_duplicates", params(db()), &get_duplicates));
    rows.add(async_command("merge_duplicates",
                           params(db(), record_list("groups", "MergeGroup",
                                                    &records::deserialize_MergeGroup_from_value)),
                           &merge_duplicates));
    rows.add(async_command("undismiss_duplicates", params(db(), text("key"), integer_list("ids")),
                           &undismiss_duplicates));
}

}  // namespace nt::commands
