/*
 * Runs the library's own migration steps against real SQLite files and inspects what they leave.
 * Most tests build a file at an older version with build_library, open it again, insert rows or
 * damage a definition, and then call migrate_library_with_backup with a higher target. The
 * outcome's kind, error and copy_path are compared with the file itself: user_version,
 * sqlite_master and the rows. The tests cover a new file, data carried forward, a failed step that
 * undoes the whole run, and the safety copy made before an existing library is changed.
 * vacuum_library_into is also tested alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/transaction.hpp"
#include "store/library_copies.hpp"
#include "store/library_test_support.hpp"
#include "store/migrations.hpp"
#include "store/url_key.hpp"

namespace nt::store::testing {
namespace {

using Objects = std::set<std::pair<std::string, std::string>>;  // (type, name)

// Reads all of sqlite_master, including the indexes and shadow tables SQLite makes itself. Because
// the result is a set, an extra object fails the comparison just as a missing one does, and order
// plays no part.
Objects schema_objects(db::Connection& c) {
    auto st = c.prepare("SELECT type, name FROM sqlite_master");
    EXPECT_TRUE(st.has_value());
    Objects out;
    auto rows =
        st->query_all([](const db::Row& row) -> db::DbResult<std::pair<std::string, std::string>> {
            // Both columns are dereferenced without a check, which relies on type and name being
            // text in each sqlite_master row.
            return std::pair{*row.get<std::string>(0), *row.get<std::string>(1)};
        });
    EXPECT_TRUE(rows.has_value());
    for (auto& r : *rows)
        out.insert(std::move(r));
    return out;
}

// Every object of a library at schema 15.
const Objects k_schema_15 = {
    {"table", "collections"},
    {"table", "tags"},
    {"table", "bookmarks"},
    {"table", "bookmark_tags"},
    {"table", "capture_receipts"},
    {"table", "app_settings"},
    {"table", "tombstones"},
    {"table", "duplicates_dismissed"},
    {"table", "link_checks"},
    {"table", "offline_copies"},
    {"table", "feeds"},
    {"table", "sync_meta"},
    {"table", "sync_origins"},
    {"table", "sync_vector"},
    {"table", "sync_clock"},
    {"table", "sqlite_sequence"},
    {"table", "bookmarks_search"},
    {"table", "bookmarks_search_data"},
    {"table", "bookmarks_search_idx"},
    {"table", "bookmarks_search_docsize"},
    {"table", "bookmarks_search_config"},
    {"view", "bookmarks_search_source"},
    {"index", "sqlite_autoindex_collections_1"},
    {"index", "sqlite_autoindex_collections_2"},
    {"index", "sqlite_autoindex_tags_1"},
    {"index", "sqlite_autoindex_tags_2"},
    {"index", "sqlite_autoindex_bookmarks_1"},
    {"index", "sqlite_autoindex_bookmarks_2"},
    {"index", "sqlite_autoindex_bookmark_tags_1"},
    {"index", "sqlite_autoindex_capture_receipts_1"},
    {"index", "sqlite_autoindex_app_settings_1"},
    {"index", "sqlite_autoindex_tombstones_1"},
    {"index", "sqlite_autoindex_feeds_1"},
    {"index", "sqlite_autoindex_feeds_2"},
    {"index", "sqlite_autoindex_sync_origins_1"},
    {"index", "idx_bookmarks_order"},
    {"index", "idx_bookmarks_inbox"},
    {"index", "idx_bookmarks_favorites"},
    {"index", "idx_bookmarks_collection"},
    {"index", "idx_bookmarks_domain"},
    {"index", "idx_bookmarks_trash"},
    {"index", "idx_bookmarks_url_key"},
    {"index", "idx_bookmarks_title"},
    {"index", "idx_bookmarks_site"},
    {"index", "idx_bookmarks_reading"},
    {"index", "idx_bookmark_tags_tag"},
    {"index", "idx_link_checks_outcome"},
    {"index", "idx_collections_parent"},
    {"index", "tombstones_change"},
    {"index", "sync_clock_change"},
    {"trigger", "bookmarks_search_insert"},
    {"trigger", "bookmarks_search_update"},
    {"trigger", "bookmarks_search_delete"},
    {"trigger", "bookmarks_search_tag_link"},
    {"trigger", "bookmarks_search_tag_unlink"},
    {"trigger", "bookmarks_search_tag_rename"},
    {"trigger", "bookmarks_sort_insert"},
    {"trigger", "bookmarks_sort_update"},
    {"trigger", "sync_collections_insert"},
    {"trigger", "sync_collections_update"},
    {"trigger", "sync_collections_delete"},
    {"trigger", "sync_collections_forget"},
    {"trigger", "sync_tags_insert"},
    {"trigger", "sync_tags_update"},
    {"trigger", "sync_tags_delete"},
    {"trigger", "sync_tags_forget"},
    {"trigger", "sync_bookmarks_insert"},
    {"trigger", "sync_bookmarks_update"},
    {"trigger", "sync_bookmarks_delete"},
    {"trigger", "sync_bookmarks_forget"},
    {"trigger", "sync_links_insert"},
    {"trigger", "sync_links_delete"},
    {"trigger", "sync_feeds_insert"},
    {"trigger", "sync_feeds_update"},
    {"trigger", "sync_feeds_delete"},
    {"trigger", "sync_feeds_forget"},
};

std::vector<std::string> column_names(db::Connection& c, const std::string& table) {
    auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind_all(table).has_value());
    auto rows = st->query_all([](const db::Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(rows.has_value());
    return *rows;
}

// GoogleTest makes a new fixture object for each test, so each starts with its own empty folder.
// temp comes first because path is built from it. No file exists at path until a test opens it.
class MigrationsTest : public ::testing::Test {
  protected:
    TempFolder temp;
    std::string path = temp.file("noraltac.db");
};

// Runs steps 1 to 15 on an empty file and pins the final schema: objects, column order, default
// settings and parts of the stored SQL.
TEST_F(MigrationsTest, NewFileGetsTheWholeSchemaInOneRun) {
    auto c = open_fixture(path);
    auto outcome = migrate_library_with_backup(library_migrations(), 15, c, temp.file("backups"));
    ASSERT_EQ(outcome.kind, MigrationOutcome::Kind::success) << outcome.error;
    // A new file holds nothing to protect, so no copy is made and the backups folder isn't even
    // created, although one was given.
    EXPECT_FALSE(outcome.copy_path);
    EXPECT_FALSE(std::filesystem::exists(temp.file("backups")));

    EXPECT_EQ(scalar_int(c, "PRAGMA application_id"), 1314147394);
    EXPECT_EQ(scalar_int(c, "PRAGMA user_version"), 15);
    EXPECT_EQ(schema_objects(c), k_schema_15);

    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM app_settings"), 3);
    EXPECT_EQ(text_of(c, "SELECT value FROM app_settings WHERE key = 'starter_collections'"),
              "pending");
    EXPECT_EQ(text_of(c, "SELECT value FROM app_settings WHERE key = 'close_to_tray'"), "true");
    const std::string token =
        text_of(c, "SELECT value FROM app_settings WHERE key = 'capture_token'");
    // Fixes the shape of the token, not its value: 64 characters, all lower-case hexadecimal
    // digits.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Columns in their physical order, later steps' columns last.
    EXPECT_EQ(column_names(c, "collections"),
              (std::vector<std::string>{"id", "uid", "name", "color", "icon", "created_at",
                                        "position", "position_key", "parent_id"}));
    // The whole list is compared in order, so a column inserted in the middle by a step fails here
    // even though each name is present.
    EXPECT_EQ(column_names(c, "bookmarks"), (std::vector<std::string>{"id",
                                                                      "uid",
                                                                      "url",
                                                                      "title",
                                                                      "description",
                                                                      "image_url",
                                                                      "favicon_url",
                                                                      "domain",
                                                                      "notes",
                                                                      "is_favorite",
                                                                      "collection_id",
                                                                      "source",
                                                                      "created_at",
                                                                      "updated_at",
                                                                      "triaged_at",
                                                                      "deleted_at",
                                                                      "revision",
                                                                      "url_key",
                                                                      "title_key",
                                                                      "site_key",
                                                                      "source_name",
                                                                      "reading_at",
                                                                      "reading_progress",
                                                                      "read_at",
                                                                      "site_name"}));
    EXPECT_EQ(column_names(c, "tombstones"),
              (std::vector<std::string>{"uid", "kind", "deleted_at", "purged_at", "hlc", "origin",
                                        "counter", "merged_into"}));

    // The final trigger set: paused search and sort triggers (the tag rename excepted) and
    // capture of every synced field.
    EXPECT_EQ(scalar_int(c,
                         "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                         "'bookmarks_%' AND sql LIKE '%WHEN nt_index_now(%'"),
              7);
    EXPECT_EQ(scalar_int(c,
                         "SELECT count(*) FROM sqlite_master WHERE name = "
                         "'bookmarks_search_tag_rename' AND sql LIKE '%nt_index_now%'"),
              0);
    // Looks for the exact SQL text. IS NOT is used in that condition because a plain comparison
    // with NULL gives NULL, so a site name set for the first time or cleared would go unrecorded.
    EXPECT_NE(text_of(c, "SELECT sql FROM sqlite_master WHERE name = 'sync_bookmarks_update'")
                  .find("SELECT 16 AS f WHERE old.site_name IS NOT new.site_name"),
              std::string::npos);
    EXPECT_NE(text_of(c, "SELECT sql FROM sqlite_master WHERE name = 'sync_collections_update'")
                  .find("SELECT 4 AS f WHERE old.parent_id IS NOT new.parent_id"),
              std::string::npos);
    // At schema 15 the source column accepts any text or null; the fixed list of names that
    // earlier versions checked is gone.
    EXPECT_NE(text_of(c, "SELECT sql FROM sqlite_master WHERE name = 'bookmarks'")
                  .find("source TEXT CHECK (typeof(source) IN ('text','null'))"),
              std::string::npos);
    EXPECT_NE(text_of(c, "SELECT sql FROM sqlite_master WHERE name = 'tombstones'")
                  .find("CHECK (kind IN ('bookmark','collection','tag','feed'))"),
              std::string::npos);
    // foreign_key_check gives one row for each broken reference, so zero means the table rebuilds
    // left none.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// Inserts collections with positions 2, NULL, 1, NULL into a library before step 10.
void add_positioned_collections(db::Connection& c) {
    exec_or_fail(c,
                 "INSERT INTO collections (uid, name, created_at, position) VALUES "
                 "('c1', 'Zeta', 't', 2), ('c2', 'Banana', 't', NULL), ('c3', 'Mango', 't', 1), "
                 "('c4', 'apple', 't', NULL)");
}

// Step 10 turns the old numeric positions into position_key values. Collections that had a
// position come first in that order, and those without one follow by name.
TEST_F(MigrationsTest, PositionKeysKeepTheOldOrderThenCollatedNames) {
    build_library(path, 9);
    auto c = open_fixture(path);
    add_positioned_collections(c);
    auto outcome = migrate_library_with_backup(library_migrations(), 10, c, std::nullopt);
    ASSERT_EQ(outcome.kind, MigrationOutcome::Kind::success) << outcome.error;
    // Position 1, position 2, then "apple" before "Banana" (collation, not byte order).
    EXPECT_EQ(text_of(c,
                      "SELECT group_concat(uid, ',') FROM (SELECT uid FROM collections "
                      "ORDER BY position_key)"),
              "c3,c1,c4,c2");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections WHERE position_key IS NULL"), 0);
    // Filling the keys is not recorded as a change to sync: the clock table that step 10 leaves
    // behind is empty.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock"), 0);
}

// The counterpart of the test above: keys are given to unpositioned collections when at least one
// other has a position. Here none has, so both keys stay NULL.
TEST_F(MigrationsTest, CollectionsWithoutPositionsGetNoKeys) {
    build_library(path, 9);
    auto c = open_fixture(path);
    exec_or_fail(c,
                 "INSERT INTO collections (uid, name, created_at) VALUES ('a', 'A', 't'), "
                 "('b', 'B', 't')");
    auto outcome = migrate_library_with_backup(library_migrations(), 10, c, std::nullopt);
    ASSERT_EQ(outcome.kind, MigrationOutcome::Kind::success) << outcome.error;
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections WHERE position_key IS NULL"), 2);
}

// The rows go in at schema 4, without a url_key, and step 5 computes the keys for them.
TEST_F(MigrationsTest, AddressKeysAreFilledForEveryBookmark) {
    build_library(path, 4);
    auto c = open_fixture(path);
    exec_or_fail(c,
                 "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, "
                 "deleted_at) VALUES ('a', 'https://Example.com/x', 'A', 'example.com', 't', 't', "
                 "NULL), ('b', 'about:blank', 'B', '', 't', 't', NULL), ('c', "
                 "'http://example.org/', 'C', 'example.org', 't', 't', 't')");
    auto outcome = migrate_library_with_backup(library_migrations(), 5, c, std::nullopt);
    ASSERT_EQ(outcome.kind, MigrationOutcome::Kind::success) << outcome.error;
    EXPECT_EQ(text_of(c, "SELECT url_key FROM bookmarks WHERE uid = 'a'"),
              *compute_url_key("https://Example.com/x"));
    // about:blank yields no key, so the column stays NULL and the step still succeeds.
    EXPECT_EQ(scalar_int(c, "SELECT url_key IS NULL FROM bookmarks WHERE uid = 'b'"), 1);
    // This row has deleted_at set: bookmarks in the trash get a key as well.
    EXPECT_EQ(text_of(c, "SELECT url_key FROM bookmarks WHERE uid = 'c'"),
              *compute_url_key("http://example.org/"));
}

// A stored bookmarks or tombstones definition that a later step does not recognise stops the
// run with that step's message, and the file keeps its version.
TEST_F(MigrationsTest, UnexpectedTableDefinitionFailsItsStep) {
    // In each case the failing step is the one right after version, so it is the first to run. For
    // example, a file at 13 fails in step 14.
    struct Case {
        std::int64_t version;
        std::string table;
        std::string fragment;
        // What the fragment becomes; empty: a second copy of it is added in a comment.
        std::string changed;
        std::string message;
    };
    const Case cases[] = {
        {7, "bookmarks", "'extension','bookmarklet','import'))",
         "'extension','bookmarklet','imports'))",
         "migration step 8 hook failed: the bookmarks table is not the one schema 1 made"},
        {7, "bookmarks", "'extension','bookmarklet','import'))", "",
         "migration step 8 hook failed: the bookmarks table is not the one schema 1 made"},
        {8, "bookmarks", "'extension','bookmarklet','import','mcp'))",
         "'extension','bookmarklet','import','mcps'))",
         "migration step 9 hook failed: the bookmarks table is not the one schema 8 made"},
        {9, "bookmarks",
         "CHECK (source IN "
         "('app','chrome','edge','firefox','extension','bookmarklet','import','mcp','safari'))",
         "", "migration step 10 hook failed: the bookmarks table is not the one schema 9 made"},
        {13, "tombstones", "CHECK (kind IN ('bookmark','collection','tag'))",
         "CHECK (kind IN ('bookmark','collection','tags'))",
         "migration step 14 hook failed: the tombstones table is not the one schema 10 left"},
    };
    // Each round has its own temporary folder, so a file left at one version can't affect the next
    // case.
    for (const auto& k : cases) {
        // Two cases share one message, so the suffix tells them apart in a failure report.
        SCOPED_TRACE(k.message + (k.changed.empty() ? " (twice)" : ""));
        TempFolder folder;
        const std::string file = folder.file("noraltac.db");
        build_library(file, k.version);
        auto c = open_fixture(file);
        {
            // The block ends the transaction object's life before the migration starts on the same
            // connection, as SQLite doesn't allow one BEGIN inside another.
            auto tx = db::Transaction::begin(c);
            ASSERT_TRUE(tx.has_value());
            // Turns the fragment into something else, or adds a second copy in a comment.
            const std::string replacement =
                k.changed.empty() ? k.fragment + " /* " + k.fragment + " */" : k.changed;
            // The duplicate sits in an SQL comment, so the table works as before, yet the text now
            // holds the fragment twice. The step must refuse this too, since it could no longer
            // tell which occurrence to rewrite.
            auto r = rewrite_table_check(*tx, k.table, k.fragment, replacement, "unexpected");
            ASSERT_TRUE(r.has_value()) << r.error().message;
            ASSERT_TRUE(tx->commit().has_value());
        }
        // Taken after the deliberate change, so the later comparison shows that the failed run
        // left the changed definition as it was.
        const std::string before =
            text_of(c, "SELECT sql FROM sqlite_master WHERE name = '" + k.table + "'");
        auto outcome = migrate_library_with_backup(library_migrations(), 15, c, std::nullopt);
        EXPECT_EQ(outcome.kind, MigrationOutcome::Kind::migration_failed);
        EXPECT_EQ(outcome.error, k.message);
        EXPECT_EQ(scalar_int(c, "PRAGMA user_version"), k.version);
        EXPECT_EQ(text_of(c, "SELECT sql FROM sqlite_master WHERE name = '" + k.table + "'"),
                  before);
        // While writable_schema is on, ordinary statements can alter sqlite_master, so a failed
        // run must not leave it on for the connection.
        EXPECT_EQ(scalar_int(c, "PRAGMA writable_schema"), 0);
    }
}

// The steps of one run share their fate: a failure at step 12 also takes back steps 9, 10 and 11,
// and the file returns to version 8, not 11.
TEST_F(MigrationsTest, FailureInALaterStepUndoesTheWholeRun) {
    build_library(path, 8);
    auto c = open_fixture(path);
    // Occupies the name that step 12 creates, so the run gets through three steps before it fails.
    exec_or_fail(c, "CREATE TABLE offline_copies (x)");
    auto outcome = migrate_library_with_backup(library_migrations(), 15, c, std::nullopt);
    ASSERT_EQ(outcome.kind, MigrationOutcome::Kind::migration_failed);
    EXPECT_TRUE(
        outcome.error.starts_with("migration step 12 failed at \"CREATE TABLE "
                                  "offline_copies ("))
        << outcome.error;
    EXPECT_NE(outcome.error.find("table offline_copies already exists"), std::string::npos);
    // The target reported is the version the whole run aimed for, not the step that failed.
    EXPECT_EQ(outcome.target, 15);
    EXPECT_EQ(scalar_int(c, "PRAGMA user_version"), 8);
    // Steps 9 to 11 went with it.
    EXPECT_FALSE(*library_table_exists(c, "sync_meta"));
    EXPECT_EQ(scalar_int(c,
                         "SELECT count(*) FROM pragma_table_info('bookmarks') WHERE name = "
                         "'reading_at'"),
              0);
}

// After a successful run two copies remain: the new one and the most recent earlier one. With old
// copies for 1 to 14, this deletes 1 to 13 and keeps 14 beside the new 15.
TEST_F(MigrationsTest, SafetyCopyBeforeAnExistingLibraryAndPruningAfter) {
    build_library(path, 9);
    const auto backups = std::filesystem::path(temp.file("backups"));
    std::filesystem::create_directories(backups);
    for (int v = 1; v <= 14; ++v)
        write_file(pre_update_copy_path(backups, v), "old copy");
    auto c = open_fixture(path);
    auto outcome = migrate_library_with_backup(library_migrations(), 15, c, backups);
    ASSERT_EQ(outcome.kind, MigrationOutcome::Kind::success) << outcome.error;
    ASSERT_TRUE(outcome.copy_path);
    // The number in the name is the version being migrated to, not the version inside the copy,
    // which is 9 as checked below.
    EXPECT_EQ(*outcome.copy_path, backups / "noraltac.before-v15.db");
    for (int v = 1; v <= 13; ++v)
        EXPECT_FALSE(std::filesystem::exists(pre_update_copy_path(backups, v))) << v;
    // Comparing the content shows that the kept copy wasn't overwritten by the new one.
    EXPECT_EQ(file_bytes(pre_update_copy_path(backups, 14)), "old copy");
    // The copy is written under a .partial name first, and that name must be gone once the copy is
    // complete.
    EXPECT_FALSE(std::filesystem::exists(backups / "noraltac.before-v15.db.partial"));
    // Opened read-only so that checking the copy can't change it. Version 9 shows that it was
    // taken before the first step ran.
    auto copy = db::testing::open_or_fail(outcome.copy_path->string(), db::OpenFlags::read_only);
    EXPECT_EQ(scalar_int(copy, "PRAGMA user_version"), 9);
}

TEST_F(MigrationsTest, FailedSafetyCopyLeavesTheLibraryAlone) {
    build_library(path, 9);
    // A file where the backups folder should be.
    write_file(temp.file("backups"), "not a folder");
    auto c = open_fixture(path);
    auto outcome = migrate_library_with_backup(library_migrations(), 15, c, temp.file("backups"));
    // Failing to copy has its own kind, apart from migration_failed, and it stops the run before
    // any step: the version is still 9.
    EXPECT_EQ(outcome.kind, MigrationOutcome::Kind::copy_failed);
    EXPECT_FALSE(outcome.error.empty());
    EXPECT_EQ(scalar_int(c, "PRAGMA user_version"), 9);
}

TEST_F(MigrationsTest, VacuumIntoNeedsAFolderAndNeverLeavesAPartialFile) {
    build_library(path, 3);
    auto c = open_fixture(path);
    // A bare file name has an empty parent path, so the call is refused instead of writing to the
    // current folder.
    auto no_folder = vacuum_library_into(c, "copy.db");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().message, "backup path has no folder");

    // A missing folder is made (private); an older copy of the same name is replaced.
    const auto target = std::filesystem::path(temp.file("a/b/copy.db"));
    ASSERT_TRUE(vacuum_library_into(c, target).has_value());
    // The second call is the point here: VACUUM INTO itself refuses a target file that already has
    // content, so replacing an older copy takes extra work.
    ASSERT_TRUE(vacuum_library_into(c, target).has_value());
    EXPECT_EQ(
        (std::filesystem::status(target.parent_path()).permissions() & std::filesystem::perms::all),
        std::filesystem::perms::owner_all);
    auto copy = db::testing::open_or_fail(target.string(), db::OpenFlags::read_only);
    EXPECT_EQ(scalar_int(copy, "PRAGMA user_version"), 3);

    // The target cannot be replaced (it is a folder): the partial file goes too.
    const auto blocked = std::filesystem::path(temp.file("a/blocked.db"));
    // The inner folder makes blocked.db a folder that isn't empty, so it can be neither
    // overwritten by a file nor removed as an empty folder.
    std::filesystem::create_directories(blocked / "inside");
    auto failed = vacuum_library_into(c, blocked);
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(std::filesystem::exists(temp.file("a/blocked.db.partial")));
}

// A library already at 15 counts as a success with no steps run. No copy is made either, so
// opening a current library again and again doesn't fill the backups folder.
TEST_F(MigrationsTest, NothingToDoAtOrAboveTheTarget) {
    build_library(path, 15);
    auto c = open_fixture(path);
    auto outcome = migrate_library_with_backup(library_migrations(), 15, c, temp.file("backups"));
    EXPECT_EQ(outcome.kind, MigrationOutcome::Kind::success);
    EXPECT_FALSE(outcome.copy_path);
    EXPECT_FALSE(std::filesystem::exists(temp.file("backups")));
}

}  // namespace
}  // namespace nt::store::testing
