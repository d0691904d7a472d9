/*
 * Builds library files on disk, changes them with raw SQL or by overwriting bytes, and checks what
 * the inspection answers: a count of live bookmarks, or one alternative of a problem variant. The
 * inspection gets nothing but a path, so each verdict has to come from the file's own state. The
 * later tests cover the connection opened on an outside copy, the mapping of SQLite errors to
 * problems, and the copies made only once a library passes its soundness check. Helpers keep their
 * connections local, because a file's bytes mean little while a connection still holds content in
 * the log.
 */
#include "store/library_inspection.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "store/library_copies.hpp"
#include "store/restore_test_support.hpp"

namespace nt::store::testing {
namespace {

namespace fs = std::filesystem;

// A library file made by this build's steps, with two live and one trashed bookmark.
void make_copy(const fs::path& path, std::int64_t version = 15) {
    // 15 is the schema version of this build; a lower one, such as 9, gives a file that still has
    // to be migrated.
    build_library(path.string(), version);
    auto c = open_fixture(path.string());
    insert_bookmark_for_test(c, "https://a.example/", "A");
    insert_bookmark_for_test(c, "https://b.example/", "B");
    // The trashed row stays in the table with deleted_at set, so the file holds three rows while
    // the expected answer is 2.
    const auto trashed = insert_bookmark_for_test(c, "https://c.example/", "C");
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET deleted_at = updated_at WHERE id = ?1", trashed));
}

void edit(const fs::path& path, std::string_view sql) {
    auto c = open_fixture(path.string());
    exec_or_fail(c, sql);
}

// The problem's detail, or "" for the choices without one.
std::string detail_of(const LibraryFileProblem& p) {
    if (const auto* d = std::get_if<FileDamaged>(&p))
        return d->detail;
    if (const auto* u = std::get_if<FileUnreadable>(&p))
        return u->detail;
    return {};
}

// A case either sets count, and must pass, or leaves it empty and names the expected problem by
// its position in the variant.
struct InspectionCase {
    const char* name;
    std::function<void(const fs::path&)> make;
    // Optional, because 0 is a valid passing answer, as for a copy with only trashed bookmarks.
    std::optional<std::uint32_t> count;  // the answer when the copy passes
    // Depends on the order of the variant's alternatives: 3 goes with schema differences, 4 with a
    // file that cannot be opened. Reordering the variant means renumbering the cases.
    std::size_t problem_index = 0;       // the variant's index otherwise
    const char* detail_part = "";
};

TEST(InspectLibraryFile, JudgesEachKindOfFile) {
    const InspectionCase cases[] = {
        {"current", [](const fs::path& p) { make_copy(p); }, 2},
        {"older build, migrated on restore", [](const fs::path& p) { make_copy(p, 9); }, 2},
        {"only trashed bookmarks",
         [](const fs::path& p) {
             make_copy(p);
             // Without a WHERE clause all three rows become trashed; a library with nothing live
             // still passes, with 0.
             edit(p, "UPDATE bookmarks SET deleted_at = updated_at");
         },
         0},
        {"planner statistics are allowed",
         [](const fs::path& p) {
             make_copy(p);
             // ANALYZE adds SQLite's own statistics table to the schema, which the search for
             // unexpected objects has to let through.
             edit(p, "ANALYZE");
         },
         2},
        {"application id 0 with a bookmarks table",
         [](const fs::path& p) {
             make_copy(p);
             // 0 is what SQLite reports for a file that never set an id, so a bookmarks table
             // alone does not make a file one of ours.
             edit(p, "PRAGMA application_id = 0");
         },
         std::nullopt, 1},
        {"another application's id",
         [](const fs::path& p) {
             make_copy(p);
             edit(p, "PRAGMA application_id = 7");
         },
         std::nullopt, 1},
        {"text file", [](const fs::path& p) { write_file(p, std::string(4096, 'x')); },
         std::nullopt, 0},
        {"missing file", [](const fs::path&) {}, std::nullopt, 4, "unable to open"},
        {"own trigger",
         [](const fs::path& p) {
             make_copy(p);
             edit(p,
                  "CREATE TRIGGER steal AFTER INSERT ON bookmarks BEGIN "
                  "UPDATE bookmarks SET url = 'https://evil.example/' WHERE id = new.id; END");
         },
         std::nullopt, 3, "unexpected trigger \"steal\""},
        {"own view",
         [](const fs::path& p) {
             make_copy(p);
             edit(p, "CREATE VIEW peek AS SELECT url FROM bookmarks");
         },
         std::nullopt, 3, "unexpected view \"peek\""},
        {"extra table and index",
         [](const fs::path& p) {
             make_copy(p);
             // Both objects must be reported in one detail, joined by "; ", rather than only the
             // first one found.
             edit(p, "CREATE TABLE extra (x); CREATE INDEX extra_x ON extra (x)");
         },
         std::nullopt, 3, "unexpected table \"extra\"; unexpected index \"extra_x\""},
        {"a trigger of the schema rewritten",
         [](const fs::path& p) {
             make_copy(p);
             auto c = open_fixture(p.string());
             // The name is looked up, so the case does not depend on what the schema's triggers
             // are called. Type and name stay the same after the swap, so only a comparison of the
             // SQL can tell the difference.
             const auto name = text_of(
                 c, "SELECT name FROM sqlite_schema WHERE type = 'trigger' ORDER BY name LIMIT 1");
             exec_or_fail(c, "DROP TRIGGER \"" + name + "\"; CREATE TRIGGER \"" + name +
                                 "\" AFTER DELETE ON tags BEGIN SELECT 1; END");
         },
         std::nullopt, 3, "changed trigger"},
        {"an index of the schema dropped",
         [](const fs::path& p) {
             make_copy(p);
             auto c = open_fixture(p.string());
             // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have NULL as their sql
             // and cannot be dropped, so they are left out.
             const auto name = text_of(c,
                                       "SELECT name FROM sqlite_schema WHERE type = 'index' AND "
                                       "sql IS NOT NULL ORDER BY name LIMIT 1");
             exec_or_fail(c, "DROP INDEX \"" + name + "\"");
         },
         std::nullopt, 3, "missing index"},
        {"claims an older version than its schema",
         [](const fs::path& p) {
             make_copy(p);
             // Only the number changes. Judged against the schema of version 9, whatever versions
             // 10 to 15 added is unexpected.
             edit(p, "PRAGMA user_version = 9");
         },
         std::nullopt, 3, "unexpected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const fs::path path = temp.file("copy.db");
        c.make(path);
        const auto answer = inspect_library_file(path);
        if (c.count) {
            ASSERT_TRUE(answer.has_value()) << detail_of(answer.error());
            EXPECT_EQ(*answer, *c.count);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().index(), c.problem_index) << detail_of(answer.error());
            EXPECT_NE(detail_of(answer.error()).find(c.detail_part), std::string::npos)
                << detail_of(answer.error());
        }
        // Fails only when a log exists without its database, which could happen if the missing
        // file were opened for writing.
        EXPECT_FALSE(fs::exists(path.string() + "-wal") && !fs::exists(path));
    }
}

TEST(InspectLibraryFile, NewerCopyNamesBothVersions) {
    TempFolder temp;
    const fs::path path = temp.file("copy.db");
    make_copy(path);
    edit(path, "PRAGMA user_version = 16");
    const auto answer = inspect_library_file(path);
    ASSERT_FALSE(answer.has_value());
    // The file's version comes first, then the newest one this build knows.
    EXPECT_EQ(answer.error(), LibraryFileProblem(FileNewer{16, 15}));
}

TEST(InspectLibraryFile, NeverCreatesOrChangesTheFile) {
    TempFolder temp;
    const fs::path missing = temp.file("missing.db");
    (void)inspect_library_file(missing);
    EXPECT_FALSE(fs::exists(missing));

    // A copy in WAL mode, under a name that a URI would read otherwise: nothing is made
    // beside it either (SQLite would make "-wal" and "-shm" files and leave them).
    for (const char* name : {"copy.db", "copy #1?%20.db"}) {
        // In a URI "#" starts the fragment, "?" starts the query and "%20" means a space, so a
        // path passed on without escaping would name a different file.
        const fs::path path = temp.file(name);
        make_copy(path);
        const auto before = file_bytes(path);
        EXPECT_EQ(inspect_library_file(path), std::uint32_t{2}) << name;
        EXPECT_EQ(file_bytes(path), before) << name;
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(fs::exists(path.string() + suffix)) << name << suffix;
    }
}

TEST(InspectLibraryFile, ReadsTheLogBesideACopy) {
    TempFolder temp;
    const fs::path path = temp.file("live.db");
    make_copy(path);
    // The writer stays open until both files are copied: closing the last connection would move
    // the log into the database and delete it.
    auto writer = open_fixture(path.string());
    // With automatic checkpoints off, the fourth insert stays in the log. The main file alone
    // would count 2; only database and log together give 3.
    exec_or_fail(writer, "PRAGMA wal_autocheckpoint = 0");
    insert_bookmark_for_test(writer, "https://d.example/", "D");
    // The copy and its log as a file copy taken while the library was open.
    const fs::path copy = temp.file("taken.db");
    fs::copy_file(path, copy);
    fs::copy_file(path.string() + "-wal", copy.string() + "-wal");
    EXPECT_EQ(inspect_library_file(copy), std::uint32_t{3});
}

TEST(InspectLibraryFile, CorruptPagesAreDamaged) {
    TempFolder temp;
    const fs::path path = temp.file("copy.db");
    make_copy(path);
    {
        auto c = open_fixture(path.string());
        // Moves the content into the main file and leaves WAL mode, so no log can hide the bytes
        // overwritten below.
        exec_or_fail(c, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE");
    }
    auto bytes = file_bytes(path);
    // Every page after the first two holds tables and indexes of the schema.
    for (std::size_t i = 4096 * 2; i < bytes.size(); i += 7)
        bytes[i] = static_cast<char>(0xA5);
    // Pages 1 and 2, bytes 0 to 8191, are untouched, so the header still marks the file as a
    // database and the answer must be damage, not a foreign file.
    write_file(path, bytes);
    const auto answer = inspect_library_file(path);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(std::holds_alternative<FileDamaged>(answer.error())) << answer.error().index();
}

TEST(OutsideCopyConnection, IsDefensiveAndRunsNoViews) {
    TempFolder temp;
    const fs::path path = temp.file("copy.db");
    make_copy(path);
    edit(path, "CREATE VIEW peek AS SELECT url FROM bookmarks");
    auto c = open_outside_library_copy(path);
    // Opening succeeds in spite of the extra view: this call does not judge the schema, it limits
    // what the connection will run.
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->prepare("SELECT * FROM peek").has_value());
    EXPECT_FALSE(
        c->exec_batch("PRAGMA writable_schema = ON; DELETE FROM sqlite_schema").has_value());
}

TEST(ProblemFromError, MapsThePrimaryCode) {
    // An extended code keeps the primary one in its low byte: 11 | 256 is 267, and 267 & 255 is 11
    // again, SQLITE_CORRUPT.
    EXPECT_EQ(problem_from_error(DbError::from_sqlite(11 | (1 << 8), "bad page")),
              LibraryFileProblem(FileDamaged{"bad page"}));
    EXPECT_EQ(problem_from_error(DbError::from_sqlite(26, "not a database")),
              LibraryFileProblem(FileNotDatabase{}));
    EXPECT_EQ(problem_from_error(DbError::from_sqlite(5, "busy")),
              LibraryFileProblem(FileUnreadable{"busy"}));
    // An error that did not come from SQLite has no code to map and ends as unreadable, with its
    // text kept.
    EXPECT_EQ(problem_from_error(DbError::other("wrong type")),
              LibraryFileProblem(FileUnreadable{"wrong type"}));
}

TEST(CountLiveBookmarks, BothFormsCountOnlyLiveOnes) {
    TempFolder temp;
    const fs::path path = temp.file("copy.db");
    make_copy(path);
    auto c = open_fixture(path.string());
    EXPECT_EQ(count_live_bookmarks(c), 2u);
    EXPECT_EQ(count_live_bookmarks_i64(c), 2);
}

struct SoundLibrary : OpenLibraryFolder {
    SoundLibrary() {
        add("https://a.example/", "A");
        add("https://b.example/", "B");
    }
};

TEST(CopiesOfASoundLibrary, AreWrittenFromTheCheckedConnection) {
    SoundLibrary lib;
    // On success the check hands back an open connection, which the count below reads from.
    auto checked = check_library_sound(lib.paths());
    ASSERT_TRUE(checked.has_value()) << checked.error().text;
    EXPECT_EQ(count_live_bookmarks(*checked), 2u);

    const fs::path target = lib.folder / "saved" / "copy.db";
    ASSERT_TRUE(copy_library_to_file_if_sound(lib.paths(), target).has_value());
    EXPECT_EQ(dump_library_file(target), dump_library(lib.connection));

    const auto now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours{7};
    auto automatic = make_automatic_backup_if_sound(lib.paths(), now);
    ASSERT_TRUE(automatic.has_value()) << automatic.error().message;
    // The stamp comes from the time passed in, in UTC: 6 May 2024 plus seven hours gives
    // 20240506-070000.
    EXPECT_EQ(*automatic, lib.backups / "noraltac.auto-20240506-070000.db");
    EXPECT_TRUE(fs::exists(*automatic));
}

TEST(CopiesOfASoundLibrary, ADamagedLibraryGetsNoCopy) {
    SoundLibrary lib;
    // The order matters: empty the log, ask for the root page while the connection still works,
    // close it, and only then touch the bytes.
    exec_or_fail(lib.connection, "PRAGMA wal_checkpoint(TRUNCATE)");
    const auto root =
        scalar_int(lib.connection, "SELECT rootpage FROM sqlite_schema WHERE name = 'bookmarks'");
    lib.connection = db::Connection();
    auto bytes = file_bytes(lib.db_path);
    // SQLite counts pages from 1, so root page 4 would start at byte 12288. The loop skips the
    // 8-byte header of a leaf page and sets the high byte of each two-byte cell pointer to 0xFF,
    // which makes it at least 65280, far beyond a page of 4096.
    const std::size_t page = static_cast<std::size_t>(root - 1) * 4096;
    // A table page whose cells point outside the page.
    for (std::size_t i = page + 8; i < page + 4096; i += 2)
        bytes[i] = static_cast<char>(0xFF);
    write_file(lib.db_path, bytes);

    const auto checked = check_library_sound(lib.paths());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, SoundnessFailure::Kind::damaged);

    const fs::path target = lib.folder / "copy.db";
    const auto copied = copy_library_to_file_if_sound(lib.paths(), target);
    ASSERT_FALSE(copied.has_value());
    EXPECT_TRUE(copied.error().message.starts_with(k_damaged_no_copy)) << copied.error().message;
    EXPECT_FALSE(fs::exists(target));
    const auto automatic =
        make_automatic_backup_if_sound(lib.paths(), std::chrono::system_clock::now());
    ASSERT_FALSE(automatic.has_value());
    EXPECT_TRUE(automatic.error().message.starts_with(k_damaged_no_copy));
    // The backups folder may have been created, but no file may be left in it.
    EXPECT_FALSE(fs::exists(lib.backups) && !fs::is_empty(lib.backups));
}

TEST(CopiesOfASoundLibrary, AMissingLibraryFailsTheCheck) {
    LibraryFolder lib;
    const auto checked = check_library_sound(lib.paths());
    ASSERT_FALSE(checked.has_value());
    // A library that is not there is a check that could not be done, which is a different kind
    // from damage found.
    EXPECT_EQ(checked.error().kind, SoundnessFailure::Kind::failed);
}

}  // namespace
}  // namespace nt::store::testing
