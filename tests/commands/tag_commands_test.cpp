// Counts, tags, domains, the tag clean-up record and collection suggestions through the
// dispatcher, over a real library file.

#include <gtest/gtest.h>

#include <string>

#include "commands/commands_fixture.hpp"

namespace nt::commands {
namespace {

using nlohmann::json;
using testing::CommandsFixture;

class TagCommandsTest : public CommandsFixture {
  protected:
    std::int64_t collection(std::string_view name) {
        static int serial = 0;
        sql("INSERT INTO collections (uid, name, created_at) VALUES ('00000000-0000-7000-8000-" +
            std::to_string(100000000000 + ++serial) + "', '" + std::string(name) +
            "', '2024-01-01T00:00:00.000Z')");
        auto connection = db->connection.lock();
        return (*connection)->last_insert_rowid();
    }
    void trash(std::int64_t id) { ok("trash_bookmark", R"({"id":)" + std::to_string(id) + "}"); }
};

TEST_F(TagCommandsTest, AnEmptyLibraryCountsNothing) {
    EXPECT_EQ(ok("get_counts"), json({{"total", 0},
                                      {"favorites", 0},
                                      {"inbox", 0},
                                      {"inbox_newest", nullptr},
                                      {"inbox_imported", 0},
                                      {"trash", 0},
                                      {"duplicates", 0},
                                      {"links", 0},
                                      {"reading", 0},
                                      {"reading_unread", 0},
                                      {"offline", 0},
                                      {"feed", 0}}));
    EXPECT_EQ(ok("get_tags"), json::array());
    EXPECT_EQ(ok("get_domains"), json::array());
    EXPECT_EQ(ok("get_cleaned_tags"), json::array());
}

TEST_F(TagCommandsTest, ATrashedBookmarkLeavesEveryLiveCountAndItsTag) {
    const auto a = add("https://a.example/1", "A", {"kept"});
    const auto b = add("https://a.example/2", "B", {"gone"});
    add("https://a.example/3", "C");
    const std::string ab = "[" + std::to_string(a) + "," + std::to_string(b) + "]";
    ok("bulk_update", R"({"ids":)" + ab + R"(,"change":{"action":"reading","reading":true}})");
    ok("update_bookmark", R"({"id":)" + std::to_string(b) + R"(,"patch":{"is_favorite":true}})");
    // b's check found it gone; a's check reported a move to the address a has now, which
    // counts as fine.
    sql("INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, target) VALUES (" +
        std::to_string(b) +
        ", 'https://a.example/2', '2024-01-02T00:00:00.000Z', 'gone', NULL), (" +
        std::to_string(a) +
        ", 'https://old.example/1', '2024-01-02T00:00:00.000Z', 'moved', "
        "'https://a.example/1')");

    json counts = ok("get_counts");
    EXPECT_EQ(counts["total"], 3);
    EXPECT_EQ(counts["favorites"], 1);
    EXPECT_EQ(counts["inbox"], 2);
    EXPECT_EQ(counts["reading"], 2);
    EXPECT_EQ(counts["reading_unread"], 2);
    EXPECT_EQ(counts["links"], 1);
    EXPECT_TRUE(counts["inbox_newest"].is_string());
    EXPECT_EQ(ok("get_tags").size(), 2u);
    EXPECT_EQ(ok("get_domains"), json::array({{{"domain", "example.com"}, {"count", 3}}}));

    trash(b);
    counts = ok("get_counts");
    EXPECT_EQ(counts["total"], 2);
    EXPECT_EQ(counts["favorites"], 0);
    EXPECT_EQ(counts["reading"], 1);
    EXPECT_EQ(counts["trash"], 1);
    EXPECT_EQ(counts["links"], 0);
    EXPECT_EQ(ok("get_tags"), json::array({{{"id", 1}, {"name", "kept"}, {"count", 1}}}));
    EXPECT_EQ(ok("get_domains"), json::array({{{"domain", "example.com"}, {"count", 2}}}));
}

TEST_F(TagCommandsTest, ASuggestionNeedsMoreThanHalfOfTheSitesFiledBookmarks) {
    const auto a = collection("A");
    const auto b = collection("B");
    const auto asked = add("https://a.example/0", "asked");
    const std::string ask = R"({"id":)" + std::to_string(asked) + "}";
    add("https://a.example/1", "1", {}, a);
    EXPECT_EQ(ok("suggest_collection", ask), nullptr);
    add("https://a.example/2", "2", {}, a);
    const auto in_b = add("https://a.example/3", "3", {}, b);
    EXPECT_EQ(ok("suggest_collection", ask),
              json({{"collection_id", a}, {"count", 2}, {"filed", 3}}));
    add("https://a.example/4", "4", {}, b);
    EXPECT_EQ(ok("suggest_collection", ask), nullptr);
    trash(in_b);
    EXPECT_EQ(ok("suggest_collection", ask),
              json({{"collection_id", a}, {"count", 2}, {"filed", 3}}));
    // A bookmark that is not there has nothing to suggest.
    EXPECT_EQ(ok("suggest_collection", R"({"id":999})"), nullptr);
}

TEST_F(TagCommandsTest, CleanedTagsAreTheSettingsRowsNewestFirstWithTheirUnseenCharacters) {
    sql(R"(INSERT INTO app_settings (key, value) VALUES
        ('tag_cleanup/2024-01-01T00:00:00.000Z/000000/u1',
         '{"at":"2024-01-01T00:00:00.000Z","action":"renamed","name":"a)"
        "\u00a0"
        R"(b","now_named":"a b","bookmarks":["x","y"],"more_bookmarks":3}'),
        ('tag_cleanup/2024-02-01T00:00:00.000Z/000000/u2',
         '{"at":"2024-02-01T00:00:00.000Z","action":"removed","name":"  ","now_named":null}'),
        ('tag_cleanup/2024-03-01T00:00:00.000Z/000000/u3', 'not an entry'))");
    const json rows = ok("get_cleaned_tags");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["key"], "tag_cleanup/2024-02-01T00:00:00.000Z/000000/u2");
    EXPECT_EQ(rows[0]["action"], "removed");
    EXPECT_TRUE(rows[0]["now_named"].is_null());
    EXPECT_EQ(rows[0]["bookmarks"], 0);
    EXPECT_EQ(rows[1], json({{"key", "tag_cleanup/2024-01-01T00:00:00.000Z/000000/u1"},
                             {"at", "2024-01-01T00:00:00.000Z"},
                             {"action", "renamed"},
                             {"parts",
                              {{{"text", "a"}, {"unseen", false}},
                               {{"text", "U+00A0"}, {"unseen", true}},
                               {{"text", " b"}, {"unseen", false}}}},
                             {"now_named", "a b"},
                             {"bookmarks", 5}}));
}

}  // namespace
}  // namespace nt::commands
