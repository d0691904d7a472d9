#include "store/trash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/library_test_support.hpp"

namespace nt::store {
namespace {

using testing::exec_or_fail;
using testing::LibraryFolder;
using testing::scalar_int;
using testing::text_of;

constexpr const char* k_past = "2000-01-01T00:00:00.000Z";

class TrashTest : public ::testing::Test {
  protected:
    void SetUp() override { open(); }
    void open() {
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
    }

    // A bookmark with a tag; deleted_at as given (none: live).
    std::int64_t add(const std::string& uid, std::optional<std::string> deleted_at = {},
                     std::optional<std::string> triaged_at = {}) {
        auto r = c.execute(
            "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at, "
            "triaged_at) VALUES (?1, 'https://example.com/' || ?1, 't', 'example.com', ?2, ?2, "
            "?3, ?4)",
            uid, k_past, deleted_at, triaged_at);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        const auto id = c.last_insert_rowid();
        EXPECT_TRUE(c.execute("INSERT INTO tags (uid, name, created_at) VALUES ('t', 'tag', 'x') "
                              "ON CONFLICT DO NOTHING")
                        .has_value());
        EXPECT_TRUE(c.execute("INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT ?1, id "
                              "FROM tags WHERE uid = 't'",
                              id)
                        .has_value());
        return id;
    }
    std::vector<std::int64_t> purge(const PurgeScope& scope) {
        auto r = purge_trashed_bookmarks(c, scope, [&] { ++wakes; });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        std::vector<std::int64_t> ids;
        if (r)
            for (const auto& p : *r)
                ids.push_back(p.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    LibraryFolder lib;
    db::Connection c;
    int wakes = 0;
};

TEST_F(TrashTest, TrashingTwiceKeepsTheFirstTime) {
    const auto id = add("b1", std::nullopt, "triaged");
    auto first = move_bookmark_to_trash(c, id);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->revision, 2);
    ASSERT_TRUE(first->deleted_at.has_value());
    EXPECT_EQ(first->deleted_at, first->updated_at);
    EXPECT_EQ(first->triaged_at, "triaged");
    auto second = trash_bookmark_row(c, id);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);

    auto missing = move_bookmark_to_trash(c, id + 100);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, DbError::Kind::no_row);
}

TEST_F(TrashTest, RestoreGoesBackOrToTheInbox) {
    for (const bool to_inbox : {false, true}) {
        SCOPED_TRACE(to_inbox);
        exec_or_fail(c, "DELETE FROM bookmarks");
        const auto id = add("b1", "2025-01-01T00:00:00.000Z", "triaged");
        auto restored = restore_bookmark_from_trash(c, id, to_inbox);
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(restored->deleted_at, std::nullopt);
        EXPECT_EQ(restored->revision, 2);
        EXPECT_GT(restored->updated_at, std::string(k_past));
        EXPECT_EQ(restored->triaged_at,
                  to_inbox ? std::nullopt : std::optional<std::string>("triaged"));
        // A live bookmark is answered unchanged.
        auto again = restore_bookmark_from_trash(c, id, to_inbox);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *restored);
    }
    auto missing = restore_bookmark_from_trash(c, 999, false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, DbError::Kind::no_row);
}

TEST_F(TrashTest, PurgeScopesTouchOnlyTheTrash) {
    const auto live = add("live");
    const auto early = add("early", "2025-01-01T00:00:00.000Z");
    const auto exact = add("exact", "2025-02-01T00:00:00.000Z");
    const auto late = add("late", "2025-02-01T00:00:00.001Z");

    EXPECT_TRUE(purge(PurgeOne{live}).empty());
    EXPECT_TRUE(purge(PurgeIds{{live, 999}}).empty());
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM tombstones"), 0);

    // The cut-off compares as text: at or before it.
    EXPECT_EQ(purge(PurgeTrashedBefore{"2025-02-01T00:00:00.000Z"}),
              (std::vector<std::int64_t>{early, exact}));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(purge(PurgeIds{{live, late}}), (std::vector<std::int64_t>{late}));
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks"), 1);
    // The tag stays; only the links went.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM tags"), 1);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags"), 1);
    EXPECT_EQ(text_of(c,
                      "SELECT group_concat(uid || '|' || kind || '|' || deleted_at, ',') FROM "
                      "(SELECT * FROM tombstones ORDER BY uid)"),
              "early|bookmark|2025-01-01T00:00:00.000Z,exact|bookmark|2025-02-01T00:00:00.000Z,"
              "late|bookmark|2025-02-01T00:00:00.001Z");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM tombstones WHERE length(purged_at) = 24"), 3);

    EXPECT_TRUE(purge(PurgeAll{}).empty());
    EXPECT_EQ(wakes, 2);
}

TEST_F(TrashTest, PurgeAnswersRevisionsReplacesTombstonesAndRemovesOfflineCopies) {
    const auto a = add("a", "2025-01-01T00:00:00.000Z");
    const auto b = add("b", "2025-01-02T00:00:00.000Z");
    exec_or_fail(c, "UPDATE bookmarks SET revision = 7 WHERE uid = 'a'");
    exec_or_fail(c,
                 "INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES "
                 "('a', 'bookmark', 'old', 'old')");
    const auto offline = lib.folder / "offline";
    for (auto id : {a, b}) {
        std::filesystem::create_directories(offline / std::to_string(id));
        std::ofstream(offline / std::to_string(id) / "page.html") << "x";
    }
    std::filesystem::create_directories(offline / "999");

    auto r = purge_trashed_bookmarks(c, PurgeAll{});
    ASSERT_TRUE(r.has_value());
    std::vector<PurgedBookmark> got = *r;
    std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.id < y.id; });
    EXPECT_EQ(got, (std::vector<PurgedBookmark>{{a, 7}, {b, 1}}));
    EXPECT_EQ(text_of(c, "SELECT deleted_at FROM tombstones WHERE uid = 'a'"),
              "2025-01-01T00:00:00.000Z");
    EXPECT_NE(text_of(c, "SELECT purged_at FROM tombstones WHERE uid = 'a'"), "old");
    EXPECT_FALSE(std::filesystem::exists(offline / std::to_string(a)));
    EXPECT_FALSE(std::filesystem::exists(offline / std::to_string(b)));
    EXPECT_TRUE(std::filesystem::exists(offline / "999"));
}

TEST_F(TrashTest, FailedPurgeWritesNothing) {
    add("a", "2025-01-01T00:00:00.000Z");
    exec_or_fail(c,
                 "CREATE TRIGGER refuse BEFORE DELETE ON bookmarks BEGIN "
                 "SELECT RAISE(ABORT, 'kept'); END;");
    auto r = purge_trashed_bookmarks(c, PurgeAll{}, [&] { ++wakes; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "kept");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM tombstones"), 0);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks"), 1);
    EXPECT_EQ(wakes, 0);
    EXPECT_FALSE(c.in_transaction());
}

TEST_F(TrashTest, WithCaptureOnTheTombstoneGetsAClock) {
    c = db::Connection();
    {
        auto fixture = testing::open_fixture(lib.db_path.string());
        testing::give_library_a_replica(fixture);
    }
    open();
    const auto id = add("a", "2025-01-01T00:00:00.000Z");
    EXPECT_EQ(purge(PurgeOne{id}).size(), 1u);
    EXPECT_EQ(scalar_int(c,
                         "SELECT count(*) FROM tombstones WHERE uid = 'a' AND kind = "
                         "'bookmark' AND deleted_at = '2025-01-01T00:00:00.000Z' AND hlc IS "
                         "NOT NULL AND origin IS NOT NULL AND counter IS NOT NULL"),
              1);
}

}  // namespace
}  // namespace nt::store
