/*
 * Checks the bookmark list, its id query, the quick search counts and the search index against a
 * slow but plain second implementation, the oracle. A generated library is written once per suite
 * and read back into memory; the oracle filters and sorts that snapshot, and the paged SQL answers
 * must give the same ids in the same order. Smaller tests build a few rows by hand to pin word
 * splitting, bound values, row reading, tags and cursors. They also pause, resume and rebuild the
 * index, and bound the memory that long repeated text may use.
 */
#include "store/bookmark_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/transaction.hpp"
#include "support/case_part.hpp"
#include "store/bookmark_rows.hpp"
#include "store/counts.hpp"
#include "store/library_test_support.hpp"
#include "store/search_index.hpp"
#include "store/sorting.hpp"
#include "store/tags.hpp"
#include "store/text_match.hpp"
#include "support/peak_memory.hpp"

namespace nt::store {
namespace {

using testing::exec_or_fail;
using testing::LibraryFolder;
using testing::scalar_int;

// A small deterministic generator, so every run builds the same library.
struct Rng {
    // The whole sequence follows from this one value, so equal seeds give equal libraries.
    std::uint64_t state;
    // Advances the state and returns a mixed copy of it. The arithmetic is unsigned, so overflow
    // wraps and is well defined.
    std::uint64_t next() {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1 and takes one draw; n must not be zero, since the remainder by zero is
    // undefined.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // True for the draws below percent, so chance(70) accepts 0 to 69 out of 0 to 99. It takes one
    // draw whatever the outcome.
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    // The vector must not be empty. The result refers into it and is valid only while the vector
    // is unchanged.
    template <typename T>
    const T& pick(const std::vector<T>& v) {
        return v[below(v.size())];
    }
};

// Turns an offset in seconds from a fixed start into UTC text with milliseconds. All fields have a
// fixed width, so comparing two stamps as text gives the same order as comparing their times,
// which the queries and the oracle both rely on. For example, stamp(created, 5) differs from
// stamp(created) only in ending with .005Z instead of .000Z.
std::string stamp(std::int64_t seconds, int millis = 0) {
    const std::time_t t = static_cast<std::time_t>(1'700'000'000 + seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Large enough for seven ints at their full width of 11 characters, seven separators and the
    // terminator, 85 bytes in all.
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

// The mix has accents, letter case, several scripts and a double quote, so folding, collation and
// the quoting of search phrases are all met. "ab" and "x" are under three characters and take the
// short-word route of the search.
const std::vector<std::string> k_words = {
    "Résumé", "resume", "Éclair", "apple",  "Apple",  "zebra", "Ångström", "naïve",
    "Ёлка",   "Елка",   "ёж",     "Москва", "яблоко", "Αθήνα", "άλφα",     "Ωμέγα",
    "東京",   "日本語", "中文",   "Zürich", "ab",     "x",     "Straße",   "quote\"d"};
// The empty domain is a real case: it is filtered for by its empty text and also gets a site key.
const std::vector<std::string> k_domains = {
    "example.com", "www.example.com", "news.example.org", "ёлка.рф",
    "αθήνα.gr",    "日本.jp",         "zebra.io",         "",
    "apple.com"};
const std::vector<std::string> k_sources = {"app", "import", "list", "feed", "extension"};
// The position fixes the id: entry i is stored with id i + 1, so "news" is tag 1 and "go" is tag
// 8.
const std::vector<std::string> k_tag_names = {"news", "рецепты", "ёжик", "日本",
                                              "a",    "ab",      "tëst", "go"};

// What the oracle knows of one bookmark, read back with its own plain statement.
struct Plain {
    std::int64_t id;
    std::string title, url, domain, created_at;
    std::optional<std::string> description, notes, triaged_at, deleted_at, source, reading_at,
        read_at;
    bool favorite;
    std::optional<std::int64_t> collection;
    std::vector<std::string> tags;
    bool offline;
    // True when the stored row has no title key. Both keys below then stay empty and the row sorts
    // before all rows that have one.
    bool keyless;
    // Filled once: the folded searchable texts and the collation keys.
    std::vector<std::string> folded_fields;
    std::vector<std::string> folded_tags;
    std::string folded_joined_tags;
    std::optional<std::string> title_key, site_key;
    // Stays empty for a bookmark without reading_at; such a row is not kept in the reading view,
    // so the empty text is not compared there.
    std::string reading_time;
};

// A generated library of Count bookmarks, built once for all tests of the suite. Where
// SizeVariable names an environment variable, a number there gives the size instead.
template <int Count, const char* SizeVariable = nullptr>
class GeneratedLibraryOf : public ::testing::Test {
  protected:
    // A missing variable, text that is no number, zero and negative values all fall back to Count,
    // since atoi gives 0 for text without a number. Without a variable name the lookup is not
    // compiled in at all, so getenv is not called with a null name.
    static std::int64_t count() {
        if constexpr (SizeVariable != nullptr) {
            if (const char* v = std::getenv(SizeVariable); v && std::atoi(v) > 0)
                return std::atoi(v);
        }
        return Count;
    }

    // Runs once before the first test of the suite: open the folder, fill the database, then read
    // it back. All tests share this connection and snapshot, so a test that changed a row would
    // make plain_ disagree with the database for the tests after it.
    static void SetUpTestSuite() {
        folder_ = new LibraryFolder;
        auto opened = folder_->open();
        ASSERT_TRUE(opened.has_value());
        connection_ = new db::Connection(std::move(opened->connection));
        generate(*connection_);
        load_plain(*connection_);
    }
    // The connection goes first because it has the database inside the folder open.
    static void TearDownTestSuite() {
        delete connection_;
        delete folder_;
        plain_.clear();
    }

    static void generate(db::Connection& c) {
        // The fixed seed and the order of the draws below define the library together. An added or
        // moved draw changes every later row.
        Rng rng{42};
        // One transaction for everything avoids a commit for each of many thousands of inserts.
        auto tx = db::Transaction::begin(c);
        ASSERT_TRUE(tx.has_value());
        // The search rows and sort keys are made in one set-based catch-up at the end.
        auto pause = pause_search_index(c);
        ASSERT_TRUE(pause.has_value());
        // Collections nest: 1 > 2 > 3, 4 > 5, and 6 alone.
        const std::vector<std::pair<int, int>> collections = {{1, 0}, {2, 1}, {3, 2},
                                                              {4, 0}, {5, 4}, {6, 0}};
        // Parents stand before their children, so parent_id refers to a row that exists already. A
        // parent of 0 means none and is stored as NULL.
        for (const auto& [id, parent] : collections) {
            ASSERT_TRUE(c.execute("INSERT INTO collections (id, uid, name, created_at, parent_id) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5)",
                                  id, "c-" + std::to_string(id), "Collection " + std::to_string(id),
                                  stamp(0),
                                  parent ? std::optional<std::int64_t>(parent) : std::nullopt)
                            .has_value());
        }
        for (std::size_t i = 0; i < k_tag_names.size(); ++i) {
            ASSERT_TRUE(c.execute("INSERT INTO tags (id, uid, name, created_at) VALUES (?1, ?2, "
                                  "?3, ?4)",
                                  static_cast<std::int64_t>(i + 1), "t-" + std::to_string(i),
                                  k_tag_names[i], stamp(0))
                            .has_value());
        }
        // Prepared once and bound anew for each bookmark. Parameter 11 appears twice, so
        // updated_at starts out equal to created_at.
        auto insert = c.prepare(
            "INSERT INTO bookmarks (id, uid, url, title, description, domain, notes, is_favorite, "
            "collection_id, source, created_at, updated_at, triaged_at, deleted_at, reading_at, "
            "read_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?12, ?13, ?14, "
            "?15)");
        ASSERT_TRUE(insert.has_value());
        auto link = c.prepare("INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2)");
        auto offline = c.prepare(
            "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) VALUES "
            "(?1, ?2, 'x', 1, 0, 1)");
        ASSERT_TRUE(link.has_value() && offline.has_value());
        const std::int64_t bookmarks = count();
        for (std::int64_t id = 1; id <= bookmarks; ++id) {
            std::string title = rng.pick(k_words);
            if (rng.chance(70))
                title += " " + rng.pick(k_words);
            const std::string domain = rng.pick(k_domains);
            // Few distinct times, so that equal times are common.
            const auto created = static_cast<std::int64_t>(rng.below(6000)) * 60;
            // The value is built before the call, so its random pick is drawn even when the result
            // is dropped. A changed percentage therefore changes which values are kept but not how
            // many draws this call takes.
            auto maybe = [&](int percent, std::string v) {
                return rng.chance(percent) ? std::optional<std::string>(std::move(v))
                                           : std::nullopt;
            };
            const auto description = maybe(40, rng.pick(k_words) + " described");
            const auto notes = maybe(15, "note " + rng.pick(k_words));
            const bool favorite = rng.chance(10);
            // Draws one of the ids 1 to 6, so bookmarks sit in inner collections as well as in
            // leaves and the subtree filter has something to find.
            const auto collection =
                rng.chance(60) ? std::optional<std::int64_t>(1 + rng.below(6)) : std::nullopt;
            const auto source = maybe(85, rng.pick(k_sources));
            const auto triaged = maybe(70, stamp(created + 30));
            // The deletion lies 0 to 49 minutes after creation. Trash is thus ordered differently
            // from creation time, and a list sorted by the wrong column is noticed.
            const auto deleted =
                maybe(8, stamp(created + static_cast<std::int64_t>(rng.below(50)) * 60));
            const auto reading =
                maybe(12, stamp(created + static_cast<std::int64_t>(rng.below(40)) * 60));
            // A read time exists only together with a reading time, and the extra draws happen
            // only then. Its offset is drawn separately, so the order of read times does not
            // follow that of the reading times.
            const auto read = reading && rng.chance(50)
                                  ? std::optional<std::string>(stamp(
                                        created + static_cast<std::int64_t>(rng.below(40)) * 60, 5))
                                  : std::nullopt;
            // An empty domain still needs a host in the address, so "x" is used there. The id in
            // the path keeps the addresses distinct.
            ASSERT_TRUE(insert
                            ->bind_all(id, "u-" + std::to_string(id),
                                       "https://" + (domain.empty() ? "x" : domain) + "/p/" +
                                           std::to_string(id),
                                       title, description, domain, notes, favorite, collection,
                                       source, stamp(created), triaged, deleted, reading, read)
                            .has_value());
            auto ran = insert->execute();
            ASSERT_TRUE(ran.has_value()) << ran.error().message;
            // Eight tags at 12 percent each give about one tag per bookmark on average, so
            // bookmarks with none and with several are both common.
            for (std::int64_t t = 1; t <= static_cast<std::int64_t>(k_tag_names.size()); ++t) {
                if (rng.chance(12)) {
                    ASSERT_TRUE(link->bind_all(id, t).has_value());
                    ASSERT_TRUE(link->execute().has_value());
                }
            }
            if (rng.chance(5)) {
                ASSERT_TRUE(offline->bind_all(id, stamp(created + 99)).has_value());
                ASSERT_TRUE(offline->execute().has_value());
            }
        }
        // Must come before the commit, so the bookmarks and the search rows and keys made from
        // them become visible together.
        ASSERT_TRUE(resume_search_index(std::move(*pause), c).has_value());
        ASSERT_TRUE(tx->commit().has_value());
    }

    // Reads the database back without the list query under test and prepares what the oracle
    // compares. Folding and sort keys are computed once per row here, because the oracle walks all
    // rows again for every combination.
    static void load_plain(db::Connection& c) {
        auto st = c.prepare(
            "SELECT id, title, url, domain, created_at, description, notes, triaged_at, "
            "deleted_at, source, reading_at, read_at, is_favorite, collection_id, "
            "EXISTS (SELECT 1 FROM offline_copies o WHERE o.bookmark_id = bookmarks.id), "
            "title_key IS NULL FROM bookmarks");
        ASSERT_TRUE(st.has_value());
        auto rows = st->query_all([](const db::Row& r) {
            Plain p;
            p.id = *r.get<std::int64_t>(0);
            p.title = *r.get<std::string>(1);
            p.url = *r.get<std::string>(2);
            p.domain = *r.get<std::string>(3);
            p.created_at = *r.get<std::string>(4);
            p.description = *r.get<std::optional<std::string>>(5);
            p.notes = *r.get<std::optional<std::string>>(6);
            p.triaged_at = *r.get<std::optional<std::string>>(7);
            p.deleted_at = *r.get<std::optional<std::string>>(8);
            p.source = *r.get<std::optional<std::string>>(9);
            p.reading_at = *r.get<std::optional<std::string>>(10);
            p.read_at = *r.get<std::optional<std::string>>(11);
            p.favorite = *r.get<bool>(12);
            p.collection = *r.get<std::optional<std::int64_t>>(13);
            p.offline = *r.get<bool>(14);
            p.keyless = *r.get<bool>(15);
            return p;
        });
        ASSERT_TRUE(rows.has_value());
        plain_ = std::move(*rows);
        // The pointers lead into plain_, which must not grow or shrink while this map is in use.
        std::map<std::int64_t, Plain*> by_id;
        for (auto& p : plain_)
            by_id[p.id] = &p;
        // Ordering by tag id within a bookmark makes each tag list directly comparable with the
        // one the queries return.
        auto tags = c.prepare(
            "SELECT bt.bookmark_id, t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
            "ORDER BY bt.bookmark_id, t.id");
        ASSERT_TRUE(tags.has_value());
        ASSERT_TRUE(tags->for_each_row([&](const db::Row& r) {
                            by_id[*r.get<std::int64_t>(0)]->tags.push_back(*r.get<std::string>(1));
                        })
                        .has_value());
        // The language has to be the one the stored keys were made for, or the oracle would sort
        // by other rules than the database.
        const SortCollator collator = SortCollator::make("en");
        for (auto& p : plain_) {
            // The missing description and notes become empty text, in which no search word can be
            // found.
            for (const auto& f :
                 {p.title, p.url, p.domain, p.description.value_or(""), p.notes.value_or("")})
                p.folded_fields.push_back(*fold_text(f));
            std::string joined;
            for (const auto& t : p.tags) {
                p.folded_tags.push_back(*fold_text(t));
                // A space goes between names but not before the first, so the tags "news" and "go"
                // give "news go".
                joined += (joined.empty() ? "" : " ") + t;
            }
            // The full-text table holds the tag names joined by spaces in one column.
            p.folded_joined_tags = *fold_text(joined);
            // Read entries get the prefix "0" and unread ones "1". Sorting this text downwards
            // puts all unread entries first, by reading_at, and the read ones after them, by
            // read_at.
            if (p.reading_at)
                p.reading_time = p.read_at ? "0" + *p.read_at : "1" + *p.reading_at;
            if (!p.keyless) {
                p.title_key = collator.sort_key(p.title);
                p.site_key = collator.site_key(p.domain);
            }
        }
    }

    // Each instantiation of the template has its own set of these, so the 20000 and the 30000 row
    // libraries do not share a database.
    static LibraryFolder* folder_;
    static db::Connection* connection_;
    static std::vector<Plain> plain_;
};

template <int Count, const char* SizeVariable>
LibraryFolder* GeneratedLibraryOf<Count, SizeVariable>::folder_ = nullptr;
template <int Count, const char* SizeVariable>
db::Connection* GeneratedLibraryOf<Count, SizeVariable>::connection_ = nullptr;
template <int Count, const char* SizeVariable>
std::vector<Plain> GeneratedLibraryOf<Count, SizeVariable>::plain_;

using GeneratedLibrary = GeneratedLibraryOf<20000>;
// The same mix, larger; its test samples the combinations. NT_LARGE_LIBRARY=100000 gives the
// size the list is tuned for (the long run); the default keeps the sanitizer build's run short.
constexpr char k_large_library_size[] = "NT_LARGE_LIBRARY";
using LargeLibrary = GeneratedLibraryOf<30000, k_large_library_size>;

// ---- The oracle: filters and order written straight from what each option means ----

std::vector<std::string> words_of(const std::string& text) {
    // Splits at the ASCII space only, which is enough for the searches used with the oracle. Runs
    // of spaces give no empty words, so a search of two spaces has no words at all. The last word
    // has no space after it and is added after the loop.
    std::vector<std::string> out;
    std::string cur;
    for (char ch : text) {
        if (ch == ' ') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// Counts characters in UTF-8 text by skipping continuation bytes, whose top two bits are 10. "ёж"
// has four bytes but counts as 2, and "日本語" has nine bytes and counts as 3.
std::size_t char_count(const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Every word must be found somewhere, but different words may be found in different fields. A
// search without words keeps every row.
bool matches_search(const Plain& p, const std::string& search) {
    const auto has = [](const std::string& folded, const std::string& needle) {
        return folded.find(needle) != std::string::npos;
    };
    for (const auto& word : words_of(search)) {
        const std::string needle = *fold_text(word);
        bool found = std::any_of(p.folded_fields.begin(), p.folded_fields.end(),
                                 [&](const std::string& f) { return has(f, needle); });
        // Follows the two search routes: words of three characters or more are looked up in the
        // joined tag text, as in the full-text table, while shorter ones are compared with each
        // tag name.
        if (char_count(word) >= 3) {
            found = found || has(p.folded_joined_tags, needle);
        } else {
            found = found || std::any_of(p.folded_tags.begin(), p.folded_tags.end(),
                                         [&](const std::string& t) { return has(t, needle); });
        }
        if (!found)
            return false;
    }
    return true;
}

bool in_subtree(std::optional<std::int64_t> collection, std::int64_t root, bool only) {
    // Repeats the nesting that generate() writes; the two must be changed together.
    static const std::map<std::int64_t, std::int64_t> parent = {{2, 1}, {3, 2}, {5, 4}};
    if (!collection)
        return false;
    // Climbs from the bookmark's collection towards the top. For a bookmark in 3 and root 1 the
    // steps are 3, 2, 1 and the answer is true; with only set, the climb ends after comparing 3.
    for (std::int64_t c = *collection;;) {
        if (c == root)
            return true;
        if (only)
            return false;
        auto it = parent.find(c);
        if (it == parent.end())
            return false;
        c = it->second;
    }
}

bool oracle_keeps(const Plain& p, const BookmarkQuery& q) {
    // The trash view is decided first, so a query that asks for trash and reading at once behaves
    // as trash. Outside the trash a deleted bookmark is dropped whatever else it matches.
    if (q.only_trash) {
        if (!p.deleted_at)
            return false;
    } else if (p.deleted_at || (q.only_reading && !p.reading_at)) {
        return false;
    }
    if (q.only_favorites && !p.favorite)
        return false;
    if (q.only_inbox && p.triaged_at)
        return false;
    // The option has three states: unset keeps both kinds, true keeps bookmarks with a read time
    // and false those without one.
    if (q.read && *q.read != p.read_at.has_value())
        return false;
    // A missing source compares unequal to "feed" and is dropped as well.
    if (q.only_feed && p.source != "feed")
        return false;
    if (q.only_offline && !p.offline)
        return false;
    if (q.id && p.id != *q.id)
        return false;
    if (q.collection_id && !in_subtree(p.collection, *q.collection_id, q.only_collection))
        return false;
    // An empty domain in the query is still a filter and keeps the bookmarks without a domain;
    // only an unset one keeps all.
    if (q.domain && p.domain != *q.domain)
        return false;
    if (q.tag && std::find(p.tags.begin(), p.tags.end(), *q.tag) == p.tags.end())
        return false;
    return !q.search || matches_search(p, *q.search);
}

// Gives the text that the newest-first order and the cursor of a view use. In the trash view the
// row must have passed oracle_keeps(), since deleted_at is read without a check. The reference is
// valid only as long as the row.
const std::string& list_time(const Plain& p, const BookmarkQuery& q) {
    if (q.only_trash)
        return *p.deleted_at;
    if (q.only_reading)
        return p.reading_time;
    return p.created_at;
}

// Filters first, then sorts small records of pointers, so the rows with all their texts are not
// copied. The rows in all must outlive the sorting.
std::vector<std::int64_t> oracle_ids(const std::vector<Plain>& all, const BookmarkQuery& q) {
    struct Keyed {
        const Plain* p;
        const std::string* time;
        const std::optional<std::string>* key;
    };
    std::vector<Keyed> rows;
    // The trash and reading views ignore the requested order and list newest first by their own
    // time.
    const BookmarkSort sort = q.only_trash || q.only_reading
                                  ? BookmarkSort::newest
                                  : q.sort.value_or(BookmarkSort::newest);
    for (const auto& p : all) {
        if (!oracle_keeps(p, q))
            continue;
        // Static, because its address is kept in rows after this loop pass has ended.
        static const std::optional<std::string> no_key;
        const auto* key = sort == BookmarkSort::title  ? &p.title_key
                          : sort == BookmarkSort::site ? &p.site_key
                                                       : &no_key;
        rows.push_back({&p, &list_time(p, q), key});
    }
    std::sort(rows.begin(), rows.end(), [&](const Keyed& a, const Keyed& b) {
        // The id breaks ties in every order, so the result is unique and can be compared exactly.
        // Newest first swaps a and b to sort downwards: with equal times, ids 4 and 9 come as 9,
        // 4, while oldest first gives 4, 9.
        switch (sort) {
            case BookmarkSort::newest:
                return std::tie(*b.time, b.p->id) < std::tie(*a.time, a.p->id);
            case BookmarkSort::oldest:
                return std::tie(*a.time, a.p->id) < std::tie(*b.time, b.p->id);
            default:
                // No key sorts first; equal keys newest created first.
                if (*a.key != *b.key)
                    return *a.key < *b.key;
                return std::tie(b.p->created_at, b.p->id) < std::tie(a.p->created_at, a.p->id);
        }
    });
    std::vector<std::int64_t> ids;
    for (const auto& r : rows)
        ids.push_back(r.p->id);
    return ids;
}

// Pages through the query and answers the ids in list order; checks the page shapes.
std::vector<std::int64_t> page_through(db::Connection& c, BookmarkQuery q,
                                       std::int64_t expected_total, std::size_t& pages) {
    std::vector<std::int64_t> ids;
    pages = 0;
    for (;;) {
        // The query is unchanged from page to page apart from the cursor.
        auto page = query_bookmark_page(c, q);
        EXPECT_TRUE(page.has_value()) << page.error().message;
        if (!page)
            return ids;
        ++pages;
        // Total and since-counts describe the whole view, so only the first page carries them;
        // later pages must leave them out.
        if (!q.after) {
            EXPECT_EQ(page->total, expected_total);
        } else {
            EXPECT_FALSE(page->total.has_value());
            EXPECT_FALSE(page->since_counts.has_value());
        }
        EXPECT_LE(page->items.size(), effective_page_size(q));
        for (const auto& b : page->items)
            ids.push_back(b.id);
        if (!page->next) {
            return ids;
        }
        // A page that names a next one must be full. Only the last page may be shorter.
        EXPECT_EQ(page->items.size(), effective_page_size(q));
        q.after = page->next;
        // A cursor that does not advance would loop forever; this turns it into a test failure.
        if (pages > 20000) {
            ADD_FAILURE() << "paging does not end";
            return ids;
        }
    }
}

// Names the combination in failure messages. A "!" after the collection id means that its nested
// collections are left out.
std::string describe(const BookmarkQuery& q) {
    std::string s;
    s += q.only_trash ? "trash" : q.only_reading ? "reading" : "library";
    s += " sort=" + std::to_string(static_cast<int>(q.sort.value_or(BookmarkSort::newest)));
    if (q.search)
        s += " search='" + *q.search + "'";
    if (q.only_favorites)
        s += " fav";
    if (q.only_inbox)
        s += " inbox";
    if (q.read)
        s += *q.read ? " read" : " unread";
    if (q.only_feed)
        s += " feed";
    if (q.only_offline)
        s += " offline";
    if (q.collection_id)
        s += " collection=" + std::to_string(*q.collection_id) + (q.only_collection ? "!" : "");
    if (q.domain)
        s += " domain='" + *q.domain + "'";
    if (q.tag)
        s += " tag='" + *q.tag + "'";
    if (q.id)
        s += " id=" + std::to_string(*q.id);
    return s;
}

// Every view, order and filter together, with the searches of long words taking turns;
// then every search with every view and, in the library, with every order. (The whole cross
// product would take minutes.) Short words are matched by a scan of the whole library on
// every page, so they meet a filter that keeps the page count low. With a stride above 1
// only every stride-th of these combinations runs, from the offset-th on. Answers the number
// that ran.
int check_combinations(db::Connection& connection, const std::vector<Plain>& plain, int stride,
                       int offset = 0) {
    using Filter = void (*)(BookmarkQuery&);
    // The position matters: the subtree filter for collection 4 must stay at index 7, as it is
    // picked by that number below.
    const std::vector<Filter> filters = {
        [](BookmarkQuery&) {},
        [](BookmarkQuery& q) { q.only_favorites = true; },
        [](BookmarkQuery& q) { q.only_inbox = true; },
        [](BookmarkQuery& q) { q.read = false; },
        [](BookmarkQuery& q) { q.read = true; },
        [](BookmarkQuery& q) { q.only_feed = true; },
        [](BookmarkQuery& q) { q.only_offline = true; },
        [](BookmarkQuery& q) { q.collection_id = 4; },
        [](BookmarkQuery& q) {
            q.collection_id = 1;
            q.only_collection = true;
        },
        [](BookmarkQuery& q) { q.domain = "ёлка.рф"; },
        [](BookmarkQuery& q) { q.domain = ""; },
        [](BookmarkQuery& q) { q.tag = "рецепты"; },
        [](BookmarkQuery& q) { q.id = 77; },
        [](BookmarkQuery& q) {
            q.only_favorites = true;
            q.collection_id = 4;
            q.tag = "news";
        },
    };
    // The unset search and the one of two spaces must both keep every row. "ab zebra" combines a
    // short and a long word, and "ЁЛКА" checks folding against the lower-case spellings.
    const std::vector<std::optional<std::string>> searches = {
        std::nullopt, "résumé", "ЁЛКА",     "a",    "ab zebra",
        "日本語",     "x ab",   "quote\"d", "άλφα", "  "};
    const std::vector<std::optional<BookmarkSort>> sorts = {
        std::nullopt, BookmarkSort::oldest, BookmarkSort::title, BookmarkSort::site};

    // seen counts the combinations offered and combos those run to the end. The first decides the
    // sampling and the second is the answer.
    int combos = 0;
    int seen = 0;
    const auto check = [&](int view, std::optional<BookmarkSort> sort, std::size_t filter,
                           const std::optional<std::string>& search) {
        // The offset must be below the stride, or nothing runs. With stride 7 and offset 0, the
        // combinations 0, 7, 14 and so on are run.
        if (seen++ % stride != offset)
            return;
        BookmarkQuery q;
        q.only_trash = view == 1;
        q.only_reading = view == 2;
        q.sort = sort;
        filters[filter](q);
        q.search = search;
        const auto expected = oracle_ids(plain, q);
        // About four to five pages for a medium result: 1000 matches and a remainder of 3 give a
        // limit of 253 and four pages. The changing remainder moves the page borders. A limit of 0
        // comes up for empty results and is treated as one row per page.
        q.limit = static_cast<std::uint32_t>(expected.size() / 4 + combos % 5);
        std::size_t pages = 0;
        const auto got =
            page_through(connection, q, static_cast<std::int64_t>(expected.size()), pages);
        ASSERT_EQ(got, expected) << describe(q) << " limit " << *q.limit;
        // The id query must answer all ids although q still carries a page limit.
        auto ids = query_bookmark_ids(connection, q);
        ASSERT_TRUE(ids.has_value());
        ASSERT_EQ(*ids, expected) << describe(q);
        ++combos;
    };
    const auto has_short_word = [](const std::optional<std::string>& search) {
        if (!search)
            return false;
        // One short word is enough to count the whole search as short, even when a long word
        // stands beside it.
        const auto words = words_of(*search);
        return std::any_of(words.begin(), words.end(),
                           [](const std::string& w) { return char_count(w) < 3; });
    };
    std::vector<std::optional<std::string>> long_searches;
    std::copy_if(searches.begin(), searches.end(), std::back_inserter(long_searches),
                 [&](const auto& search) { return !has_short_word(search); });
    // Three views, four orders and fourteen filters make 168 combinations. The sum of the three
    // indices picks the search, so neighbouring combinations use different ones.
    for (int view = 0; view < 3; ++view)
        for (std::size_t s = 0; s < sorts.size(); ++s)
            for (std::size_t f = 0; f < filters.size(); ++f)
                check(view, sorts[s], f, long_searches[(view + s + f) % long_searches.size()]);
    const std::size_t collection_subtree = 7;
    for (std::size_t i = 0; i < searches.size(); ++i) {
        // Searches with a short word are limited to collection 4 and its child, which shortens the
        // result and so the number of scans.
        const std::size_t filter = has_short_word(searches[i]) ? collection_subtree : 0;
        for (const auto& sort : sorts)
            check(0, sort, filter, searches[i]);
        // Trash and reading ignore the order, so one order per search is enough here; rotating it
        // still shows that each order is ignored.
        check(1, sorts[i % sorts.size()], 0, searches[i]);
        check(2, sorts[(i + 1) % sorts.size()], 0, searches[i]);
    }
    return combos;
}

// CTest runs shares of the combinations as tests of their own (NT_CASE_PART), as the whole
// takes long under the sanitizers.
TEST_F(GeneratedLibrary, EveryViewFilterSortAndSearchAgreesWithTheOracleAcrossPages) {
    const auto share = nt::testing::case_part();
    // All 228 combinations are divided among the shares, so the lower bound is divided too. It
    // guards against a share that passes because it ran hardly anything.
    EXPECT_GT(check_combinations(*connection_, plain_, share.parts, share.part), 150 / share.parts);
}

// Every seventh of 228 combinations makes 33 runs, safely above the bound of 20.
TEST_F(LargeLibrary, SampledViewsFiltersSortsAndSearchesAgreeWithTheOracleAcrossPages) {
    EXPECT_GT(check_combinations(*connection_, plain_, 7), 20);
}

// Looks into single pages of the reading and trash views, where the cursor is built from a time
// other than created_at.
TEST_F(GeneratedLibrary, PagesCarryTagsSinceCountsAndCursors) {
    BookmarkQuery q;
    q.only_reading = true;
    q.limit = 50;
    // The bounds are compared as text with the reading times, which start with "0" or "1". So "0"
    // counts every entry and "2" none, while the first bound counts only unread entries from that
    // minute on.
    q.since = std::vector<std::string>{"1" + stamp(3000 * 60), "0", "2"};
    auto page = query_bookmark_page(*connection_, q);
    ASSERT_TRUE(page.has_value());
    std::int64_t recent = 0;
    std::int64_t all = 0;
    for (const auto& p : plain_) {
        if (!p.deleted_at && p.reading_at) {
            ++all;
            // The comparison adds 1 or 0 and uses >=, so an entry exactly at the bound counts.
            recent += list_time(p, q) >= q.since->front();
        }
    }
    ASSERT_TRUE(page->since_counts.has_value());
    EXPECT_EQ(*page->since_counts, (std::vector<std::int64_t>{recent, all, 0}));
    // Unread entries first; the cursor of an unread last entry is "1" + reading_at.
    const auto& last = page->items.back();
    ASSERT_TRUE(page->next.has_value());
    EXPECT_FALSE(page->next->key.has_value());
    EXPECT_EQ(page->next->at, last.read_at ? "0" + *last.read_at : "1" + *last.reading_at);
    // Unread times start with "1" and sort above all read ones, so the first entry must be unread.
    EXPECT_FALSE(page->items.front().read_at.has_value());

    // Tags come with every item in tag id order, like load_bookmark_by_id's.
    for (const auto& b : page->items) {
        auto one = load_bookmark_by_id(*connection_, b.id);
        ASSERT_TRUE(one.has_value() && one->has_value());
        // Loading the bookmark by itself must give an equal record, so the list and the single
        // read fill the same fields.
        EXPECT_EQ(**one, b);
        const auto& plain = *std::find_if(plain_.begin(), plain_.end(),
                                          [&](const Plain& p) { return p.id == b.id; });
        EXPECT_EQ(b.tags, plain.tags);
        EXPECT_EQ(b.offline_at.has_value(), plain.offline);
        EXPECT_TRUE(b.title_key.has_value());
    }

    // Trash with a title order is newest-deleted first and its cursors have no key.
    BookmarkQuery trash;
    // With both views requested trash wins, and the title order is ignored with it: the cursor
    // holds the deletion time and no key.
    trash.only_trash = true;
    trash.only_reading = true;
    trash.sort = BookmarkSort::title;
    trash.limit = 3;
    auto t = query_bookmark_page(*connection_, trash);
    ASSERT_TRUE(t.has_value() && t->next.has_value());
    EXPECT_EQ(t->next->at, *t->items.back().deleted_at);
    EXPECT_FALSE(t->next->key.has_value());
}

TEST_F(GeneratedLibrary, PageSizesAndCursorEdges) {
    // No limit gives 100 rows, 0 is raised to 1, and 5000 is cut to 1000. The library has many
    // more live bookmarks than that, so each page is filled.
    struct Case {
        std::optional<std::uint32_t> limit;
        std::size_t size;
    } cases[] = {{std::nullopt, 100}, {0, 1}, {1000, 1000}, {5000, 1000}};
    for (const auto& c : cases) {
        BookmarkQuery q;
        q.limit = c.limit;
        auto page = query_bookmark_page(*connection_, q);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->items.size(), c.size);
    }
    // A view of exactly L bookmarks: all of them and no next.
    BookmarkQuery q;
    // One id matches at most one bookmark, which exactly fills a page of one. A full page alone
    // must not lead to a cursor; there has to be a further row.
    q.id = 5;
    q.limit = 1;
    auto one = query_bookmark_page(*connection_, q);
    ASSERT_TRUE(one.has_value());
    const bool live = !plain_[4].deleted_at;
    EXPECT_EQ(one->items.size(), live ? 1u : 0u);
    EXPECT_EQ(one->total, live ? 1 : 0);
    EXPECT_FALSE(one->next.has_value());

    // A key that is no hexadecimal text gives an empty later page.
    BookmarkQuery bad;
    bad.sort = BookmarkSort::title;
    // A damaged cursor is answered with an empty page instead of an error. It still counts as a
    // later page, so no total is given.
    bad.after = PageCursor{stamp(0), 1, std::string("zz")};
    auto empty = query_bookmark_page(*connection_, bad);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->items.empty());
    EXPECT_FALSE(empty->total.has_value());
}

TEST_F(GeneratedLibrary, LoadsByIdList) {
    // Id 3 is asked for twice and 999999 does not exist, so five ids give three records.
    const std::vector<std::int64_t> ids = {3, 999999, 3, 1, 20000};
    auto loaded = load_bookmarks_by_ids(*connection_, ids);
    ASSERT_TRUE(loaded.has_value());
    std::set<std::int64_t> got;
    for (const auto& b : *loaded)
        got.insert(b.id);
    EXPECT_EQ(loaded->size(), 3u);
    EXPECT_EQ(got, (std::set<std::int64_t>{1, 3, 20000}));
    // An empty list is a valid request and must not be read as no restriction.
    auto none = load_bookmarks_by_ids(*connection_, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // A missing row is a successful read with an empty result, which callers can tell apart from a
    // failed one.
    auto missing = load_bookmark_by_id(*connection_, 999999);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

// Counts the matches in memory and compares the totals with the counting query. The query leaves
// all view options unset, so deleted bookmarks are not counted.
TEST_F(GeneratedLibrary, QuickSearchCountsAgreeWithTheOracle) {
    for (const std::optional<std::string>& search :
         {std::optional<std::string>(), std::optional<std::string>("ab zebra"),
          std::optional<std::string>("nomatchanywhere"),
          // Short words alone: a tag name of their own ("go", "a"), letters of several tag
          // names, none.
          std::optional<std::string>("go"), std::optional<std::string>("g"),
          std::optional<std::string>("a"), std::optional<std::string>("ё"),
          std::optional<std::string>("qz")}) {
        BookmarkQuery q;
        q.search = search;
        QuickSearchCounts want;
        std::map<std::int64_t, std::int64_t> groups;
        for (const auto& p : plain_) {
            if (!oracle_keeps(p, q))
                continue;
            ++want.total;
            want.inbox += !p.triaged_at;
            want.favorites += p.favorite;
            // Each bookmark counts for its own collection only and not for the parents.
            // Collections without a match do not appear in the map.
            if (p.collection)
                ++groups[*p.collection];
        }
        auto got = query_quick_search_counts(*connection_, search);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->total, want.total);
        EXPECT_EQ(got->inbox, want.inbox);
        EXPECT_EQ(got->favorites, want.favorites);
        // Copied into a map so that the order in which the groups arrive does not matter.
        const std::map<std::int64_t, std::int64_t> got_groups(got->collections.begin(),
                                                              got->collections.end());
        EXPECT_EQ(got_groups, groups);
    }
}

// ---- Search words ----

TEST(SearchWords, LongWordsBecomeQuotedPhrasesShortOnesStay) {
    // Words of three characters or more become quoted phrases joined by AND; shorter ones are
    // returned as typed. "go news" thus gives the phrase "news" and the short word "go". A quote
    // inside a word is doubled, and operators such as OR or NEAR are plain text. The no-break and
    // the ideographic space separate words like a normal one.
    struct Case {
        std::string text;
        std::optional<std::string> match;
        std::vector<std::string> short_words;
    } cases[] = {
        {"   \t ", std::nullopt, {}},
        {"go news", "\"news\"", {"go"}},
        {"a b", std::nullopt, {"a", "b"}},
        {"say\"hi\" x", "\"say\"\"hi\"\"\"", {"x"}},
        {"ёлка Ёж ёё", "\"елка\"", {"Ёж", "ёё"}},
        {"one\xC2\xA0two\xE3\x80\x80three", "\"one\" AND \"two\" AND \"three\"", {}},
        {"NEAR(a bc) OR x*", "\"NEAR(a\" AND \"bc)\"", {"OR", "x*"}},
    };
    for (const auto& c : cases) {
        const auto w = split_search_words(c.text);
        EXPECT_EQ(w.match_expression, c.match) << c.text;
        EXPECT_EQ(w.short_words, c.short_words) << c.text;
        EXPECT_TRUE(w.checked_words.empty()) << c.text;
    }
}

// A phrase that repeats a trigram is split before the repetition. "banana" has the trigrams ban,
// ana, nan, ana, so it gives "banan" and "ana". The pieces can also occur apart from each other,
// so the whole word is listed for checking against the row's texts.
TEST(SearchWords, ControlsAreDroppedLongAndRepeatingWordsGoToTheIndexInPieces) {
    // All 98 trigrams are the same, so a single phrase of three dashes is left for the index.
    const std::string dashes(100, '-');
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    // 66 different characters, so no trigram comes twice, in any case.
    const std::string distinct = letters + "0123456789" + "!#$%&'()*+,-./:;<=>?@[]^_{|}~`";
    // A phrase takes up to 64 characters. A word of exactly that length needs no further check,
    // whereas the one of 66 characters is listed in full.
    const std::string first64 = distinct.substr(0, 64);
    // Texts with a zero byte give their length, as the literal would otherwise end there. One
    // literal is split after \x01 because a following b would be read as part of the hexadecimal
    // escape.
    struct Case {
        std::string text;
        std::optional<std::string> match;
        std::vector<std::string> short_words;
        std::vector<std::string> checked;
    } cases[] = {
        {std::string("ne\0ws", 5), "\"news\"", {}, {}},
        {std::string("a\0\x01" "b \x7F\x1F\0", 8), std::nullopt, {"ab"}, {}},
        {"bell\xC2\x85" "ring\tx\xC2\x9F", "\"bell\" AND \"ring\"", {"x"}, {}},
        {"news news NEWS", "\"news\" AND \"NEWS\"", {}, {}},
        {"banana", "\"banan\" AND \"ana\"", {}, {"banana"}},
        {"AbAbA", "\"AbAb\" AND \"AbA\"", {}, {"AbAbA"}},
        {dashes, "\"---\"", {}, {dashes}},
        {"x " + distinct, "\"" + first64 + "\"", {"x"}, {distinct}},
        {first64, "\"" + first64 + "\"", {}, {}},
    };
    for (const auto& c : cases) {
        const auto w = split_search_words(c.text);
        EXPECT_EQ(w.match_expression, c.match) << c.text;
        EXPECT_EQ(w.short_words, c.short_words) << c.text;
        EXPECT_EQ(w.checked_words, c.checked) << c.text;
    }
}

TEST(SearchWords, TheTextAndItsWordsAreBounded) {
    // A megabyte-long word: the index sees one three-character phrase, the rows' texts the
    // word's first k_max_search_chars characters.
    const auto huge = split_search_words(std::string(1 << 20, '-'));
    EXPECT_EQ(huge.match_expression, "\"---\"");
    ASSERT_EQ(huge.checked_words.size(), 1u);
    EXPECT_EQ(huge.checked_words[0], std::string(k_max_search_chars, '-'));

    // Many different words: the first k_max_search_words of them.
    std::string many;
    // Gives w1000 to w1499, which are all different, so no word is dropped as a repetition.
    for (int i = 0; i < 500; ++i)
        many += "w" + std::to_string(1000 + i) + " ";
    const auto capped = split_search_words(many);
    ASSERT_TRUE(capped.match_expression);
    // Each phrase has two quote marks and these words contain none, so the number of marks is
    // twice the number of phrases. With w1031 as the last word kept, 32 of the 500 words pass.
    EXPECT_EQ(std::count(capped.match_expression->begin(), capped.match_expression->end(), '"'),
              static_cast<std::ptrdiff_t>(2 * k_max_search_words));
    EXPECT_NE(capped.match_expression->find("\"w1031\""), std::string::npos);
    EXPECT_EQ(capped.match_expression->find("\"w1032\""), std::string::npos);

    // A text of random long words stays within a few bytes per character it was cut to.
    Rng rng{7};
    std::string noise;
    // Only three letters give 27 possible trigrams, so longer words repeat some soon and are cut
    // into many pieces. This is the costly case for the size of the expression.
    for (int i = 0; i < 200000; ++i)
        noise += static_cast<char>(rng.chance(3) ? ' ' : 'a' + static_cast<char>(rng.below(3)));
    const auto w = split_search_words(noise);
    // Adds up everything that is passed on to the query: the index expression, the short words and
    // the words to be checked.
    std::size_t bytes = w.match_expression.value_or("").size();
    for (const auto& s : w.short_words)
        bytes += s.size();
    for (const auto& s : w.checked_words)
        bytes += s.size();
    EXPECT_LT(bytes, 6 * k_max_search_chars);
}

// The values are bound by position, so their order must be that of the question marks in the
// condition, whatever order the options were set in.
TEST(BookmarkFilter, ConditionsAndValuesInTheirOrder) {
    BookmarkQuery q;
    q.search = "ab news";
    q.tag = "t";
    q.domain = "d";
    q.collection_id = 7;
    q.id = 3;
    const auto f = build_bookmark_filter(q);
    // The short word appears twice because its OR form has two places to fill, while the long word
    // is bound once, already quoted.
    EXPECT_EQ(f.values, (std::vector<SqlBound>{std::int64_t{3}, std::int64_t{7}, std::string("d"),
                                               std::string("t"), std::string("\"news\""),
                                               std::string("ab"), std::string("ab")}));
    EXPECT_EQ(f.time_expression, "b.created_at");
    // One match condition, then the short word in its OR form.
    EXPECT_NE(f.where.find("MATCH ?) AND (nt_contains("), std::string::npos) << f.where;

    // Without a long word there is no index match to narrow the rows down. The first short word
    // then takes the UNION form and the second one the OR form after it.
    BookmarkQuery two;
    two.search = "a b";
    const auto g = build_bookmark_filter(two);
    const auto union_form = g.where.find("UNION");
    const auto or_form = g.where.find(" AND (nt_contains(");
    EXPECT_NE(union_form, std::string::npos);
    EXPECT_NE(or_form, std::string::npos);
    EXPECT_LT(union_form, or_form);
}

// ---- Rows written while the index upkeep is paused ----

class SmallLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = folder.open();
        ASSERT_TRUE(opened.has_value());
        c = std::move(opened->connection);
        // Done before any row exists, so that rows added with upkeep running get their keys for
        // this language at once.
        ASSERT_TRUE(refresh_sort_keys(c, "en").has_value());
    }
    // A larger minute means a newer bookmark. Address and uid come from the id, so a test needs
    // only distinct ids, and updated_at is the same as created_at.
    void add(std::int64_t id, std::string_view title, std::int64_t minute,
             std::string_view domain = "example.com") {
        auto r = c.execute(
            "INSERT INTO bookmarks (id, uid, url, title, domain, created_at, updated_at) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?6)",
            id, "u" + std::to_string(id), "https://e/" + std::to_string(id), title, domain,
            stamp(minute * 60));
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    // Follows the cursors to the end and joins the pages. The limit of 100 pages ends a loop whose
    // cursor does not advance.
    std::vector<std::int64_t> all_pages(BookmarkQuery q) {
        std::vector<std::int64_t> ids;
        for (int guard = 0; guard < 100; ++guard) {
            auto page = query_bookmark_page(c, q);
            EXPECT_TRUE(page.has_value()) << page.error().message;
            if (!page)
                break;
            for (const auto& b : page->items)
                ids.push_back(b.id);
            if (!page->next)
                break;
            q.after = page->next;
        }
        return ids;
    }
    // A failed query gives -1, so it cannot pass for a search without hits.
    std::int64_t search_hits(std::string_view word) {
        BookmarkQuery q;
        q.search = std::string(word);
        auto page = query_bookmark_page(c, q);
        return page ? *page->total : -1;
    }

    // Declared before the connection, because members are destroyed in reverse order and the
    // connection must close before its folder goes.
    LibraryFolder folder;
    db::Connection c;
};

// A row of the bookmark select list with one column replaced by another value: the record
// reads what the field takes and refuses every other storage class with the checked reader's
// text.
TEST_F(SmallLibrary, BookmarkRowsReadEachStorageClassOrNameTheFault) {
    // The reader works by position, so the entries must stand in the order of the real select
    // list. The alias matters too, as it appears in the error text.
    const std::vector<std::string> columns = {"7 AS id",
                                              "'https://e/7' AS url",
                                              "'T' AS title",
                                              "NULL AS description",
                                              "NULL AS image_url",
                                              "NULL AS favicon_url",
                                              "'e' AS domain",
                                              "NULL AS notes",
                                              "1 AS is_favorite",
                                              "NULL AS collection_id",
                                              "'c' AS created_at",
                                              "'u' AS updated_at",
                                              "3 AS revision",
                                              "NULL AS triaged_at",
                                              "NULL AS deleted_at",
                                              "NULL AS source",
                                              "'' AS title_key",
                                              "'AB' AS site_key",
                                              "NULL AS source_name",
                                              "NULL AS reading_at",
                                              "0.25 AS reading_progress",
                                              "NULL AS read_at",
                                              "NULL AS offline_at",
                                              "NULL AS site_name"};
    struct Case {
        // The index to replace; -1 replaces nothing and tests the plain row.
        int column;
        std::string value;
        std::string error;  // empty: the row reads
    };
    // A whole number is accepted where a real is expected and reads as 1.0, but text that looks
    // like a number is refused for integer fields. The site key must be text even when there is
    // none: an empty text stands for no key, NULL is an error.
    const std::vector<Case> cases = {
        {-1, "", ""},
        {0, "'7'", "invalid column type TEXT at index 0 (id), expected INTEGER"},
        {0, "7.5", "invalid column type REAL at index 0 (id), expected INTEGER"},
        {1, "NULL", "invalid column type NULL at index 1 (url), expected TEXT"},
        {1, "x'00'", "invalid column type BLOB at index 1 (url), expected TEXT"},
        {2, "5", "invalid column type INTEGER at index 2 (title), expected TEXT"},
        {3, "'described'", ""},
        {3, "4", "invalid column type INTEGER at index 3 (description), expected TEXT"},
        {8, "'1'", "invalid column type TEXT at index 8 (is_favorite), expected INTEGER"},
        {9, "12", ""},
        {9, "'12'", "invalid column type TEXT at index 9 (collection_id), expected INTEGER"},
        {17, "NULL", "invalid column type NULL at index 17 (site_key), expected TEXT"},
        {20, "1", ""},
        {20, "'half'", "invalid column type TEXT at index 20 (reading_progress), expected REAL"},
        {23, "x'41'", "invalid column type BLOB at index 23 (site_name), expected TEXT"},
    };
    for (const auto& k : cases) {
        std::string sql = "SELECT ";
        for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
            if (i > 0)
                sql += ", ";
            // Keeps the alias, the part after the last space, and swaps only the value: index 9
            // with value 12 gives "12 AS collection_id".
            sql += i == k.column ? k.value + " AS " + columns[i].substr(columns[i].rfind(' ') + 1)
                                 : columns[i];
        }
        SCOPED_TRACE(sql);
        auto st = c.prepare(sql);
        ASSERT_TRUE(st.has_value()) << st.error().message;
        ASSERT_EQ(st->step().value(), true);
        auto read = read_bookmark_row(st->row());
        if (!k.error.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message, k.error);
            // A refused row has no record to look at, so the field checks below are for readable
            // rows only.
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(read->id, 7);
        EXPECT_EQ(read->url, "https://e/7");
        EXPECT_TRUE(read->is_favorite);
        EXPECT_EQ(read->revision, 3);
        // The empty text in the title key column is read as no key.
        EXPECT_FALSE(read->title_key.has_value());
        EXPECT_EQ(read->site_key, std::optional<std::string>("AB"));
        EXPECT_EQ(read->description,
                  k.column == 3 ? std::optional<std::string>("described") : std::nullopt);
        EXPECT_EQ(read->collection_id,
                  k.column == 9 ? std::optional<std::int64_t>(12) : std::nullopt);
        EXPECT_EQ(read->reading_progress, k.column == 20 ? 1.0 : 0.25);
    }
}

// Tags go to every record handed over, a bookmark handed over twice included, in tag order.
TEST_F(SmallLibrary, TagsReachEveryRecordInTagOrder) {
    add(1, "one", 1);
    add(2, "two", 2);
    add(3, "three", 3);
    // Tag "b" is created first and gets the lower id, so tag order is b, a and differs from
    // alphabetical order.
    const std::vector<std::string> two = {"b", "a"}, three = {"a"};
    ASSERT_TRUE(set_bookmark_tags(c, 2, two, "2026-01-01T00:00:00.000Z").has_value());
    ASSERT_TRUE(set_bookmark_tags(c, 3, three, "2026-01-01T00:00:00.000Z").has_value());
    auto loaded = load_bookmarks_by_ids(c, std::vector<std::int64_t>{3, 2, 1});
    ASSERT_TRUE(loaded.has_value());
    std::map<std::int64_t, Bookmark> by_id;
    for (auto& b : *loaded)
        by_id[b.id] = b;
    // Bookmarks 2 and 3 appear twice and out of id order, so filling only the first record of an
    // id would be noticed.
    std::vector<Bookmark> records = {by_id[3], by_id[1], by_id[2], by_id[3], by_id[2]};
    // The old content must be replaced and not added to. Bookmark 1 has no tags, so its list has
    // to end up empty.
    for (auto& b : records)
        b.tags = {"stale"};
    ASSERT_TRUE(attach_bookmark_tags(c, records).has_value());
    const std::vector<std::vector<std::string>> expected = {
        {"a"}, {}, {"b", "a"}, {"a"}, {"b", "a"}};
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].tags, expected[i]) << "record " << i;
    EXPECT_EQ(by_id[2].tags, (std::vector<std::string>{"b", "a"}));
}

// A row added while upkeep is paused has no sort key yet. It must still appear exactly once when
// paging by title or site.
TEST_F(SmallLibrary, TitleAndSitePagesKeepRowsWithoutKeys) {
    add(1, "banana", 1);
    add(2, "apple", 2);
    add(3, "cherry", 3);
    auto pause = pause_search_index(c);
    ASSERT_TRUE(pause.has_value());
    add(4, "aardvark", 4, "zz.example");
    add(5, "date", 5, "aa.example");
    // Shares its minute with row 5, so the id decides and 6 comes before 5.
    add(6, "elder", 5, "bb.example");
    ASSERT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE title_key IS NULL"), 3);

    for (const auto sort : {BookmarkSort::title, BookmarkSort::site}) {
        // The sizes put page borders at different places. With 2, the second title page holds rows
        // 4 and 2 and so passes from the keyless group to the keyed one; with 1, a cursor is made
        // after every row but the last.
        for (std::uint32_t limit : {1u, 2u, 4u}) {
            BookmarkQuery q;
            q.sort = sort;
            q.limit = limit;
            // Keyless rows first (newest first among them), then by key.
            const std::vector<std::int64_t> want =
                sort == BookmarkSort::title ? std::vector<std::int64_t>{6, 5, 4, 2, 1, 3}
                                            : std::vector<std::int64_t>{6, 5, 4, 3, 2, 1};
            EXPECT_EQ(all_pages(q), want) << "limit " << limit;
        }
    }
    // The search index does not know the row yet, although the list shows it.
    EXPECT_EQ(search_hits("elder"), 0);

    ASSERT_TRUE(resume_search_index(std::move(*pause), c).has_value());
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE title_key IS NULL"), 0);
    EXPECT_EQ(search_hits("elder"), 1);
    BookmarkQuery q;
    q.sort = BookmarkSort::title;
    q.limit = 2;
    // After the catch-up all rows have keys, so the order is aardvark, apple, banana, cherry,
    // date, elder.
    EXPECT_EQ(all_pages(q), (std::vector<std::int64_t>{4, 2, 1, 3, 5, 6}));
}

// Covers each way in which rows can change during a pause, then an emptied index that is built
// again from the bookmarks.
TEST_F(SmallLibrary, PauseCatchUpAndRebuild) {
    add(1, "kept title", 1);
    add(2, "gone soon", 2);
    {
        // A guard dropped while armed resumes upkeep without catching up.
        auto pause = pause_search_index(c);
        ASSERT_TRUE(pause.has_value());
    }
    // The new title is found right away, which shows that the dropped guard has turned upkeep on
    // again.
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET title = 'renamed title' WHERE id = 1").has_value());
    EXPECT_EQ(search_hits("renamed"), 1);

    auto pause = pause_search_index(c);
    ASSERT_TRUE(pause.has_value());
    // Three kinds of change meet in this pause: a new row, the removal of a row already indexed,
    // and a row that comes and goes before the catch-up sees it.
    add(3, "inserted while paused", 3);
    ASSERT_TRUE(c.execute("DELETE FROM bookmarks WHERE id = 2").has_value());
    add(4, "short lived", 4);
    ASSERT_TRUE(c.execute("DELETE FROM bookmarks WHERE id = 4").has_value());
    ASSERT_TRUE(resume_search_index(std::move(*pause), c).has_value());
    EXPECT_EQ(search_hits("paused"), 1);
    EXPECT_EQ(search_hits("gone"), 0);
    EXPECT_EQ(search_hits("lived"), 0);
    // Rows 1 and 3 remain; an entry left behind for 2 or 4 would raise the count.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks_search"), 2);

    // An empty pause changes nothing.
    auto idle = pause_search_index(c);
    ASSERT_TRUE(idle.has_value());
    ASSERT_TRUE(resume_search_index(std::move(*idle), c).has_value());
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks_search"), 2);

    // Row 3 moves to the trash but stays in the table, so the rebuild still has to index it and
    // reports 2 rows.
    ASSERT_TRUE(
        c.execute("UPDATE bookmarks SET deleted_at = ?1 WHERE id = 3", stamp(9)).has_value());
    // This FTS5 command empties the index and leaves the bookmarks alone, so the search that
    // follows finds nothing.
    exec_or_fail(c, "INSERT INTO bookmarks_search (bookmarks_search) VALUES ('delete-all')");
    EXPECT_EQ(search_hits("renamed"), 0);
    auto rebuilt = rebuild_search_index_table(c);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(*rebuilt, 2);
    EXPECT_EQ(search_hits("renamed"), 1);
    // Asks the index table directly, because the list query hides trashed bookmarks.
    EXPECT_EQ(scalar_int(c,
                         "SELECT count(*) FROM bookmarks_search WHERE bookmarks_search MATCH "
                         "'\"paused\"'"),
              1);
    ASSERT_TRUE(c.execute("DELETE FROM bookmarks").has_value());
    EXPECT_EQ(*rebuild_search_index_table(c), 0);
}

// A catch-up of many rows, and a rebuild, give the search table room for all their terms
// while they run: the table's stored settings are as they were afterwards, none or set, and
// every row is found.
TEST_F(SmallLibrary, LargeCatchUpsAndRebuildsLeaveTheSearchSettingsAsTheyWere) {
    // Gives -1 when nothing is stored, which is also the value the first round of the loop
    // expects.
    const std::string stored_bound =
        "SELECT coalesce((SELECT v FROM bookmarks_search_config WHERE k = 'hashsize'), -1)";
    const std::string settings = "SELECT count(*) FROM bookmarks_search_config";
    const std::int64_t settings_before = scalar_int(c, settings);
    std::int64_t next_id = 1;
    // The first round leaves the setting unset and the second stores 2097152. A catch-up that
    // reset the value to a fixed default would fail one of the two.
    for (const std::int64_t stored : {std::int64_t{-1}, std::int64_t{2} << 20}) {
        if (stored > 0)
            exec_or_fail(c, "INSERT INTO bookmarks_search (bookmarks_search, rank) VALUES "
                            "('hashsize', " + std::to_string(stored) + ")");
        auto tx = db::Transaction::begin(c);
        ASSERT_TRUE(tx.has_value());
        auto pause = pause_search_index(c);
        ASSERT_TRUE(pause.has_value());
        // The ids continue through both rounds, so the second one expects 10000 hits and also
        // covers the rows of the first.
        for (int i = 0; i < 5000; ++i, ++next_id)
            add(next_id, "many rows", next_id);
        ASSERT_TRUE(resume_search_index(std::move(*pause), c).has_value());
        ASSERT_TRUE(tx->commit().has_value());
        EXPECT_EQ(search_hits("many"), next_id - 1) << stored;
        EXPECT_EQ(scalar_int(c, stored_bound), stored);
        // A stored setting adds one row to the table; a row left over from the catch-up would show
        // up here.
        EXPECT_EQ(scalar_int(c, settings), settings_before + (stored > 0 ? 1 : 0));

        auto rebuilt = rebuild_search_index_table(c);
        ASSERT_TRUE(rebuilt.has_value());
        EXPECT_EQ(*rebuilt, next_id - 1);
        EXPECT_EQ(search_hits("many"), next_id - 1) << stored;
        EXPECT_EQ(scalar_int(c, stored_bound), stored);
        EXPECT_EQ(scalar_int(c, settings), settings_before + (stored > 0 ? 1 : 0));
    }
}

// A list by title needs keys and a language they are made for. With both removed, the query itself
// must create the keys and store "en" as the language.
TEST_F(SmallLibrary, TitleOrderBringsKeysUpWithoutAStoredLanguage) {
    add(1, "b", 1);
    add(2, "a", 2);
    exec_or_fail(c,
                 "UPDATE bookmarks SET title_key = NULL, site_key = NULL; "
                 "DELETE FROM app_settings WHERE key = 'sort_language'");
    BookmarkQuery q;
    q.sort = BookmarkSort::title;
    EXPECT_EQ(all_pages(q), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(testing::text_of(c, "SELECT value FROM app_settings WHERE key = 'sort_language'"),
              "en");
}

// Repeated characters give one trigram a huge list of places in the index. The test bounds the
// memory for such searches and then checks that splitting the words has not made the results less
// exact.
TEST_F(SmallLibrary, LongRunsInNotesAndInSearchWordsStayCheap) {
    const std::string run(30000, '-');
    add(1, "dashes", 1);
    add(2, "short", 2);
    add(3, "marked", 3);
    add(4, "tagged", 4);
    exec_or_fail(c, "UPDATE bookmarks SET notes = '" + run + "' WHERE id = 1");
    exec_or_fail(c, "UPDATE bookmarks SET notes = 'a ---- b' WHERE id = 2");
    // Two runs of 500 dashes with an x between them allow searches that fit on either side or are
    // just one character too long.
    exec_or_fail(c, "UPDATE bookmarks SET notes = '" + run.substr(0, 500) + "x" + run.substr(0, 500) +
                        "' WHERE id = 3");
    const std::vector<std::string> tag_names = {"banana-bread"};
    auto tag = add_tag_to_bookmark(c, 4, tag_names, stamp(0));
    ASSERT_TRUE(tag.has_value());
    // Sorted by id, so the expected lists can be written in ascending order whatever the list
    // order is.
    const auto hits = [&](const std::string& search) {
        BookmarkQuery q;
        q.search = search;
        std::vector<std::int64_t> ids = all_pages(q);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    using Ids = std::vector<std::int64_t>;

    // The peak is reset after the long rows have been written, so only the searches count towards
    // it.
    ASSERT_TRUE(nt::testing::reset_peak_memory());
    const long before = nt::testing::peak_memory_kib();
    ASSERT_GT(before, 0);
    // A phrase of the whole run would hold a list of 30,000 places for each of its
    // trigrams; that alone comes to hundreds of megabytes.
    EXPECT_EQ(hits(std::string(24000, '-')), (Ids{1}));
    // The values are in KiB, so the limit is 64 MiB.
    ASSERT_LT(nt::testing::peak_memory_kib() - before, 64 * 1024);
    // The word is longer than the run of 30000 dashes and still matches, because a search word is
    // cut to k_max_search_chars before it is compared.
    EXPECT_EQ(hits(std::string(1 << 20, '-')), (Ids{1}));
    EXPECT_LT(nt::testing::peak_memory_kib() - before, 64 * 1024);

    // The pieces only narrow the rows down; the whole word must still be in one text.
    EXPECT_EQ(hits(std::string(70, '-') + "x"), (Ids{3}));
    // Row 3 has 500 dashes after the x, so 499 fit. With 501 every piece is still found in the
    // index, and only the check of the whole word rules the row out.
    EXPECT_EQ(hits("x" + std::string(499, '-')), (Ids{3}));
    EXPECT_EQ(hits("x" + std::string(501, '-')), (Ids{}));
    // Row 2 has exactly four dashes in a row: it matches here and drops out with five.
    EXPECT_EQ(hits("----"), (Ids{1, 2, 3}));
    EXPECT_EQ(hits("-----"), (Ids{1, 3}));
    // This word repeats a trigram and so goes through the whole-word check, which must ignore case
    // and look at tag names too.
    EXPECT_EQ(hits("BANANA"), (Ids{4}));
    EXPECT_EQ(hits("bananas"), (Ids{}));
    // The id list and the counts take the same words.
    BookmarkQuery q;
    q.search = std::string(70, '-') + "x";
    EXPECT_EQ(*query_bookmark_ids(c, q), (Ids{3}));
    EXPECT_EQ(query_quick_search_counts(c, q.search)->total, 1);
}

TEST_F(SmallLibrary, ControlCharactersInSearchWordsAreDropped) {
    add(1, "newsletter", 1);
    add(2, "other", 2);
    // The lengths are given because two of the texts contain a zero byte. All three must come down
    // to "news", which also matches the start of "newsletter".
    for (const std::string& search : {std::string("news\0", 5), std::string("ne\0ws", 5),
                                     std::string("\x01ne\x7Fws\x1B", 7)}) {
        BookmarkQuery q;
        q.search = search;
        auto page = query_bookmark_page(c, q);
        ASSERT_TRUE(page.has_value()) << page.error().message;
        ASSERT_EQ(page->items.size(), 1u);
        EXPECT_EQ(page->items[0].id, 1);
    }
    BookmarkQuery only_controls;
    // Nothing is left once the controls are gone, and a search without words does not filter, so
    // both rows are counted.
    only_controls.search = std::string("\0\0\0", 3);
    EXPECT_EQ(query_bookmark_page(c, only_controls)->total, 2);
}

TEST_F(SmallLibrary, RowTypeMismatchFailsTheRead) {
    add(1, "fine", 1);
    // SQLite keeps text that is no number as text even in an integer column, so this leaves a
    // value of the wrong type in the row.
    exec_or_fail(c, "UPDATE bookmarks SET revision = 'x' WHERE id = 1");
    auto loaded = load_bookmark_by_id(c, 1);
    // The mismatch has to come back as an error and not as a missing bookmark or a revision of 0.
    EXPECT_FALSE(loaded.has_value());
}

}  // namespace
}  // namespace nt::store
