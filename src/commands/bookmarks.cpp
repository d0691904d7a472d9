// Edits of one bookmark at a time, and the favourite test of a selection. The edits that
// undo can take back run under the library lock and the journal lock and answer the
// journal entry's id as `command`.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "core/text.hpp"
#include "records/bookmark_patch.hpp"
#include "records/bookmark_records.hpp"
#include "records/change_replies.hpp"
#include "store/bookmark_writes.hpp"
#include "store/counts.hpp"
#include "store/reading_housekeeping.hpp"
#include "store/trash.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

// Emits the change and answers {bookmark, command}; a journaled edit of one id always
// answers its one bookmark, also when nothing changed.
CommandResult<JsonText> answer_edit(const AppHandle& app,
                                    CommandResult<store::Journaled<store::Bookmark>> edited) {
    // An edit that failed goes back as its error at once, so no change event is sent for it.
    if (!edited)
        return std::unexpected(std::move(edited).error());
    // The event comes first because the answer below moves the bookmark out of `edited`; in the
    // other order the event would be built from a moved-from record.
    capture::emit_bookmark_changed(app, records::BookmarkChangeKind::updated, edited->result);
    return JsonText{records::serialize_bookmark_command_result(
        {std::move(edited->result), records::journal_command_id(edited->command)})};
}

// Empty text and text of white space alone are both blank: "   " trims to "" and answers true.
bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

// Checks the title, runs the patch as a journaled job and leaves the event and the reply to
// answer_edit. The arguments come by value because the coroutine's frame must own them across the
// co_await.
boost::asio::awaitable<CommandResult<JsonText>> update_bookmark(AppHandle app,
                                                                std::shared_ptr<DbState> state,
                                                                std::int64_t id,
                                                                store::BookmarkPatch patch) {
    // A patch without a title skips this test, so the other fields can be changed alone. A title
    // of spaces is refused before the job is started, hence before a lock is taken. The title is
    // tested but not altered: " News " goes on to the store with its spaces.
    if (patch.title && is_blank(*patch.title))
        co_return std::unexpected(invalid_request_error_with_reason(ErrorReason::empty_title,
                                                                    "The title must not be empty"));
    // The job takes the patch over and so does not refer to the coroutine's parameters. Inside the
    // job the captured patch is const, as the lambda is not mutable.
    auto job = [id, patch = std::move(patch)](db::Connection& c, store::UndoJournal& journal) {
        return store::update_bookmark_recorded(journal, c, id, patch);
    };
    auto edited = co_await run_journaled_job(app, std::move(state), std::move(job));
    co_return answer_edit(app, std::move(edited));
}

// Takes the same path as update_bookmark with no check of its own: an error of the store call
// comes back through answer_edit. The event has the kind `updated` here too, because answer_edit
// sends that one kind for edits, trashing and restoring alike.
boost::asio::awaitable<CommandResult<JsonText>> trash_bookmark(AppHandle app,
                                                               std::shared_ptr<DbState> state,
                                                               std::int64_t id) {
    auto job = [id](db::Connection& c, store::UndoJournal& journal) {
        return store::trash_bookmark_recorded(journal, c, id);
    };
    auto edited = co_await run_journaled_job(app, std::move(state), std::move(job));
    co_return answer_edit(app, std::move(edited));
}

// The counterpart of trash_bookmark, journaled in the same way, so the restore has a `command` id
// of its own in the reply.
boost::asio::awaitable<CommandResult<JsonText>> restore_bookmark(AppHandle app,
                                                                 std::shared_ptr<DbState> state,
                                                                 std::int64_t id) {
    auto job = [id](db::Connection& c, store::UndoJournal& journal) {
        return store::restore_bookmark_recorded(journal, c, id);
    };
    auto edited = co_await run_journaled_job(app, std::move(state), std::move(job));
    co_return answer_edit(app, std::move(edited));
}

// Runs as a plain library job, not a journaled one: the job is given no journal, so the reply is
// the bare bookmark without a `command` id. For that reason it sends the event and builds the
// reply itself instead of calling answer_edit.
boost::asio::awaitable<CommandResult<JsonText>> set_reading_progress(AppHandle app,
                                                                     std::shared_ptr<DbState> state,
                                                                     std::int64_t id,
                                                                     double progress) {
    // There are two ways to fail: NT_TRY hands on a database error, and a call that succeeds with
    // an empty optional is turned into no_row below. The return type is written out because the
    // error and the bookmark are returned as different types, from which a lambda cannot deduce
    // one.
    auto job = [id, progress](db::Connection& c) -> db::DbResult<store::Bookmark> {
        auto bookmark = NT_TRY(store::set_bookmark_reading_progress(c, id, progress));
        // A bookmark that is not there (or only in the trash) has no row to answer.
        if (!bookmark)
            return std::unexpected(DbError::no_row());
        return std::move(*bookmark);
    };
    // The job has finished when this resumes, so the event and the reply below are made outside of
    // it.
    auto bookmark = co_await run_library_job(app, std::move(state), std::move(job));
    if (!bookmark)
        co_return std::unexpected(std::move(bookmark).error());
    capture::emit_bookmark_changed(app, records::BookmarkChangeKind::updated, *bookmark);
    co_return JsonText{records::respond_bookmark(*bookmark)};
}

// A link typed, pasted or dropped in the window, through the add-link routine with the
// source app: no request id, never for Reading.
boost::asio::awaitable<CommandResult<JsonText>> add_bookmark(
    AppHandle app, std::shared_ptr<DbState> state, std::string url,
    std::optional<std::string> title, std::optional<std::int64_t> collection_id,
    std::vector<std::string> tags) {
    // Fields not set here keep the defaults of CaptureRequest; a new field that matters to links
    // added in the window has to be set here as well.
    capture::CaptureRequest request;
    request.url = std::move(url);
    request.title = std::move(title);
    request.collection_id = collection_id;
    request.tags = std::move(tags);
    // Answers a CommandResult instead of a DbResult, since a capture error has a mapping of its
    // own. It is applied inside the job, so the code after the co_await sees one kind of error.
    auto job =
        [request = std::move(request)](db::Connection& c) -> CommandResult<capture::CaptureResult> {
        auto added = capture::capture_link_in_transaction(c, request, store::BookmarkSource::app);
        if (!added)
            return std::unexpected(capture::capture_error_to_command_error(added.error()));
        return std::move(*added);
    };
    auto added = co_await run_library_job(app, std::move(state), std::move(job));
    if (!added)
        co_return std::unexpected(std::move(added).error());
    // Sent before the test for a missing bookmark and before the reply moves the bookmark out, so
    // the event is given the whole result in each case.
    capture::emit_captured_bookmark(app, *added);
    // The capture can succeed and still carry no bookmark; the page then gets not_found, as the
    // reply below needs a bookmark to show.
    if (!added->bookmark)
        co_return std::unexpected(command_error_with_reason(
            ErrorCode::not_found, ErrorReason::bookmark_gone, "The bookmark no longer exists"));
    // What is left when the link was neither created nor restored: it was in the library already.
    // With created and restored both false, existing is true; with restored true, existing is
    // false and the reply says restored instead.
    const bool existing = !added->created && !added->restored;
    co_return JsonText{records::serialize_add_bookmark_result(
        {std::move(*added->bookmark), added->restored, existing})};
}

// Only asks, so there is no event and no journal entry. The ids are moved into the job, and an
// empty selection is passed on like any other, its answer being left to the store.
boost::asio::awaitable<CommandResult<bool>> all_favorite(AppHandle app,
                                                         std::shared_ptr<DbState> state,
                                                         std::vector<std::int64_t> ids) {
    auto job = [ids = std::move(ids)](db::Connection& c) {
        return store::all_bookmarks_favorite(c, ids);
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

}  // namespace

// In each row the params stand in the order of the handler's parameters after `app`, with db()
// filling `state`; a parameter added to a handler needs its entry at the same position. The names
// must be unique in the whole command table and 4 to 26 bytes long, or the program aborts when the
// table is built.
void add_bookmark_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("add_bookmark",
                           params(db(), text("url"), optional_text("title"),
                                  optional_integer("collectionId"), text_list("tags")),
                           &add_bookmark));
    rows.add(async_command("all_favorite", params(db(), integer_list("ids")), &all_favorite));
    rows.add(async_command("restore_bookmark", params(db(), integer("id")), &restore_bookmark));
    rows.add(async_command("set_reading_progress", params(db(), integer("id"), number("progress")),
                           &set_reading_progress));
    rows.add(async_command("trash_bookmark", params(db(), integer("id")), &trash_bookmark));
    rows.add(async_command(
        "update_bookmark",
        params(db(), integer("id"),
               record("patch", "BookmarkPatch", &records::deserialize_BookmarkPatch_from_value)),
        &update_bookmark));
}

}  // namespace nt::commands
