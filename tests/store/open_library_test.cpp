/*
 * Runs the library open path against SQLite files built in temporary folders and checks what comes
 * back: a usable connection, or a failure with its code, detail text and paths. A typical test
 * puts a file or obstacle at the library's path, opens it, then reads the database, the backups
 * folder or the file's raw bytes to see what changed. Fixtures are written through connections
 * that close before the open under test, so no lock or unwritten log is left to disturb the
 * result. Some tests call on outside programs: the sqlite3 shell holds a lock, dd damages a page,
 * and node reads the finished file with another SQLite build.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "sqlite3.h"
#include "store/db.hpp"
#include "store/library_copies.hpp"
#include "store/library_test_support.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the sqlite3
// shell inherits the test's environment.
extern char** environ;

namespace nt::store::testing {
namespace {

namespace fs = std::filesystem;

// Runs a shell command line; true when it exits with 0.
bool run_command(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Wraps text in single quotes, inside which the shell expands nothing. A single quote cannot be
// escaped there, so each one closes the string, adds an escaped quote and opens the string again:
// it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The output of a shell command line.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A pipe that cannot be opened gives an empty string, and the command's exit status is
    // dropped, so callers must judge by the text alone.
    if (!pipe)
        return out;
    std::array<char, 512> buffer;
    std::size_t n;
    // Appends by the count read, not up to a terminator, so short reads and zero bytes are kept as
    // they came.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// An earlier build's library: no application id, user_version 1, a bookmarks table; its
// write-ahead log and shared-memory file stay beside it (the log holds the last writes).
void make_earlier_build_library(const fs::path& path) {
    auto c = db::testing::open_or_fail(path.string());
    exec_or_fail(c,
                 "PRAGMA journal_mode = WAL; CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, url "
                 "TEXT); INSERT INTO bookmarks (url) VALUES ('https://old.example/'); PRAGMA "
                 "user_version = 1;");
    // Closing the last connection would normally copy the log into the database and delete it.
    // Turning that off leaves the -wal file on disk with the row in it. A failed ASSERT here
    // returns from this helper, not from the calling test.
    ASSERT_EQ(sqlite3_db_config(c.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
}

// Formats a time as UTC in the form used in moved-aside file names; time 0 gives 19700101-000000.
// UTC matters because the decoy names built from it must match whatever the local time zone is.
std::string utc_stamp(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &tm);
    return buffer;
}

// Checks the marks of a freshly made library: its application id, schema 15 and the three rows in
// app_settings. The const_cast lets callers pass a const result although the query helper is given
// a mutable connection; the statements here only read.
void expect_new_library(const OpenedLibrary& opened) {
    auto& c = const_cast<db::Connection&>(opened.connection);
    EXPECT_EQ(scalar_int(c, "PRAGMA application_id"), k_library_application_id);
    EXPECT_EQ(scalar_int(c, "PRAGMA user_version"), 15);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM app_settings"), 3);
}

class OpenLibraryTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // folder. The folder for the library does not exist until make_folder is called, which some
    // tests leave out on purpose.
    LibraryFolder lib;
};

TEST_F(OpenLibraryTest, MissingFileAndFolderMakeANewLibrary) {
    // No make_folder call comes first, so the open itself has to create the folder as well as the
    // file.
    auto opened = lib.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    expect_new_library(*opened);
    EXPECT_FALSE(opened->moved_aside);
    EXPECT_FALSE(fs::exists(lib.backups));
    // The mask keeps the nine permission bits, and the result must be 0700: the owner may do
    // everything, group and others nothing.
    EXPECT_EQ(fs::status(lib.folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // The connection runs with the library's options.
    auto& c = opened->connection;
    EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar_int(c, "PRAGMA foreign_keys"), 1);
    // 2 is FULL, which syncs the log at each commit in WAL mode.
    EXPECT_EQ(scalar_int(c, "PRAGMA synchronous"), 2);
    // A negative cache size is counted in KiB rather than pages, so -65536 means 64 MiB whatever
    // the page size.
    EXPECT_EQ(scalar_int(c, "PRAGMA cache_size"), -65536);
    EXPECT_EQ(scalar_int(c, "PRAGMA trusted_schema"), 0);
    EXPECT_EQ(scalar_int(c, "PRAGMA recursive_triggers"), 0);
    // With the schema's functions registered, the triggers run under trusted_schema off.
    exec_or_fail(c,
                 "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
                 "('u', 'https://example.com/', 'Ёлка', 'example.com', 't', 't')");
    // The term is lower case, has е where the title has Ё, and lacks the last letter. A hit
    // therefore needs both letter folding and matching on part of a word. The row went into
    // bookmarks alone, so the triggers must have filled the index.
    EXPECT_EQ(scalar_int(c,
                         "SELECT count(*) FROM bookmarks_search WHERE bookmarks_search MATCH "
                         "'елк'"),
              1);
    EXPECT_EQ(scalar_int(c, "SELECT title_key IS NOT NULL FROM bookmarks"), 1);
}

TEST_F(OpenLibraryTest, ZeroByteFileBecomesANewLibrary) {
    lib.make_folder();
    // SQLite takes a zero-byte file for an empty database, so there is nothing to preserve and no
    // copy is expected.
    write_file(lib.db_path, "");
    auto opened = lib.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    expect_new_library(*opened);
    EXPECT_FALSE(fs::exists(lib.backups));
}

TEST_F(OpenLibraryTest, CurrentLibraryOpensWithoutCheckOrCopy) {
    lib.make_folder();
    // Version 15 is already the target, so no migration is due, and the missing backups folder
    // shows that no copy was made.
    build_library(lib.db_path.string(), 15);
    auto opened = lib.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    EXPECT_FALSE(fs::exists(lib.backups));
    EXPECT_FALSE(opened->moved_aside);
}

TEST_F(OpenLibraryTest, NinthSchemaIsCopiedAndMigrated) {
    lib.make_folder();
    build_library(lib.db_path.string(), 9);
    {
        // The inner block closes this connection before the library is opened again.
        auto c = open_fixture(lib.db_path.string());
        // Two collections have a position and two have NULL, with names that differ in letter
        // case, so the order of the migrated keys shows how both kinds are ranked. The bookmark
        // sources cover two texts and a NULL.
        exec_or_fail(c,
                     "INSERT INTO collections (uid, name, created_at, position) VALUES "
                     "('c1', 'Zeta', 't', 2), ('c2', 'Banana', 't', NULL), ('c3', 'Mango', 't', "
                     "1), ('c4', 'apple', 't', NULL);"
                     "INSERT INTO bookmarks (uid, url, title, domain, source, created_at, "
                     "updated_at) VALUES ('b1', 'https://a.example/', 'A', 'a.example', 'safari', "
                     "'t', 't'), ('b2', 'https://b.example/', 'B', 'b.example', NULL, 't', 't'), "
                     "('b3', 'https://c.example/', 'C', 'c.example', 'mcp', 't', 't')");
    }
    fs::create_directories(lib.backups);
    for (int v = 1; v <= 14; ++v)
        write_file(pre_update_copy_path(lib.backups, v), "older copy");

    auto opened = lib.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    auto& c = opened->connection;
    EXPECT_EQ(scalar_int(c, "PRAGMA user_version"), 15);
    // A copy is named for the version being migrated to, not the one it holds: before-v15 contains
    // schema 9.
    const auto copy = lib.backups / "noraltac.before-v15.db";
    ASSERT_TRUE(fs::exists(copy));
    // Of the copies, the new one for 15 and the one for 14 stay; 1 to 13 are removed.
    for (int v = 1; v <= 13; ++v)
        EXPECT_FALSE(fs::exists(pre_update_copy_path(lib.backups, v))) << v;
    EXPECT_TRUE(fs::exists(pre_update_copy_path(lib.backups, 14)));
    {
        // Opened read-only so that looking at the copy cannot change it. Version 9 proves it was
        // taken before the first migration step.
        auto before = db::testing::open_or_fail(copy.string(), db::OpenFlags::read_only);
        EXPECT_EQ(scalar_int(before, "PRAGMA user_version"), 9);
    }
    EXPECT_EQ(text_of(c,
                      "SELECT group_concat(coalesce(source, '-'), ',') FROM (SELECT source "
                      "FROM bookmarks ORDER BY uid)"),
              "safari,-,mcp");
    // Positioned rows come first, by position: c3 (1), then c1 (2). Rows without one follow by
    // name, ignoring case: apple (c4) before Banana (c2). A plain byte comparison would put Banana
    // first, since capitals sort below small letters.
    EXPECT_EQ(text_of(c,
                      "SELECT group_concat(uid, ',') FROM (SELECT uid FROM collections ORDER "
                      "BY position_key)"),
              "c3,c1,c4,c2");
    // Any text or NULL may be a source now, but not a blob (a number is stored as its text by
    // the column's affinity before the check sees it).
    exec_or_fail(c, "UPDATE bookmarks SET source = 'share' WHERE uid = 'b2'");
    exec_or_fail(c, "UPDATE bookmarks SET source = NULL WHERE uid = 'b2'");
    EXPECT_FALSE(c.exec_batch("UPDATE bookmarks SET source = x'00' WHERE uid = 'b2'").has_value());
}

TEST_F(OpenLibraryTest, FourteenthSchemaDropsUnknownColoursWithoutClocks) {
    lib.make_folder();
    build_library(lib.db_path.string(), 14);
    {
        auto c = open_fixture(lib.db_path.string());
        exec_or_fail(c,
                     "INSERT INTO collections (uid, name, created_at, color) VALUES ('r', 'Red', "
                     "'t', 'red'), ('b', 'Blue', 't', 'blue'), ('n', 'None', 't', NULL)");
        // Capture on: a clock would appear if the clean-up were recorded.
        give_library_a_replica(c);
    }
    auto opened = lib.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    auto& c = opened->connection;
    // The inner SELECT fixes the row order before group_concat joins it. Blue survives, red is
    // turned into NULL, and a colour that was NULL stays so.
    EXPECT_EQ(text_of(c,
                      "SELECT group_concat(uid || '=' || coalesce(color, 'NULL'), ',') FROM "
                      "(SELECT uid, color FROM collections ORDER BY uid)"),
              "b=blue,n=NULL,r=NULL");
    // Capture was on before the migration, so an empty clock table shows that the colour clean-up
    // was not recorded as a user's change.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock"), 0);
    // The recreated trigger records the parent from now on.
    exec_or_fail(c,
                 "UPDATE collections SET parent_id = (SELECT id FROM collections WHERE uid = "
                 "'b') WHERE uid = 'r'");
    // The update above touches just parent_id of one collection, so exactly one clock row is
    // expected for that field.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock WHERE entity = 0 AND field = 4"), 1);
}

// Files the probe refuses; none of them is changed.
TEST_F(OpenLibraryTest, ProbeRefusesFilesItMustNotTouch) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, so each case can carry
        // its own way of making the file.
        void (*make)(const fs::path&);
        OpenFailureCode code;
        const char* detail;  // empty: any text
        // Filled in for the newer-schema case alone; the other refusals must report no schema.
        std::optional<std::int64_t> schema;
    };
    const Case cases[] = {
        {"text file",
         [](const fs::path& p) {
             // A SQLite file starts with a fixed header string. The run of x sits where that
             // header belongs, so SQLite itself rejects the file.
             write_file(p, std::string(600, 'x') + "\nthis is a text file, not a database\n");
         },
         OpenFailureCode::DB_NOT_DATABASE, "file is not a database", std::nullopt},
        {"newer schema",
         [](const fs::path& p) {
             // Built as a real library first, so its application id is right and the raised
             // version is the one reason for refusal.
             build_library(p.string(), 15);
             auto c = db::testing::open_or_fail(p.string());
             exec_or_fail(c, "PRAGMA user_version = 16");
         },
         OpenFailureCode::DB_NEWER_SCHEMA, "schema 16, supported 15", 16},
        {"no id, version 2",
         [](const fs::path& p) {
             auto c = db::testing::open_or_fail(p.string());
             // A bookmarks table without an application id is not enough to count as an earlier
             // build's library: with version 2 the file is refused, not moved aside.
             exec_or_fail(c, "CREATE TABLE bookmarks (x); PRAGMA user_version = 2;");
         },
         OpenFailureCode::DB_FOREIGN, "application_id 0x0, user_version 2", std::nullopt},
        {"no id, tables but no bookmarks",
         [](const fs::path& p) {
             auto c = db::testing::open_or_fail(p.string());
             // Id and version are both 0, as in an empty database, so it is the table that keeps
             // this file from being taken for a new one.
             exec_or_fail(c, "CREATE TABLE notes (x);");
         },
         OpenFailureCode::DB_FOREIGN, "application_id 0x0, user_version 0", std::nullopt},
        {"another program's id",
         [](const fs::path& p) {
             auto c = db::testing::open_or_fail(p.string());
             // The detail prints the id in hex without leading zeros, so 0x0BADF00D appears as
             // 0xbadf00d.
             exec_or_fail(c, "PRAGMA application_id = 0x0BADF00D; PRAGMA user_version = 3;");
         },
         OpenFailureCode::DB_FOREIGN, "application_id 0xbadf00d, user_version 3", std::nullopt},
        {"negative id",
         [](const fs::path& p) {
             auto c = db::testing::open_or_fail(p.string());
             // The id is a signed 32-bit field. -1 must be printed as its unsigned bits,
             // 0xffffffff.
             exec_or_fail(c, "PRAGMA application_id = -1;");
         },
         OpenFailureCode::DB_FOREIGN, "application_id 0xffffffff, user_version 0", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets a folder of its own, so a file or log left by one cannot affect the next.
        LibraryFolder folder;
        folder.make_folder();
        k.make(folder.db_path);
        // Taken after the fixture is finished and before the open, so the comparison below covers
        // what the open did.
        const std::string before = file_bytes(folder.db_path);
        auto opened = folder.open();
        ASSERT_FALSE(opened.has_value());
        const OpenFailure& f = opened.error();
        EXPECT_EQ(f.code, k.code);
        EXPECT_EQ(f.detail, k.detail);
        EXPECT_EQ(f.schema, k.schema);
        EXPECT_EQ(f.backup, std::nullopt);
        EXPECT_EQ(f.database, folder.db_path.string());
        EXPECT_EQ(f.folder, folder.folder.string());
        EXPECT_EQ(f.supported, 15);
        EXPECT_EQ(file_bytes(folder.db_path), before);
        EXPECT_FALSE(fs::exists(folder.backups));
        // A read-only look at a library in WAL mode may leave an empty log, never content.
        const fs::path wal = folder.db_path.string() + "-wal";
        // SQLite may create the log while reading, so either no file or a zero-length one is
        // accepted.
        EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    }
}

TEST_F(OpenLibraryTest, EarlierBuildIsMovedAsideWithItsCompanions) {
    lib.make_folder();
    make_earlier_build_library(lib.db_path);
    // Both companions must exist beforehand, or the checks on the moved ones would prove nothing.
    ASSERT_TRUE(fs::exists(lib.db_path.string() + "-wal"));
    ASSERT_TRUE(fs::exists(lib.db_path.string() + "-shm"));

    ::testing::internal::CaptureStderr();
    auto opened = lib.open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    expect_new_library(*opened);
    ASSERT_TRUE(opened->moved_aside);
    const fs::path moved = *opened->moved_aside;
    EXPECT_EQ(moved.parent_path(), lib.folder);
    EXPECT_TRUE(moved.filename().string().starts_with("noraltac.old-"));
    EXPECT_EQ(moved.extension(), ".db");
    // The whole captured text is compared, so any extra line on stderr during the open fails the
    // test.
    EXPECT_EQ(err, "A library of an earlier build was moved to " + moved.string() + "\n");
    EXPECT_TRUE(fs::exists(moved.string() + "-wal"));
    EXPECT_TRUE(fs::exists(moved.string() + "-shm"));
    // The moved files still form the old library, last writes included.
    auto old = db::testing::open_or_fail(moved.string());
    // SQLite finds a log by adding -wal to the database's name. The row was left in that log, so
    // reading it here shows that the log moved under the matching name.
    EXPECT_EQ(text_of(old, "SELECT url FROM bookmarks"), "https://old.example/");
    EXPECT_EQ(scalar_int(old, "PRAGMA user_version"), 1);
}

TEST_F(OpenLibraryTest, MovingAsideNeverOverwritesAnExistingFile) {
    lib.make_folder();
    make_earlier_build_library(lib.db_path);
    // Take the names of this second and the next few, each through a different one of the
    // three files.
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> decoys;
    const char* suffixes[] = {"", "-wal", "-shm"};
    // Three seconds are covered so that a clock tick between reading the time and opening the
    // library still meets taken names.
    for (int s = 0; s < 3; ++s) {
        const std::string base = (lib.folder / ("noraltac.old-" + utc_stamp(now + s))).string();
        for (int k = 0; k < 3; ++k) {
            // For each second the plain name, -1 and -2 are each blocked by one file of the trio.
            // With s = 1 these are .db-wal, -1.db-shm and -2.db, so the search for a free name
            // must look at all three files, not just the database.
            decoys.push_back(base + (k == 0 ? "" : "-" + std::to_string(k)) + ".db" +
                             suffixes[(s + k) % 3]);
            // The content holds the file's own path, so both overwriting a decoy and swapping two
            // of them would show.
            write_file(decoys.back(), "keep " + decoys.back().string());
        }
    }
    ::testing::internal::CaptureStderr();
    auto opened = lib.open();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    ASSERT_TRUE(opened->moved_aside);
    const std::string moved = opened->moved_aside->string();
    for (const auto& d : decoys) {
        EXPECT_EQ(file_bytes(d), "keep " + d.string());
        EXPECT_NE(moved, d.string());
    }
    // The plain name, -1 and -2 are taken in each covered second, so -3 is the first free one.
    EXPECT_TRUE(moved.ends_with("-3.db")) << moved;
    EXPECT_TRUE(fs::exists(moved + "-wal"));
    EXPECT_TRUE(fs::exists(moved + "-shm"));
}

// Another process holds the file locked: after the busy timeout the open gives up.
TEST_F(OpenLibraryTest, ExclusiveLockHeldElsewhereIsDbLocked) {
    lib.make_folder();
    build_library(lib.db_path.string(), 15);
    {
        auto c = db::testing::open_or_fail(lib.db_path.string());
        // In WAL mode an exclusive transaction still lets others read. With a rollback journal it
        // shuts out readers too, so even the first read of the open is blocked.
        exec_or_fail(c, "PRAGMA journal_mode = DELETE");
    }
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads its commands from the first pipe as standard input and writes its answers to
    // the second as standard output.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // If the child kept the write end of its own input pipe, closing the parent's end would never
    // give it end of file and waitpid below would hang.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string db_text = lib.db_path.string();
    char program[] = "/usr/bin/sqlite3";
    // argv wants mutable char pointers, hence the array and the cast. It points into db_text,
    // which must stay alive until the spawn returns.
    char* argv[] = {program, const_cast<char*>(db_text.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so 0 means the child was started.
    ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    const std::string commands = "BEGIN EXCLUSIVE; SELECT 1;\n";
    ASSERT_EQ(::write(to_child[1], commands.data(), commands.size()),
              static_cast<ssize_t>(commands.size()));
    // The answer to SELECT comes only once the lock is held.
    char answer[2] = {};
    ASSERT_EQ(::read(from_child[0], answer, 2), 2);
    EXPECT_EQ(std::string(answer, 2), "1\n");

    // The shell is still waiting for input at this point, so its transaction and lock last through
    // the whole open.
    auto opened = lib.open();
    ::close(to_child[1]);  // the shell ends and its transaction with it
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked after the child has been reaped, because a failed ASSERT returns at once and would
    // leave the shell running.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, OpenFailureCode::DB_LOCKED);
    EXPECT_EQ(opened.error().detail, "database is locked");
}

TEST_F(OpenLibraryTest, DamagedPageBeforeAnUpdateIsDbCorrupt) {
    lib.make_folder();
    const std::string path = lib.db_path.string();
    build_library(path, 9);
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    {
        auto c = open_fixture(path);
        // Writes 3000 rows with titles of over 200 characters, enough to spread the table over
        // many leaf pages.
        exec_or_fail(c,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                     "3000) INSERT INTO bookmarks (uid, url, title, domain, created_at, "
                     "updated_at) SELECT 'u' || i, 'https://e.example/' || i, printf('%.200c', "
                     "'t') || i, 'e.example', 't', 't' FROM n");
        // dbstat lists the pages of each table. Skipping 20 leaves picks one well inside the
        // table, so the header and schema stay readable.
        page = scalar_int(c,
                          "SELECT pageno FROM dbstat WHERE name = 'bookmarks' AND pagetype = "
                          "'leaf' ORDER BY pageno LIMIT 1 OFFSET 20");
        page_size = scalar_int(c, "PRAGMA page_size");
        // Leaving WAL mode moves the log's content into the database file. Otherwise a newer copy
        // of the page in the log could hide the damage.
        exec_or_fail(c, "PRAGMA journal_mode = DELETE");
    }
    // Page 1 holds the file header; wiping it would make the file no database at all instead of a
    // damaged one.
    ASSERT_GT(page, 1);
    // Pages count from 1, so page n starts at (n - 1) * page_size: page 30 of 4096 bytes is block
    // 29, at byte 118784. Without notrunc, dd would cut the file off after the written block.
    ASSERT_TRUE(
        run_command("dd if=/dev/zero of=" + shell_quote(path) + " bs=" + std::to_string(page_size) +
                    " seek=" + std::to_string(page - 1) + " count=1 conv=notrunc status=none"));
    const std::string before = file_bytes(path);

    auto opened = lib.open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, OpenFailureCode::DB_CORRUPT);
    // The quick check's own report names the damaged page.
    EXPECT_NE(opened.error().detail.find("page " + std::to_string(page)), std::string::npos)
        << opened.error().detail;
    // The check comes before the copy, so a damaged file leaves no backup behind.
    EXPECT_FALSE(fs::exists(lib.backups));
    EXPECT_EQ(file_bytes(path), before);

    auto c = db::testing::open_or_fail(path, db::OpenFlags::read_only);
    // Damage is reported through sound and report in a successful result, not as an error. The
    // report must be the very text the failed open carried.
    auto check = quick_check_library(c);
    ASSERT_TRUE(check.has_value());
    EXPECT_FALSE(check->sound);
    EXPECT_EQ(check->report, opened.error().detail);
}

TEST_F(OpenLibraryTest, QuickCheckOfASoundLibrary) {
    lib.make_folder();
    build_library(lib.db_path.string(), 15);
    auto c = open_fixture(lib.db_path.string());
    auto sound = quick_check_library(c);
    ASSERT_TRUE(sound.has_value());
    EXPECT_TRUE(sound->sound);
    EXPECT_EQ(sound->report, "");
}

TEST_F(OpenLibraryTest, MigrationFailureReportsTheTargetAndTheCopy) {
    lib.make_folder();
    build_library(lib.db_path.string(), 8);
    {
        auto c = open_fixture(lib.db_path.string());
        // Takes a table name that migration step 12 needs, so the migration starts from 8 and
        // breaks partway.
        exec_or_fail(c, "CREATE TABLE offline_copies (x)");
    }
    auto opened = lib.open();
    ASSERT_FALSE(opened.has_value());
    const OpenFailure& f = opened.error();
    EXPECT_EQ(f.code, OpenFailureCode::MIGRATION_FAILED);
    EXPECT_TRUE(f.detail.starts_with("migration to 15: migration step 12 failed at ")) << f.detail;
    // The copy was finished before the migration began, so the failure can name it.
    ASSERT_TRUE(f.backup);
    EXPECT_EQ(*f.backup, (lib.backups / "noraltac.before-v15.db").string());
    EXPECT_TRUE(fs::exists(*f.backup));
    auto c = db::testing::open_or_fail(lib.db_path.string());
    // Still 8, although the failure came at step 12: the steps before it were not kept either.
    EXPECT_EQ(scalar_int(c, "PRAGMA user_version"), 8);
}

TEST_F(OpenLibraryTest, CopyFailureIsBackupFailed) {
    lib.make_folder();
    build_library(lib.db_path.string(), 9);
    // A plain file at the backups path keeps the folder from being created.
    write_file(lib.backups, "a file where the folder belongs");
    auto opened = lib.open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, OpenFailureCode::BACKUP_FAILED);
    EXPECT_FALSE(opened.error().detail.empty());
    auto c = db::testing::open_or_fail(lib.db_path.string());
    // The version is unchanged, so no migration step is kept when the copy cannot be made.
    EXPECT_EQ(scalar_int(c, "PRAGMA user_version"), 9);
}

TEST_F(OpenLibraryTest, FolderThatCannotBeMadeIsDbOpenFailed) {
    write_file(lib.temp.file("data"), "a file where the folder belongs");
    auto opened = lib.open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, OpenFailureCode::DB_OPEN_FAILED);
    // This is the system's own text for ENOTDIR.
    EXPECT_EQ(opened.error().detail, "Not a directory");
}

TEST_F(OpenLibraryTest, RegistrationAndSortFunctionErrorsFailTheOpen) {
    // Starts from the real hooks and replaces one, so the open gets as far as the sort functions
    // before it fails.
    LibraryHooks failing_sort = library_sql_hooks();
    failing_sort.register_sort_functions = [](db::Connection&) -> db::DbResult<void> {
        // 5 is SQLITE_BUSY, so an error from a hook is sorted into codes in the same way as one
        // from SQLite itself.
        return std::unexpected(DbError::from_sqlite(5, "database is locked"));
    };
    auto opened = lib.open(failing_sort);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, OpenFailureCode::DB_LOCKED);

    LibraryHooks failing_functions;
    failing_functions.register_functions = [](db::Connection&) -> db::DbResult<void> {
        // An error without a SQLite code falls back to DB_OPEN_FAILED and keeps its message as the
        // detail.
        return std::unexpected(DbError::other("no functions"));
    };
    opened = lib.open(failing_functions);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, OpenFailureCode::DB_OPEN_FAILED);
    EXPECT_EQ(opened.error().detail, "no functions");
}

TEST(OpenFailureFromError, CodeFollowsThePrimaryResultCode) {
    struct Case {
        DbError error;
        OpenFailureCode code;
    };
    // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 255 is 5, SQLITE_BUSY. The last two errors come from no SQLite code and get the general
    // failure.
    const Case cases[] = {
        {DbError::from_sqlite(SQLITE_BUSY, "database is locked"), OpenFailureCode::DB_LOCKED},
        {DbError::from_sqlite(SQLITE_BUSY_SNAPSHOT, "busy"), OpenFailureCode::DB_LOCKED},
        {DbError::from_sqlite(SQLITE_LOCKED, "locked"), OpenFailureCode::DB_LOCKED},
        {DbError::from_sqlite(SQLITE_CORRUPT_INDEX, "corrupt"), OpenFailureCode::DB_CORRUPT},
        {DbError::from_sqlite(SQLITE_NOTADB, "not a db"), OpenFailureCode::DB_NOT_DATABASE},
        {DbError::from_sqlite(SQLITE_CANTOPEN, "cannot open"), OpenFailureCode::DB_OPEN_FAILED},
        {DbError::other("bad parameter"), OpenFailureCode::DB_OPEN_FAILED},
        {DbError::no_row(), OpenFailureCode::DB_OPEN_FAILED},
    };
    for (const auto& k : cases) {
        const auto f = open_failure_from_error(k.error, "/x/noraltac.db");
        EXPECT_EQ(f.code, k.code) << k.error.message;
        EXPECT_EQ(f.detail, k.error.message);
        EXPECT_EQ(f.folder, "/x");
    }
}

// A bare file name opens in the working folder, and its failure names no folder.
TEST_F(OpenLibraryTest, BareFileNameHasNoFolder) {
    lib.make_folder();
    const fs::path previous = fs::current_path();
    // The working folder belongs to the whole process, so it is saved first and put back below.
    fs::current_path(lib.folder);
    write_file("noraltac.db",
               "plain text, not a library, long enough to have a header......"
               "................................................................");
    // Calls open_library directly, so that the relative paths reach it just as written.
    auto opened =
        open_library({"noraltac.db", "backups"}, library_migrations(), 15, library_sql_hooks());
    // Restored before the assertions, since a failed ASSERT returns early and would leave later
    // tests in this temporary folder.
    fs::current_path(previous);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, OpenFailureCode::DB_NOT_DATABASE);
    EXPECT_EQ(opened.error().database, "noraltac.db");
    EXPECT_EQ(opened.error().folder, "");
}

// Another SQLite build reads our new library file as sound.
TEST_F(OpenLibraryTest, IndependentSqliteBuildFindsTheNewLibrarySound) {
    {
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        // The link row relies on the first bookmark and the first tag both getting id 1 in an
        // empty library.
        exec_or_fail(opened->connection,
                     "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) "
                     "VALUES ('u', 'https://example.com/', 'T', 'example.com', 't', 't');"
                     "INSERT INTO tags (uid, name, created_at) VALUES ('t', 'tag', 't');"
                     "INSERT INTO bookmark_tags VALUES (1, 1);");
    }
    const std::string module =
        std::string(NT_SOURCE_DIR) + "/tests/tools/node/node_modules/better-sqlite3";
    // Quoting the double-quoted path and cutting off the outer single quotes leaves a JavaScript
    // string literal: /a/b gives '"/a/b"', and the 4 + 2 characters from index 1 are "/a/b". This
    // holds for a path without single quotes.
    const std::string script =
        "const D = require(" + shell_quote("\"" + module + "\"").substr(1, module.size() + 2) +
        "); const db = new D(process.argv[1], {readonly: true}); console.log([db.pragma("
        "'integrity_check', {simple: true}), db.pragma('application_id', {simple: true}), "
        "db.pragma('user_version', {simple: true})].join(' '));";
    // With -e, node puts the first extra argument in process.argv[1], which is the database path.
    // Joining stderr to the output makes a node error visible in the failed comparison.
    const std::string out = command_output("node -e " + shell_quote(script) + " " +
                                           shell_quote(lib.db_path.string()) + " 2>&1");
    EXPECT_EQ(out, "ok 1314147394 15\n");
}

}  // namespace
}  // namespace nt::store::testing
