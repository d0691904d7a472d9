/*
 * Provokes real failures under the command frame and checks the answer each one becomes:
 * exceptions that poison a lock, SQLite errors, a locked database and a failed task. Small jobs go
 * straight through run_library_job by way of library_job(), while ok() and failed() send whole
 * commands through the dispatcher. Both work on the fixture's one DbState, so a lock poisoned by a
 * job is seen by the commands after it. A poisoned lock stays so for the rest of its test, and the
 * next test starts with a new DbState.
 */
#include "commands/frame.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "commands/commands_fixture.hpp"
#include "core/runtime_asio.hpp"

namespace nt::commands {
namespace {

using testing::CommandsFixture;

class FrameTest : public CommandsFixture {
  protected:
    // Runs a library job from a task on the runtime, as a command's task does.
    template <typename F>
    CommandResult<int> library_job(F fn) {
        auto task = run_library_job(app(), db, std::move(fn));
        // get() blocks the test's thread until the runtime has finished the task. Two results are
        // nested: the outer one says whether the task itself ended well, the inner one is the
        // job's CommandResult, which the tests examine.
        auto done = spawn_future(runtime, std::move(task)).get();
        EXPECT_TRUE(done);
        return done ? std::move(*done) : CommandResult<int>(std::unexpected(internal_error("")));
    }

    // Reads the table directly, without a command, so it needs only the library lock and works
    // while the journal is poisoned. A missing row or a failed query gives an empty string.
    std::string title_of(std::int64_t id) {
        auto connection = db->connection.lock();
        EXPECT_TRUE(connection);
        auto title = (*connection)
                         ->query_row(
                             "SELECT title FROM bookmarks WHERE id = ?1",
                             [](const db::Row& row) { return row.get<std::string>(0); }, id);
        return title ? *title : "";
    }
};

// The same payload is expected for the library lock and the journal lock; the text does not tell
// which one failed.
const nlohmann::json k_poisoned = {{"code", "internal"},
                                   {"message", "poisoned lock: another task failed inside"}};

TEST_F(FrameTest, AJobThatThrowsUnderTheLibraryLockPoisonsItForEveryLaterCommand) {
    // Added before the job throws, because add() needs the library lock and could not get it
    // afterwards.
    const auto id = add("https://a.example/", "A");
    const auto thrown = library_job(
        [](db::Connection&) -> db::DbResult<int> { throw std::runtime_error("the job broke"); });
    // The exception does not escape the task: its what() text becomes the message of an internal
    // error.
    EXPECT_EQ(thrown, CommandResult<int>(std::unexpected(internal_error("the job broke"))));
    EXPECT_TRUE(db->connection.is_poisoned());

    EXPECT_EQ(failed("get_counts"), k_poisoned);
    EXPECT_EQ(failed("get_bookmarks", R"({"query":{}})"), k_poisoned);
    EXPECT_EQ(
        failed("update_bookmark", R"({"id":)" + std::to_string(id) + R"(,"patch":{"title":"B"}})"),
        k_poisoned);
    EXPECT_EQ(failed("undo"), k_poisoned);
    // No event for a failure, and nothing changed.
    EXPECT_EQ(run("trash_bookmark", R"({"id":)" + std::to_string(id) + "}").size(), 1u);
    EXPECT_FALSE(db->connection.lock());
}

TEST_F(FrameTest, APoisonedJournalLockFailsOnlyTheEditsThatUndoCanTakeBack) {
    const auto id = add("https://a.example/", "A");
    const std::string one = std::to_string(id);
    // A holder of the journal lock alone that failed inside.
    try {
        // The guard lives inside the try block, so the exception destroys it while unwinding, and
        // that is what poisons the journal.
        auto journal = db->journal.lock();
        ASSERT_TRUE(journal);
        throw std::runtime_error("failed while holding the journal");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(db->journal.is_poisoned());
    ASSERT_FALSE(db->connection.is_poisoned());

    EXPECT_EQ(failed("update_bookmark", R"({"id":)" + one + R"(,"patch":{"title":"B"}})"),
              k_poisoned);
    EXPECT_EQ(failed("trash_bookmark", R"({"id":)" + one + "}"), k_poisoned);
    EXPECT_EQ(failed("restore_bookmark", R"({"id":)" + one + "}"), k_poisoned);
    EXPECT_EQ(failed("bulk_update", R"({"ids":[)" + one + R"(],"change":{"action":"trash"}})"),
              k_poisoned);
    EXPECT_EQ(failed("undo"), k_poisoned);
    // The refused update left no partial change behind.
    EXPECT_EQ(title_of(id), "A");

    // Reads and the writes that record nothing still work; the library lock was released.
    EXPECT_EQ(ok("get_counts")["total"], 1);
    EXPECT_EQ(ok("get_bookmark_ids", R"({"query":{}})"), nlohmann::json::array({id}));
    EXPECT_EQ(
        ok("set_reading_progress", R"({"id":)" + one + R"(,"progress":0.5})")["reading_progress"],
        0.5);
    EXPECT_FALSE(db->connection.is_poisoned());
}

// Real SQLite failures through the frame: the code by the table, the message SQLite gave.
TEST_F(FrameTest, DatabaseFailuresAreMappedByTheirResultCodes) {
    // The row ('a', 'x', 1) is what the first two cases collide with; column c may be null, so
    // only the case that sets it tests the foreign key.
    sql("CREATE TABLE t (k TEXT PRIMARY KEY, u TEXT UNIQUE, n INTEGER NOT NULL CHECK (n > 0),"
        " c INTEGER REFERENCES collections(id));"
        "INSERT INTO t (k, u, n) VALUES ('a', 'x', 1)");
    struct Case {
        const char* sql;
        ErrorCode code;
        const char* message;
    };
    // Each INSERT breaks one rule. The second has a new key 'b' but the taken u 'x'; NULL for n
    // passes the CHECK, since NULL > 0 is not false, and fails on NOT NULL alone. A failed INSERT
    // leaves no row, so later cases can use 'b' and 'y' again.
    const Case cases[] = {
        {"INSERT INTO t (k, u, n) VALUES ('a', 'y', 1)", ErrorCode::conflict,
         "UNIQUE constraint failed: t.k"},
        {"INSERT INTO t (k, u, n) VALUES ('b', 'x', 1)", ErrorCode::conflict,
         "UNIQUE constraint failed: t.u"},
        {"INSERT INTO t (k, u, n, c) VALUES ('b', 'y', 1, 999)", ErrorCode::not_found,
         "FOREIGN KEY constraint failed"},
        {"INSERT INTO t (k, u, n) VALUES ('b', 'y', 0)", ErrorCode::invalid_request,
         "CHECK constraint failed: n > 0"},
        {"INSERT INTO t (k, u, n) VALUES ('b', 'y', NULL)", ErrorCode::invalid_request,
         "NOT NULL constraint failed: t.n"},
        {"SELECT absent FROM t", ErrorCode::database_error, "no such column: absent"},
    };
    for (const auto& c : cases) {
        const auto r = library_job([&c](db::Connection& connection) -> db::DbResult<int> {
            NT_TRY(connection.exec_batch(c.sql));
            return 0;
        });
        // Must be an ASSERT, as the lines below read error(), which exists only on failure.
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error().message, c.message) << c.sql;
        EXPECT_EQ(r.error().code, c.code) << c.sql;
        EXPECT_EQ(r.error().detail, std::nullopt) << c.sql;
    }
    // Finding no row is an error of query_row, and the frame answers it with not_found.
    const auto none = library_job([](db::Connection& connection) -> db::DbResult<int> {
        return connection.query_row("SELECT 1 FROM t WHERE k = 'missing'",
                                    [](const db::Row& row) { return row.get<int>(0); });
    });
    EXPECT_EQ(none, CommandResult<int>(std::unexpected(
                        CommandError{"Query returned no rows", ErrorCode::not_found, {}})));
    // The frame leaves the connection usable and the lock sound.
    EXPECT_FALSE(db->connection.is_poisoned());
    EXPECT_EQ(ok("get_counts")["total"], 0);
}

TEST_F(FrameTest, ABusyLibraryAnswersDatabaseBusy) {
    // A second connection holds the write lock.
    auto other = db::Connection::open((folder / "noraltac.db").string());
    ASSERT_TRUE(other);
    // Added before the other connection begins its transaction, which would block this write too.
    const auto id = add("https://a.example/", "A");
    ASSERT_TRUE(other->exec_batch("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE"));
    // The timeout is a setting of each connection. With 0, SQLite reports the held lock at once
    // and does not wait for it.
    sql("PRAGMA busy_timeout = 0");
    const auto e = failed("bulk_update",
                          R"({"ids":[)" + std::to_string(id) + R"(],"change":{"action":"trash"}})");
    EXPECT_EQ(e, error("database_busy", "database is locked"));
    ASSERT_TRUE(other->exec_batch("ROLLBACK"));
}

// A plain conversion, so it needs neither the fixture nor a library.
TEST(JoinError, IsTheInternalErrorWithTheRuntimesText) {
    EXPECT_EQ(join_error_to_command_error(TaskError{"boom"}), internal_error("boom"));
}

}  // namespace
}  // namespace nt::commands
