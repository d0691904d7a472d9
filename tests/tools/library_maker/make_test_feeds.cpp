// Writes followed feeds and their posts into a data folder for the browser tests and the
// Feeds-page benchmarks: the feeds benchmark's post generator (several scripts, times up to
// now), pictures on every third post, one feed that notifies, one that moved and one that has
// failed for eight days, and none due for a fetch, so a run shows exactly these posts.
//
// With --hostile a feed of posts whose HTML carries scripts, handlers, svg, iframes, forms and
// javascript: links, and whose titles, excerpts, authors and feed name are markup,
// bidirectional controls or 10,000 characters long, with javascript: post and site addresses.
//
//   make_test_feeds DATA_FOLDER [FEEDS] [POSTS_PER_FEED] [--hostile]

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "feeds/cache.hpp"
#include "feeds/feeds_table.hpp"
#include "feeds/post_store.hpp"
#include "library_fixture.hpp"

namespace {

using nt::bench::must;
namespace feeds = nt::feeds;

// A stored time `seconds` after the Unix epoch.
std::string at(long seconds) { return nt::bench::stamp(seconds - 1'700'000'000L); }

struct Random {
    unsigned long long state;
    explicit Random(unsigned long long seed) : state(seed) {}
    unsigned operator()(unsigned n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((state >> 33) % n);
    }
};

const char* const k_words[] = {"apple", "pie", "news", "ёлка", "λόγος", "東京", "market", "rain", "code", "مرحبا", "שלום", "café"};

feeds::ParsedPost make_post(Random& random, int feed, int i, long published) {
    feeds::ParsedPost p;
    p.key = "f" + std::to_string(feed) + "-" + std::to_string(i);
    p.title = std::string(k_words[random(12)]) + " " + k_words[random(12)] + " " + std::to_string(i);
    p.excerpt = std::string(k_words[random(12)]) + " " + k_words[random(12)] + " excerpt text of the post, long enough to wrap onto a second line in the list";
    p.url = "https://feed-" + std::to_string(feed) + ".example/posts/" + std::to_string(i);
    if (random(3) == 0)
        p.author = std::string("Author ") + k_words[random(12)];
    if (i % 3 == 0)
        p.thumbnail_url = "https://feed-" + std::to_string(feed) + ".example/pictures/" + std::to_string(i) + ".jpg";
    p.content_html = "<p>" + p.excerpt + "</p><p>The rest of the article: " + std::string(k_words[random(12)]) +
                     " and " + k_words[random(12)] + ".</p><h2>A heading</h2><p>More words follow here.</p>";
    p.published_at = at(published);
    return p;
}

std::vector<feeds::ParsedPost> hostile_posts(long now) {
    std::string long_text;
    while (long_text.size() < 10000)
        long_text += "Long <b>title</b> ";
    long_text.resize(10000);
    const std::string probe_html =
        "<p>Before the probes.</p>"
        "<script>window.__pwned='script'</script>"
        "<img src=x onerror=\"window.__pwned='onerror'\">"
        "<svg onload=\"window.__pwned='svg'\"><script>window.__pwned='svg-script'</script></svg>"
        "<iframe src=\"javascript:parent.__pwned='iframe'\"></iframe>"
        "<form action=\"javascript:window.__pwned='form'\"><input name=q><button>Send</button></form>"
        "<p><a href=\"javascript:window.__pwned='link'\">a javascript: link</a> and "
        "<a href=\"https://safe.example/\" onclick=\"window.__pwned='onclick'\">a web link</a>.</p>"
        "<p>After the probes.</p>";
    struct Hostile {
        std::string title, excerpt, author, url, html;
    };
    const std::vector<Hostile> rows = {
        {"<img src=x onerror=\"window.__pwned='title'\">Markup title", "<b>bold</b> excerpt <script>x</script>",
         "<i>author</i>", "javascript:window.__pwned='post-url'", probe_html},
        {"\u202Egnp.exe\u202C bidi \u2067isolate\u2069 title", "\u202Eexcerpt reversed", "\u202Eauthor",
         "https://hostile.example/bidi", "<p>\u202Ebidi article</p>"},
        {long_text, std::string(10000, 'e'), std::string(10000, 'a'), "https://hostile.example/long",
         "<p>" + std::string(10000, 'w') + "</p>"},
        {"A post without an address", "Nothing to open or save", "", "", "<p>No link.</p>"},
    };
    std::vector<feeds::ParsedPost> posts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        feeds::ParsedPost p;
        p.key = "hostile-" + std::to_string(i);
        p.title = rows[i].title;
        p.excerpt = rows[i].excerpt;
        p.author = rows[i].author;
        if (!rows[i].url.empty())
            p.url = rows[i].url;
        p.content_html = rows[i].html;
        p.full = true;
        p.published_at = at(now - 30 - static_cast<long>(i));
        posts.push_back(std::move(p));
    }
    return posts;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool hostile = false;
    std::erase_if(args, [&](const std::string& a) { return a == "--hostile" && (hostile = true); });
    if (args.empty() || args.size() > 3) {
        std::cerr << "usage: make_test_feeds DATA_FOLDER [FEEDS] [POSTS_PER_FEED] [--hostile]\n";
        return 2;
    }
    const nt::bench::fs::path folder = args[0];
    const int feed_count = args.size() >= 2 ? std::atoi(args[1].c_str()) : 1000;
    const int per_feed = args.size() >= 3 ? std::atoi(args[2].c_str()) : 100;
    if (feed_count <= 0 || per_feed <= 0 || per_feed > static_cast<int>(feeds::k_posts_kept_per_feed)) {
        std::cerr << "FEEDS must be positive and POSTS_PER_FEED between 1 and 500\n";
        return 2;
    }
    std::error_code ec;
    nt::bench::fs::create_directories(folder, ec);
    const long now = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto library = nt::bench::open_at(folder);
    auto cache = feeds::open_feed_cache(feeds::feed_cache_path_for_library(folder / "noraltac.db"));
    if (!cache) {
        std::cerr << "the feed cache cannot be opened: " << cache.error() << "\n";
        return 1;
    }
    // Posts are kept for 30 days: the newest are minutes old, the oldest four weeks.
    const long span = 28L * 86400L;
    const long step = std::max(1L, span / (static_cast<long>(feed_count) * per_feed));
    Random random(7);
    for (int f = 0; f < feed_count; ++f) {
        const std::string url = "https://feed-" + std::to_string(f) + ".example/feed.xml";
        const auto destination = f == 1 ? feeds::FeedDestination::notify : feeds::FeedDestination::feeds;
        auto row = must(feeds::insert_feed_row(library, url, std::nullopt, destination), "feed row");
        feeds::ParsedFeed feed;
        for (int i = 0; i < per_feed; ++i) {
            const long age = 60 + (static_cast<long>(i) * feed_count + f) * step;
            feed.posts.push_back(make_post(random, f, i, now - age));
        }
        // A later fetch, not a first one: every post is kept.
        must(cache->execute("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES (?1, 'seed', ?2)", row.uid,
                            at(now - span - 86400)),
             "seed");
        must(feeds::store_feed_posts(*cache, row.uid, feed, at(now - 60)), "posts");
        must(cache->execute("DELETE FROM feed_items WHERE feed_uid = ?1 AND key = 'seed'", row.uid), "seed gone");
        const bool failing = f == 2;
        const bool moved = f == 3;
        must(cache->execute("INSERT INTO feed_state (feed_uid, title, site_url, fetched_at, succeeded_at, next_fetch_at, "
                            "failures, failing_since, last_error, moved_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                            "ON CONFLICT (feed_uid) DO UPDATE SET title = excluded.title, site_url = excluded.site_url, "
                            "fetched_at = excluded.fetched_at, succeeded_at = excluded.succeeded_at, "
                            "next_fetch_at = excluded.next_fetch_at, failures = excluded.failures, "
                            "failing_since = excluded.failing_since, last_error = excluded.last_error, "
                            "moved_to = excluded.moved_to",
                            row.uid, "Feed " + std::to_string(f) + " " + k_words[f % 12],
                            "https://feed-" + std::to_string(f) + ".example/", at(now - 120),
                            at(failing ? now - 8L * 86400L : now - 120), at(now + 365L * 86400L),
                            failing ? 40 : 0, failing ? std::optional<std::string>(at(now - 8L * 86400L)) : std::nullopt,
                            failing ? std::optional<std::string>("status 503") : std::nullopt,
                            moved ? std::optional<std::string>("https://moved-" + std::to_string(f) + ".example/feed.xml") : std::nullopt),
             "feed state");
    }
    if (hostile) {
        auto row = must(feeds::insert_feed_row(library, "https://hostile.example/feed.xml", std::nullopt, feeds::FeedDestination::feeds),
                        "hostile feed");
        feeds::ParsedFeed feed;
        feed.posts = hostile_posts(now);
        must(cache->execute("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES (?1, 'seed', ?2)", row.uid,
                            at(now - span)),
             "seed");
        must(feeds::store_feed_posts(*cache, row.uid, feed, at(now - 20)), "hostile posts");
        must(cache->execute("DELETE FROM feed_items WHERE feed_uid = ?1 AND key = 'seed'", row.uid), "seed gone");
        must(cache->execute("INSERT INTO feed_state (feed_uid, title, site_url, fetched_at, succeeded_at, next_fetch_at) "
                            "VALUES (?1, ?2, 'javascript:window.__pwned=\"site\"', ?3, ?3, ?4) ON CONFLICT (feed_uid) DO UPDATE SET "
                            "title = excluded.title, site_url = excluded.site_url, fetched_at = excluded.fetched_at, "
                            "succeeded_at = excluded.succeeded_at, next_fetch_at = excluded.next_fetch_at",
                            row.uid, "<img src=x onerror=\"window.__pwned='feed'\">\u202EHostile feed",
                            at(now - 20), at(now + 365L * 86400L)),
             "hostile state");
    }
    std::cout << "wrote " << feed_count << " feeds and " << static_cast<long>(feed_count) * per_feed << " posts to "
              << folder.string() << "\n";
    return 0;
}
