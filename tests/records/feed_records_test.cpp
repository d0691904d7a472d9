#include "records/feed_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nt::records {
namespace {

struct TextCase {
    const char* text;
    const char* outcome;  // "= <what was read>" or the refusal text
};

FollowedFeed fresh_feed() {
    FollowedFeed f;
    f.uid = "0190f1c2-0000-7000-8000-000000000001";
    f.url = "https://example.org/feed.xml";
    return f;
}

TEST(FeedJson, FollowedFeedAndItsHealth) {
    // Never fetched, no posts, no title of the person's own.
    EXPECT_EQ(respond_followed_feed(fresh_feed()),
              R"({"uid":"0190f1c2-0000-7000-8000-000000000001",)"
              R"("url":"https://example.org/feed.xml","title":null,"feed_title":null,)"
              R"("site_url":null,"icon_url":null,"destination":"feeds","unread":0,"total":0,)"
              R"("fetched_at":null,"newest_at":null,"health":{"state":"ok"}})");

    FollowedFeed full = fresh_feed();
    full.title = "Mine";
    full.feed_title = "Their \"news\"";
    full.site_url = "https://example.org/";
    full.icon_url = "https://example.org/i.png";
    full.destination = FeedDestination::notify;
    full.unread = 4294967295u;
    full.total = 12;
    full.fetched_at = "2025-03-01T08:15:30.250Z";
    full.newest_at = "2025-03-01T07:00:00.000Z";
    full.health = FeedHealth::failing("2025-02-28T00:00:00.000Z", "timeout");
    EXPECT_EQ(respond_followed_feed(full),
              R"({"uid":"0190f1c2-0000-7000-8000-000000000001",)"
              R"("url":"https://example.org/feed.xml","title":"Mine",)"
              R"("feed_title":"Their \"news\"","site_url":"https://example.org/",)"
              R"("icon_url":"https://example.org/i.png","destination":"notify",)"
              R"("unread":4294967295,"total":12,"fetched_at":"2025-03-01T08:15:30.250Z",)"
              R"("newest_at":"2025-03-01T07:00:00.000Z","health":{"state":"failing",)"
              R"("since":"2025-02-28T00:00:00.000Z","reason":"timeout"}})");

    struct HealthCase {
        FeedHealth health;
        const char* json;
    };
    FeedHealth offline, gone;
    offline.state = FeedHealthState::offline;
    gone.state = FeedHealthState::gone;
    const HealthCase healths[] = {
        {FeedHealth{}, R"({"state":"ok"})"},
        {offline, R"({"state":"offline"})"},
        {gone, R"({"state":"gone"})"},
        {FeedHealth::moved("https://new.example/rss"),
         R"({"state":"moved","to":"https://new.example/rss"})"},
        {FeedHealth::failing("s", "http_500"),
         R"({"state":"failing","since":"s","reason":"http_500"})"},
    };
    for (const auto& c : healths) {
        json::JsonWriter w;
        serialize_FeedHealth(w, c.health);
        EXPECT_EQ(w.text(), c.json);
    }

    const std::vector<FollowedFeed> feeds = {fresh_feed(), full};
    const std::string both = respond_followed_feed(feeds[0]) + "," + respond_followed_feed(full);
    EXPECT_EQ(respond_feed_list(feeds), "[" + both + "]");
    EXPECT_EQ(respond_feed_list({}), "[]");
    EXPECT_EQ(serialize_feeds_changed(feeds), R"({"feeds":[)" + both + "]}");
    EXPECT_EQ(serialize_feeds_changed({}), R"({"feeds":[]})");
}

TEST(FeedJson, PostsPagesAndArticles) {
    FeedItem bare;
    bare.id = 9;
    bare.feed_uid = "u1";
    bare.title = "";
    bare.excerpt = "";
    bare.fetched_at = "2025-03-01T08:15:30.250Z";
    const std::string bare_json =
        R"({"id":9,"feed_uid":"u1","url":null,"title":"","author":null,"excerpt":"",)"
        R"("thumbnail_url":null,"published_at":null,"fetched_at":"2025-03-01T08:15:30.250Z",)"
        R"("read":false,"bookmark_id":null,"full":false})";

    FeedItem saved = bare;
    saved.id = -1;
    saved.url = "https://example.org/a";
    saved.title = "A\tpost";
    saved.author = "Ann";
    saved.excerpt = "caf\xc3\xa9";
    saved.thumbnail_url = "https://example.org/a.jpg";
    saved.published_at = "2025-02-01T00:00:00Z";
    saved.read = true;
    saved.bookmark_id = 42;
    saved.full = true;
    const std::string saved_json =
        R"({"id":-1,"feed_uid":"u1","url":"https://example.org/a","title":"A\tpost",)"
        "\"author\":\"Ann\",\"excerpt\":\"caf\xc3\xa9\",\"thumbnail_url\":"
        R"("https://example.org/a.jpg","published_at":"2025-02-01T00:00:00Z",)"
        R"("fetched_at":"2025-03-01T08:15:30.250Z","read":true,"bookmark_id":42,"full":true})";

    EXPECT_EQ(respond_feed_item_page({{bare, saved}, "cursor/2"}),
              R"({"items":[)" + bare_json + "," + saved_json + R"(],"next":"cursor/2"})");
    EXPECT_EQ(respond_feed_item_page({}), R"({"items":[],"next":null})");

    FeedArticle article;
    article.id = 3;
    article.title = "T";
    article.html = feed_article_html("  \n", "a < b & c");
    EXPECT_EQ(respond_feed_article(article),
              R"({"id":3,"url":null,"title":"T","author":null,"published_at":null,)"
              R"("html":"<p>a &lt; b &amp; c</p>","full":false,"language":null})");
    article.url = "https://example.org/a";
    article.author = "Ann";
    article.published_at = "2025-02-01T00:00:00Z";
    article.html = "<b>x</b>";
    article.full = true;
    article.language = "en";
    EXPECT_EQ(respond_feed_article(article),
              R"({"id":3,"url":"https://example.org/a","title":"T","author":"Ann",)"
              R"("published_at":"2025-02-01T00:00:00Z","html":"<b>x</b>","full":true,)"
              R"("language":"en"})");
}

TEST(FeedArticleHtml, StoredContentOrEscapedExcerpt) {
    const struct {
        const char* content;
        const char* excerpt;
        const char* html;
    } cases[] = {
        {"", "a < b & c", "<p>a &lt; b &amp; c</p>"},
        {" \t\r\n", "x > \"y\" 'z'", "<p>x &gt; \"y\" 'z'</p>"},
        // No-break space is white space too.
        {"\xc2\xa0", "&amp;", "<p>&amp;amp;</p>"},
        {"", "", "<p></p>"},
        {" <p>kept as stored</p> ", "ignored", " <p>kept as stored</p> "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(feed_article_html(c.content, c.excerpt), c.html) << c.content;
}

TEST(FeedDestination, StoredTextsAndNames) {
    const struct {
        const char* stored;
        FeedDestination destination;
    } cases[] = {
        {"feeds", FeedDestination::feeds},   {"inbox", FeedDestination::inbox},
        {"notify", FeedDestination::notify}, {"Inbox", FeedDestination::feeds},
        {"", FeedDestination::feeds},        {"notify ", FeedDestination::feeds},
    };
    for (const auto& c : cases)
        EXPECT_EQ(feed_destination_from_stored(c.stored), c.destination) << c.stored;
    for (auto d : {FeedDestination::feeds, FeedDestination::inbox, FeedDestination::notify})
        EXPECT_EQ(feed_destination_from_stored(feed_destination_name(d)), d);
}

TEST(FeedDestination, ArgumentForms) {
    const TextCase cases[] = {
        {R"({"destination":"inbox"})", "= inbox"},
        {R"({"destination":{"inbox":null}})", "= inbox"},
        {R"({"destination":"notify","other":1})", "= notify"},
        {R"({"destination":"Inbox"})",
         "invalid args `destination` for command `subscribe_feed`: unknown variant `Inbox`, "
         "expected one of `feeds`, `inbox`, `notify`"},
        {R"({"destination":1})",
         "invalid args `destination` for command `subscribe_feed`: invalid type: integer `1`, "
         "expected string or map"},
        {R"({"destination":{"inbox":1}})",
         "invalid args `destination` for command `subscribe_feed`: invalid type: integer `1`, "
         "expected unit variant FeedDestination::inbox"},
        {R"({"destination":null})",
         "invalid args `destination` for command `subscribe_feed`: invalid type: null, "
         "expected string or map"},
        {R"({})",
         "invalid args `destination` for command `subscribe_feed`: command subscribe_feed "
         "missing required key destination"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        auto r =
            deserialize_FeedDestination_command_arg("subscribe_feed", json::CommandArgs::of(*tree));
        EXPECT_EQ(r ? "= " + std::string(feed_destination_name(*r)) : r.error().message, c.outcome)
            << c.text;
    }

    // update_feed: a missing key and null both leave the destination as it is.
    for (const char* text : {R"({})", R"({"destination":null})"}) {
        auto tree = json::parse_json(text);
        auto r = deserialize_optional_FeedDestination_command_arg("update_feed",
                                                                  json::CommandArgs::of(*tree));
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_FALSE(r->has_value()) << text;
    }
    auto tree = json::parse_json(R"({"destination":"feeds"})");
    EXPECT_EQ(deserialize_optional_FeedDestination_command_arg("update_feed",
                                                               json::CommandArgs::of(*tree))
                  .value(),
              std::optional(FeedDestination::feeds));
}

std::string show(const FeedItemQuery& q) {
    auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
    std::string keep = "-";
    if (q.keep) {
        keep = "[";
        for (auto id : *q.keep)
            keep += std::to_string(id) + ";";
        keep += "]";
    }
    return "= " + opt(q.feed_uid) + "|" + (q.unread_only ? "unread" : "all") + "|" + opt(q.search) +
           "|" + keep + "|" + opt(q.after) + "|" + std::to_string(q.limit) + "|" + opt(q.since);
}

std::string show(const json::ReadResult<FeedItemQuery>& r) {
    return r ? show(*r) : r.error().message;
}

TEST(FeedItemQueryReader, ObjectAndArrayForms) {
    const TextCase cases[] = {
        // Only the page size is needed: all posts of all feeds, first page.
        {R"({"limit":50})", "= -|all|-|-|-|50|-"},
        {R"({"limit":50,"sort":"newest","keep":null,"feed_uid":null})", "= -|all|-|-|-|50|-"},
        {R"({"since":"2025-01-01T00:00:00Z","limit":4294967295,"after":"c","keep":[1,-2],)"
         R"("search":"rust","unread_only":true,"feed_uid":"f"})",
         "= f|unread|rust|[1;-2;]|c|4294967295|2025-01-01T00:00:00Z"},
        {R"({"limit":0,"keep":[]})", "= -|all|-|[]|-|0|-"},
        {R"({})", "missing field `limit`"},
        {R"({"unread_only":true})", "missing field `limit`"},
        {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"limit":50.0})", "invalid type: floating point `50.0`, expected u32"},
        {R"({"limit":50,"unread_only":null})", "invalid type: null, expected a boolean"},
        {R"({"limit":50,"keep":[1.5]})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"limit":50,"keep":7})", "invalid type: integer `7`, expected a sequence"},
        {R"({"limit":50,"feed_uid":3})", "invalid type: integer `3`, expected a string"},
        // Of several wrong values the one under the first key in byte order is reported.
        {R"({"search":1,"limit":"x"})", "invalid type: string \"x\", expected u32"},
        {R"(["f",true,"s",[3],"c",10,"t"])", "= f|unread|s|[3;]|c|10|t"},
        {R"([null,false,null,null,null,10,null])", "= -|all|-|-|-|10|-"},
        {R"(["f"])", "invalid length 2, expected struct FeedItemQuery with 7 elements"},
        {R"([])", "invalid length 0, expected struct FeedItemQuery with 7 elements"},
        {R"([null,false,null,null,null,10])",
         "invalid length 6, expected struct FeedItemQuery with 7 elements"},
        {R"([null,false,null,null,null,10,null,1])",
         "invalid length 8, expected fewer elements in array"},
        {R"([null,null,null,null,null,10,null])", "invalid type: null, expected a boolean"},
        {R"("all")", "invalid type: string \"all\", expected struct FeedItemQuery"},
        {"7", "invalid type: integer `7`, expected struct FeedItemQuery"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show(feed_item_query_reader()(*tree)), c.outcome) << c.text;
    }
}

TEST(FeedItemQueryReader, RepeatedKeyInTextAndCommandArgument) {
    EXPECT_EQ(show(json::read_json_text(R"({"limit":5,"limit":5})", feed_item_query_reader())),
              "duplicate field `limit`");

    const TextCase cases[] = {
        // As a command argument the tree keeps the last of a repeated key.
        {R"({"query":{"limit":5,"limit":6}})", "= -|all|-|-|-|6|-"},
        {R"({"query":[null,false,null,null,null,1,null]})", "= -|all|-|-|-|1|-"},
        {R"({"query":"x"})",
         "invalid args `query` for command `list_feed_items`: invalid type: string \"x\", "
         "expected struct FeedItemQuery"},
        {R"({"query":{}})",
         "invalid args `query` for command `list_feed_items`: missing field `limit`"},
        {R"({})",
         "invalid args `query` for command `list_feed_items`: command list_feed_items missing "
         "required key query"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        auto r = deserialize_FeedItemQuery_command_arg(json::CommandArgs::of(*tree));
        EXPECT_EQ(r ? show(*r) : r.error().message, c.outcome) << c.text;
    }
}

}  // namespace
}  // namespace nt::records
