/*
 * Runs change batches through whole library replicas and looks at what they leave behind. Changes
 * travel either as everything one replica extracts and sends to another, or as hand-built groups
 * given to a single replica. Afterwards the tests compare contents, sync rows and the state of the
 * connection, above all capture and open transactions. In the clock rows entity 0 is a collection,
 * 1 a tag, 2 a bookmark and 3 a link between bookmark and tag.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "apply_support.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

// A future hlc: 2030 in milliseconds, shifted.
constexpr std::uint64_t k_t = std::uint64_t{1'900'000'000'000} << 16;

TEST(SyncApply, ReplicasMeetThroughExtractedChanges) {
    Replica a(1), b(2);
    const auto parent = add_collection(a.c, 1, "Parent");
    const auto child = add_collection(a.c, 2, "Child", parent);
    const auto t1 = add_tag(a.c, 1, "reading");
    const auto t2 = add_tag(a.c, 2, "later");
    const auto b1 = add_bookmark(a.c, 1, false, child);
    const auto b2 = add_bookmark(a.c, 2, true);
    add_link(a.c, b1, t1);
    add_link(a.c, b2, t2);
    add_link(a.c, b2, t1);
    // The second argument of uid_n keeps the kinds of record apart: 1 for collections, 2 for tags,
    // 3 for bookmarks and 5 for feeds, so number 1 can occur in several tables without a clash.
    run(a.c, "INSERT INTO feeds (uid, url, title, destination, created_at, updated_at) VALUES ('" +
                 uid_n(1, 5) + "', 'https://feeds.example/a.xml', 'A', 'feeds', 'x', 'x')");
    a.send_to(b);
    EXPECT_EQ(a.content(), b.content());
    // Both bookmarks are in the search table, the trashed one included.
    EXPECT_EQ(b.number("SELECT count(*) FROM bookmarks_search"), 2);

    // Edits both ways, then a deletion; each side ends equal.
    run(a.c, "UPDATE bookmarks SET title = 'Edited', notes = 'n' WHERE id = " + std::to_string(b1));
    // b1 and t2 are row ids of a, so records in b are found by uid or name.
    run(b.c, "UPDATE collections SET name = 'Renamed child' WHERE uid = '" + uid_n(2, 1) + "'");
    // b takes the link off while a deletes the tag itself. The link change reaches a after the tag
    // is gone there, and must still leave both sides equal.
    run(b.c, "DELETE FROM bookmark_tags WHERE tag_id = (SELECT id FROM tags WHERE name = 'later')");
    run(a.c, "DELETE FROM tags WHERE id = " + std::to_string(t2));
    a.send_to(b);
    b.send_to(a);
    EXPECT_EQ(a.content(), b.content());
    EXPECT_EQ(b.text("SELECT title FROM bookmarks WHERE uid = '" + uid_n(1, 3) + "'"), "Edited");
    EXPECT_EQ(a.text("SELECT name FROM collections WHERE uid = '" + uid_n(2, 1) + "'"),
              "Renamed child");
    // Search finds what the batch brought.
    EXPECT_EQ(b.number("SELECT count(*) FROM bookmarks_search WHERE bookmarks_search MATCH "
                       "'\"Edited\"'"),
              1);
    (void)child;
}

}  // namespace
}  // namespace nt::sync

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

TEST(SyncApplyLibrary, TagNamesAreTidiedAfterStructureChanges) {
    Replica r(1);
    add_tag(r.c, 7, "Upper");
    // Bookmark fields alone bring no names: no clean-up.
    auto out = r.apply_ok({bookmark_group(uid_n(1, 3), "https://a.example/", clock_of(5, 2))});
    EXPECT_FALSE(out.structure_changed);
    EXPECT_EQ(r.text("SELECT group_concat(name) FROM tags"), "Upper");
    // The clean-up covers tags the batch does not name: "Travel " becomes "travel", and the older
    // "Upper" becomes "upper".
    out = r.apply_ok({tag_group(uid_n(1, 2), "Travel ", clock_of(5, 2))});
    EXPECT_TRUE(out.structure_changed);
    EXPECT_EQ(r.text("SELECT group_concat(name, ',') FROM (SELECT name FROM tags ORDER BY name)"),
              "travel,upper");
    // The clean-up is a change of this replica, so it travels on.
    EXPECT_EQ(r.number("SELECT count(*) FROM sync_clock c JOIN sync_origins o ON o.id = c.origin "
                       "WHERE c.entity = 1 AND c.field = 0 AND o.origin = '" + replica_text(1) + "'"),
              2);
}

TEST(SyncApplyLibrary, AFailedTagCleanUpStillCommitsTheBatch) {
    Replica r(1);
    // The trigger refuses renames but not inserts, so the batch can still write its tag and only
    // the later clean-up fails.
    run(r.c, "CREATE TRIGGER refuse BEFORE UPDATE OF name ON tags BEGIN SELECT RAISE(ABORT, "
             "'no renames'); END");
    ::testing::internal::CaptureStderr();
    const auto out = r.apply_ok({tag_group(uid_n(1, 2), "Travel", clock_of(5, 2))});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.structure_changed);
    EXPECT_NE(err.find("The tag names of a sync batch were not cleaned: "), std::string::npos) << err;
    // The name stays as the batch brought it, with its capital.
    EXPECT_EQ(r.text("SELECT name FROM tags"), "Travel");
    EXPECT_FALSE(r.c.in_transaction());
}

TEST(SyncApplyLibrary, AFailedBatchLeavesEverythingAsItWas) {
    Replica r(1);
    add_bookmark(r.c, 1);
    // A clock naming an origin the library does not know: the engine stops with damaged data.
    run(r.c, "UPDATE sync_clock SET origin = 999 WHERE entity = 2 AND row = (SELECT id FROM "
             "bookmarks WHERE uid = '" + uid_n(1, 3) + "')");
    // Taken after the damage was done, so that a difference can only come from the failed batch.
    const std::string damaged = r.content() + sync_state_dump(r.c);
    auto failed = r.apply({Group{EntityKind::bookmark, sid(uid_n(1, 3)),
                                 {change("title", "x", clock_of(5, 2))}, std::nullopt}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "damaged sync data: no replica 999");
    EXPECT_EQ(r.content() + sync_state_dump(r.c), damaged);
    // If capture stayed off after the failure, later edits on this connection would go unrecorded.
    EXPECT_EQ(r.number("SELECT nt_sync_capture()"), 1);
    EXPECT_EQ(r.number("SELECT nt_index_now(1)"), 1);
}

TEST(SyncApplyLibrary, AFailedLoweringOfTheApplyCountTurnsCaptureBackOn) {
    Replica r(1);
    {
        auto guard = begin_sync_applying(r.c);
        ASSERT_TRUE(guard);
        EXPECT_EQ(r.number("SELECT nt_sync_capture()"), 0);
        // Armed after the guard was made and disarmed before the next query, so the step that
        // fails is the one that lowers the count.
        db::arm_fault(db::FaultSite::step, 1, SQLITE_IOERR);
        guard->release();
        EXPECT_TRUE(db::disarm_fault().fired);
    }
    EXPECT_EQ(r.number("SELECT nt_sync_capture()"), 1);
    // Shows that the triggers really record again, not only that the function answers 1.
    add_tag(r.c, 1, "recorded");
    EXPECT_EQ(r.number("SELECT count(*) FROM sync_clock WHERE entity = 1"), 1);
}

}  // namespace
}  // namespace nt::sync
