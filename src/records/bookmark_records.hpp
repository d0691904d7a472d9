#pragma once

// The JSON forms of bookmarks, their pages, cursors, counts and change notices, and the
// readers of the bookmark query the front end sends.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"
#include "store/bookmark_query.hpp"
#include "store/bookmark_rows.hpp"
#include "store/counts.hpp"

namespace nt::records {

using store::Bookmark;
using store::BookmarkPage;
using store::BookmarkQuery;
using store::BookmarkSort;
using store::CollectionSuggestion;
using store::DomainCount;
using store::LibraryCounts;
using store::PageCursor;

enum class BookmarkChangeKind { created, updated, deleted };

struct BookmarkChange {
    BookmarkChangeKind kind = BookmarkChangeKind::updated;
    std::int64_t id = 0;
    // After the change; for a deletion the last revision plus one.
    std::int64_t revision = 0;
    // None for a deletion.
    std::optional<Bookmark> bookmark;
};

std::string_view bookmark_change_kind_name(BookmarkChangeKind kind);
std::string_view bookmark_sort_name(BookmarkSort sort);

// ---- Writers (compact layout) ----

void serialize_bookmark(json::JsonWriter& writer, const Bookmark& bookmark);
void serialize_PageCursor(json::JsonWriter& writer, const PageCursor& cursor);
void serialize_bookmark_change(json::JsonWriter& writer, const BookmarkChange& change);
void serialize_DomainCount_list(json::JsonWriter& writer, std::span<const DomainCount> domains);
void serialize_collection_suggestion(json::JsonWriter& writer,
                                     const CollectionSuggestion& suggestion);

std::string respond_bookmark(const Bookmark& bookmark);
std::string respond_bookmark_page(const BookmarkPage& page);
std::string respond_library_counts(const LibraryCounts& counts);
// The payload of a batch of changes: a JSON array of change records.
std::string serialize_bookmark_changes(std::span<const BookmarkChange> changes);

// ---- Readers ----

const json::ChoiceReader<BookmarkSort>& bookmark_sort_reader();
// Object or array [at, id] / [at, id, key].
const json::RecordReader<PageCursor>& page_cursor_reader();
// Object or array of exactly 17 values in field order.
const json::RecordReader<BookmarkQuery>& bookmark_query_reader();

// The `query` argument of get_bookmarks and get_bookmark_ids; the error is the whole
// invalid-args text the front end receives.
TextResult<BookmarkQuery> deserialize_BookmarkQuery_command_arg(std::string_view command,
                                                                const json::CommandArgs& args);

}  // namespace nt::records
