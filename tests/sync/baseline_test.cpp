/*
 * Checks how sync is turned on for a library: a replica id is installed, then a baseline stamps
 * the records that are already there. The order matters, because the baseline stamps under the
 * origin that installation sets and is refused while that origin is 0. Most cases sit in one table
 * and run on a fresh library each, with dumps of the sync tables showing whether anything was
 * written. The remaining tests use a second connection on the same file, and a library whose
 * content was replaced, which must go on as a new replica with new clocks.
 */
#include "sync/baseline.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/transaction.hpp"
#include "library_io/carry_over.hpp"
#include "sync/capture_functions.hpp"
#include "sync_library_support.hpp"

namespace nt::sync {
namespace {

using db::testing::scalar_int;
using db::testing::TempFolder;
using namespace nt::sync::testing;

constexpr const char* k_a = "0b6e2d5c-1f3a-4c8e-9d70-112233445566";
constexpr const char* k_b = "7c1d9e2f-3a4b-4c5d-8e6f-aabbccddeeff";

// Takes the parsed value without a check, so the text must be a well-formed id.
ReplicaId id(const char* text) {
    return *parse_replica_id(text);
}

// Success gives an empty text, so comparing with "" prints the error message when a call fails.
std::string error_text(const SyncResult<void>& r) {
    return r ? std::string() : r.error().message();
}

// The nine-stamp library: 2 collections, 1 tag, 3 bookmarks (one trashed), 2 links, no
// feeds, one tombstone without a clock.
void fill_nine(db::Connection& c) {
    const auto c1 = add_collection(c, 1, "One");
    add_collection(c, 2, "Two", c1);
    const auto t = add_tag(c, 1, "tag");
    const auto b1 = add_bookmark(c, 1);
    add_bookmark(c, 2, true);
    const auto b3 = add_bookmark(c, 3);
    add_link(c, b1, t);
    add_link(c, b3, t);
    add_clockless_tombstone(c, uid_n(99, 9));
}

// The order of the members counts: the connection is opened in the folder, and since members are
// destroyed in reverse, it closes before the folder goes.
struct Library {
    TempFolder folder;
    db::Connection c = open_real_library(folder.file(""));
};

TEST(SyncInstallation, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Library&)> run;
    };
    const std::vector<Case> cases = {
        {"install writes its rows and turns capture on",
         [](Library& l) {
             ASSERT_EQ(error_text(install_sync_replica(l.c, id(k_a))), "");
             // A fresh installation starts from zero: hlc 0, origin row 1 for the given id, and
             // counter 0 for that origin.
             EXPECT_EQ(sync_state_dump(l.c),
                       std::string("meta|hlc|0\nmeta|replica|'") + k_a + "'\norigin|1|" + k_a +
                           "\nvector|1|0\n");
             EXPECT_EQ(scalar_int(l.c, "SELECT nt_sync_capture()"), 1);
             EXPECT_EQ(scalar_int(l.c, "SELECT nt_sync_origin()"), 1);
         }},
        {"installing the same id again changes nothing stored",
         [](Library& l) {
             ASSERT_EQ(error_text(install_sync_replica(l.c, id(k_a))), "");
             // The bookmark moves the stored clock and counter away from 0, so a second
             // installation that reset them would show in the dump.
             add_bookmark(l.c, 1);
             const auto before = sync_state_dump(l.c);
             ASSERT_EQ(error_text(install_sync_replica(l.c, id(k_a))), "");
             EXPECT_EQ(sync_state_dump(l.c), before);
             EXPECT_EQ(scalar_int(l.c, "SELECT nt_sync_capture()"), 1);
         }},
        {"another id is refused before anything is written",
         [](Library& l) {
             ASSERT_EQ(error_text(install_sync_replica(l.c, id(k_a))), "");
             const auto before = sync_state_dump(l.c);
             auto r = install_sync_replica(l.c, id(k_b));
             ASSERT_FALSE(r);
             // The error carries both ids, the stored one and the given one, so that a caller can
             // tell which replica the library belongs to.
             const auto* wrong = std::get_if<SyncStoreError::WrongReplica>(&r.error().value);
             ASSERT_NE(wrong, nullptr);
             EXPECT_EQ(wrong->stored, id(k_a));
             EXPECT_EQ(wrong->given, id(k_b));
             EXPECT_EQ(sync_state_dump(l.c), before);
         }},
        {"a connection without the sync functions gets them",
         [](Library& l) {
             // The functions belong to a connection, not to the file. Closing the library's
             // connection and opening the file plainly gives one that lacks them, which the
             // failing query below confirms.
             l.c = db::Connection();
             auto raw = db::testing::open_or_fail(l.folder.file("noraltac.db"));
             ASSERT_FALSE(raw.exec_batch("SELECT nt_sync_capture()"));
             ASSERT_EQ(error_text(install_sync_replica(raw, id(k_a))), "");
             EXPECT_EQ(scalar_int(raw, "SELECT nt_sync_capture()"), 1);
             EXPECT_EQ(scalar_int(raw, "SELECT nt_sync_origin()"), 1);
         }},
        {"no sync tables",
         [](Library& l) {
             run(l.c, "DROP TABLE sync_meta");
             auto r = install_sync_replica(l.c, id(k_a));
             ASSERT_FALSE(r);
             EXPECT_TRUE(r.error().is<SyncStoreError::NoSyncTables>());
         }},
        {"a damaged replica row",
         [](Library& l) {
             // The row exists but its text is no id. That must be an error and not count as a
             // library without a replica, or the installation would write over it.
             run(l.c, "INSERT INTO sync_meta (key, value) VALUES ('replica', 'not-a-uuid')");
             auto r = install_sync_replica(l.c, id(k_a));
             ASSERT_FALSE(r);
             EXPECT_TRUE(r.error().is<SyncStoreError::Damaged>());
             EXPECT_TRUE(r.error().message().starts_with("damaged sync data: "));
         }},
        {"the nine-stamp library",
         [](Library& l) {
             // Filled before the installation, while capture is off, so the records have no clocks
             // yet and the nine stamps all come from the baseline.
             fill_nine(l.c);
             ASSERT_EQ(error_text(install_sync_replica(l.c, id(k_a))), "");
             ASSERT_EQ(error_text(run_sync_baseline(l.c)), "");
             // Counters 1 to 9 in the order collections, tag, bookmarks, links, tombstone,
             // and every hlc above the one before.
             auto st = l.c.prepare(
                 "SELECT entity, row, field, counter, hlc FROM (SELECT entity, row, field, "
                 "counter, hlc FROM sync_clock UNION ALL SELECT 9, 0, 0, counter, hlc FROM "
                 "tombstones WHERE hlc IS NOT NULL) ORDER BY counter");
             ASSERT_TRUE(st);
             std::string order;
             // Starting from 0 also demands that the first hlc is above 0.
             std::int64_t last_hlc = 0;
             std::int64_t expected_counter = 1;
             ASSERT_TRUE(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
                 order += std::to_string(*row.get<std::int64_t>(0)) + ":" +
                          std::to_string(*row.get<std::int64_t>(1)) + ":" +
                          std::to_string(*row.get<std::int64_t>(2)) + " ";
                 // The expected value goes up by one with each row, so a gap or a repeated counter
                 // fails here.
                 EXPECT_EQ(*row.get<std::int64_t>(3), expected_counter++);
                 EXPECT_GT(*row.get<std::int64_t>(4), last_hlc);
                 last_hlc = *row.get<std::int64_t>(4);
                 return {};
             }));
             // Each part reads entity:row:field. Field -1 marks the creation of a record; a link
             // has its bookmark as row and its tag as field, so 3:3:1 is bookmark 3 with tag 1.
             // The query gives the tombstone the made-up key 9:0:0.
             EXPECT_EQ(order, "0:1:-1 0:2:-1 1:1:-1 2:1:-1 2:2:-1 2:3:-1 3:1:1 3:3:1 9:0:0 ");
             // The stored counter and hlc must end at the last stamp given, or later edits would
             // repeat clocks already used.
             EXPECT_EQ(scalar_int(l.c, "SELECT counter FROM sync_vector WHERE origin = 1"), 9);
             EXPECT_EQ(scalar_int(l.c, "SELECT value FROM sync_meta WHERE key = 'hlc'"), last_hlc);
         }},
        {"earlier field clocks go, one creation clock stays",
         [](Library& l) {
             ASSERT_EQ(error_text(install_sync_replica(l.c, id(k_a))), "");
             // Added after the installation, so the insert and the two changed fields are captured
             // and leave clocks for the baseline to replace.
             const auto b = add_bookmark(l.c, 1);
             run(l.c, "UPDATE bookmarks SET title = 'changed', notes = 'n' WHERE id = " +
                          std::to_string(b));
             // Without field clocks at this point the checks below would prove nothing.
             ASSERT_GT(scalar_int(l.c, "SELECT count(*) FROM sync_clock WHERE field >= 0"), 0);
             ASSERT_EQ(error_text(run_sync_baseline(l.c)), "");
             EXPECT_EQ(scalar_int(l.c, "SELECT count(*) FROM sync_clock WHERE entity = 2"), 1);
             EXPECT_EQ(scalar_int(l.c, "SELECT field FROM sync_clock WHERE entity = 2"), -1);
         }},
        {"a library without feeds",
         [](Library& l) {
             // The baseline must cope with a missing feeds table and still stamp the one bookmark.
             run(l.c, "DROP TABLE feeds");
             add_bookmark(l.c, 1);
             ASSERT_EQ(error_text(install_sync_replica(l.c, id(k_a))), "");
             ASSERT_EQ(error_text(run_sync_baseline(l.c)), "");
             EXPECT_EQ(scalar_int(l.c, "SELECT count(*) FROM sync_clock"), 1);
         }},
        {"origin 0 writes nothing",
         [](Library& l) {
             // No replica is installed here, so the origin is still 0 although there are records
             // to stamp.
             fill_nine(l.c);
             const auto before = sync_state_dump(l.c);
             auto r = run_sync_baseline(l.c);
             ASSERT_FALSE(r);
             EXPECT_EQ(r.error().message(), "sync is not turned on for this library");
             EXPECT_EQ(sync_state_dump(l.c), before);
         }},
        {"a failure while stamping tombstones leaves every clock as it was",
         [](Library& l) {
             fill_nine(l.c);
             ASSERT_EQ(error_text(install_sync_replica(l.c, id(k_a))), "");
             const auto b = add_bookmark(l.c, 7);  // a captured clock that must survive
             run(l.c, "UPDATE bookmarks SET title = 'x' WHERE id = " + std::to_string(b));
             // Tombstones are stamped last. When this trigger refuses, clocks for the collections,
             // tag, bookmarks and links have already been written and the captured ones replaced,
             // and all of that must be undone. Being a TEMP trigger, it is not stored in the
             // library.
             run(l.c,
                 "CREATE TEMP TRIGGER refuse_stamp BEFORE UPDATE OF hlc ON tombstones BEGIN "
                 "SELECT RAISE(ABORT, 'stamp refused'); END");
             const auto before = sync_state_dump(l.c);
             auto r = run_sync_baseline(l.c);
             ASSERT_FALSE(r);
             EXPECT_NE(r.error().message().find("stamp refused"), std::string::npos);
             EXPECT_EQ(sync_state_dump(l.c), before);
         }},
    };
    for (const auto& c : cases) {
        // A failed ASSERT inside a case leaves only its lambda, so the next cases still run; the
        // trace names the case that failed.
        SCOPED_TRACE(c.name);
        Library l;
        ASSERT_TRUE(l.c);
        c.run(l);
    }
}

TEST(SyncInstallation, AnotherConnectionCapturesUnderTheSameOrigin) {
    TempFolder folder;
    auto c = open_real_library(folder.file(""));
    add_bookmark(c, 1);
    // Both steps run inside a transaction that the caller has opened, so neither may depend on
    // starting or ending one of its own at the outer level.
    run(c, "BEGIN IMMEDIATE");
    ASSERT_EQ(error_text(install_sync_replica(c, id(k_a))), "");
    ASSERT_EQ(error_text(run_sync_baseline(c)), "");
    run(c, "COMMIT");

    auto second = open_real_library(folder.file(""));
    ASSERT_TRUE(second);
    // Nothing is installed on this connection: opening the library finds the stored replica and
    // turns capture on.
    EXPECT_EQ(scalar_int(second, "SELECT nt_sync_capture()"), 1);
    const auto b = add_bookmark(second, 2);
    EXPECT_EQ(scalar_int(second, "SELECT origin FROM sync_clock WHERE entity = 2 AND row = " +
                                     std::to_string(b)),
              1);
    // The baseline gave the first bookmark counter 1, and this connection goes on from the stored
    // value with 2.
    EXPECT_EQ(scalar_int(second, "SELECT counter FROM sync_clock WHERE entity = 2 AND row = " +
                                     std::to_string(b)),
              2);
}

TEST(SyncInstallation, ReplacedLibraryBecomesANewReplicaAboveTheOldClock) {
    TempFolder folder;
    auto c = open_real_library(folder.file(""));
    fill_nine(c);
    ASSERT_EQ(error_text(install_sync_replica(c, id(k_a))), "");
    ASSERT_EQ(error_text(run_sync_baseline(c)), "");
    // A clock ahead (within the drift limit): the new replica's stamps must continue above it.
    const auto ahead = scalar_int(c, "SELECT nt_hlc_bound()") - (std::int64_t{60'000} << 16);
    // The value lies one minute below the bound, since the milliseconds start above the low 16
    // bits. It is written to the table alone; the connection itself has not given out a clock that
    // high.
    run(c, "UPDATE sync_meta SET value = " + std::to_string(ahead) + " WHERE key = 'hlc'");
    // Stands for a setting other than the replica id, which must outlive the change of replica.
    run(c, "INSERT INTO sync_meta (key, value) VALUES ('hub', '" + std::string(k_b) + "')");
    // Read before the carry-over, which receives these settings as an argument.
    auto kept = store::read_sync_meta_except_replica(c);
    ASSERT_TRUE(kept && *kept);

    auto transaction = db::Transaction::begin(c);
    ASSERT_TRUE(transaction);
    // The test never makes a file of this name, so there is no earlier content to bring over, and
    // the carry-over must succeed all the same.
    auto r = library_io::carry_over_replaced_library(c, **kept, folder.file("none.db"));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(transaction->commit());

    auto replica = read_sync_replica_id(c);
    ASSERT_TRUE(replica && *replica);
    EXPECT_NE(**replica, id(k_a));
    // The high half of byte 6 is the version of a UUID; 4 means a random one.
    EXPECT_EQ(((**replica)[6] >> 4), 4);
    // The old replica's origin must be gone, leaving the new one alone.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_origins"), 1);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_meta WHERE key = 'hub'"), 1);
    // Two collections, one tag, three bookmarks and two links make 8 clocks; the tombstone holds
    // its own stamp, which brings the counter to 9.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock"), 8);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM tombstones WHERE counter IS NOT NULL"), 1);
    // A clock at or below the old one could lose against what peers still hold from the former
    // replica.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock WHERE hlc <= " + std::to_string(ahead)), 0);
    EXPECT_EQ(scalar_int(c, "SELECT counter FROM sync_vector"), 9);
}

}  // namespace
}  // namespace nt::sync

namespace nt::sync {
namespace {

TEST(SyncInstallation, ReplacedLibraryKeepsItsMissingBookmarksInTheTrash) {
    TempFolder folder;
    auto c = testing::open_real_library(folder.file(""));
    const auto coll = testing::add_collection(c, 1, "Kept");
    const auto b1 = testing::add_bookmark(c, 1);
    // The second bookmark has a collection and a tag, so that both can be checked once it is
    // brought back.
    const auto b2 = testing::add_bookmark(c, 2, false, coll);
    testing::add_bookmark(c, 3, true);
    const auto t = testing::add_tag(c, 1, "keep me");
    testing::add_link(c, b2, t);
    (void)b1;
    ASSERT_TRUE(install_sync_replica(c, *parse_replica_id("0b6e2d5c-1f3a-4c8e-9d70-112233445566")));
    ASSERT_TRUE(run_sync_baseline(c));
    const std::string before = folder.file("before.db");
    // Keeps the old content in a file of its own for the carry-over to read. SQLite refuses VACUUM
    // inside a transaction, so this has to come before the one below.
    testing::run(c, "VACUUM INTO '" + before + "'");
    auto kept_settings = store::read_sync_meta_except_replica(c);
    ASSERT_TRUE(kept_settings && *kept_settings);

    // The new content: no bookmarks but one at the first one's link, no tags.
    auto transaction = db::Transaction::begin(c);
    ASSERT_TRUE(transaction);
    {
        // As the JSON restore writes it: quietly, so the replaced records leave no tombstones.
        auto quiet = begin_sync_applying(c);
        ASSERT_TRUE(quiet);
        // The collections stay, so the id in coll is still valid for the check at the end.
        testing::run(c, "DELETE FROM bookmark_tags; DELETE FROM bookmarks; DELETE FROM tags");
        // The uid is new and only the link matches the first old bookmark, so that one must be
        // recognised by its link.
        testing::run(c, "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) "
                        "VALUES ('aaaaaaaa-0000-4000-8000-000000000001', 'https://example.com/1', "
                        "'New', 'example.com', '2025-01-01T00:00:00.000Z', "
                        "'2025-01-01T00:00:00.000Z')");
    }
    auto kept = library_io::carry_over_replaced_library(c, **kept_settings, before);
    ASSERT_TRUE(kept) << kept.error().message;
    // Of the three old bookmarks the first is matched by its link and the third was already in the
    // trash, so only the second is kept.
    EXPECT_EQ(*kept, 1u);
    ASSERT_TRUE(transaction->commit());

    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks"), 2);
    // The kept bookmark has its old uid and collection, and is trashed with the same time in
    // deleted_at and updated_at.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE uid = '" + testing::uid_n(2, 3) +
                                "' AND deleted_at IS NOT NULL AND deleted_at = updated_at AND "
                                "collection_id = " + std::to_string(coll)),
              1);
    // The new content had no tags, so the carry-over has to bring back the tag as well as the link
    // to it.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
                            "WHERE t.name = 'keep me'"),
              1);
    // The kept bookmark and its link travel in the new replica's first delta.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock WHERE entity = 2"), 2);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock WHERE entity = 3"), 1);
}

}  // namespace
}  // namespace nt::sync
