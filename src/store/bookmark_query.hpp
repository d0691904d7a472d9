#pragma once

// The bookmark list query: which bookmarks a view, its filters and a search select, in
// which order, and paging by keys (the cursor carries the last row's order values; no
// offsets).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"

namespace nt::store {

enum class BookmarkSort { newest, oldest, title, site };

struct PageCursor {
    // The last row's value of the view's time expression.
    std::string at;
    std::int64_t id = 0;
    // The last row's title or site key in hexadecimal (title and site orders only).
    std::optional<std::string> key;

    friend bool operator==(const PageCursor&, const PageCursor&) = default;
};

struct BookmarkQuery {
    std::optional<std::string> search;
    std::optional<std::int64_t> collection_id;
    bool only_collection = false;
    std::optional<std::string> tag;
    std::optional<std::string> domain;
    bool only_favorites = false;
    bool only_inbox = false;
    bool only_trash = false;
    bool only_reading = false;
    std::optional<bool> read;
    bool only_offline = false;
    bool only_feed = false;
    std::optional<std::int64_t> id;
    std::optional<PageCursor> after;
    std::optional<std::uint32_t> limit;
    std::optional<std::vector<std::string>> since;
    std::optional<BookmarkSort> sort;

    friend bool operator==(const BookmarkQuery&, const BookmarkQuery&) = default;
};

struct BookmarkPage {
    std::vector<Bookmark> items;
    std::optional<std::int64_t> total;
    std::optional<PageCursor> next;
    std::optional<std::vector<std::int64_t>> since_counts;
};

using SqlBound = std::variant<std::int64_t, std::string>;

struct BookmarkFilter {
    // Begins with " WHERE ".
    std::string where;
    std::string_view time_expression;
    // For the `?` marks of `where`, in order.
    std::vector<SqlBound> values;
};

// The words of a search text as every search reads them, from the library's lists to the
// feed posts: the text's first k_max_search_chars characters split at Unicode white space,
// with control characters other than white space dropped (the full-text query language
// cannot carry a NUL), each word once and at most k_max_search_words different words, in
// the order they come.
std::vector<std::string> bounded_search_words(std::string_view search);

// The words of a search text (bounded_search_words): the full-text match expression of the
// words of three or more characters (each quoted as a phrase), and the shorter words as
// given.
//
// The trigram index matches a phrase in time and memory that grow with the phrase's length
// times the number of places its trigrams occur in a text, which for a word like a line of
// dashes against notes holding such a line is the square of their lengths. So a phrase
// never repeats a trigram and never runs past the first k_max_indexed_word_chars of its
// word: a longer word, or one that repeats a trigram, goes to the index as the pieces of
// its first k_max_indexed_word_chars characters that repeat none, which only narrow the
// rows, and the whole word is then checked in the rows' texts like a short word (in
// checked_words).
struct SearchWords {
    std::optional<std::string> match_expression;
    std::vector<std::string> short_words;
    std::vector<std::string> checked_words;
};
SearchWords split_search_words(std::string_view search);

inline constexpr std::size_t k_max_search_chars = 1024;
inline constexpr std::size_t k_max_search_words = 32;
inline constexpr std::size_t k_max_indexed_word_chars = 64;

inline constexpr std::uint32_t k_default_page_size = 100;
inline constexpr std::uint32_t k_max_page_size = 1000;

// `newest` for the trash and the Reading list and when no order is given.
BookmarkSort effective_bookmark_sort(const BookmarkQuery& query);
// limit clamped to 1..1000, 100 when absent.
std::uint32_t effective_page_size(const BookmarkQuery& query);

BookmarkFilter build_bookmark_filter(const BookmarkQuery& query);

// The same rows written for statements that visit every one of them (counts, id lists),
// shaped so that SQLite neither walks a partial index with a row lookup per entry nor scans
// the whole library for a short word before the first row: " FROM ..." then the WHERE
// text, and the values for its `?` marks. reads_columns: the statement reads columns of
// every row (not only the list indexes' columns), so a whole-library pass reads the table.
struct BookmarkCountingFilter {
    std::string from_where;
    std::vector<SqlBound> values;
};
BookmarkCountingFilter build_counting_filter(const BookmarkQuery& query, bool reads_columns);

// A page of bookmarks with their tags; the total and since counts on the first page only.
db::DbResult<BookmarkPage> query_bookmark_page(db::Connection& connection,
                                               const BookmarkQuery& query);
// As query_bookmark_page for a first page without `since` whose total the caller has
// counted with the same filter already (the quick search counts every match for its
// groups): the page carries that total and no count is run again.
db::DbResult<BookmarkPage> query_bookmark_page_of_total(db::Connection& connection,
                                                        const BookmarkQuery& query,
                                                        std::int64_t total);
// Every matching id in list order; after, limit and since are ignored.
db::DbResult<std::vector<std::int64_t>> query_bookmark_ids(db::Connection& connection,
                                                           const BookmarkQuery& query);

PageCursor make_page_cursor(const BookmarkQuery& query, const Bookmark& last);

// Binds the values to the statement's parameters from `first` on; answers the next free
// parameter number.
db::DbResult<int> bind_sql_values(db::Statement& statement, int first,
                                  const std::vector<SqlBound>& values);

}  // namespace nt::store
