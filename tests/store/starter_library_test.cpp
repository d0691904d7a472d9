#include "store/starter_library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection_test_support.hpp"

namespace nt::store {
namespace {

using testing::CollectionLibraryTest;
using testing::scalar_int;
using testing::text_of;

class StarterLibraryTest : public CollectionLibraryTest {
  protected:
    bool pending() {
        return scalar_int(c,
                          "SELECT count(*) FROM app_settings WHERE key = "
                          "'starter_collections'") == 1;
    }
    std::string starter_links() {
        return text_of(c,
                       "SELECT coalesce((SELECT value FROM app_settings WHERE key = "
                       "'starter_links'), '-')");
    }
    std::string uid_of_bookmark(std::int64_t id) {
        return text_of(c, "SELECT uid FROM bookmarks WHERE id = " + std::to_string(id));
    }
};

TEST_F(StarterLibraryTest, RunsExactlyOnce) {
    ASSERT_TRUE(pending());
    const std::vector<StarterLink> links = {{"https://a.example/", "A", ""}};
    auto first = create_starter_library_rows(c, {"Work"}, links);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->collections.size(), 1u);
    EXPECT_EQ(first->bookmarks.size(), 1u);
    EXPECT_FALSE(pending());

    const std::string before = snapshot() + starter_links();
    const auto changes = total_changes();
    auto second =
        create_starter_library_rows(c, {"Other"}, {{"https://b.example/", "B", ""}});
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->collections.empty());
    EXPECT_TRUE(second->bookmarks.empty());
    auto third = create_starter_collections(c, {"More"});
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(third->empty());
    EXPECT_EQ(snapshot() + starter_links(), before);
    EXPECT_EQ(total_changes(), changes);
    EXPECT_FALSE(c.in_transaction());
}

TEST_F(StarterLibraryTest, StylesFollowThePlaceOfTheName) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> made;  // name/colour/icon
    };
    const Case cases[] = {
        {{"Dev", " Design ", "Reading", "Four", "Five"},
         {"Dev/blue/code", "Design/terracotta/palette", "Reading/green/book-open"}},
        {{"Dev", "  ", "Reading"}, {"Dev/blue/code", "Reading/green/book-open"}},
        {{}, {}},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c.exec_batch("DELETE FROM collections; INSERT OR REPLACE INTO app_settings "
                                 "(key, value) "
                                 "VALUES ('starter_collections', 'pending')")
                        .has_value());
        auto made = create_starter_collections(c, k.names);
        ASSERT_TRUE(made.has_value()) << made.error().message;
        std::vector<std::string> got;
        for (const auto& col : *made) {
            got.push_back(col.name + "/" + col.color.value_or("-") + "/" + col.icon.value_or("-"));
            EXPECT_EQ(col.parent_id, std::nullopt);
            EXPECT_EQ(col.count, 0);
        }
        EXPECT_EQ(got, k.made);
        EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections"),
                  static_cast<std::int64_t>(k.made.size()));
        EXPECT_FALSE(pending());
        EXPECT_EQ(starter_links(), "-");
    }
}

TEST_F(StarterLibraryTest, LinksKeepTheirGivenOrder) {
    const std::vector<StarterLink> links = {
        {" https://a.example/ ", "  Alpha ", " First site "},
        {"https://b.example/", "Beta", ""},
        {"https://c.example/", "Gamma", "  "},
    };
    auto rows = create_starter_library_rows(c, {}, links);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_EQ(rows->bookmarks.size(), 3u);
    const auto a = rows->bookmarks[0].id;
    const auto b = rows->bookmarks[1].id;
    const auto cc = rows->bookmarks[2].id;
    EXPECT_EQ(rows->bookmarks[0].title, "Alpha");
    EXPECT_EQ(rows->bookmarks[0].description, "First site");
    EXPECT_EQ(rows->bookmarks[0].source, "app");
    // Saved like every new link from the person: into the Inbox.
    EXPECT_EQ(rows->bookmarks[0].triaged_at, std::nullopt);
    // The last link was saved first.
    EXPECT_LT(cc, b);
    EXPECT_LT(b, a);
    EXPECT_EQ(text_of(c,
                      "SELECT url || '|' || title || '|' || description || '|' || domain || "
                      "'|' || source FROM bookmarks WHERE id = " +
                          std::to_string(a)),
              "https://a.example/|Alpha|First site|a.example|app");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE description IS NULL"), 2);
    EXPECT_EQ(starter_links(), "[\"" + uid_of_bookmark(a) + "\",\"" + uid_of_bookmark(b) + "\",\"" +
                                   uid_of_bookmark(cc) + "\"]");
    auto ids = load_starter_link_ids(c);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{cc, b, a}));

    // A link deleted for good is no longer reported; one in the trash still is.
    ASSERT_TRUE(c.execute("DELETE FROM bookmarks WHERE id = ?1", b).has_value());
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET deleted_at = 'x' WHERE id = ?1", a).has_value());
    ids = load_starter_link_ids(c);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{cc, a}));
}

TEST_F(StarterLibraryTest, UnusableLinksAreSkipped) {
    add_bookmark("https://saved.example/", std::nullopt, true);
    const std::vector<StarterLink> links = {
        {"ftp://files.example/", "Files", ""},
        {"https://saved.example/", "Saved", ""},
        {"https://blank.example/", " \t ", ""},
        {"not a link", "Nothing", ""},
    };
    auto rows = create_starter_library_rows(c, {"Work"}, links);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_TRUE(rows->bookmarks.empty());
    EXPECT_EQ(rows->collections.size(), 1u);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks"), 1);
    EXPECT_EQ(starter_links(), "-");
    EXPECT_FALSE(pending());
    auto ids = load_starter_link_ids(c);
    ASSERT_TRUE(ids.has_value());
    EXPECT_TRUE(ids->empty());
}

TEST_F(StarterLibraryTest, ANameTakenByteForByteIsPassedOver) {
    add("Reading");
    add("dev");
    auto rows = create_starter_library_rows(c, {"Dev", " Reading ", "Ideas"},
                                            {{"https://a.example/", "A", ""}});
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    std::vector<std::string> got;
    for (const auto& col : rows->collections)
        got.push_back(col.name + "/" + col.color.value_or("-"));
    // Another letter case is another name to the library; the taken one keeps its style
    // place, as an empty name does.
    EXPECT_EQ(got, (std::vector<std::string>{"Dev/blue", "Ideas/green"}));
    EXPECT_EQ(rows->bookmarks.size(), 1u);
    EXPECT_FALSE(pending());
}

TEST_F(StarterLibraryTest, AFailureKeepsThePermission) {
    ASSERT_TRUE(c.exec_batch("CREATE TEMP TRIGGER no_links BEFORE INSERT ON bookmarks "
                             "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END")
                    .has_value());
    auto rows = create_starter_library_rows(c, {"Dev"}, {{"https://a.example/", "A", ""}});
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message, "disk trouble");
    EXPECT_FALSE(c.in_transaction());
    EXPECT_TRUE(pending());
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections"), 0);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks"), 0);
    EXPECT_EQ(starter_links(), "-");
}

TEST_F(StarterLibraryTest, CollectionsAloneLeaveTheLinksSettingAlone) {
    ASSERT_TRUE(c.exec_batch("INSERT INTO app_settings (key, value) VALUES ('starter_links', "
                             "'[\"kept\"]')")
                    .has_value());
    auto made = create_starter_collections(c, {"Dev"});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->size(), 1u);
    EXPECT_FALSE(pending());
    EXPECT_EQ(starter_links(), "[\"kept\"]");
}

TEST_F(StarterLibraryTest, BrokenLinksSettingIsADatabaseError) {
    ASSERT_TRUE(c.exec_batch("INSERT INTO app_settings (key, value) VALUES ('starter_links', "
                             "'[not json')")
                    .has_value());
    auto ids = load_starter_link_ids(c);
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error().kind, DbError::Kind::sqlite);
}

}  // namespace
}  // namespace nt::store
