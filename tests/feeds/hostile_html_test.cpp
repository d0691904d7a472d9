// Post bodies with scripts, event handlers, javascript: links, iframe srcdoc, SVG, base and
// meta refresh pass through parsing and the cache untouched but for their absolute links:
// the native side never renders them, the page's sanitiser does. The fixture holds each body
// as the feed carries it and as it is stored and answered.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "feeds/cache.hpp"
#include "feeds/content.hpp"
#include "feeds/parse.hpp"
#include "feeds/post_store.hpp"

namespace nt::feeds {
namespace {

std::string xml_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

TEST(HostilePostHtml, StoredAndAnsweredByteForByte) {
    std::ifstream in(std::string(NT_TEST_FIXTURES) + "/feeds/hostile_post_html.json");
    std::stringstream s;
    s << in.rdbuf();
    const auto fixture = nlohmann::json::parse(s.str());
    const auto post_base = *url::parse_url(fixture["base"].get<std::string>());
    const auto document = *url::parse_url("https://blog.example.org/feed.xml");
    auto c = *open_memory_feed_cache();
    for (const auto& item : fixture["cases"]) {
        const std::string name = item["name"];
        const std::string html = item["html"];
        const std::string stored = item["stored"];
        // The prepared form the fixture records is what the rules make of the body.
        EXPECT_EQ(prepare_content_html(html, post_base), stored) << name;
        const std::string feed = "<rss><channel><item><guid>" + name + "</guid><link>" + fixture["base"].get<std::string>() +
                                 "</link><description>" + xml_escaped(html) + "</description></item></channel></rss>";
        const auto parsed = parse_feed(feed, document);
        ASSERT_TRUE(parsed.has_value()) << name;
        ASSERT_EQ(parsed->posts.size(), 1u);
        EXPECT_EQ(parsed->posts[0].content_html, stored) << name;
        ASSERT_TRUE(store_feed_posts(c, "f", *parsed, "2024-01-01T00:00:00.000Z").has_value());
        const auto id = *c.query_row("SELECT id FROM feed_items WHERE key = ?1",
                                     [](const db::Row& r) { return r.get<std::int64_t>(0); }, name);
        const auto article = read_feed_article(c, id);
        ASSERT_TRUE(article.has_value());
        EXPECT_EQ(article->content_html, stored) << name;
        EXPECT_EQ(records::feed_article_html(*article->content_html, ""), stored) << name;
    }
}

}  // namespace
}  // namespace nt::feeds
