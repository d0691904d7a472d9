#include "core/transaction.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/db_test_support.hpp"
#include "core/error.hpp"

namespace nt::db {
namespace {

using testing::open_or_fail;
using testing::scalar_int;
using testing::TempFolder;

class TransactionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(db.exec_batch(R"sql(
            PRAGMA foreign_keys = ON;
            CREATE TABLE parent(id INTEGER PRIMARY KEY);
            CREATE TABLE child(id INTEGER PRIMARY KEY,
                               parent_id INTEGER REFERENCES parent(id)
                                   DEFERRABLE INITIALLY DEFERRED);
            CREATE TABLE t(a INTEGER);
        )sql"));
    }
    std::int64_t rows() { return scalar_int(db, "SELECT count(*) FROM t"); }

    TempFolder folder;
    Connection db = open_or_fail(folder.file("library.db"));
};

TEST_F(TransactionTest, CommitKeepsTheWrites) {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db.in_transaction());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->active());
    EXPECT_FALSE(db.in_transaction());
    EXPECT_FALSE(tx->commit()) << "a transaction commits once";

    auto second = Transaction::begin(db);
    ASSERT_TRUE(second);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(commit_library_transaction(std::move(*second)));

    Connection other = open_or_fail(folder.file("library.db"));
    EXPECT_EQ(scalar_int(other, "SELECT count(*) FROM t"), 2);
}

TEST_F(TransactionTest, EndingWithoutCommitRollsBack) {
    {
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
        EXPECT_EQ(rows(), 1);
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(rows(), 0);

    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->rollback());
    EXPECT_EQ(rows(), 0);

    // A moved-from guard does nothing; the one it moved into still rolls back.
    {
        auto first = Transaction::begin(db);
        ASSERT_TRUE(first);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
        Transaction moved(std::move(*first));
        EXPECT_FALSE(first->active());
    }
    EXPECT_EQ(rows(), 0);

    // Begin inside a transaction fails and leaves the outer one alone.
    auto outer = Transaction::begin(db);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    auto nested = Transaction::begin(db);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind, DbError::Kind::sqlite);
    ASSERT_TRUE(outer->commit());
    EXPECT_EQ(rows(), 1);
}

TEST_F(TransactionTest, FailedCommitIsRolledBack) {
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    // The deferred key is checked only when the transaction commits.
    ASSERT_TRUE(db.execute("INSERT INTO child VALUES (1, 99)"));

    auto committed = commit_library_transaction(std::move(*tx));
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().extended_code, 787);
    EXPECT_EQ(database_error_to_command_error(committed.error()).code, ErrorCode::not_found);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM child"), 0);
}

// A commit, or the RELEASE of an outermost savepoint, blocked by a reader's lock: the
// transaction ends undone (the savepoint's own RELEASE in its rollback is blocked too).
TEST_F(TransactionTest, CommitBlockedByAReaderIsRolledBack) {
    ASSERT_TRUE(db.exec_batch("INSERT INTO t VALUES (1)"));
    const std::function<DbResult<void>()> commits[] = {
        [&]() -> DbResult<void> {
            auto tx = NT_TRY(Transaction::begin(db));
            NT_TRY(db.execute("INSERT INTO t VALUES (2)"));
            return tx.commit();
        },
        [&]() -> DbResult<void> {
            auto sp = NT_TRY(Savepoint::begin(db, "sync"));
            NT_TRY(db.execute("INSERT INTO t VALUES (2)"));
            return sp.release();
        },
    };
    for (const auto& commit : commits) {
        Connection reader = open_or_fail(folder.file("library.db"));
        ASSERT_TRUE(reader.exec_batch("BEGIN; SELECT count(*) FROM t;"));  // holds a shared lock
        auto committed = commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().primary_code, 5);
        EXPECT_FALSE(db.in_transaction());
        ASSERT_TRUE(reader.exec_batch("COMMIT"));
        EXPECT_EQ(rows(), 1);
    }
}

TEST_F(TransactionTest, SavepointsUndoOnlyTheirOwnPart) {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    {
        auto kept = Savepoint::begin(db, "batch \"one\"");
        ASSERT_TRUE(kept) << kept.error().message;
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(kept->release());
    }
    {
        auto undone = Savepoint::begin(db, "batch");
        ASSERT_TRUE(undone);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (3)"));
        ASSERT_TRUE(undone->rollback());
    }
    {
        auto dropped = Savepoint::begin(db, "batch");
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (4)"));
    }
    EXPECT_TRUE(db.in_transaction()) << "rolling back a savepoint keeps the transaction";
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(db.query_row("SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)",
                           [](const Row& r) { return r.get<std::string>(0); }),
              "1,2");
}

TEST_F(TransactionTest, OutermostSavepointThatCannotBeReleasedIsRolledBack) {
    auto sp = Savepoint::begin(db, "sync");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(db.execute("INSERT INTO child VALUES (1, 99)"));
    auto released = sp->release();
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().extended_code, 787);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(rows(), 0);
}

// An outermost savepoint interrupted at any step of its life, the commit of a full-text
// table's pending terms included, leaves no transaction open and its writes all kept or all
// undone.
TEST_F(TransactionTest, OutermostSavepointInterruptedAtEveryStepEndsItsTransaction) {
    ASSERT_TRUE(db.exec_batch("CREATE VIRTUAL TABLE words USING fts5(w)"));
    struct Interrupt {
        int at = 0;
        int steps = 0;
        static int handler(void* self) {
            auto* i = static_cast<Interrupt*>(self);
            return ++i->steps == i->at ? 1 : 0;
        }
    };
    const auto run = [&] {
        auto sp = Savepoint::begin(db, "sync");
        if (!sp)
            return false;
        return db.execute("INSERT INTO t VALUES (1)") &&
               db.execute("INSERT INTO words VALUES ('one two three')") && sp->release();
    };
    bool completed = false;
    for (int at = 1; !completed && at < 1000; ++at) {
        SCOPED_TRACE("step " + std::to_string(at));
        Interrupt interrupt{at, 0};
        sqlite3_progress_handler(db.raw(), 1, &Interrupt::handler, &interrupt);
        const bool ran = run();
        sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
        completed = interrupt.steps < at;
        ASSERT_FALSE(db.in_transaction());
        // An interrupt at the last step of the commit reports a failure of a commit made.
        const std::int64_t kept = rows();
        ASSERT_EQ(scalar_int(db, "SELECT count(*) FROM words"), kept);
        ASSERT_EQ(kept, ran ? 1 : kept);
        if (!completed) {
            ASSERT_TRUE(db.exec_batch("DELETE FROM t; DELETE FROM words"));
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM words WHERE words MATCH 'two'"), 1);
}

TEST_F(TransactionTest, IdListsMatchRowsThroughJsonEach) {
    ASSERT_TRUE(db.exec_batch(
        "WITH RECURSIVE n(i) AS (SELECT -5 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
        "INSERT INTO t SELECT i FROM n;"));
    struct Case {
        std::vector<std::int64_t> ids;
        const char* text;
        const char* matched;
    };
    const Case cases[] = {
        {{3, 17, 42}, "[3,17,42]", "3,17,42"},
        {{}, "[]", ""},
        {{5}, "[5]", "5"},
        {{-5, 100, 0}, "[-5,100,0]", "-5,0"},
        {{INT64_MIN, INT64_MAX}, "[-9223372036854775808,9223372036854775807]", ""},
    };
    auto st = db.prepare(
        "SELECT coalesce(group_concat(a), '') FROM "
        "(SELECT a FROM t WHERE a IN (SELECT value FROM json_each(?1)) ORDER BY a)");
    ASSERT_TRUE(st);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string param = ids_to_json_sql_param(c.ids);
        EXPECT_EQ(param, c.text);
        ASSERT_TRUE(st->bind(1, param));
        EXPECT_EQ(st->query_row([](const Row& r) { return r.get<std::string>(0); }), c.matched);
    }
    // The values come back as 64-bit integers, the extremes included.
    const std::int64_t extremes[] = {INT64_MIN, INT64_MAX};
    EXPECT_EQ(
        db.query_row(
            "SELECT max(value) FROM json_each(?1)",
            [](const Row& r) { return r.get<std::int64_t>(0); }, ids_to_json_sql_param(extremes)),
        INT64_MAX);
}

}  // namespace
}  // namespace nt::db
