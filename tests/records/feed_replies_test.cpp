#include "records/feed_replies.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "records/bookmark_records.hpp"

namespace nt::records {
namespace {

TEST(FeedReplyJson, FeedPreviewPostsPerDayInSinglePrecision) {
    const struct {
        std::optional<float> posts_per_day;
        const char* written;
    } cases[] = {
        {std::nullopt, "null"},
        {2.0f, "2.0"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        FeedPreview p;
        p.posts_per_day = c.posts_per_day;
        EXPECT_EQ(respond_feed_preview(p),
                  std::string(R"({"title":null,"site_url":null,"icon_url":null,"posts_per_day":)") +
                      c.written + R"(,"last_post_at":null})");
    }
    FeedPreview full{"News", "https://example.org/", "https://example.org/i.png", 12.5f,
                     "2025-03-01T08:00:00Z"};
    EXPECT_EQ(respond_feed_preview(full),
              R"({"title":"News","site_url":"https://example.org/",)"
              R"("icon_url":"https://example.org/i.png","posts_per_day":12.5,)"
              R"("last_post_at":"2025-03-01T08:00:00Z"})");
}

TEST(FeedReplyJson, LinkPreview) {
    LinkPreview page;
    page.url = "https://example.org/";
    page.metadata = R"({"title":"Ex","domain":"example.org"})";
    EXPECT_EQ(respond_link_preview(page),
              R"({"url":"https://example.org/","metadata":{"title":"Ex","domain":"example.org"},)"
              R"("feeds":[],"is_feed":false,"subscribed_uid":null})");

    page.feeds = {{"https://example.org/rss", "Posts", "rss"},
                  {"https://example.org/atom", std::nullopt, "atom"}};
    page.is_feed = true;
    page.subscribed_uid = "u1";
    EXPECT_EQ(respond_link_preview(page),
              R"({"url":"https://example.org/","metadata":{"title":"Ex","domain":"example.org"},)"
              R"("feeds":[{"url":"https://example.org/rss","title":"Posts","kind":"rss"},)"
              R"({"url":"https://example.org/atom","title":null,"kind":"atom"}],)"
              R"("is_feed":true,"subscribed_uid":"u1"})");
}

TEST(FeedReplyJson, SavedPostOpmlAndRefresh) {
    store::Bookmark b;
    b.id = 5;
    b.url = "https://example.org/a";
    b.title = "A";
    b.domain = "example.org";
    b.created_at = "2025-03-01T08:15:30.250Z";
    b.updated_at = "2025-03-01T08:15:30.250Z";
    EXPECT_EQ(respond_saved_post({b, false, std::nullopt}),
              R"({"bookmark":)" + respond_bookmark(b) + R"(,"created":false,"command":null})");
    EXPECT_EQ(respond_saved_post({b, true, 77}),
              R"({"bookmark":)" + respond_bookmark(b) + R"(,"created":true,"command":77})");

    EXPECT_EQ(respond_opml_export(OpmlExportOutcome::cancelled()), R"({"outcome":"cancelled"})");
    EXPECT_EQ(respond_opml_export(OpmlExportOutcome::saved("feeds.opml", 3)),
              R"({"outcome":"saved","file_name":"feeds.opml","count":3})");

    EXPECT_EQ(respond_opml_import({0, 4, {}}), R"({"added":0,"existing":4,"skipped":[]})");
    EXPECT_EQ(respond_opml_import({2,
                                   0,
                                   {{"Local", "http://127.0.0.1/rss", FeedSkipReason::refused},
                                    {"Odd", "ftp://x/", FeedSkipReason::invalid_url}}}),
              R"({"added":2,"existing":0,"skipped":[)"
              R"({"title":"Local","url":"http://127.0.0.1/rss","reason":"refused"},)"
              R"({"title":"Odd","url":"ftp://x/","reason":"invalid_url"}]})");

    EXPECT_EQ(serialize_feeds_refresh({true, 1, 4}), R"({"running":true,"done":1,"total":4})");
    EXPECT_EQ(serialize_feeds_refresh({false, 4294967295u, 4294967295u}),
              R"({"running":false,"done":4294967295,"total":4294967295})");
}

TEST(SavePlaceReader, ArgumentForms) {
    const struct {
        const char* args;
        const char* outcome;
    } cases[] = {
        {R"({"place":"library"})", "= 0"},
        {R"({"place":"reading"})", "= 1"},
        {R"({"place":{"inbox":null}})", "= 2"},
        {R"({"place":"Reading"})",
         "invalid args `place` for command `save_feed_item`: unknown variant `Reading`, "
         "expected one of `library`, `reading`, `inbox`"},
        {R"({"place":{"inbox":null,"library":null}})",
         "invalid args `place` for command `save_feed_item`: invalid value: map, expected map "
         "with a single key"},
        {R"({"place":true})",
         "invalid args `place` for command `save_feed_item`: invalid type: boolean `true`, "
         "expected string or map"},
        {R"({"id":1})",
         "invalid args `place` for command `save_feed_item`: command save_feed_item missing "
         "required key place"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.args);
        ASSERT_TRUE(tree.has_value()) << c.args;
        auto r = deserialize_SavePlace_command_arg(json::CommandArgs::of(*tree));
        EXPECT_EQ(r ? "= " + std::to_string(static_cast<int>(*r)) : r.error().message, c.outcome)
            << c.args;
    }
}

}  // namespace
}  // namespace nt::records
