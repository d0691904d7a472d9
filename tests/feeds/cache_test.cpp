/*
 * Tests the feed cache's database file from creation through upgrade, refusal, replacement and
 * clearing. The cache code makes or changes a file, and the sqlite3 program then reads it from
 * outside, so the checks do not rest on the code under test. open_feed_cache reports why it will
 * not take a file; make_feed_cache moves such a file aside, says so on stderr and starts a new
 * one, or falls back to memory. Connections are closed before the outside reader looks wherever an
 * open one would affect the result.
 */
#include "feeds/cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "feeds_test_support.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"

namespace nt::feeds {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The sqlite3 command-line program's answer to the statements, on the file.
std::string sqlite_cli(const fs::path& file, const std::string& sql) {
    // The statements stand in double quotes and the path in single quotes on the command line, so
    // neither may contain its own kind of quote. Output has one line per row, which is why the
    // expected texts end in a newline. Only the text is returned, so a failed statement shows up
    // as unexpected output.
    return run_command("sqlite3 -batch '" + file.string() + "' \"" + sql + "\"").second;
}

// Leaves out SQLite's own objects, such as the automatic indexes behind UNIQUE and PRIMARY KEY.
// Sorting by type puts indexes before tables.
const char* const k_schema_query =
    "SELECT type || ' ' || name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name";

TEST(FeedCacheFile, NewFileHasTheFiveSteps) {
    TempDir dir;
    const fs::path file = dir.path() / "feeds.db";
    {
        // The inner block ends the connection, so what follows is read from a closed file.
        auto opened = open_feed_cache(file);
        ASSERT_TRUE(opened.has_value()) << opened.error();
    }
    EXPECT_EQ(sqlite_cli(file, "PRAGMA application_id; PRAGMA user_version;"), "1314145859\n5\n");
    EXPECT_EQ(sqlite_cli(file, k_schema_query),
              "index feed_items_all\nindex feed_items_counts\nindex feed_items_list\n"
              "table feed_items\ntable feed_seen\ntable feed_state\n");
    // Column order matters here: columns added by ALTER TABLE go to the end, so ttl_minutes,
    // max_age_secs and language follow the columns of the first table.
    EXPECT_EQ(sqlite_cli(file, "SELECT group_concat(name, ',') FROM pragma_table_info('feed_state');"),
              "feed_uid,title,site_url,icon_url,description,etag,last_modified,fetched_at,succeeded_at,"
              "next_fetch_at,failures,failing_since,last_error,moved_to,ttl_minutes,max_age_secs,language\n");
    // Write-ahead mode is stored in the file itself, so another process sees it as well.
    EXPECT_EQ(sqlite_cli(file, "PRAGMA journal_mode;"), "wal\n");
    // A zero-byte file is a new file.
    const fs::path empty = dir.path() / "empty.db";
    std::ofstream(empty).close();
    EXPECT_TRUE(open_feed_cache(empty).has_value());
}

TEST(FeedCacheFile, OlderFileGetsTheMissingSteps) {
    TempDir dir;
    const fs::path file = dir.path() / "feeds.db";
    // A cache as the first three steps left it, with a post in it.
    sqlite_cli(file,
               "CREATE TABLE feed_state (feed_uid TEXT PRIMARY KEY, title TEXT, site_url TEXT, icon_url TEXT, "
               "description TEXT, etag TEXT, last_modified TEXT, fetched_at TEXT, succeeded_at TEXT, "
               "next_fetch_at TEXT, failures INTEGER NOT NULL DEFAULT 0, failing_since TEXT, last_error TEXT, "
               "moved_to TEXT);"
               "CREATE TABLE feed_items (id INTEGER PRIMARY KEY, feed_uid TEXT NOT NULL, key TEXT NOT NULL, url "
               "TEXT, title TEXT, author TEXT, excerpt TEXT, content_html TEXT, full INTEGER NOT NULL DEFAULT 0, "
               "thumbnail_url TEXT, published_at TEXT, fetched_at TEXT NOT NULL, read_at TEXT, bookmark_uid TEXT, "
               "UNIQUE (feed_uid, key));"
               "CREATE TABLE feed_seen (feed_uid TEXT NOT NULL, key TEXT NOT NULL, until TEXT NOT NULL, PRIMARY "
               "KEY (feed_uid, key)) WITHOUT ROWID;"
               "CREATE INDEX feed_items_list ON feed_items (feed_uid, published_at DESC, id DESC);"
               "CREATE INDEX feed_items_unread ON feed_items (feed_uid) WHERE read_at IS NULL;"
               "ALTER TABLE feed_state ADD COLUMN ttl_minutes INTEGER;"
               "ALTER TABLE feed_state ADD COLUMN max_age_secs INTEGER;"
               "INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES ('f', 'k', '2024-01-01T00:00:00.000Z');"
               "PRAGMA application_id = 1314145859; PRAGMA user_version = 3;");
    // The file says version 3, so only steps four and five may run. Starting again from the first
    // would fail on tables that already exist.
    const auto opened = open_feed_cache(file);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The count of 1 shows that the upgrade kept the post instead of building the tables anew.
    EXPECT_EQ(sqlite_cli(file, "PRAGMA user_version; SELECT count(*) FROM feed_items;"), "5\n1\n");
    // The index was created by hand above, so its absence shows that a later step dropped it.
    EXPECT_EQ(sqlite_cli(file, "SELECT count(*) FROM sqlite_schema WHERE name = 'feed_items_unread';"), "0\n");
}

TEST(FeedCacheFile, RefusalTexts) {
    TempDir dir;
    const fs::path library_file = dir.path() / "noraltac.db";
    {
        auto library = store::open_library({library_file, dir.path() / "backups"}, store::library_migrations(), 15,
                                           store::library_sql_hooks());
        ASSERT_TRUE(library.has_value());
    }
    const fs::path newer = dir.path() / "newer.db";
    // The application id is the right one and the version is one above the newest known, so the
    // version alone causes the refusal.
    sqlite_cli(newer, "CREATE TABLE x (a); PRAGMA application_id = 1314145859; PRAGMA user_version = 6;");
    const fs::path unmarked = dir.path() / "unmarked.db";
    // SQLite leaves the application id at 0 unless told otherwise. Unlike a zero-byte file, this
    // one already holds a table and so does not count as new.
    sqlite_cli(unmarked, "CREATE TABLE x (a);");
    const fs::path text_file = dir.path() / "text.db";
    std::ofstream(text_file) << std::string(4096, 'x');
    // A cache from outside that brings a trigger of its own is refused before anything runs.
    const fs::path foreign = dir.path() / "foreign.db";
    // Starts as a valid cache with the right id and version, so only the look at its schema can
    // refuse it.
    ASSERT_TRUE(open_feed_cache(foreign).has_value());
    sqlite_cli(foreign, "CREATE TRIGGER t AFTER INSERT ON feed_items BEGIN DELETE FROM feed_state; END;"
                        "CREATE VIEW v AS SELECT 1;");

    EXPECT_EQ(open_feed_cache(library_file).error(), "not a feed cache (application id 0x4e544c42)");
    EXPECT_EQ(open_feed_cache(newer).error(), "cache version 6 is newer than 5");
    EXPECT_EQ(open_feed_cache(unmarked).error(), "not a feed cache (application id 0x0)");
    EXPECT_EQ(open_feed_cache(text_file).error(), "file is not a database");
    EXPECT_EQ(open_feed_cache(foreign).error(), "not a feed cache (unexpected trigger \"t\"; unexpected view \"v\")");
}

// A cache holding enough posts to span many pages, closed cleanly.
void fill_cache(const fs::path& file) {
    // The temporary connection closes at the end of this statement. A failed ASSERT leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(open_feed_cache(file).has_value());
    // Each of the 2000 rows carries 80 + 400 hex characters, close to a megabyte in all. Leaving
    // write-ahead mode at the end brings the content into the main file, so damage done to that
    // file meets the data and no log can make up for it.
    sqlite_cli(file,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
               "INSERT INTO feed_items (feed_uid, key, title, excerpt, fetched_at) SELECT 'f', 'k' || i, "
               "hex(randomblob(40)), hex(randomblob(200)), '2024-01-01T00:00:00.000Z' FROM n;"
               "PRAGMA journal_mode = DELETE;");
}

TEST(FeedCacheFile, DamagedFilesAreSetAsideWithTheirCompanions) {
    struct Damage {
        const char* name;
        void (*apply)(const fs::path& file);
        // The start of the reason given in brackets; an empty text accepts whatever SQLite says.
        const char* message_start;
    };
    const Damage cases[] = {
        // SQLite's own error text: the check cannot even start on half a file.
        {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, ""},
        {"zeroed page",
         [](const fs::path& f) {
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             // With SQLite's usual page size of 4096 this is the fourth page, bytes 12288 to
             // 16383. The header on the first page stays intact, so the file still looks like a
             // cache and the damage has to be found by a check of its contents.
             io.seekp(4096 * 3);
             const std::string zeros(4096, '\0');
             io.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
         },
         "damaged: "},
        {"version 6", [](const fs::path& f) { sqlite_cli(f, "PRAGMA user_version = 6;"); },
         "cache version 6 is newer than 5"},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        TempDir dir;
        const fs::path file = dir.path() / "feeds.db";
        fill_cache(file);
        damage.apply(file);
        // A companion left from an earlier time must go; otherwise it would stand beside a
        // database it does not belong to.
        std::ofstream(dir.path() / "feeds.damaged.db-shm") << "old";
        // Taken after the damage, so the equal size below shows that the file was moved as it was.
        const auto original_size = fs::file_size(file);
        testing::internal::CaptureStderr();
        auto made = make_feed_cache(dir.path());
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->path, dir.path() / "feeds.db");
        EXPECT_TRUE(err.starts_with(std::string("The feed cache cannot be used (") + damage.message_start)) << err;
        EXPECT_TRUE(err.ends_with("); making it again\n")) << err;
        EXPECT_EQ(fs::file_size(dir.path() / "feeds.damaged.db"), original_size);
        EXPECT_FALSE(fs::exists(dir.path() / "feeds.damaged.db-shm"));
        // Closes the new cache before the outside program reads it.
        made.reset();
        EXPECT_EQ(sqlite_cli(file, "PRAGMA user_version; SELECT count(*) FROM feed_items;"), "5\n0\n");
    }
}

TEST(FeedCacheFile, WriteAheadLogMovesAlong) {
    TempDir dir;
    const fs::path file = dir.path() / "feeds.db";
    // Another connection keeps the log alive: the newer version stands only in it.
    auto other = open_feed_cache(file);
    ASSERT_TRUE(other.has_value());
    // With automatic checkpoints off, version 6 stays in the log while the main file still says 5.
    // The check must therefore read the log too, and moving the main file alone would lose the
    // change.
    ASSERT_TRUE(other->exec_batch("PRAGMA wal_autocheckpoint = 0; PRAGMA user_version = 6;").has_value());
    testing::internal::CaptureStderr();
    auto made = make_feed_cache(dir.path());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made.has_value());
    EXPECT_NE(err.find("cache version 6 is newer than 5"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(dir.path() / "feeds.damaged.db-wal"));
    EXPECT_TRUE(fs::exists(dir.path() / "feeds.damaged.db-shm"));
    // Putting an error into the variable destroys the connection it held, so nothing has the moved
    // files open when they are read.
    other = std::unexpected(std::string());
    EXPECT_EQ(sqlite_cli(dir.path() / "feeds.damaged.db", "PRAGMA user_version;"), "6\n");
}

TEST(FeedCacheFile, LibraryCopiedInIsSetAside) {
    TempDir dir;
    {
        auto library = store::open_library({dir.path() / "feeds.db", dir.path() / "backups"},
                                           store::library_migrations(), 15, store::library_sql_hooks());
        ASSERT_TRUE(library.has_value());
    }
    testing::internal::CaptureStderr();
    auto made = make_feed_cache(dir.path());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made.has_value());
    // The whole of stderr is compared, so the replacement must print exactly this one line.
    EXPECT_EQ(err, "The feed cache cannot be used (not a feed cache (application id 0x4e544c42)); making it again\n");
    // The decimal form of 0x4e544c42 from the message: the library file is kept, with its own mark
    // unchanged.
    EXPECT_EQ(sqlite_cli(dir.path() / "feeds.damaged.db", "PRAGMA application_id;"), "1314147394\n");
}

TEST(FeedCacheFile, UnmakeableFolderFallsBackToMemory) {
    testing::internal::CaptureStderr();
    // Nobody can create a folder under /proc, not even root, so the failure does not depend on who
    // runs the test.
    auto made = make_feed_cache("/proc/nonexistent-folder");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made.has_value());
    // The reason in front depends on the system, so only the ending is looked for.
    EXPECT_NE(err.find("; keeping it in memory for this run\n"), std::string::npos) << err;
    // The insert works only if the database in memory has received its tables too.
    EXPECT_TRUE(made->connection.execute("INSERT INTO feed_state (feed_uid) VALUES ('x')").has_value());
}

TEST(FeedCacheFile, ClearEmptiesAndCompacts) {
    TempDir dir;
    const fs::path file = dir.path() / "feeds.db";
    fill_cache(file);
    auto opened = open_feed_cache(file);
    ASSERT_TRUE(opened.has_value());
    // With fill_cache's posts, this row and the next give each of the three tables something to
    // lose, so the sum of 0 below speaks for all of them.
    ASSERT_TRUE(opened->execute("INSERT INTO feed_seen VALUES ('f', 'k', 'x')").has_value());
    ASSERT_TRUE(opened->execute("INSERT INTO feed_state (feed_uid) VALUES ('f')").has_value());
    const auto before = fs::file_size(file);
    ASSERT_TRUE(clear_feed_cache(*opened).has_value());
    EXPECT_EQ(sqlite_cli(file, "SELECT (SELECT count(*) FROM feed_items) + (SELECT count(*) FROM feed_seen) + "
                               "(SELECT count(*) FROM feed_state); PRAGMA user_version; PRAGMA application_id;"),
              "0\n5\n1314145859\n");
    // Deleting rows only frees pages inside an SQLite file. A smaller file shows that the space
    // was given back as well.
    EXPECT_LT(fs::file_size(file), before);
}

TEST(FeedMatch, FoldsOncePerStatement) {
    auto c = open_memory_feed_cache();
    ASSERT_TRUE(c.has_value());
    // Hands back the integer or the error, so a test can compare the value or ask whether the
    // statement failed.
    auto match = [&](const std::string& sql) {
        return c->query_row("SELECT " + sql, [](const db::Row& row) { return row.get<std::int64_t>(0); });
    };
    // The first argument is the text sought, the others are the texts searched. Case and the dots
    // of Ё are both folded away.
    EXPECT_EQ(match("nt_feed_match('Ёлка', 'ЕЛКА')"), 1);
    EXPECT_EQ(match("nt_feed_match('λόγος', 'ΛΌΓΟΣ')"), 1);
    // The two lower-case forms of sigma count as one letter.
    EXPECT_EQ(match("nt_feed_match('σ', 'ς')"), 1);
    EXPECT_EQ(match("nt_feed_match('x', NULL, NULL)"), 0);
    // An empty search matches as soon as one text is not NULL; with nothing but NULL, as in the
    // next line, there is nothing to match.
    EXPECT_EQ(match("nt_feed_match('', NULL, 'a')"), 1);
    EXPECT_EQ(match("nt_feed_match('', NULL, NULL)"), 0);
    EXPECT_EQ(match("nt_feed_match('東京', 42, '大東京都')"), 1);
    // Folding goes letter by letter here: ß does not become ss.
    EXPECT_EQ(match("nt_feed_match('straße', 'STRASSE')"), 0);
    // A search term that is not text is an error, not merely a miss.
    EXPECT_FALSE(match("nt_feed_match(1, 'a')").has_value());
}

}  // namespace
}  // namespace nt::feeds
