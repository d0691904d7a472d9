/*
 * Restores a copy of library A into library B and compares dumps or raw bytes to see whether B
 * became A or stayed as it was. There are two ways in: through B's open connection, or by
 * replacing the file of a library that cannot be opened. Hooks make a chosen step fail or stand in
 * for waiting, so the failure tests can stop a restore at a named step. The carry-over callbacks
 * only record what they are given, or report a failure on request. Further tests cover the refusal
 * of unfit copies, migration, the clearing of picture addresses and sync state, and the moving of
 * a database with its logs.
 */
#include "store/library_restore.hpp"

#include <gtest/gtest.h>

#include "core/url/public_address.hpp"
#include "store/library_copies.hpp"
#include "store/restore_test_support.hpp"

namespace nt::store::testing {
namespace {

namespace fs = std::filesystem;

// Library A, a copy picked from it, and library B that the copy is restored into.
class RestoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        a.add("https://one.example/", "One");
        a.add("https://two.example/", "Two");
        // A ends up with three rows, one of them trashed, which is why a restore reports 2
        // bookmarks.
        const auto trashed = a.add("https://three.example/", "Three");
        ASSERT_TRUE(a.connection.execute(
            "UPDATE bookmarks SET deleted_at = updated_at WHERE id = ?1", trashed));
        pick_copy_of_a();
        b.add("https://b-only.example/", "Only in B");
        // Taken after B's last change in the set-up; the failure tests compare B with this dump.
        b_before = dump_library(b.connection);
    }

    // Sets the copy and the dump of A together. A test that changes A afterwards has to call this
    // again, or it restores the old copy.
    void pick_copy_of_a() {
        copy = a.folder / "picked" / "copy.db";
        auto made = copy_library_to_file_if_sound(a.paths(), copy);
        ASSERT_TRUE(made.has_value()) << made.error().message;
        a_dump = dump_library(a.connection);
    }

    RestoreResult restore_open(const RestoreHooks& hooks = {}) {
        return restore_backup_into_open_library(b.connection, b.paths(), copy, carry, hooks);
    }
    RestoreResult restore_closed(const RestoreHooks& hooks = {}) {
        return restore_backup_by_replacing_file(b.paths(), copy, carry, hooks);
    }

    // The hook is asked at each step whether to fail there and says yes for one step only. The
    // step is captured by value because the hook outlives this call.
    static RestoreHooks failing_at(RestoreStep step) {
        RestoreHooks hooks;
        hooks.fail = [step](RestoreStep s) { return s == step; };
        return hooks;
    }

    fs::path working_folder() const { return b.backups / "restoring"; }

    std::vector<fs::path> before_restore_copies() const {
        std::vector<fs::path> found;
        // The backups folder may not exist yet. With an error code the iterator then starts at its
        // end, and the result is an empty list instead of an exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(b.backups, ec)) {
            if (e.path().filename().string().starts_with(k_before_restore_prefix))
                found.push_back(e.path());
        }
        return found;
    }

    // B as a library that failed to open: a schema this build does not know.
    void make_b_fail_to_open() {
        // One above the 15 this build knows, so opening is refused while the file itself stays
        // intact.
        exec_or_fail(b.connection, "PRAGMA user_version = 16");
        // The old connection is dropped before the new attempt. From here on b.connection is
        // empty, so only restore_closed makes sense.
        b.connection = db::Connection();
        ASSERT_FALSE(b.open().has_value());
    }

    OpenLibraryFolder a;
    OpenLibraryFolder b;
    fs::path copy;
    std::string a_dump;
    std::string b_before;
    // The file each purge carry-over was told to read from.
    std::vector<fs::path> purges_from;
    std::vector<SyncSettings> sync_settings_given;
    // While this is empty the sync callback succeeds. Once set, each later call fails with this
    // text, after it has recorded its settings.
    std::optional<std::string> sync_failure;
    // Filled by position: first the callback for purges, then the one for sync settings.
    ReplacedLibraryCarryOver carry{
        [this](db::Connection&, const fs::path& replaced) -> db::DbResult<void> {
            purges_from.push_back(replaced);
            return {};
        },
        [this](db::Connection&, const SyncSettings& settings,
               const fs::path&) -> db::DbResult<void> {
            sync_settings_given.push_back(settings);
            if (sync_failure)
                return std::unexpected(DbError::other(*sync_failure));
            return {};
        },
    };
};

TEST_F(RestoreTest, IntoTheOpenLibraryBIsThenA) {
    const auto done = restore_open();
    ASSERT_TRUE(done.has_value()) << done.error().index();
    EXPECT_EQ(done->bookmarks, 2u);
    EXPECT_EQ(dump_library(b.connection), a_dump);
    ASSERT_TRUE(fs::exists(done->before_restore_copy));
    EXPECT_EQ(done->before_restore_copy.parent_path(), b.backups);
    // The before-restore copy has to hold B's old content, not what was restored over it.
    EXPECT_EQ(dump_library_file(done->before_restore_copy), b_before);
    // The purges must be read from the before-restore copy, since B's own file holds A's content
    // by then.
    EXPECT_EQ(purges_from, std::vector<fs::path>{done->before_restore_copy});
    // B never had a replica here, so there are no sync settings to hand over.
    EXPECT_TRUE(sync_settings_given.empty());
    EXPECT_FALSE(fs::exists(working_folder()));
    // The connection goes on working on the restored content.
    EXPECT_GT(b.add("https://after.example/", "After"), 0);
}

TEST_F(RestoreTest, OverALibraryThatFailedToOpenBIsThenA) {
    make_b_fail_to_open();
    // Read once the connection is gone. Bytes are compared instead of dumps because this build
    // cannot open a schema of version 16.
    const auto b_bytes = file_bytes(b.db_path);
    const auto done = restore_closed();
    ASSERT_TRUE(done.has_value()) << done.error().index();
    EXPECT_EQ(done->bookmarks, 2u);
    EXPECT_EQ(file_bytes(done->before_restore_copy), b_bytes);
    EXPECT_EQ(purges_from, std::vector<fs::path>{done->before_restore_copy});
    EXPECT_FALSE(fs::exists(working_folder()));
    // The restored file is back at a version this build knows, so the open that failed before now
    // works.
    auto reopened = b.open();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().detail;
    EXPECT_EQ(dump_library(reopened->connection), a_dump);
}

TEST_F(RestoreTest, AFailureAtAnyStepLeavesTheOpenLibraryAsItWas) {
    // Set before the failures so that the test can see the mode being put back; dumps only read
    // and still work under it.
    exec_or_fail(b.connection, "PRAGMA query_only = ON");
    const struct {
        RestoreStep step;
        // Here it is 2 throughout, the RestoreFailed that the get_if below asks for.
        std::size_t error_index;  // of RestoreError
        // A failure while preparing leaves the folder behind once it has been made; a failure
        // after the preparation removes it.
        bool working_folder_left;
    } cases[] = {
        {RestoreStep::prepare_folder, 2, false},     {RestoreStep::prepare_read_copy, 2, true},
        {RestoreStep::prepare_copy, 2, true},        {RestoreStep::prepare_inspect, 2, true},
        {RestoreStep::prepare_open, 2, true},        {RestoreStep::prepare_clear_sync, 2, true},
        {RestoreStep::prepare_capture_off, 2, true}, {RestoreStep::prepare_clear_pictures, 2, true},
        {RestoreStep::prepare_checkpoint, 2, true},  {RestoreStep::query_only_off, 2, false},
        {RestoreStep::open_working_copy, 2, false},  {RestoreStep::copy_into_library, 2, false},
    };
    // The cases share one B, so each finds the files that the earlier ones left in its backups
    // folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(restore_step_name(c.step)));
        const auto copies_before = before_restore_copies().size();
        const auto result = restore_open(failing_at(c.step));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().index(), c.error_index);
        const auto* failed = std::get_if<RestoreFailed>(&result.error());
        ASSERT_NE(failed, nullptr);
        // The text has to name the step, which shows that the injected failure ended the restore
        // and not some other error.
        EXPECT_NE(failed->text.find(restore_step_name(c.step)), std::string::npos) << failed->text;
        EXPECT_EQ(dump_library(b.connection), b_before);
        EXPECT_EQ(scalar_int(b.connection, "PRAGMA query_only"), 1);
        EXPECT_EQ(fs::exists(working_folder()), c.working_folder_left);
        // A before-restore copy is written only once the copy is prepared, and is kept.
        const bool prepared = c.step == RestoreStep::query_only_off ||
                              c.step == RestoreStep::open_working_copy ||
                              c.step == RestoreStep::copy_into_library;
        // The bool adds 0 or 1, and two copies are kept at most. For the last three cases the
        // count goes from 0 to 1, from 1 to 2, and then stays at min(3, 2) = 2.
        EXPECT_EQ(before_restore_copies().size(),
                  std::min<std::size_t>(copies_before + prepared, 2));
        // Purges are carried over only after B's content has been replaced, so no failure up to
        // that point may reach the callback.
        EXPECT_TRUE(purges_from.empty());
    }
}

TEST_F(RestoreTest, NoConsistentCopyOfTheOpenLibraryMeansNoRestore) {
    RestoreHooks hooks;
    // Both ways of making the copy have to fail: with only the first one failing, the backup
    // interface takes over and the restore goes on. The error lists both failures in the order
    // they were tried.
    hooks.fail = [](RestoreStep s) {
        return s == RestoreStep::before_restore_vacuum || s == RestoreStep::before_restore_backup;
    };
    const auto result = restore_open(hooks);
    ASSERT_FALSE(result.has_value());
    const auto* failed = std::get_if<BeforeRestoreCopyFailed>(&result.error());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text,
              "injected failure: before_restore_vacuum; injected failure: before_restore_backup");
    EXPECT_EQ(dump_library(b.connection), b_before);
    EXPECT_TRUE(before_restore_copies().empty());
    EXPECT_FALSE(fs::exists(working_folder()));
}

TEST_F(RestoreTest, WithoutVacuumTheBackupInterfaceMakesTheCopyBeforeRestore) {
    auto hooks = failing_at(RestoreStep::before_restore_vacuum);
    int waits = 0;
    // Counts the pauses instead of sleeping. No other connection holds B, so the backup must
    // finish without a single one.
    hooks.wait = [&](std::chrono::milliseconds) { ++waits; };
    const auto done = restore_open(hooks);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(waits, 0);
    // The copy has to stand alone: content left in a log would be missing from the database file
    // itself.
    EXPECT_FALSE(fs::exists(done->before_restore_copy.string() + "-wal"));
    EXPECT_FALSE(
        fs::exists(b.backups / (done->before_restore_copy.filename().string() + ".partial")));
    EXPECT_EQ(dump_library_file(done->before_restore_copy), b_before);
    EXPECT_EQ(dump_library(b.connection), a_dump);
}

TEST_F(RestoreTest, FailuresAfterTheCopyOnlyWarn) {
    // By these steps B already holds A's content, so a failure becomes a line on stderr and the
    // restore still counts as done.
    const struct {
        RestoreStep step;
        const char* line;
    } cases[] = {
        {RestoreStep::carry_over_purges, "The purges of the replaced library were not kept: "},
        {RestoreStep::clean_tag_names, "The tag names of the restored library were not cleaned: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(restore_step_name(c.step)));
        ::testing::internal::CaptureStderr();
        const auto done = restore_open(failing_at(c.step));
        // Fetched before the first ASSERT, because a fatal failure returns from the test and would
        // leave the capture running.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done.has_value());
        EXPECT_NE(err.find(std::string(c.line) +
                           "injected failure: " + std::string(restore_step_name(c.step)) + "\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(dump_library(b.connection), a_dump);
    }
}

TEST_F(RestoreTest, AFailureAtAnyStepLeavesAFailedLibraryFileAsItWas) {
    make_b_fail_to_open();
    const auto b_bytes = file_bytes(b.db_path);
    // Not all failures are of one kind here: failing to move the library aside gives alternative
    // 1, while the other steps give 2.
    const struct {
        RestoreStep step;
        std::size_t error_index;
    } cases[] = {
        {RestoreStep::prepare_folder, 2},     {RestoreStep::prepare_copy, 2},
        {RestoreStep::prepare_inspect, 2},    {RestoreStep::prepare_open, 2},
        {RestoreStep::prepare_clear_sync, 2}, {RestoreStep::prepare_checkpoint, 2},
        {RestoreStep::move_library_aside, 1}, {RestoreStep::replace_file, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(restore_step_name(c.step)));
        const auto result = restore_closed(failing_at(c.step));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().index(), c.error_index);
        EXPECT_EQ(file_bytes(b.db_path), b_bytes);
        // An empty list means that a library already moved aside is back under its own name, not
        // left behind as a before-restore copy.
        EXPECT_TRUE(before_restore_copies().empty());
    }
    // B still fails to open, just as before the attempts, so none of them left it half replaced.
    EXPECT_FALSE(b.open().has_value());
}

TEST_F(RestoreTest, APickedCopyWithObjectsOfItsOwnIsRefused) {
    const struct {
        const char* name;
        const char* sql;
        const char* detail_part;
    } cases[] = {
        {"trigger",
         "CREATE TRIGGER grab AFTER UPDATE ON bookmarks BEGIN DELETE FROM bookmarks; END",
         "unexpected trigger \"grab\""},
        {"view", "CREATE VIEW everything AS SELECT * FROM bookmarks", "unexpected view"},
        {"table", "CREATE TABLE notes_of_mine (x)", "unexpected table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case; otherwise the trigger of the first case would still be in
        // the file for the later ones.
        pick_copy_of_a();
        {
            auto edit = open_fixture(copy.string());
            exec_or_fail(edit, c.sql);
        }
        // The closed form is used here although B is open, which works because the refusal comes
        // before B's file is touched.
        for (const bool open : {true, false}) {
            const auto result = open ? restore_open() : restore_closed();
            ASSERT_FALSE(result.has_value());
            const auto* refused = std::get_if<RestoreRefused>(&result.error());
            ASSERT_NE(refused, nullptr);
            // The refusal wraps the problem found by the inspection, so the detail has the same
            // wording as in a direct inspection.
            const auto* damaged = std::get_if<FileDamaged>(&refused->problem);
            ASSERT_NE(damaged, nullptr);
            EXPECT_NE(damaged->detail.find(c.detail_part), std::string::npos) << damaged->detail;
            EXPECT_FALSE(fs::exists(working_folder()));
            EXPECT_TRUE(before_restore_copies().empty());
        }
        EXPECT_EQ(dump_library(b.connection), b_before);
    }
}

TEST_F(RestoreTest, ANewerCopyIsRefusedBeforeAnythingIsWritten) {
    {
        auto edit = open_fixture(copy.string());
        exec_or_fail(edit, "PRAGMA user_version = 16");
    }
    const auto result = restore_open();
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<RestoreRefused>(result.error()));
    EXPECT_EQ(std::get<RestoreRefused>(result.error()).problem,
              LibraryFileProblem(FileNewer{16, 15}));
    // The folder itself must be absent, which shows that neither a working folder nor a
    // before-restore copy was started.
    EXPECT_FALSE(fs::exists(b.backups));
}

TEST_F(RestoreTest, ALibraryHeldBusyKeepsItsContentAndQueryOnly) {
    exec_or_fail(b.connection, "PRAGMA query_only = ON");
    auto other = db::testing::open_or_fail(b.db_path.string());
    // BEGIN IMMEDIATE takes the write lock and the open transaction keeps it, so the restore can
    // read B but never gets to write it.
    exec_or_fail(other, "BEGIN IMMEDIATE; INSERT INTO app_settings (key, value) VALUES ('x', 'y')");
    int waits = 0;
    RestoreHooks hooks;
    // Stands in for the real pause, so the restore's full patience of 100 times 50 ms, five
    // seconds, passes without the test waiting for it.
    hooks.wait = [&](std::chrono::milliseconds pause) {
        EXPECT_EQ(pause, std::chrono::milliseconds(50));
        ++waits;
    };
    const auto result = restore_open(hooks);
    // Ends the other transaction before any assertion can return, so the lock is gone when B is
    // examined.
    exec_or_fail(other, "ROLLBACK");
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<RestoreFailed>(result.error()));
    EXPECT_EQ(std::get<RestoreFailed>(result.error()).text, "the library stayed busy");
    EXPECT_EQ(waits, 100);
    EXPECT_EQ(dump_library(b.connection), b_before);
    EXPECT_EQ(scalar_int(b.connection, "PRAGMA query_only"), 1);
    // The library's own busy wait is back.
    EXPECT_EQ(scalar_int(b.connection, "PRAGMA busy_timeout"), k_library_busy_timeout_ms);
}

TEST_F(RestoreTest, AQueryOnlyLibraryIsWritableAfterARestore) {
    exec_or_fail(b.connection, "PRAGMA query_only = ON");
    ASSERT_TRUE(restore_open().has_value());
    // Success and failure differ here: a failed restore puts the read-only mode back, a finished
    // one leaves the library writable.
    EXPECT_EQ(scalar_int(b.connection, "PRAGMA query_only"), 0);
}

TEST_F(RestoreTest, AnOlderCopyIsMigratedInsideTheWorkingFolder) {
    TempFolder temp;
    copy = temp.file("old.db");
    build_library(copy.string(), 9);
    {
        auto c = open_fixture(copy.string());
        exec_or_fail(
            c,
            "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
            "('u1', 'https://old.example/', 'Old', 'old.example', "
            "'2020-01-01T00:00:00.000Z', '2020-01-01T00:00:00.000Z')");
    }
    const auto done = restore_open();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->bookmarks, 1u);
    // The copy was made at version 9, so it has to reach 15 on its way into B.
    EXPECT_EQ(scalar_int(b.connection, "PRAGMA user_version"), 15);
    EXPECT_EQ(text_of(b.connection, "SELECT url FROM bookmarks"), "https://old.example/");
    EXPECT_FALSE(fs::exists(working_folder()));
    // Migrating the copy must not leave a migration backup among B's own backups.
    EXPECT_FALSE(fs::exists(b.backups / "noraltac.before-v15.db"));
}

TEST_F(RestoreTest, PictureAddressesOfPrivateHostsAreCleared) {
    const struct {
        const char* address;
        bool kept;
    } cases[] = {
        {"https://cdn.example.com/a.png", true},
        {"http://93.184.216.34/i.png", true},
        // Documentation ranges are public to the guard: the tests' own servers use them.
        {"http://203.0.113.10/i.png", true},
        {"http://localhost/a.png", false},
        {"http://printer.local./a.png", false},
        {"http://app.localhost:8080/", false},
        {"ftp://files.example.com/a.png", false},
        {"http://10.1.2.3/a.png", false},
        {"http://[::1]/a.png", false},
        {"http://[fe80::1]/a.png", false},
        {"http://192.168.0.10/x", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        // The address doubles as the title, so the row can be found again in B even after both
        // picture columns were cleared. Appending it to the URL also keeps the bookmarks'
        // addresses distinct.
        const auto id = a.add(std::string("https://pic.example/") + c.address, c.address);
        ASSERT_TRUE(a.connection.execute(
            "UPDATE bookmarks SET image_url = ?2, favicon_url = ?2 WHERE id = ?1", id, c.address));
    }
    // Needed because A has changed since the set-up made its copy.
    pick_copy_of_a();
    ASSERT_TRUE(restore_open().has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Ties the table to the guard function itself: if its rules change, this line fails next
        // to the clean-up results and shows which of the two moved.
        EXPECT_EQ(url::is_fetchable_url_text(c.address), c.kept);
        auto st = b.connection.prepare(
            "SELECT image_url IS NOT NULL, favicon_url IS NOT NULL FROM bookmarks WHERE title = "
            "?1");
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(st->bind_all(std::string(c.address)));
        // value_or(false) makes a failed step count like a missing row, so both stop the test
        // here.
        ASSERT_TRUE(st->step().value_or(false));
        EXPECT_EQ(*st->column_int64(0), c.kept);
        EXPECT_EQ(*st->column_int64(1), c.kept);
    }
}

// An address that is no text cannot be judged: the clean-up fails and clears nothing in
// that column (a blob could otherwise hide anything, and the caller must not restore).
TEST_F(RestoreTest, APictureColumnHoldingABlobEndsTheCleanUpAndClearsNothingThere) {
    const auto first = a.add("https://blob-one.example/", "blob one");
    const auto second = a.add("https://blob-two.example/", "blob two");
    // X'00ff' is a blob literal, so the column holds bytes instead of text.
    ASSERT_TRUE(a.connection.execute(
        "UPDATE bookmarks SET image_url = 'http://localhost/a.png', favicon_url = X'00ff' "
        "WHERE id = ?1",
        first));
    ASSERT_TRUE(a.connection.execute(
        "UPDATE bookmarks SET image_url = 'http://10.0.0.1/', favicon_url = 'http://[::1]/' "
        "WHERE id = ?1",
        second));
    // Called directly on A, without a restore around it, so that what is left in each column can
    // be counted.
    const auto cleared = clear_non_public_picture_addresses(a.connection);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().message,
              "the favicon_url of bookmark " + std::to_string(first) + " is not text");
    // The image column was judged whole before the icon column was read.
    EXPECT_EQ(scalar_int(a.connection, "SELECT count(*) FROM bookmarks WHERE image_url IS NULL "
                                       "AND id IN (" + std::to_string(first) + "," +
                                           std::to_string(second) + ")"),
              2);
    // The second bookmark's icon points to the loopback address and would normally be cleared. It
    // stays because the column is given up before anything in it is changed.
    EXPECT_EQ(scalar_int(a.connection, "SELECT count(*) FROM bookmarks WHERE favicon_url IS NOT "
                                       "NULL AND id IN (" + std::to_string(first) + "," +
                                           std::to_string(second) + ")"),
              2);

    // Now the blob is in the image column, which is judged first, so the icon column is never
    // reached and its loopback address stays. X'41' is the byte of the letter A, but a blob is
    // refused whatever it spells.
    ASSERT_TRUE(a.connection.execute(
        "UPDATE bookmarks SET image_url = X'41', favicon_url = 'http://[::1]/' WHERE id = ?1",
        second));
    EXPECT_FALSE(clear_non_public_picture_addresses(a.connection).has_value());
    EXPECT_EQ(scalar_int(a.connection, "SELECT count(*) FROM bookmarks WHERE favicon_url IS NOT "
                                       "NULL AND id = " + std::to_string(second)),
              1);
}

TEST_F(RestoreTest, SyncStateOfTheCopyIsClearedAndTheLibrarysSetUpAgain) {
    give_library_a_replica(a.connection);
    // Gives A rows that carry sync positions, so the checks below have something that must have
    // been cleared from the copy.
    exec_or_fail(a.connection,
                 "INSERT INTO tombstones (uid, kind, deleted_at, purged_at, hlc, origin, counter) "
                 "VALUES ('gone', 'bookmark', '2024-01-01T00:00:00.000Z', "
                 "'2024-01-01T00:00:00.000Z', 5, 1, 1);"
                 "INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) "
                 "VALUES (2, 1, -1, 5, 1, 1)");
    pick_copy_of_a();
    // B gets its replica after A's copy was made; its settings are the ones to carry over, not
    // A's.
    give_library_a_replica(b.connection);

    // The successful round has to come first, because sync_failure stays set once it has a value.
    for (const bool sync_fails : {false, true}) {
        SCOPED_TRACE(sync_fails);
        sync_settings_given.clear();
        if (sync_fails)
            sync_failure = "no replica today";
        ::testing::internal::CaptureStderr();
        const auto done = restore_open();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done.has_value());
        // These stay empty even when the callback succeeds, since the recording callback sets
        // nothing up again.
        for (const char* table : {"sync_clock", "sync_vector", "sync_origins", "sync_meta"})
            EXPECT_EQ(scalar_int(b.connection, std::string("SELECT count(*) FROM ") + table), 0)
                << table;
        EXPECT_EQ(scalar_int(b.connection,
                             "SELECT count(*) FROM tombstones WHERE hlc IS NOT NULL "
                             "OR origin IS NOT NULL OR counter IS NOT NULL"),
                  0);
        // The tombstone itself survives; only its sync columns become NULL.
        EXPECT_EQ(scalar_int(b.connection, "SELECT count(*) FROM tombstones"), 1);
        if (!sync_fails) {
            // The settings B had, without its replica id.
            ASSERT_EQ(sync_settings_given.size(), 1u);
            ASSERT_EQ(sync_settings_given[0].size(), 1u);
            // Only the clock is handed on. The replica id is left out, so that B does not go on
            // under its old identity with other content.
            EXPECT_EQ(sync_settings_given[0][0].first, "hlc");
            EXPECT_EQ(err.find("Sync stays off"), std::string::npos);
            // The next restore finds B's sync on again, as the carry-over would leave it.
            give_library_a_replica(b.connection);
        } else {
            // Losing sync does not undo the restore: the result is still a success, and the reason
            // appears on stderr.
            EXPECT_NE(err.find("Sync stays off after the restore: no replica today\n"),
                      std::string::npos)
                << err;
        }
    }
}

TEST_F(RestoreTest, EachRestoreStartsAfreshAndTwoBeforeRestoreCopiesStay) {
    std::vector<fs::path> made;
    for (int i = 0; i < 3; ++i) {
        // Plants a leftover as an interrupted restore might; it must neither stop the next restore
        // nor survive it.
        fs::create_directories(working_folder() / "left-over");
        const auto done = restore_open();
        ASSERT_TRUE(done.has_value());
        made.push_back(done->before_restore_copy);
    }
    auto kept = before_restore_copies();
    // A directory is listed in no fixed order. The names sort in the order the copies were made,
    // so after three restores the first is gone and the last two remain.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<fs::path>{made[1], made[2]}));
    EXPECT_FALSE(fs::exists(working_folder()));
}

// Both kinds of log follow their database, and what moved goes back when one cannot: a log
// left behind would be read into the next file of that name.
TEST(MoveDatabaseFile, TheFilesGoBackWhenALogCannotFollow) {
    for (const char* log : {"-wal", "-journal"}) {
        SCOPED_TRACE(log);
        TempFolder temp;
        const fs::path from = temp.file("a.db");
        const fs::path to = temp.file("b.db");
        write_file(from, "main");
        write_file(from.string() + log, "log");
        write_file(from.string() + "-shm", "shm");
        // A directory with something in it at the log's target name makes the move of the log fail
        // after the test has let everything else be movable.
        fs::create_directories(to.string() + log + "/blocker");
        // The result is true when the move failed, so this expects a failure and the same check
        // further down expects success.
        EXPECT_TRUE(move_database_file(from, to));
        // The main file must be back under its old name with its log, because a database without
        // its log can lack committed content.
        EXPECT_EQ(file_bytes(from), "main");
        EXPECT_EQ(file_bytes(from.string() + log), "log");
        EXPECT_FALSE(fs::exists(to));

        // With the blocker gone the same files are moved again, which also shows that the failed
        // attempt left them fit for another try.
        fs::remove_all(to.string() + log);
        EXPECT_FALSE(move_database_file(from, to));
        EXPECT_EQ(file_bytes(to), "main");
        EXPECT_EQ(file_bytes(to.string() + log), "log");
        // The shared-memory file is only an index that SQLite rebuilds from the log, so it is
        // enough that none stays at the old name.
        EXPECT_FALSE(fs::exists(from.string() + "-shm"));
        EXPECT_FALSE(fs::exists(from));
        EXPECT_FALSE(fs::exists(from.string() + log));
    }
}

}  // namespace
}  // namespace nt::store::testing
