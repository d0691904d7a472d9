// Bookmark list speed on a library of 100,000 bookmarks: the first page (100 rows with
// their tags, the total counted) of each view and order against the bare keyset statement
// over the same index, a later page against its bare statement, searches of long and short
// words, the sidebar counts, and the peak memory of paging through the whole library (run
// in a fresh process so the library's generation does not count), adding one bookmark,
// searches for runs of one character against notes that hold long such runs, and searches
// for ever longer words of common pieces.
// Prints "name value" lines; every timed figure is followed by "bare <ms>": the bare keyset
// statement of the same run (the page's plain SELECT over the view's index, no count and no
// tags; for the counts and the insert, that of the first library page).

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "library_fixture.hpp"
#include "core/sqlite.hpp"
#include "core/transaction.hpp"
#include "store/bookmark_query.hpp"
#include "store/bookmark_writes.hpp"
#include "store/counts.hpp"
#include "store/db.hpp"
#include "store/migration_sql.hpp"
#include "store/migrations.hpp"
#include "store/search_index.hpp"
#include "store/sql_functions.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nt;
using namespace nt::bench;

constexpr int k_runs = 11;

template <typename F>
double median_ms(F&& fn) {
    std::vector<double> t;
    for (int i = 0; i < k_runs; ++i) {
        const auto start = Clock::now();
        fn();
        t.push_back(ms_since(start));
    }
    return median(std::move(t));
}

struct View {
    std::string name;
    store::BookmarkQuery query;
};

// The bare keyset statement of a page: the same select, filter, order and limit, with no
// count and no tags.
struct Bare {
    db::Statement st;
    std::vector<store::SqlBound> values;
};

Bare bare_statement(db::Connection& c, const store::BookmarkQuery& q, bool first_page) {
    auto filter = store::build_bookmark_filter(q);
    const auto sort = store::effective_bookmark_sort(q);
    std::string where = filter.where;
    std::string order;
    switch (sort) {
        case store::BookmarkSort::newest:
            order = std::string(filter.time_expression) + " DESC, b.id DESC";
            if (!first_page)
                where += " AND (" + std::string(filter.time_expression) + ", b.id) < (?, ?)";
            break;
        case store::BookmarkSort::oldest:
            order = std::string(filter.time_expression) + ", b.id";
            if (!first_page)
                where += " AND (" + std::string(filter.time_expression) + ", b.id) > (?, ?)";
            break;
        default: {
            const std::string k = sort == store::BookmarkSort::title ? "b.title_key" : "b.site_key";
            order = k + ", b.created_at DESC, b.id DESC";
            if (!first_page)
                where += " AND " + k + " >= unhex(?) AND (" + k +
                         " > unhex(?) OR (b.created_at, b.id) < (?, ?))";
            break;
        }
    }
    if (!first_page) {
        const auto& a = *q.after;
        if (a.key) {
            filter.values.emplace_back(*a.key);
            filter.values.emplace_back(*a.key);
        }
        filter.values.emplace_back(a.at);
        filter.values.emplace_back(a.id);
    }
    filter.values.emplace_back(std::int64_t{101});
    return {must(c.prepare("SELECT " + std::string(store::k_bookmark_select_list) +
                           " FROM bookmarks b" + where + " ORDER BY " + order + " LIMIT ?"),
                 "bare"),
            std::move(filter.values)};
}

void run_bare(Bare& bare, bool may_be_empty = false) {
    bare.st.clear_bindings();
    must(store::bind_sql_values(bare.st, 1, bare.values), "bind");
    int rows = 0;
    must(bare.st.for_each_row([&](const db::Row& row) {
        if (store::read_bookmark_row(row))
            ++rows;
    }),
         "bare run");
    if (rows == 0 && !may_be_empty)
        die("bare page is empty");
}

void report(const std::string& name, double ms, double bare_ms) {
    std::printf("%s_ms %.3f bare %.3f\n", name.c_str(), ms, bare_ms);
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int page_pass(const fs::path& folder) {
    auto c = open_at(folder);
    const long before = peak_rss_kib();
    for (const auto sort : {store::BookmarkSort::newest, store::BookmarkSort::title}) {
        store::BookmarkQuery q;
        q.sort = sort;
        long rows = 0;
        for (;;) {
            auto page = must(store::query_bookmark_page(c, q), "page");
            rows += static_cast<long>(page.items.size());
            if (!page.next)
                break;
            q.after = page.next;
        }
        std::printf("paging_pass_%s_rows %ld\n",
                    sort == store::BookmarkSort::newest ? "newest" : "title", rows);
    }
    std::printf("paging_pass_rss_before_kib %ld\npaging_pass_peak_rss_kib %ld\n", before,
                peak_rss_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--page-pass")
        return page_pass(argv[2]);

    char pattern[] = "/tmp/nt-bench-query-XXXXXX";
    if (!mkdtemp(pattern))
        die("mkdtemp");
    const fs::path folder = fs::path(pattern) / "data";
    fs::create_directories(folder);
    {
        auto c = open_at(folder);
        const auto start = Clock::now();
        generate(c);
        std::printf("generate_ms %.1f\n", ms_since(start));
    }
    auto c = open_at(folder);

    std::vector<View> views;
    using store::BookmarkSort;
    for (const auto sort :
         {BookmarkSort::newest, BookmarkSort::oldest, BookmarkSort::title, BookmarkSort::site}) {
        const char* sort_name = sort == BookmarkSort::newest   ? "newest"
                                : sort == BookmarkSort::oldest ? "oldest"
                                : sort == BookmarkSort::title  ? "title"
                                                               : "site";
        store::BookmarkQuery library;
        library.sort = sort;
        views.push_back({std::string("library_") + sort_name, library});
        store::BookmarkQuery inbox = library;
        inbox.only_inbox = true;
        views.push_back({std::string("inbox_") + sort_name, inbox});
        store::BookmarkQuery fav = library;
        fav.only_favorites = true;
        views.push_back({std::string("favorites_") + sort_name, fav});
        store::BookmarkQuery coll = library;
        coll.collection_id = 3;
        views.push_back({std::string("collection_") + sort_name, coll});
    }
    store::BookmarkQuery trash;
    trash.only_trash = true;
    views.push_back({"trash_newest", trash});
    store::BookmarkQuery reading;
    reading.only_reading = true;
    views.push_back({"reading_newest", reading});
    store::BookmarkQuery tag;
    tag.tag = "tag7";
    views.push_back({"tag_newest", tag});

    for (auto& v : views) {
        v.query.limit = 100;
        const double page =
            median_ms([&] { must(store::query_bookmark_page(c, v.query), "page"); });
        Bare bare = bare_statement(c, v.query, true);
        const double bare_ms = median_ms([&] { run_bare(bare); });
        report("first_page_" + v.name, page, bare_ms);
        // A page deep into the list: the cursor of the 30th page.
        auto q = v.query;
        for (int i = 0; i < 30; ++i) {
            auto p = must(store::query_bookmark_page(c, q), "page");
            if (!p.next)
                break;
            q.after = p.next;
        }
        if (q.after) {
            const double later = median_ms([&] { must(store::query_bookmark_page(c, q), "page"); });
            Bare bare_later = bare_statement(c, q, false);
            const double bare_later_ms = median_ms([&] { run_bare(bare_later); });
            report("later_page_" + v.name, later, bare_later_ms);
        }
    }

    const struct {
        const char* name;
        const char* text;
    } searches[] = {{"search_long_word", "recipe"},
                    {"search_long_accented", "résumé"},
                    {"search_two_long_words", "garden travel"},
                    {"search_rare_word", "417"},
                    {"search_short_word", "ap"},
                    {"search_one_char", "ё"},
                    {"search_long_and_short", "guide zu"}};
    for (const auto& s : searches) {
        store::BookmarkQuery q;
        q.search = s.text;
        q.limit = 100;
        const double ms = median_ms([&] { must(store::query_bookmark_page(c, q), "search"); });
        auto page = must(store::query_bookmark_page(c, q), "search");
        Bare bare = bare_statement(c, q, true);
        const double bare_ms = median_ms([&] { run_bare(bare, true); });
        report(s.name, ms, bare_ms);
        std::printf("%s_total %lld\n", s.name, static_cast<long long>(page.total.value_or(-1)));
    }

    store::BookmarkQuery library;
    library.limit = 100;
    Bare library_bare = bare_statement(c, library, true);
    const double library_bare_ms = median_ms([&] { run_bare(library_bare); });
    const double counts = median_ms([&] {
        must(store::query_bookmark_counts(c), "counts");
        must(store::query_reading_counts(c), "reading");
        must(store::count_offline_copies(c), "offline");
    });
    report("counts", counts, library_bare_ms);
    const double quick = median_ms(
        [&] { must(store::query_quick_search_counts(c, std::string("recipe")), "quick"); });
    report("quick_search_counts", quick, library_bare_ms);
    const double domains = median_ms([&] { must(store::query_domain_counts(c), "domains"); });
    report("domain_counts", domains, library_bare_ms);
    const double tags = median_ms([&] { must(store::query_tag_counts(c), "tags"); });
    report("tag_counts", tags, library_bare_ms);

    // One bookmark with two tags: the statements alone (inside one open transaction), and
    // each in its own committed transaction as the command does it (then the file's sync
    // on commit counts too).
    int added = 0;
    const auto add_one = [&] {
        store::NewBookmark link;
        link.url = "https://added.example/" + std::to_string(++added);
        link.title = "Added while measuring " + std::to_string(added);
        link.domain = "added.example";
        link.tags = std::vector<std::string>{"tag3", "fresh"};
        must(store::insert_bookmark_unless_url_exists(c, link), "add");
    };
    {
        auto tx = must(db::Transaction::begin(c), "begin");
        const double add = median_ms(add_one);
        must(tx.commit(), "commit");
        report("add_bookmark", add, library_bare_ms);
    }
    const double add_committed = median_ms([&] {
        auto tx = must(db::Transaction::begin(c), "begin");
        add_one();
        must(tx.commit(), "commit");
    });
    report("add_bookmark_committed", add_committed, library_bare_ms);
    std::fflush(stdout);

    // The paging pass runs in a fresh process of this program.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = "'" + self + "' --page-pass '" + folder.string() + "'";
    const int rc = std::system(command.c_str());

    // Lines of one character in notes (a run of 2,000 dashes in every 20th bookmark): a
    // search for 64 of them beside one for 8, each beside the bare keyset statement of its
    // filter. A phrase of the whole word would cost the square of the run.
    {
        const auto start = Clock::now();
        auto tx = must(db::Transaction::begin(c), "begin");
        must(c.execute("UPDATE bookmarks SET notes = coalesce(notes, '') || ' ' || ?1 WHERE id % 20 = 0",
                       std::string(2000, '-')),
             "runs");
        must(tx.commit(), "commit");
        std::printf("# runs written in %.1f ms\n", ms_since(start));
    }
    // A first page of a search beside the bare keyset statement of its filter, and its total.
    const auto search_page = [&](const std::string& name, const std::string& search) {
        store::BookmarkQuery q;
        q.search = search;
        q.limit = 100;
        const double ms = median_ms([&] { must(store::query_bookmark_page(c, q), "search"); });
        const auto page = must(store::query_bookmark_page(c, q), "search");
        Bare bare = bare_statement(c, q, true);
        const double bare_ms = median_ms([&] { run_bare(bare, true); });
        report(name, ms, bare_ms);
        std::printf("%s_total %lld\n", name.c_str(),
                    static_cast<long long>(page.total.value_or(-1)));
    };
    for (const int length : {8, 64})
        search_page("search_run_" + std::to_string(length),
                    std::string(static_cast<std::size_t>(length), '-'));

    // A long pasted word whose every trigram is common in the library: words joined by
    // hyphens, as every bookmark's notes now hold them too. The index reads the lists of
    // the trigrams of the word's first k_max_indexed_word_chars characters only and the
    // rows it leaves are searched for the whole word, so past that length the cost stays
    // where it is; each length beside the bare keyset statement of its filter.
    {
        const char* words[] = {"news", "page", "read", "time", "link", "home",
                               "blog", "post", "guide", "data", "code", "open"};
        Random rnd(777);
        const auto hyphened = [&](std::size_t chars) {
            std::string out;
            while (out.size() < chars)
                out += std::string(out.empty() ? "" : "-") + words[rnd(12)];
            return out;
        };
        const auto start = Clock::now();
        auto tx = must(db::Transaction::begin(c), "begin");
        auto st = must(c.prepare("UPDATE bookmarks SET notes = coalesce(notes, '') || ' ' || ?2 "
                                 "WHERE id = ?1"),
                       "prepare");
        for (std::int64_t id = 1; id <= 100000; ++id) {
            must(st.bind_all(id, hyphened(200)), "bind");
            must(st.execute(), "common words");
        }
        must(tx.commit(), "commit");
        std::printf("# common words written in %.1f ms\n", ms_since(start));
        const std::string word = hyphened(store::k_max_search_chars);
        for (const std::size_t length : {8, 16, 32, 64, 128, 256, 1024})
            search_page("search_common_word_" + std::to_string(length), word.substr(0, length));
    }
    std::error_code ignored;
    if (!getenv("NT_BENCH_KEEP"))
        fs::remove_all(pattern, ignored);
    else
        std::printf("# library kept in %s\n", folder.c_str());
    return rc == 0 ? 0 : 1;
}
