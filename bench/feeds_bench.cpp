// Feed reader speed: parsing the feed corpus (feeds.sh runs feedparser on the same bytes
// beside it), a 4 MiB feed of 500 entries with its peak memory, and the post store at
// 100,000 posts beside the bare indexed SELECT, the feed summaries of 1,000 feeds and the
// OPML import of 10,000 entries.
//
//   feeds_bench parse <file list>   corpus parse time, best of 5 (ms)
//   feeds_bench big                 4 MiB feed: parse time (ms) and peak memory (MiB)
//   feeds_bench big-file <path>     writes that feed, for the peer
//   feeds_bench shape <name>        a hostile 4 MiB document of that shape (or "opml_attributes"):
//                                   parse time (ms) and peak memory (MiB), beside the plain feed
//   feeds_bench shapes              the names of the shapes
//   feeds_bench store               the store figures

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/feeds/hostile_feed_shapes.hpp"
#include "bench_support.hpp"
#include "core/time.hpp"
#include "feeds/cache.hpp"
#include "feeds/feeds_table.hpp"
#include "feeds/opml.hpp"
#include "feeds/parse.hpp"
#include "feeds/post_store.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"

namespace {

using namespace nt;
using namespace nt::bench;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const url::Url& base() {
    static const url::Url u = *url::parse_url("https://example.org/feed.xml");
    return u;
}

int parse_corpus(const char* list_path) {
    std::vector<std::string> bodies;
    std::ifstream list(list_path);
    for (std::string line; std::getline(list, line);)
        if (!line.empty())
            bodies.push_back(read_file(line));
    std::vector<double> runs;
    std::size_t posts = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        posts = 0;
        for (const auto& b : bodies)
            if (auto parsed = feeds::parse_feed(b, base()))
                posts += parsed->posts.size();
        runs.push_back(ms_since(start));
    }
    std::printf("corpus_files %zu\ncorpus_posts %zu\ncorpus_ms_best %.3f\n", bodies.size(), posts,
                *std::min_element(runs.begin(), runs.end()));
    return 0;
}

std::string big_feed() { return feeds::testing::plain_feed(feeds::k_max_feed_document_bytes); }

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int parse_big() {
    const std::string body = big_feed();
    const long before = max_rss_kib();
    std::vector<double> runs;
    std::size_t posts = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        auto parsed = feeds::parse_feed(body, base());
        runs.push_back(ms_since(start));
        posts = parsed ? parsed->posts.size() : 0;
    }
    std::printf("big_bytes %zu\nbig_posts %zu\nbig_ms_best %.3f\nbig_peak_mib %.1f\nbig_baseline_mib %.1f\n",
                body.size(), posts, *std::min_element(runs.begin(), runs.end()), max_rss_kib() / 1024.0,
                before / 1024.0);
    return 0;
}

// One hostile shape, parsed as the plain feed is, in a process of its own so that the peak
// memory is its own.
int parse_shape(const std::string& name) {
    std::string body;
    bool opml = name == "opml_attributes";
    if (opml)
        body = feeds::testing::opml_attributes(feeds::k_max_feed_document_bytes);
    for (const auto& shape : feeds::testing::k_hostile_feed_shapes)
        if (name == shape.name)
            body = shape.make(feeds::k_max_feed_document_bytes);
    if (body.empty())
        die("no such shape");
    const long before = max_rss_kib();
    std::vector<double> runs;
    std::size_t read = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        if (opml) {
            auto outlines = feeds::parse_opml_outlines(body);
            read = outlines ? outlines->size() : 0;
        } else {
            auto parsed = feeds::parse_feed(body, base());
            read = parsed ? parsed->posts.size() : 0;
        }
        runs.push_back(ms_since(start));
    }
    std::printf("shape %s bytes %zu read %zu ms_best %.3f peak_mib %.1f baseline_mib %.1f\n", name.c_str(), body.size(),
                read, *std::min_element(runs.begin(), runs.end()), max_rss_kib() / 1024.0, before / 1024.0);
    return 0;
}

feeds::ParsedPost make_post(Random& random, int feed, int i) {
    static const char* const k_words[] = {"apple", "pie", "news", "ёлка", "λόγος", "東京", "market", "rain", "code"};
    feeds::ParsedPost p;
    p.key = "f" + std::to_string(feed) + "-" + std::to_string(i);
    p.title = std::string(k_words[random(9)]) + " " + k_words[random(9)] + " " + std::to_string(i);
    p.excerpt = std::string(k_words[random(9)]) + " " + k_words[random(9)] + " excerpt text of the post";
    p.url = "https://example.org/" + p.key;
    p.published_at = stamp(static_cast<long>(i) * 600 + feed);
    return p;
}

int store_figures() {
    auto c = must(feeds::open_memory_feed_cache(), "open the cache");
    Random random(7);
    // 100,000 posts in 1,000 feeds, stored as later fetches (not first fetches).
    for (int f = 0; f < 1000; ++f) {
        feeds::ParsedFeed feed;
        feed.title = "Feed " + std::to_string(f);
        for (int i = 0; i < 100; ++i)
            feed.posts.push_back(make_post(random, f, i));
        must(c.execute("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES (?1, 'seed', ?2)",
                       "feed-" + std::to_string(f), stamp(0)),
             "seed");
        must(feeds::store_feed_posts(c, "feed-" + std::to_string(f), feed, stamp(86400)), "store");
    }
    must(c.exec_batch("ANALYZE;"), "analyze");
    std::vector<double> store_runs;
    for (int run = 0; run < 5; ++run) {
        feeds::ParsedFeed feed;
        for (int i = 0; i < 500; ++i)
            feed.posts.push_back(make_post(random, 5000 + run, i));
        must(c.execute("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES (?1, 'seed', ?2)",
                       "new-" + std::to_string(run), stamp(0)),
             "seed");
        const auto start = Clock::now();
        must(feeds::store_feed_posts(c, "new-" + std::to_string(run), feed, stamp(90000)), "store 500");
        store_runs.push_back(ms_since(start));
    }
    auto timed = [&](auto&& fn) {
        std::vector<double> runs;
        for (int run = 0; run < 9; ++run) {
            const auto start = Clock::now();
            fn();
            runs.push_back(ms_since(start));
        }
        return median(runs);
    };
    records::FeedItemQuery unread;
    unread.unread_only = true;
    const double first_page = timed([&] { must(feeds::query_feed_items(c, unread), "page"); });
    const double bare = timed([&] {
        auto st = must(c.cached("SELECT id, feed_uid, url, title, author, excerpt, thumbnail_url, published_at, "
                                "fetched_at, read_at IS NOT NULL, full, bookmark_uid, COALESCE(published_at, fetched_at) "
                                "FROM feed_items WHERE read_at IS NULL ORDER BY COALESCE(published_at, fetched_at) DESC, "
                                "id DESC LIMIT 51"),
                       "bare");
        // Each value read as the database hands it out, as any reader of the rows must.
        must(st->for_each_row([](const db::Row& row) -> db::DbResult<void> {
                 for (int i = 0; i < 13; ++i)
                     (void)row.get<std::optional<std::string_view>>(i);
                 return {};
             }),
             "bare rows");
    });
    records::FeedItemQuery search;
    search.search = "apple pie";
    const double two_words = timed([&] { must(feeds::query_feed_items(c, search), "search"); });
    // Words no post holds: every row is read and folded.
    records::FeedItemQuery rare;
    rare.search = "Apple zzzz";
    const double two_rare_words = timed([&] { must(feeds::query_feed_items(c, rare), "search"); });
    std::vector<records::FollowedFeed> rows(1000);
    for (int f = 0; f < 1000; ++f)
        rows[static_cast<std::size_t>(f)].uid = "feed-" + std::to_string(f);
    const double summaries = timed([&] {
        must(feeds::load_feed_summaries(c, rows, stamp(100000)), "summaries");
        (void)records::serialize_feeds_changed(rows);
    });
    std::printf("store_500_ms_median %.3f\nfirst_unread_page_ms %.3f\nbare_indexed_select_ms %.3f\n"
                "two_word_search_ms %.3f\ntwo_rare_word_search_ms %.3f\nsummaries_1000_feeds_ms %.3f\n",
                median(store_runs), first_page, bare, two_words, two_rare_words, summaries);

    // OPML import of 10,000 entries into a fresh library.
    char folder[] = "/tmp/nt-feeds-bench-XXXXXX";
    if (!mkdtemp(folder))
        die("mkdtemp");
    auto library = store::open_library({std::string(folder) + "/noraltac.db", std::string(folder) + "/backups"},
                                       store::library_migrations(), 15, store::library_sql_hooks());
    if (!library)
        die("open library");
    std::vector<feeds::OpmlOutline> outlines;
    for (int i = 0; i < 10000; ++i)
        outlines.push_back({"Feed " + std::to_string(i), "Feed " + std::to_string(i),
                            "https://site" + std::to_string(i) + ".example.org/feed", std::nullopt, std::nullopt});
    const std::string document = feeds::render_opml_document(outlines, std::chrono::system_clock::now());
    const auto start = Clock::now();
    auto entries = feeds::parse_opml_outlines(document);
    if (!entries)
        die("parse opml");
    must(feeds::import_opml_feed_entries(library->connection, *entries, [](std::string_view, std::string_view) {}),
         "import");
    std::printf("opml_import_10000_ms %.1f\n", ms_since(start));
    std::string cleanup = std::string("rm -rf ") + folder;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "parse" && argc > 2)
        return parse_corpus(argv[2]);
    if (mode == "big")
        return parse_big();
    if (mode == "big-file" && argc > 2) {
        std::ofstream(argv[2], std::ios::binary) << big_feed();
        return 0;
    }
    if (mode == "store")
        return store_figures();
    if (mode == "shape" && argc > 2)
        return parse_shape(argv[2]);
    if (mode == "shapes") {
        for (const auto& shape : feeds::testing::k_hostile_feed_shapes)
            std::printf("%s\n", shape.name);
        std::printf("opml_attributes\n");
        return 0;
    }
    std::fprintf(stderr, "usage: feeds_bench parse <file list> | big | store\n");
    return 2;
}
