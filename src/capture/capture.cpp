/*
 * Adds one link to the library and builds the events that tell the front end about changed
 * bookmarks. An addition checks the link text, looks for a receipt of the same request id, looks
 * up the address, then restores, inserts or reuses a bookmark, applies the Reading list and stores
 * a receipt. capture_link does all of this on a transaction it expects to be open already, and the
 * two functions that wrap it open one and commit only after success. Database errors pass through
 * db_try, so callers see a single error type. The emit functions work from the finished result and
 * never touch the database.
 */
#include "capture/capture.hpp"

#include <utility>

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/transaction.hpp"
#include "core/url/domain.hpp"
#include "shell/app_handle.hpp"

namespace nt::capture {

namespace {

// Both link failures and a bad request id end here with the same code and status. Only detail
// tells them apart, and it is empty for the request id.
CaptureError invalid(std::string message, std::optional<ErrorReason> detail) {
    return {std::move(message), "invalid_request", 400, ErrorCode::invalid_request, detail};
}

// Changes the error type from the database's to CaptureError, so that NT_TRY can return it from
// the functions below.
template <typename T>
std::expected<T, CaptureError> db_try(db::DbResult<T> result) {
    if (!result)
        return std::unexpected(capture_database_error(result.error()));
    // A void result has no value to move out, so the other branch would not compile for it.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// What the first delivery of a request answered, kept so that a repeated delivery can give the
// same answer without writing again.
struct Receipt {
    std::string url;
    std::int64_t bookmark_id = 0;
    std::string outcome;
};

// An empty optional means the id has not been used. The stored link comes back too, because
// capture_link has to compare it with the one now sent.
db::DbResult<std::optional<Receipt>> read_receipt(db::Connection& connection,
                                                  std::string_view request_id) {
    auto st = connection.cached(
        "SELECT url,bookmark_id,outcome FROM capture_receipts WHERE request_id=?1");
    if (!st)
        return std::unexpected(std::move(st.error()));
    NT_TRY((*st)->bind_all(request_id));
    return (*st)->query_optional([](const db::Row& row) -> db::DbResult<Receipt> {
        Receipt r;
        r.url = NT_TRY(row.get<std::string>(0));
        r.bookmark_id = NT_TRY(row.get<std::int64_t>(1));
        r.outcome = NT_TRY(row.get<std::string>(2));
        return r;
    });
}

// A plain insert: capture_link gets here only after read_receipt found no row for this id. Sharing
// the bookmark's transaction means that neither is kept without the other.
db::DbResult<void> write_receipt(db::Connection& connection, std::string_view request_id,
                                 std::string_view url, std::int64_t id, std::string_view outcome) {
    NT_TRY(connection.execute(
        "INSERT INTO capture_receipts (request_id,url,bookmark_id,outcome) VALUES (?1,?2,?3,?4)",
        request_id, url, id, outcome));
    return {};
}

struct Found {
    std::int64_t id = 0;
    bool trashed = false;
};

// Trashed rows are matched too and marked as such, since capture_link restores them instead of
// inserting. The address is compared as given, so the caller passes the trimmed text that is
// stored.
db::DbResult<std::optional<Found>> find_by_url(db::Connection& connection, std::string_view url) {
    auto st = connection.cached("SELECT id, deleted_at IS NOT NULL FROM bookmarks WHERE url=?1");
    if (!st)
        return std::unexpected(std::move(st.error()));
    NT_TRY((*st)->bind_all(url));
    return (*st)->query_optional([](const db::Row& row) -> db::DbResult<Found> {
        Found f;
        f.id = NT_TRY(row.get<std::int64_t>(0));
        f.trashed = NT_TRY(row.get<bool>(1));
        return f;
    });
}

// Puts the bookmark on the Reading list when asked; true when that changed it.
db::DbResult<bool> reading_step(db::Connection& connection, bool wanted,
                                store::Bookmark& bookmark) {
    // Not asking for Reading leaves the bookmark as it is; it never takes it off the list.
    if (!wanted)
        return false;
    store::BulkChange change;
    change.action = store::BulkAction::reading;
    change.flag = true;
    const std::int64_t ids[] = {bookmark.id};
    auto done = NT_TRY(store::apply_bulk_change(connection, ids, change));
    // An empty list means the change touched no bookmark, for which capture_link then reports
    // updated as false.
    if (done.bookmarks.empty())
        return false;
    // The caller's copy is replaced because capture_link goes on to read reading_at from it and
    // returns it with its revision.
    bookmark = std::move(done.bookmarks.back());
    return true;
}

bool has_visible_character(std::string_view text) {
    return !trim_white_space(text).empty();
}

}  // namespace

// Any problem other than not_a_link is reported as an unsupported link.
CaptureError link_problem_error(url::HttpLinkProblem problem) {
    if (problem == url::HttpLinkProblem::not_a_link)
        return invalid(std::string(k_not_a_link_message), ErrorReason::invalid_url);
    return invalid(std::string(k_unsupported_link_message), ErrorReason::unsupported_url);
}

// Message and error code come from the shared mapping, while the pipe's code and status are the
// same for every database failure.
CaptureError capture_database_error(const DbError& error) {
    const CommandError mapped = database_error_to_command_error(error);
    return {mapped.message, "database_error", 500, mapped.code, std::nullopt};
}

CommandError capture_error_to_command_error(const CaptureError& error) {
    return {error.message, error.error_code, error.detail};
}

std::expected<url::CheckedHttpLink, CaptureError> validate_http_link_parsed(std::string_view text) {
    auto checked = url::check_http_link(text);
    if (!checked)
        return std::unexpected(link_problem_error(checked.error()));
    return std::move(*checked);
}

std::expected<std::string, CaptureError> validate_http_link(std::string_view text) {
    auto checked = NT_TRY(validate_http_link_parsed(text));
    return std::move(checked.text);
}

// The link is checked first, so a bad one fails before any query. A failure further down can
// return after the bookmark was already written, so the caller must not commit when this returns
// an error.
std::expected<CaptureResult, CaptureError> capture_link(db::Connection& connection,
                                                        const CaptureRequest& request,
                                                        store::BookmarkSource source) {
    const std::string link = NT_TRY(validate_http_link(request.url));
    if (request.request_id) {
        // The length is counted in bytes: 128 is accepted and 129 refused. An empty id is an error
        // and does not count as no id.
        const std::size_t n = request.request_id->size();
        if (n == 0 || n > k_max_request_id_bytes)
            return std::unexpected(invalid("Invalid request_id", std::nullopt));
        auto receipt = NT_TRY(db_try(read_receipt(connection, *request.request_id)));
        if (receipt) {
            // Both sides are trimmed links, so a retry that differs only in surrounding blanks
            // still matches its receipt.
            if (receipt->url != link)
                return std::unexpected(
                    CaptureError{"This request_id was already used for another link",
                                 "request_id_conflict", 409, ErrorCode::conflict, std::nullopt});
            // A repeat writes nothing: created, restored and updated stay false, so
            // emit_captured_bookmark announces nothing. Reading is only reported here, not
            // applied, even if the first request did not ask for it.
            CaptureResult out;
            out.bookmark =
                NT_TRY(db_try(store::load_bookmark_by_id(connection, receipt->bookmark_id)));
            out.outcome = receipt->outcome;
            out.bookmark_id = receipt->bookmark_id;
            out.reading = out.bookmark && request.reading && out.bookmark->reading_at.has_value();
            return out;
        }
    }

    // Looked up before any write, because this answer decides below between restoring, "existing"
    // and "created".
    const auto found = NT_TRY(db_try(find_by_url(connection, link)));
    CaptureResult out;
    store::Bookmark bookmark;
    // A restored bookmark answers "created" but leaves created false. That keeps
    // capture_assistant_link from replacing its source name and emit_captured_bookmark from
    // starting a page fetch. The request's title, tags and collection are not used here.
    if (found && found->trashed) {
        bookmark = NT_TRY(db_try(store::restore_bookmark_from_trash(connection, found->id, true)));
        out.outcome = "created";
        out.restored = true;
    } else {
        store::NewBookmark fresh;
        fresh.url = link;
        // A missing or blank title gives way to the link. A title with visible text is passed on
        // untrimmed, so " A " keeps its blanks.
        fresh.title =
            request.title && has_visible_character(*request.title) ? *request.title : link;
        fresh.domain = url::domain_of_url(link);
        fresh.collection_id = request.collection_id;
        fresh.source = source;
        fresh.tags = request.tags;
        // Also called when a live bookmark was found; the returned bookmark supplies the id used
        // from here on.
        bookmark = NT_TRY(db_try(store::insert_bookmark_unless_url_exists(connection, fresh)));
        out.outcome = found ? "existing" : "created";
        out.created = !found;
    }
    out.updated = NT_TRY(db_try(reading_step(connection, request.reading, bookmark)));
    out.bookmark_id = bookmark.id;
    // Written last, when the bookmark id and outcome are final. A retry of a first "created"
    // therefore answers "created" again, not "existing".
    if (request.request_id)
        NT_TRY(
            db_try(write_receipt(connection, *request.request_id, link, bookmark.id, out.outcome)));
    // Must read reading_at before the next line moves the bookmark away.
    out.reading = request.reading && bookmark.reading_at.has_value();
    out.bookmark = std::move(bookmark);
    return out;
}

// Any failure returns before the commit, and the result is handed out only once the commit has
// succeeded.
std::expected<CaptureResult, CaptureError> capture_link_in_transaction(
    db::Connection& connection, const CaptureRequest& request, store::BookmarkSource source) {
    auto tx = NT_TRY(db_try(db::Transaction::begin(connection)));
    auto result = NT_TRY(capture_link(connection, request, source));
    NT_TRY(db_try(tx.commit()));
    return result;
}

// Without a request id no receipt is read or written, so a repeated call is recognised by its
// address alone and answers "existing".
std::expected<CaptureResult, CaptureError> capture_assistant_link(db::Connection& connection,
                                                                  std::string_view url,
                                                                  std::optional<std::string> title,
                                                                  std::string_view source_name) {
    CaptureRequest request;
    request.url = std::string(url);
    request.title = std::move(title);
    auto tx = NT_TRY(db_try(db::Transaction::begin(connection)));
    auto result = NT_TRY(capture_link(connection, request, store::BookmarkSource::mcp));
    // Only a new row gets the name; an existing or restored bookmark keeps the one it has.
    if (result.created) {
        NT_TRY(db_try(connection.execute("UPDATE bookmarks SET source_name=?1 WHERE id=?2",
                                         source_name, result.bookmark_id)));
        // The copy in result dates from before the update, so it is read again to carry the source
        // name.
        result.bookmark =
            NT_TRY(db_try(store::load_bookmark_by_id(connection, result.bookmark_id)));
    }
    NT_TRY(db_try(tx.commit()));
    return result;
}

// ---- Announcements --------------------------------------------------------------------

records::BookmarkChange updated_change(const store::Bookmark& bookmark) {
    return {records::BookmarkChangeKind::updated, bookmark.id, bookmark.revision, bookmark};
}

// No bookmark is left to send, so the record holds only the id and revision: one purged at
// revision 7 is announced with 8.
records::BookmarkChange deleted_change(const store::PurgedBookmark& purged) {
    return {records::BookmarkChangeKind::deleted, purged.id, purged.revision + 1, std::nullopt};
}

void emit_bookmark_changed(const shell::AppHandle& app, records::BookmarkChangeKind kind,
                           const store::Bookmark& bookmark) {
    json::JsonWriter w;
    records::serialize_bookmark_change(w, {kind, bookmark.id, bookmark.revision, bookmark});
    app.emit("bookmark-changed", w.take());
}

// At most one kind is sent. A new bookmark put on the Reading list has both created and updated
// set, but its "created" record already carries the Reading state, so updated is tested last.
void emit_captured_bookmark(const shell::AppHandle& app, const CaptureResult& result) {
    if (!result.bookmark)
        return;
    if (result.restored) {
        emit_bookmark_changed(app, records::BookmarkChangeKind::created, *result.bookmark);
    } else if (result.created) {
        emit_bookmark_changed(app, records::BookmarkChangeKind::created, *result.bookmark);
        // Only a new row is worth a page fetch; one taken back keeps what it had.
        app.services().start_captured_metadata_fetch(app, result.bookmark->url, result.bookmark->id,
                                                     result.bookmark->revision);
    } else if (result.updated)
        emit_bookmark_changed(app, records::BookmarkChangeKind::updated, *result.bookmark);
}

void emit_bookmarks_updated(const shell::AppHandle& app,
                            std::span<const store::Bookmark> bookmarks) {
    if (bookmarks.empty())
        return;
    if (bookmarks.size() == 1) {
        emit_bookmark_changed(app, records::BookmarkChangeKind::updated, bookmarks.front());
        return;
    }
    // Past a thousand bookmarks, or a mebibyte of records, the window reloads its list
    // faster than it places each record, and the records would only be written to be
    // thrown away: the window is told to read the library again instead.
    if (bookmarks.size() > k_changes_listed_max) {
        app.emit("library-invalidated", "null");
        return;
    }
    json::JsonWriter w;
    w.begin_array();
    for (const auto& b : bookmarks) {
        records::serialize_bookmark_change(w, updated_change(b));
        // Measured after each record, so at most one record is written past the limit. Nothing has
        // been emitted by then, so the window never gets a partial list.
        if (w.text().size() > k_changes_listed_max_bytes) {
            app.emit("library-invalidated", "null");
            return;
        }
    }
    w.end_array();
    app.emit("bookmarks-changed", w.text());
}

// Unlike emit_bookmarks_updated, this has no special case for none, one or very many.
void emit_bookmarks_deleted(const shell::AppHandle& app,
                            std::span<const store::PurgedBookmark> purged) {
    std::vector<records::BookmarkChange> changes;
    changes.reserve(purged.size());
    for (const auto& p : purged)
        changes.push_back(deleted_change(p));
    app.emit("bookmarks-changed", records::serialize_bookmark_changes(changes));
}

}  // namespace nt::capture
