#include "store/bookmark_query.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/result.hpp"
#include "core/utf8.hpp"
#include "store/settings.hpp"
#include "store/sql_functions.hpp"
#include "store/text_match.hpp"

namespace nt::store {

namespace {

constexpr std::string_view k_trash_time = "b.deleted_at";
constexpr std::string_view k_reading_time =
    "CASE WHEN b.read_at IS NULL THEN '1' || b.reading_at ELSE '0' || b.read_at END";
constexpr std::string_view k_library_time = "b.created_at";

constexpr std::string_view k_short_word_in_bookmark =
    "nt_contains(?, b.title, b.url, b.domain, b.description, b.notes)";
constexpr std::string_view k_short_word_in_tags =
    "SELECT bt.bookmark_id FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
    "WHERE nt_contains(?, t.name)";

// The White_Space characters of Unicode.
// The word as one FTS5 string literal: the text between double quotes with every quote
// doubled, so nothing the person typed can become query syntax. "ё" is folded as the
// search table stores it.
std::string fts_phrase(std::string_view word) {
    std::string out = "\"";
    for (std::size_t i = 0; i < word.size();) {
        if (word.compare(i, 2, "ё") == 0) {
            out += "е";
            i += 2;
        } else if (word.compare(i, 2, "Ё") == 0) {
            out += "Е";
            i += 2;
        } else {
            if (word[i] == '"')
                out += '"';
            out += word[i];
            ++i;
        }
    }
    out += '"';
    return out;
}

bool is_reading_view(const BookmarkQuery& q) {
    return q.only_reading && !q.only_trash;
}

std::string_view key_column(BookmarkSort sort) {
    return sort == BookmarkSort::title ? "b.title_key" : "b.site_key";
}

std::string order_by_text(BookmarkSort sort, std::string_view time_expression) {
    switch (sort) {
        case BookmarkSort::newest:
            return std::string(time_expression) + " DESC, b.id DESC";
        case BookmarkSort::oldest:
            return std::string(time_expression) + ", b.id";
        case BookmarkSort::title:
        case BookmarkSort::site:
            break;
    }
    return std::string(key_column(sort)) + ", b.created_at DESC, b.id DESC";
}

// Title and site orders need current keys; without a stored language nobody has made
// them yet.
db::DbResult<void> prepare_sort_keys(db::Connection& connection, BookmarkSort sort) {
    if (sort != BookmarkSort::title && sort != BookmarkSort::site)
        return {};
    if (read_app_setting_value(connection, "sort_language"))
        return {};
    NT_TRY(refresh_sort_keys(connection, "en"));
    return {};
}

void append_cursor_condition(std::string& where, std::vector<SqlBound>& values, BookmarkSort sort,
                             std::string_view time_expression, const PageCursor& after) {
    switch (sort) {
        case BookmarkSort::newest:
        case BookmarkSort::oldest:
            where += " AND (";
            where += time_expression;
            where += sort == BookmarkSort::newest ? ", b.id) < (?, ?)" : ", b.id) > (?, ?)";
            values.emplace_back(after.at);
            values.emplace_back(after.id);
            return;
        case BookmarkSort::title:
        case BookmarkSort::site:
            break;
    }
    const std::string_view column = key_column(sort);
    if (after.key) {
        // Rows without a key sort before every key, so they are all behind this cursor.
        where += " AND ";
        where += column;
        where += " >= unhex(?) AND (";
        where += column;
        where += " > unhex(?) OR (b.created_at, b.id) < (?, ?))";
        values.emplace_back(*after.key);
        values.emplace_back(*after.key);
    } else {
        // The last row had no key yet (written while the index upkeep was paused): the
        // rest of the keyless rows, then every row with a key.
        where += " AND (";
        where += column;
        where += " IS NOT NULL OR (b.created_at, b.id) < (?, ?))";
    }
    values.emplace_back(after.at);
    values.emplace_back(after.id);
}

template <typename F>
db::DbResult<void> run_query(db::Connection& connection, const std::string& sql,
                             const std::vector<SqlBound>& values, F&& on_row) {
    auto st = NT_TRY(connection.cached(sql));
    st->clear_bindings();
    NT_TRY(bind_sql_values(*st, 1, values));
    return st->for_each_row(std::forward<F>(on_row));
}

// How a filter is written for SQLite's planner; every shape selects the same rows.
struct FilterShape {
    // Id-list conditions (tag, offline copies, full-text match) as a probe of each row that
    // the walk of the order's index reaches ("+b.id" keeps SQLite from driving the query
    // from the list, looking every listed bookmark up and sorting them all).
    bool probe_lists = false;
    // The full-text match as a condition on the search table joined first.
    bool match_as_join = false;
    // Short words in the per-row form: the row's text, then its links to the tags that
    // match (the stated UNION form makes SQLite scan the whole library before the first
    // row; joined from the links it tests every link's tag name instead of every tag's).
    bool lazy_short_words = false;
};

struct ShapedFilter {
    BookmarkFilter filter;
    // Tag, offline and full-text conditions: lists of ids.
    int id_lists = 0;
    bool short_words = false;
    // A condition an index or the rowid can narrow the rows by.
    bool narrowed = false;
};

// Per row, after the row's own text did not match: whether one of its links is to a
// matching tag. The matching tags are listed once per statement; a list of every link to
// them (all of them for a letter that every tag name has) would cost more to build than
// the rows it saves. "+bt.tag_id" reads the row's few links in one seek instead of one
// seek per listed tag.
// The first test, once per statement, spares every row the seek when no tag matches.
constexpr std::string_view k_short_word_in_row_tags =
    "(EXISTS (SELECT 1 FROM tags t WHERE nt_contains(?, t.name)) AND "
    "EXISTS (SELECT 1 FROM bookmark_tags bt WHERE bt.bookmark_id = b.id AND +bt.tag_id IN "
    "(SELECT t.id FROM tags t WHERE nt_contains(?, t.name))))";

ShapedFilter shape_filter(const BookmarkQuery& q, const FilterShape& shape) {
    ShapedFilter out;
    BookmarkFilter& f = out.filter;
    const std::string_view id_in = shape.probe_lists ? " AND +b.id IN (" : " AND b.id IN (";
    if (q.only_trash) {
        f.where = " WHERE b.deleted_at IS NOT NULL";
        f.time_expression = k_trash_time;
    } else if (q.only_reading) {
        f.where = " WHERE b.deleted_at IS NULL AND b.reading_at IS NOT NULL";
        f.time_expression = k_reading_time;
    } else {
        f.where = " WHERE b.deleted_at IS NULL";
        f.time_expression = k_library_time;
    }
    if (q.only_favorites)
        f.where += " AND b.is_favorite = 1";
    if (q.only_inbox)
        f.where += " AND b.triaged_at IS NULL";
    if (q.read)
        f.where += *q.read ? " AND b.read_at IS NOT NULL" : " AND b.read_at IS NULL";
    if (q.only_feed)
        f.where += " AND b.source = 'feed'";
    if (q.only_offline) {
        f.where += id_in;
        f.where += "SELECT bookmark_id FROM offline_copies)";
        ++out.id_lists;
        out.narrowed = true;
    }
    if (q.id) {
        f.where += " AND b.id = ?";
        f.values.emplace_back(*q.id);
        out.narrowed = true;
    }
    if (q.collection_id) {
        if (q.only_collection) {
            f.where += " AND b.collection_id = ?";
        } else {
            f.where +=
                " AND b.collection_id IN (WITH RECURSIVE subtree(id) AS (SELECT ? UNION "
                "SELECT c.id FROM collections c JOIN subtree s ON c.parent_id = s.id) "
                "SELECT id FROM subtree)";
        }
        f.values.emplace_back(*q.collection_id);
        out.narrowed = true;
    }
    if (q.domain) {
        f.where += " AND b.domain = ?";
        f.values.emplace_back(*q.domain);
        out.narrowed = true;
    }
    if (q.tag) {
        f.where += id_in;
        f.where +=
            "SELECT bt.bookmark_id FROM bookmark_tags bt WHERE bt.tag_id = "
            "(SELECT id FROM tags WHERE name = ?))";
        f.values.emplace_back(*q.tag);
        ++out.id_lists;
        out.narrowed = true;
    }
    if (q.search) {
        auto words = split_search_words(*q.search);
        bool any = false;
        if (words.match_expression) {
            if (shape.match_as_join) {
                f.where += " AND s.bookmarks_search MATCH ?";
            } else {
                f.where += id_in;
                f.where += "SELECT rowid FROM bookmarks_search WHERE bookmarks_search MATCH ?)";
            }
            f.values.emplace_back(std::move(*words.match_expression));
            ++out.id_lists;
            out.narrowed = true;
            any = true;
        }
        // The short words, then the long words the index only narrowed down.
        std::vector<std::string> substring_words = std::move(words.short_words);
        for (auto& word : words.checked_words)
            substring_words.push_back(std::move(word));
        for (auto& word : substring_words) {
            if (shape.lazy_short_words) {
                f.where += " AND (";
                f.where += k_short_word_in_bookmark;
                f.where += " OR ";
                f.where += k_short_word_in_row_tags;
                f.where += ")";
            } else if (any) {
                f.where += " AND (";
                f.where += k_short_word_in_bookmark;
                f.where += " OR b.id IN (";
                f.where += k_short_word_in_tags;
                f.where += "))";
            } else {
                f.where += " AND b.id IN (SELECT b.id FROM bookmarks b WHERE ";
                f.where += k_short_word_in_bookmark;
                f.where += " UNION ";
                f.where += k_short_word_in_tags;
                f.where += ")";
            }
            f.values.emplace_back(word);
            if (shape.lazy_short_words)
                f.values.emplace_back(word);
            f.values.emplace_back(std::move(word));
            out.short_words = true;
            any = true;
        }
    }
    return out;
}

// The FROM text (with the WHERE text after it) for statements that visit every matching
// row: counts and the id list. reads_columns: the statement reads columns that no list
// index holds.
std::string counting_from(const BookmarkQuery& q, ShapedFilter& shaped, bool reads_columns) {
    shaped = shape_filter(q, FilterShape{.match_as_join = true, .lazy_short_words = true});
    std::string from;
    if (shaped.filter.where.find(" AND s.bookmarks_search MATCH ?") != std::string::npos) {
        // From the search table's rowids, which come in ascending order, to their rows.
        from = " FROM bookmarks_search s CROSS JOIN bookmarks b ON b.id = s.rowid";
    } else if (!shaped.narrowed && !q.only_trash && !q.only_reading && !q.only_inbox &&
               !q.only_favorites &&
               (shaped.short_words || reads_columns || q.read || q.only_feed)) {
        // Every live row is read anyway: in table order, not through a partial index with
        // a lookup per entry (SQLite's choice without statistics).
        from = " FROM bookmarks b NOT INDEXED";
    } else {
        from = " FROM bookmarks b";
    }
    return from + shaped.filter.where;
}

bool is_plain_view(const BookmarkQuery& q) {
    return !q.only_trash && !q.only_reading && !q.only_favorites && !q.only_inbox && !q.read &&
           !q.only_feed && !q.only_offline && !q.id && !q.collection_id && !q.domain && !q.tag &&
           (!q.search || [&] {
               const auto words = split_search_words(*q.search);
               return !words.match_expression && words.short_words.empty();
           }());
}

}  // namespace

namespace {

// A search word's characters, each as its UTF-8 bytes.
using WordChars = std::vector<std::string_view>;

// The pieces of the word's first k_max_indexed_word_chars characters, each as long as it
// can be without repeating one of its trigrams (compared folded, as the index compares
// them); consecutive pieces share two characters, so together they hold every trigram of
// that part of the word.
std::vector<std::string> indexed_pieces(const WordChars& chars) {
    const std::size_t n = std::min(chars.size(), k_max_indexed_word_chars);
    std::vector<std::string> folded(n);
    for (std::size_t i = 0; i < n; ++i)
        folded[i] = fold_text(chars[i]).value_or(std::string(chars[i]));
    const auto join = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i)
            out += chars[i];
        return out;
    };
    std::vector<std::string> pieces;
    std::set<std::string> trigrams;
    std::size_t start = 0;
    for (std::size_t i = 2; i < n; ++i) {
        std::string trigram = folded[i - 2] + folded[i - 1] + folded[i];
        if (trigrams.contains(trigram)) {
            pieces.push_back(join(start, i));
            start = i - 2;
            trigrams.clear();
        }
        trigrams.insert(std::move(trigram));
    }
    pieces.push_back(join(start, n));
    return pieces;
}

}  // namespace

std::vector<std::string> bounded_search_words(std::string_view search) {
    std::vector<std::string> words;
    std::set<std::string> seen;
    std::string word;
    const auto finish = [&] {
        if (!word.empty() && words.size() < k_max_search_words && seen.insert(word).second)
            words.push_back(word);
        word.clear();
    };
    const std::string text = take_first_chars(search, k_max_search_chars);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = utf8::decode_next(text, pos);
        const bool control = d.valid && (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar < 0xA0));
        if (d.valid && is_white_space(d.scalar))
            finish();
        else if (!control)
            word.append(text, pos, d.length);
        pos += d.length;
    }
    finish();
    return words;
}

SearchWords split_search_words(std::string_view search) {
    SearchWords out;
    std::vector<std::string> phrases;
    std::set<std::string> phrases_seen;
    const auto add_phrase = [&](const std::string& text) {
        if (phrases_seen.insert(text).second)
            phrases.push_back(fts_phrase(text));
    };
    for (auto& word : bounded_search_words(search)) {
        WordChars chars;
        for (std::size_t pos = 0; pos < word.size();) {
            const auto d = utf8::decode_next(word, pos);
            chars.push_back(std::string_view(word).substr(pos, d.length));
            pos += d.length;
        }
        if (chars.size() < 3) {
            out.short_words.push_back(std::move(word));
            continue;
        }
        const auto pieces = indexed_pieces(chars);
        if (pieces.size() == 1 && pieces.front().size() == word.size()) {
            add_phrase(word);
        } else {
            for (const auto& piece : pieces)
                add_phrase(piece);
            out.checked_words.push_back(std::move(word));
        }
    }
    if (!phrases.empty()) {
        std::string match = phrases.front();
        for (std::size_t i = 1; i < phrases.size(); ++i) {
            match += " AND ";
            match += phrases[i];
        }
        out.match_expression = std::move(match);
    }
    return out;
}

BookmarkSort effective_bookmark_sort(const BookmarkQuery& query) {
    if (query.only_trash || query.only_reading || !query.sort)
        return BookmarkSort::newest;
    return *query.sort;
}

std::uint32_t effective_page_size(const BookmarkQuery& query) {
    if (!query.limit)
        return k_default_page_size;
    return std::clamp<std::uint32_t>(*query.limit, 1, k_max_page_size);
}

BookmarkFilter build_bookmark_filter(const BookmarkQuery& q) {
    return shape_filter(q, FilterShape{}).filter;
}

PageCursor make_page_cursor(const BookmarkQuery& query, const Bookmark& last) {
    PageCursor c;
    // A query that asks for both lists shows the trash, so its cursor carries the trash's
    // time; a Reading list time there would not match the order.
    if (is_reading_view(query) && last.reading_at) {
        c.at = last.read_at ? "0" + *last.read_at : "1" + *last.reading_at;
    } else {
        c.at = last.deleted_at ? *last.deleted_at : last.created_at;
    }
    c.id = last.id;
    if (!query.only_trash && !query.only_reading) {
        switch (effective_bookmark_sort(query)) {
            case BookmarkSort::title:
                c.key = last.title_key;
                break;
            case BookmarkSort::site:
                c.key = last.site_key;
                break;
            case BookmarkSort::newest:
            case BookmarkSort::oldest:
                break;
        }
    }
    return c;
}

db::DbResult<int> bind_sql_values(db::Statement& statement, int first,
                                  const std::vector<SqlBound>& values) {
    int index = first;
    for (const auto& v : values) {
        NT_TRY(std::holds_alternative<std::int64_t>(v)
                   ? statement.bind_int64(index, std::get<std::int64_t>(v))
                   : statement.bind_text(index, std::get<std::string>(v)));
        ++index;
    }
    return index;
}

namespace {

// Above this many matching rows a listed page walks the order's index and tests each row
// against the id lists; below it, looking the listed bookmarks up and sorting them is less
// work.
constexpr std::int64_t k_few_rows = 1000;

// The total and the since counts of a first page.
db::DbResult<void> count_first_page(db::Connection& connection, const BookmarkQuery& query,
                                    BookmarkPage& page) {
    std::vector<SqlBound> values;
    std::string sql;
    const int since_count = query.since ? static_cast<int>(query.since->size()) : 0;
    if (is_plain_view(query)) {
        // The whole table's count comes from the b-tree's page counts without reading a
        // row; only the trash's rows are stepped through.
        sql =
            "SELECT (SELECT count(*) FROM bookmarks) - (SELECT count(*) FROM bookmarks WHERE "
            "deleted_at IS NOT NULL)";
        for (int i = 0; i < since_count; ++i) {
            sql +=
                ", (SELECT count(*) FROM bookmarks b WHERE b.deleted_at IS NULL AND "
                "b.created_at >= ?)";
            values.emplace_back((*query.since)[static_cast<std::size_t>(i)]);
        }
    } else {
        ShapedFilter shaped;
        const std::string from_where = counting_from(query, shaped, false);
        sql = "SELECT count(*)";
        for (int i = 0; i < since_count; ++i) {
            sql += ", COALESCE(sum(";
            sql += shaped.filter.time_expression;
            sql += " >= ?), 0)";
            values.emplace_back((*query.since)[static_cast<std::size_t>(i)]);
        }
        sql += from_where;
        values.insert(values.end(), shaped.filter.values.begin(), shaped.filter.values.end());
    }
    return run_query(connection, sql, values, [&](const db::Row& row) -> db::DbResult<void> {
        auto total = NT_TRY(row.get<std::int64_t>(0));
        page.total = total;
        if (query.since) {
            page.since_counts.emplace();
            for (int i = 0; i < since_count; ++i) {
                auto n = NT_TRY(row.get<std::int64_t>(i + 1));
                page.since_counts->push_back(n);
            }
        }
        return {};
    });
}

}  // namespace

namespace {

// The page's rows once its counts (if any) are in `page`.
db::DbResult<BookmarkPage> read_page_rows(db::Connection& connection, const BookmarkQuery& query,
                                          BookmarkSort sort, BookmarkPage page) {
    // Which plan: see FilterShape. A short first page can only come from few rows, so
    // driving the query from a single id list is cheap then.
    const ShapedFilter probe = shape_filter(query, {.probe_lists = true, .lazy_short_words = true});
    const bool few = page.total && *page.total <= k_few_rows && probe.id_lists == 1;
    ShapedFilter shaped = few ? shape_filter(query, {.lazy_short_words = true}) : probe;
    BookmarkFilter& filter = shaped.filter;
    if (query.after)
        append_cursor_condition(filter.where, filter.values, sort, filter.time_expression,
                                *query.after);

    const std::uint32_t size = effective_page_size(query);
    const std::string order = order_by_text(sort, filter.time_expression);
    std::string sql = "SELECT ";
    sql += k_bookmark_select_list;
    sql += " FROM bookmarks b";
    if (is_reading_view(query) || shaped.id_lists > 0 || shaped.short_words ||
        (query.collection_id && !query.only_collection)) {
        // These pages may sort many rows (the Reading list's time is computed; id lists and
        // subtrees have no index in list order): sort ids alone, then read only the page's
        // rows. The Reading list index then covers the sort.
        sql += " WHERE b.id IN (SELECT b.id FROM bookmarks b";
        sql += filter.where;
        sql += " ORDER BY ";
        sql += order;
        sql += " LIMIT ?) ORDER BY ";
        sql += order;
    } else {
        sql += filter.where;
        sql += " ORDER BY ";
        sql += order;
        sql += " LIMIT ?";
    }
    filter.values.emplace_back(static_cast<std::int64_t>(size) + 1);
    page.items.reserve(std::min<std::size_t>(size + 1, 128));
    NT_TRY(run_query(connection, sql, filter.values, [&](const db::Row& row) -> db::DbResult<void> {
        auto b = NT_TRY(read_bookmark_row(row));
        page.items.push_back(std::move(b));
        return {};
    }));
    if (page.items.size() > size) {
        page.items.resize(size);
        page.next = make_page_cursor(query, page.items.back());
    }
    NT_TRY(attach_bookmark_tags(connection, page.items));
    return page;
}

}  // namespace

db::DbResult<BookmarkPage> query_bookmark_page(db::Connection& connection,
                                               const BookmarkQuery& query) {
    const BookmarkSort sort = effective_bookmark_sort(query);
    NT_TRY(prepare_sort_keys(connection, sort));
    BookmarkPage page;
    if (!query.after) {
        NT_TRY(count_first_page(connection, query, page));
    }
    return read_page_rows(connection, query, sort, std::move(page));
}

db::DbResult<BookmarkPage> query_bookmark_page_of_total(db::Connection& connection,
                                                        const BookmarkQuery& query,
                                                        std::int64_t total) {
    if (query.after || query.since)
        return query_bookmark_page(connection, query);
    const BookmarkSort sort = effective_bookmark_sort(query);
    NT_TRY(prepare_sort_keys(connection, sort));
    BookmarkPage page;
    page.total = total;
    return read_page_rows(connection, query, sort, std::move(page));
}

db::DbResult<std::vector<std::int64_t>> query_bookmark_ids(db::Connection& connection,
                                                           const BookmarkQuery& query) {
    const BookmarkSort sort = effective_bookmark_sort(query);
    NT_TRY(prepare_sort_keys(connection, sort));
    ShapedFilter shaped;
    std::string sql = "SELECT b.id";
    sql += counting_from(query, shaped, false);
    sql += " ORDER BY ";
    sql += order_by_text(sort, shaped.filter.time_expression);
    std::vector<std::int64_t> ids;
    NT_TRY(run_query(connection, sql, shaped.filter.values,
                     [&](const db::Row& row) -> db::DbResult<void> {
                         auto id = NT_TRY(row.get<std::int64_t>(0));
                         ids.push_back(id);
                         return {};
                     }));
    return ids;
}

BookmarkCountingFilter build_counting_filter(const BookmarkQuery& query, bool reads_columns) {
    ShapedFilter shaped;
    BookmarkCountingFilter out;
    out.from_where = counting_from(query, shaped, reads_columns);
    out.values = std::move(shaped.filter.values);
    return out;
}

}  // namespace nt::store
