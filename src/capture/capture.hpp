#pragma once

// The one way a single link enters the library (the add_bookmark command, the browser
// extension, the assistant tools, the share queue): the link check, the receipt that makes
// a repeated delivery harmless, the lookup of the address (a trashed bookmark is taken
// back), the insert, the Reading list; and the announcements of changed bookmarks that
// every part of the application sends the front end.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "core/url/http_link.hpp"
#include "records/bookmark_records.hpp"
#include "store/bookmark_rows.hpp"
#include "store/bookmark_writes.hpp"
#include "store/trash.hpp"

namespace nt::shell {
class AppHandle;
}

namespace nt::capture {

inline constexpr std::string_view k_not_a_link_message = "Not a valid link";
inline constexpr std::string_view k_unsupported_link_message =
    "Only HTTP and HTTPS links are supported";
inline constexpr std::size_t k_max_request_id_bytes = 128;

// The failure of the link check and of an addition: the pipe answers with code and status,
// the commands with error_code, message and detail.
struct CaptureError {
    std::string message;
    // "invalid_request", "request_id_conflict" or "database_error".
    std::string code;
    std::uint16_t status = 400;
    ErrorCode error_code = ErrorCode::invalid_request;
    std::optional<ErrorReason> detail;

    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

CaptureError link_problem_error(url::HttpLinkProblem problem);
CaptureError capture_database_error(const DbError& error);
CommandError capture_error_to_command_error(const CaptureError& error);

// The link text as it is stored: trimmed, otherwise exactly as given.
std::expected<std::string, CaptureError> validate_http_link(std::string_view text);
// The same check, keeping the parsed form for handing the link to other programs.
std::expected<url::CheckedHttpLink, CaptureError> validate_http_link_parsed(std::string_view text);

struct CaptureRequest {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> request_id;
    std::optional<std::int64_t> collection_id;
    std::optional<std::vector<std::string>> tags;
    bool reading = false;
};

struct CaptureResult {
    // Absent only for a repeated request whose bookmark no longer exists.
    std::optional<store::Bookmark> bookmark;
    // "created" or "existing"; a repeated request answers its receipt's text.
    std::string outcome;
    std::int64_t bookmark_id = 0;
    bool created = false;
    bool restored = false;
    bool reading = false;
    bool updated = false;
};

// The addition inside the caller's open transaction; writes nothing else.
std::expected<CaptureResult, CaptureError> capture_link(db::Connection& connection,
                                                        const CaptureRequest& request,
                                                        store::BookmarkSource source);
// The addition in a transaction of its own (the caller holds the library lock).
std::expected<CaptureResult, CaptureError> capture_link_in_transaction(
    db::Connection& connection, const CaptureRequest& request, store::BookmarkSource source);
// An assistant's addition: no request id, collection, tags or Reading; a new bookmark
// records the assistant application's name.
std::expected<CaptureResult, CaptureError> capture_assistant_link(db::Connection& connection,
                                                                  std::string_view url,
                                                                  std::optional<std::string> title,
                                                                  std::string_view source_name);

// ---- Announcements (after the locks are released; a failed emission is ignored) -------

// What an addition changed: a taken back or new bookmark as "created", a Reading change as
// "updated", nothing for an unchanged or repeated one.
void emit_captured_bookmark(const shell::AppHandle& app, const CaptureResult& result);
// "bookmark-changed" with one change record.
void emit_bookmark_changed(const shell::AppHandle& app, records::BookmarkChangeKind kind,
                           const store::Bookmark& bookmark);
// Nothing for none, "bookmark-changed" for one, one "bookmarks-changed" for several; all of
// kind "updated", in the order given. More than k_changes_listed_max bookmarks, or records
// longer than k_changes_listed_max_bytes, give one "library-invalidated" instead.
inline constexpr std::size_t k_changes_listed_max = 1000;
inline constexpr std::size_t k_changes_listed_max_bytes = std::size_t{1} << 20;
void emit_bookmarks_updated(const shell::AppHandle& app,
                            std::span<const store::Bookmark> bookmarks);
// Always one "bookmarks-changed" of "deleted" records with the revision plus one.
void emit_bookmarks_deleted(const shell::AppHandle& app,
                            std::span<const store::PurgedBookmark> purged);

// The change records of the bookmarks, as the two events carry them.
records::BookmarkChange updated_change(const store::Bookmark& bookmark);
records::BookmarkChange deleted_change(const store::PurgedBookmark& purged);

}  // namespace nt::capture
