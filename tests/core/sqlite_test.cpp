/*
 * Runs the SQLite wrapper against real databases and compares the outcome with SQLite's own result
 * codes and type rules. A connection prepares statements; a statement takes bindings and is then
 * executed, stepped, or given a mapper that turns a row into a value. Failures come back as
 * DbError values whose kind tells an error from SQLite apart from a misuse the wrapper refused and
 * from a missing row. The fixtures give each test a new folder, so no data carries over. Further
 * tests copy whole databases, register SQL functions, inspect the linked binary and count commits
 * through a listener.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/db_test_support.hpp"
#include "core/error.hpp"

namespace nt::db {
namespace {

using testing::open_or_fail;
using testing::scalar_int;
using testing::TempFolder;

class SqliteTest : public ::testing::Test {
  protected:
    // Declared before the connection, so the database is closed before its folder goes away.
    TempFolder folder;
    Connection db = open_or_fail(folder.file("test.db"));
};

TEST_F(SqliteTest, RoundTripsEveryValueType) {
    ASSERT_TRUE(db.exec_batch("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"));
    auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(insert) << insert.error().message;
    const Blob blob = {0, 1, 0xff};
    // The explicit length keeps the embedded zero byte; built from the bare literal, the string
    // would end after the first letter.
    const std::string text("a\0b", 3);
    // The integer is one beyond 2^53 in magnitude, which a double cannot hold, so a detour through
    // floating point would change it. The empty optional is stored as NULL.
    ASSERT_TRUE(insert->bind_all(std::int64_t{-9007199254740993}, 2.5, std::string_view(text), blob,
                                 std::optional<std::string>()));
    ASSERT_EQ(insert->execute(), 1);
    EXPECT_EQ(db.last_insert_rowid(), 1);
    EXPECT_EQ(db.changes(), 1);

    auto select = db.prepare("SELECT i, r, s, b, n FROM t");
    ASSERT_TRUE(select);
    auto row = select->query_row(
        [](const Row& r) -> DbResult<std::tuple<std::int64_t, double, std::string, Blob, bool>> {
            auto i = r.get<std::int64_t>(0);
            auto d = r.get<double>(1);
            auto s = r.get<std::string>(2);
            auto b = r.get<Blob>(3);
            // This is a result holding a bool, so the test below asks whether the read worked, not
            // whether the column was NULL.
            auto n = r.is_null(4);
            if (!i || !d || !s || !b || !n)
                return std::unexpected(DbError::other("read failed"));
            return std::tuple{*i, *d, *s, *b, *n};
        });
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(std::get<0>(*row), -9007199254740993);
    EXPECT_EQ(std::get<1>(*row), 2.5);
    EXPECT_EQ(std::get<2>(*row), text);
    EXPECT_EQ(std::get<3>(*row), blob);
    EXPECT_TRUE(std::get<4>(*row));
}

TEST_F(SqliteTest, BindsEachKindOfValue) {
    struct Case {
        const char* name;
        // Each case is a lambda so that the overload is chosen from the static type of its own
        // argument.
        std::function<DbResult<void>(Statement&)> bind;
        const char* type;
        // quote() renders a value as an SQL literal, which shows its content and keeps text, blob
        // and NULL apart.
        const char* quoted;
    };
    // Some of these could easily turn into another type: a string literal converts to bool as a
    // pointer, and a default string_view has a null data pointer, which SQLite's own text binding
    // takes as NULL.
    const Case cases[] = {
        {"null", [](Statement& s) { return s.bind_null(1); }, "null", "NULL"},
        {"nullptr", [](Statement& s) { return s.bind(1, nullptr); }, "null", "NULL"},
        {"int", [](Statement& s) { return s.bind(1, 42); }, "integer", "42"},
        {"bool", [](Statement& s) { return s.bind(1, true); }, "integer", "1"},
        {"int64 min", [](Statement& s) { return s.bind(1, INT64_MIN); }, "integer",
         "-9223372036854775808"},
        {"double", [](Statement& s) { return s.bind(1, 0.5); }, "real", "0.5"},
        {"literal", [](Statement& s) { return s.bind(1, "it's"); }, "text", "'it''s'"},
        {"string", [](Statement& s) { return s.bind(1, std::string("x")); }, "text", "'x'"},
        {"empty text", [](Statement& s) { return s.bind(1, std::string_view()); }, "text", "''"},
        {"blob",
         [](Statement& s) {
             return s.bind(1, Blob{0xab, 0x01});
         },
         "blob", "X'AB01'"},
        {"empty blob", [](Statement& s) { return s.bind(1, Blob{}); }, "blob", "X''"},
        {"optional empty", [](Statement& s) { return s.bind(1, std::optional<std::int64_t>()); },
         "null", "NULL"},
        {"optional set", [](Statement& s) { return s.bind(1, std::optional<std::int64_t>(7)); },
         "integer", "7"},
    };
    // Both expressions name parameter 1, so one bind serves the two.
    auto st = db.prepare("SELECT typeof(?1), quote(?1)");
    ASSERT_TRUE(st);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SQLite refuses to bind to a statement in the middle of a run, so rebinding here also
        // shows that query_row left the statement reset.
        ASSERT_TRUE(c.bind(*st));
        auto got = st->query_row([](const Row& r) -> DbResult<std::pair<std::string, std::string>> {
            auto type = r.get<std::string>(0);
            auto quoted = r.get<std::string>(1);
            if (!type || !quoted)
                return std::unexpected(DbError::other("read failed"));
            return std::pair{*type, *quoted};
        });
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->first, c.type);
        EXPECT_EQ(got->second, c.quoted);
    }
}

TEST_F(SqliteTest, PreparesExactlyOneStatement) {
    struct Case {
        const char* sql;
        bool accepted;
    };
    // After the first statement, semicolons, white space and comments count as nothing, and an
    // unclosed comment runs to the end of the text. Anything else is refused as a second
    // statement, whether or not it is valid SQL.
    const Case cases[] = {
        {"SELECT 1", true},
        {"SELECT 1;", true},
        {"SELECT 1;;  \n", true},
        {"SELECT 1; -- trailing remark", true},
        {"SELECT 1 /* a */ ; /* b */", true},
        {"SELECT 1; /* never closed", true},
        {"SELECT 1; SELECT 2", false},
        {"SELECT 1; -- remark\nSELECT 2", false},
        {"SELECT 1; DROP TABLE x", false},
        {"SELECT 1; garbage", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto st = db.prepare(c.sql);
        EXPECT_EQ(st.has_value(), c.accepted);
        if (!st) {
            EXPECT_EQ(st.error().kind, DbError::Kind::other);
            EXPECT_NE(st.error().message.find("multiple statements"), std::string::npos);
        }
    }
    // SQLite reports success for text without a statement and hands back a null one; the wrapper
    // turns that into an error.
    auto empty = db.prepare("  -- nothing here");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, DbError::Kind::other);

    auto bad = db.prepare("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, DbError::Kind::sqlite);
    // 1 is SQLITE_ERROR, the general code that also covers syntax errors.
    EXPECT_EQ(bad.error().primary_code, 1);
    EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
}

TEST_F(SqliteTest, RefusesToRunWithMissingOrExtraParameters) {
    ASSERT_TRUE(db.exec_batch("CREATE TABLE t(a, b, c)"));
    auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(insert);
    EXPECT_EQ(insert->parameter_count(), 3);

    // Too few: the statement must not run at all.
    ASSERT_TRUE(insert->bind_all(1, 2));
    // SQLite itself reads an unbound parameter as NULL and would have inserted (1, 2, NULL).
    auto missing = insert->execute();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DbError::Kind::other);
    EXPECT_NE(missing.error().message.find("parameters"), std::string::npos);
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM t"), 0);

    // Too many.
    auto extra = insert->bind_all(1, 2, 3, 4);
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().kind, DbError::Kind::other);
    // Parameter numbers start at 1, so 0 is out of range.
    EXPECT_FALSE(insert->bind(0, 1));

    // A gap in the numbering still counts up to the highest number.
    auto gap = db.prepare("SELECT ?3");
    ASSERT_TRUE(gap);
    ASSERT_TRUE(gap->bind(3, 1));
    // Numbers 1 and 2 do not occur in the text, yet they count as unbound until each has a value.
    EXPECT_FALSE(gap->step());
    ASSERT_TRUE(gap->bind(1, 1));
    ASSERT_TRUE(gap->bind(2, 1));
    EXPECT_TRUE(gap->step());

    // Bindings survive a run; clearing them makes the statement incomplete again.
    ASSERT_TRUE(insert->bind_all(1, 2, 3));
    EXPECT_EQ(insert->execute(), 1);
    EXPECT_EQ(insert->execute(), 1);
    insert->clear_bindings();
    EXPECT_FALSE(insert->execute());
    // The two complete runs each added a row; the one after clearing added none.
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM t"), 2);
}

TEST_F(SqliteTest, ExecuteAnswersChangedRowsAndRefusesRows) {
    ASSERT_TRUE(db.exec_batch("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3);"));
    // Of the rows 1, 2 and 3, two satisfy a >= 2. They become 3 and 4, which leaves 1, 3 and 4.
    EXPECT_EQ(db.execute("UPDATE t SET a = a + 1 WHERE a >= ?1", 2), 2);
    EXPECT_EQ(db.execute("DELETE FROM t WHERE a = 99"), 0);

    // RETURNING makes an insert yield rows too, so it is refused just like a SELECT.
    for (const char* sql : {"SELECT a FROM t", "INSERT INTO t VALUES (4) RETURNING a"}) {
        SCOPED_TRACE(sql);
        auto r = db.execute(sql);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DbError::Kind::other);
        EXPECT_EQ(database_error_to_command_error(r.error()).code, ErrorCode::database_error);
    }
    // A statement that yields nothing is fine, and changed nothing.
    EXPECT_EQ(db.execute("SELECT a FROM t WHERE 0"), 0);
    // sqlite3_changes() keeps the figure of the last INSERT, UPDATE or DELETE, so passing it on
    // unchecked could report an old count for a statement of another sort.
    EXPECT_EQ(db.execute("CREATE TABLE u(b)"), 0);
}

TEST_F(SqliteTest, ReadsColumnsStrictlyByType) {
    // One column for each storage class, and a last one beyond the 32-bit range, whose maximum is
    // 2147483647.
    auto st = db.prepare("SELECT 'text', NULL, 3, 4.5, x'00', 5000000000");
    ASSERT_TRUE(st);
    // step() answers true for a row and false at the end; an error is a third outcome, carried by
    // the result around the bool.
    ASSERT_EQ(st->step(), true);
    EXPECT_EQ(st->column_type(0), ValueType::text);
    EXPECT_EQ(st->get<std::string_view>(0), "text");
    // Asking for an optional makes NULL a valid answer; the same column read as a plain string
    // fails in the table below.
    EXPECT_EQ(st->get<std::optional<std::string>>(1), std::nullopt);
    EXPECT_EQ(st->get<std::optional<std::int64_t>>(2), 3);
    EXPECT_EQ(st->get<double>(2), 3.0);  // a whole number stored in a REAL column
    EXPECT_EQ(st->get<double>(3), 4.5);
    EXPECT_EQ(st->get<Blob>(4), Blob{0});

    struct Bad {
        const char* what;
        DbResult<void> result;
    };
    // Reduces a result of whatever type to its error, so that reads of different types fit in one
    // table. The reads themselves happen while the table is built, with the statement still on its
    // row.
    auto fails = [](auto r) -> DbResult<void> {
        if (r)
            return {};
        return std::unexpected(r.error());
    };
    // SQLite's own column functions would convert here, giving 0 for 'text' as an integer and 4
    // for 4.5, and would answer NULL for a column out of range. The wrapper refuses instead. The
    // valid columns are 0 to 5.
    const Bad bad[] = {
        {"int from text", fails(st->get<std::int64_t>(0))},
        {"text from null", fails(st->get<std::string>(1))},
        {"int from null", fails(st->get<std::int64_t>(1))},
        {"text from int", fails(st->get<std::string>(2))},
        {"int from real", fails(st->get<std::int64_t>(3))},
        {"blob from text", fails(st->get<Blob>(0))},
        {"optional text from int", fails(st->get<std::optional<std::string>>(2))},
        {"int32 overflow", fails(st->get<std::int32_t>(5))},
        {"column past the end", fails(st->get<std::int64_t>(6))},
        {"negative column", fails(st->get<std::int64_t>(-1))},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        ASSERT_FALSE(b.result);
        EXPECT_EQ(b.result.error().kind, DbError::Kind::other);
        EXPECT_EQ(database_error_to_command_error(b.result.error()).code,
                  ErrorCode::database_error);
    }
    // The value that overflowed as a 32-bit read is intact as a 64-bit one, so the failed reads
    // did not disturb the row.
    EXPECT_EQ(st->get<std::int64_t>(5), 5000000000);
    ASSERT_EQ(st->step(), false);
    EXPECT_FALSE(st->get<std::string>(0)) << "no row after the end";
}

TEST_F(SqliteTest, QueryHelpers) {
    ASSERT_TRUE(db.exec_batch("CREATE TABLE t(a); INSERT INTO t VALUES (3), (1), (2);"));
    auto st = db.prepare("SELECT a FROM t WHERE a >= ?1 ORDER BY a");
    ASSERT_TRUE(st);
    const auto get_a = [](const Row& r) { return r.get<std::int64_t>(0); };

    ASSERT_TRUE(st->bind(1, 2));
    EXPECT_EQ(st->query_all(get_a), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(st->query_row(get_a), 2);  // every helper starts from the first row
    // Two layers: value() unwraps the result, where an error would sit, and the optional inside
    // tells whether there was a row.
    EXPECT_EQ(st->query_optional(get_a).value(), std::optional<std::int64_t>(2));

    ASSERT_TRUE(st->bind(1, 10));
    // No row is an error of its own kind for query_row, while query_optional and query_all treat
    // the same outcome as an ordinary empty answer.
    auto none = st->query_row(get_a);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, DbError::Kind::no_row);
    EXPECT_EQ(database_error_to_command_error(none.error()).code, ErrorCode::not_found);
    EXPECT_EQ(st->query_optional(get_a).value(), std::optional<std::int64_t>());
    EXPECT_EQ(st->query_all(get_a), std::vector<std::int64_t>());

    // A mapper's error ends the iteration with that error.
    ASSERT_TRUE(st->bind(1, 0));
    // The rows arrive as 1, 2, 3, and the callback fails on the second, so the third is never
    // visited and the count stays at 2.
    int seen = 0;
    auto stopped = st->for_each_row([&](const Row& r) -> DbResult<void> {
        ++seen;
        if (r.get<std::int64_t>(0) == 2)
            return std::unexpected(DbError::other("stop at 2"));
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "stop at 2");
    EXPECT_EQ(seen, 2);
    EXPECT_FALSE(db.query_row("SELECT a FROM t WHERE a = ?1", get_a, 1, 2))
        << "too many parameters through the connection helper";
}

TEST_F(SqliteTest, ConstraintViolationsCarryExtendedCodes) {
    ASSERT_TRUE(db.exec_batch(R"sql(
        PRAGMA foreign_keys = ON;
        CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
        CREATE TABLE keyed(k TEXT PRIMARY KEY, v INTEGER CHECK (v > 0));
        CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));
        INSERT INTO parent VALUES (1, 'one');
        INSERT INTO keyed VALUES ('a', 1);
    )sql"));
    struct Case {
        const char* sql;
        // An extended code carries the primary code in its low byte: 2067 is 8 * 256 + 19, and 787
        // is 3 * 256 + 19. That is why all the cases share primary code 19.
        int extended;
        ErrorCode code;
    };
    // A duplicate maps to conflict, a reference to a missing parent to not_found, and a NULL or a
    // failed CHECK to invalid_request.
    const Case cases[] = {
        {"INSERT INTO parent VALUES (2, 'one')", 2067, ErrorCode::conflict},
        {"INSERT INTO parent VALUES (1, 'uno')", 1555, ErrorCode::conflict},
        {"INSERT INTO keyed VALUES ('a', 2)", 1555, ErrorCode::conflict},
        {"INSERT INTO child VALUES (1, 99)", 787, ErrorCode::not_found},
        {"INSERT INTO parent VALUES (3, NULL)", 1299, ErrorCode::invalid_request},
        {"INSERT INTO keyed VALUES ('b', 0)", 275, ErrorCode::invalid_request},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = db.execute(c.sql);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DbError::Kind::sqlite);
        EXPECT_EQ(r.error().extended_code, c.extended);
        EXPECT_EQ(r.error().primary_code, 19);
        EXPECT_NE(r.error().message.find("constraint failed"), std::string::npos)
            << r.error().message;
        const CommandError mapped = database_error_to_command_error(r.error());
        EXPECT_EQ(mapped.code, c.code);
        EXPECT_EQ(mapped.message, r.error().message);
    }
}

TEST_F(SqliteTest, WriteAgainstAHeldWriteLockIsBusy) {
    ASSERT_TRUE(db.exec_batch("CREATE TABLE t(a)"));
    Connection other = open_or_fail(folder.file("test.db"));
    // Kept short because the first write below has to wait this out before it fails.
    ASSERT_TRUE(other.busy_timeout(20));
    // IMMEDIATE takes the write lock at BEGIN, and the transaction stays open until the COMMIT
    // further down.
    ASSERT_TRUE(db.exec_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));

    auto r = other.execute("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(r);
    // 5 is SQLITE_BUSY.
    EXPECT_EQ(r.error().primary_code, 5);
    EXPECT_EQ(r.error().message, "database is locked");
    EXPECT_EQ(database_error_to_command_error(r.error()).code, ErrorCode::database_busy);

    ASSERT_TRUE(db.exec_batch("COMMIT"));
    // The same insert passes once the lock is gone, so the refusal left the second connection
    // usable.
    EXPECT_EQ(other.execute("INSERT INTO t VALUES (2)"), 1);
}

TEST_F(SqliteTest, OpenFlags) {
    ASSERT_TRUE(db.exec_batch("CREATE TABLE t(a); INSERT INTO t VALUES (1);"));
    const std::string path = folder.file("test.db");

    Connection reader = open_or_fail(path, OpenFlags::read_only | OpenFlags::no_mutex);
    EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM t"), 1);
    auto write = reader.execute("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(write);
    // 8 is SQLITE_READONLY. Opening and reading worked, and the refusal comes with the write.
    EXPECT_EQ(write.error().primary_code, 8);
    EXPECT_EQ(database_error_to_command_error(write.error()).code, ErrorCode::read_only);

    auto missing = Connection::open(folder.file("missing.db"), OpenFlags::read_only);
    ASSERT_FALSE(missing);
    // 14 is SQLITE_CANTOPEN.
    EXPECT_EQ(missing.error().primary_code, 14);
    // A failed open must not leave an empty file behind. Read-write without the create flag is
    // held to the same rule just below.
    EXPECT_FALSE(std::filesystem::exists(folder.file("missing.db")));
    EXPECT_FALSE(Connection::open(folder.file("missing.db"), OpenFlags::read_write));

    // The mode in the URI narrows what the flags would allow, so this connection cannot write
    // although it was opened for writing and creating.
    Connection by_uri =
        open_or_fail("file:" + path + "?mode=ro", OpenFlags::read_write_create | OpenFlags::uri);
    EXPECT_FALSE(by_uri.execute("INSERT INTO t VALUES (2)")) << "the URI asked for read-only";

    Connection created = open_or_fail(folder.file("new.db"));
    // SQLite can put off creating the file until it is first needed, so a table is made before
    // looking for it on disk.
    EXPECT_TRUE(created.exec_batch("CREATE TABLE x(a)"));
    EXPECT_TRUE(std::filesystem::exists(folder.file("new.db")));
}

TEST_F(SqliteTest, BatchRunsEveryStatementAndStopsAtTheFirstError) {
    ASSERT_TRUE(db.exec_batch(
        "PRAGMA journal_mode = WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1); -- done"));
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM t"), 1);
    // A batch is not a transaction of its own: the insert of 2 stays, the failing one adds
    // nothing, and the insert of 4 is never reached. With the earlier row that makes two.
    auto r = db.exec_batch(
        "INSERT INTO t VALUES (2); INSERT INTO nope VALUES (3); "
        "INSERT INTO t VALUES (4);");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("no such table"), std::string::npos);
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM t"), 2);
}

TEST_F(SqliteTest, CachedStatementsAreReusedWithFreshBindings) {
    const char* sql = "SELECT ?1 + 1";
    // The raw handle identifies a statement, so comparing handles tells reuse from a new one.
    sqlite3_stmt* first = nullptr;
    {
        auto st = db.cached(sql);
        ASSERT_TRUE(st);
        first = (*st)->raw();
        ASSERT_TRUE((*st)->bind(1, 1));
        EXPECT_EQ((*st)->query_row([](const Row& r) { return r.get<std::int64_t>(0); }), 2);

        // While the first is borrowed, the same text gets a statement of its own.
        auto nested = db.cached(sql);
        ASSERT_TRUE(nested);
        // Locals are destroyed in reverse, so the nested statement goes back before the first one
        // does. The next borrower is still expected to get the first.
        EXPECT_NE((*nested)->raw(), first);
    }
    auto again = db.cached(sql);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->raw(), first);
    // The text has one parameter, and a statement with an unbound parameter refuses to run, so a
    // failed step means the old binding is gone.
    EXPECT_FALSE((*again)->step()) << "bindings are cleared when a statement goes back";

    // A cached statement may outlive its connection.
    auto orphan = db.cached("SELECT 1");
    ASSERT_TRUE(orphan);
    // Assigning an empty connection closes the old one while two cached statements are still
    // borrowed from it. Calls on the empty connection then answer errors.
    db = Connection();
    EXPECT_FALSE(db.prepare("SELECT 1"));
    EXPECT_FALSE(db.cached("SELECT 1"));
    EXPECT_FALSE(db.exec_batch("SELECT 1"));
}

TEST_F(SqliteTest, ScalarFunctionsAnswerValuesAndErrors) {
    ASSERT_TRUE(db.create_scalar_function(
        "t_add", 2, FunctionFlags::deterministic, [](FunctionContext& ctx) -> FunctionResult {
            // No conversion takes place: the text '40' is not accepted as an integer, which the
            // first failure case relies on.
            auto a = ctx.arg_int64(0);
            auto b = ctx.arg_int64(1);
            if (!a || !b)
                return std::unexpected(std::string("t_add takes two integers"));
            return *a + *b;
        }));
    ASSERT_TRUE(db.create_scalar_function("t_kind", 1, FunctionFlags::none,
                                          [](FunctionContext& ctx) -> FunctionResult {
                                              // An unreadable argument becomes an empty string,
                                              // matches none of the names and ends at the
                                              // monostate, which is SQL NULL.
                                              const std::string kind(ctx.arg_text(0).value_or(""));
                                              if (kind == "int")
                                                  return std::int64_t{7};
                                              if (kind == "real")
                                                  return 0.25;
                                              if (kind == "text")
                                                  return std::string("seven");
                                              if (kind == "blob")
                                                  return Blob{7};
                                              return std::monostate{};
                                          }));
    // An argument count of -1 accepts any number of arguments. A C++ exception must not pass
    // through SQLite's C code, so each throw has to come out as an ordinary SQL error.
    ASSERT_TRUE(db.create_scalar_function("t_throw", -1, FunctionFlags::none,
                                          [](FunctionContext& ctx) -> FunctionResult {
                                              // An int has no message to pass on, so the fixed
                                              // text is expected for the call without arguments.
                                              if (ctx.arg_count() == 0)
                                                  throw 42;
                                              throw std::runtime_error("it broke");
                                          }));

    EXPECT_EQ(scalar_int(db, "SELECT t_add(40, 2)"), 42);
    auto text = [](const Row& r) { return r.get<std::string>(0); };
    // The type names are joined into one string, so a single comparison covers all five kinds of
    // return value.
    EXPECT_EQ(db.query_row("SELECT typeof(t_kind('int')) || typeof(t_kind('real')) || "
                           "typeof(t_kind('text')) || typeof(t_kind('blob')) || typeof(t_kind(''))",
                           text),
              "integerrealtextblobnull");

    struct Failure {
        const char* sql;
        const char* message;
    };
    const Failure failures[] = {
        {"SELECT t_add('40', 2)", "t_add takes two integers"},
        {"SELECT t_throw(1)", "it broke"},
        {"SELECT t_throw()", "the SQL function failed"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.sql);
        auto r = db.query_row(f.sql, text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DbError::Kind::sqlite);
        EXPECT_EQ(r.error().primary_code, 1);
        EXPECT_EQ(r.error().message, f.message);
    }
    EXPECT_FALSE(db.prepare("SELECT t_add(1)")) << "the argument count is part of the function";

    // Registering again under the same name and argument count replaces the function.
    ASSERT_TRUE(db.create_scalar_function(
        "t_add", 2, FunctionFlags::deterministic,
        [](FunctionContext&) -> FunctionResult { return std::int64_t{0}; }));
    EXPECT_EQ(scalar_int(db, "SELECT t_add(40, 2)"), 0);
}

TEST_F(SqliteTest, ScalarFunctionsKeepAuxiliaryDataPerStatement) {
    // Counts how often the function had to build its helper object instead of finding one kept
    // from an earlier row.
    int builds = 0;
    bool wrong_type_seen = false;
    ASSERT_TRUE(db.create_scalar_function(
        "t_has", 2, FunctionFlags::deterministic, [&](FunctionContext& ctx) -> FunctionResult {
            auto query = ctx.arg_text(0);
            if (!query)
                return std::unexpected(std::string("the query must be text"));
            // Auxiliary data hangs on an argument position, and SQLite may keep it between rows
            // while that argument is constant in the statement. It can also drop it, so the
            // function has to be able to build it again.
            auto compiled = ctx.get_auxdata<std::string>(0);
            // From the second row on a string is stored, and asking for it as another type must
            // answer nothing instead of misreading the object.
            if (ctx.get_auxdata<int>(0))
                wrong_type_seen = true;
            if (!compiled) {
                ++builds;
                compiled = std::make_shared<std::string>(*query);
                ctx.set_auxdata(0, compiled);
            }
            auto subject = ctx.arg_text(1);
            return std::int64_t{subject && subject->find(*compiled) != std::string_view::npos};
        }));
    auto st = db.prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
        "SELECT sum(t_has(?1, 'x' || i)) FROM n");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, "x1"));
    // Of x1 to x100, the text x1 occurs in x1, in x10 to x19 and in x100, which is 12.
    EXPECT_EQ(st->query_row([](const Row& r) { return r.get<std::int64_t>(0); }), 12);
    EXPECT_EQ(builds, 1) << "one build for a hundred rows";
    EXPECT_FALSE(wrong_type_seen);

    ASSERT_TRUE(st->bind(1, "x5"));
    // x5 occurs in x5 and in x50 to x59, which is 11. Data kept from the previous query would have
    // given 12 again.
    EXPECT_EQ(st->query_row([](const Row& r) { return r.get<std::int64_t>(0); }), 11);
    EXPECT_EQ(builds, 2) << "a new query is compiled again";
}

TEST_F(SqliteTest, FunctionFlagsDecideWhereAFunctionMayRun) {
    const auto one = [](FunctionContext&) -> FunctionResult { return std::int64_t{1}; };
    ASSERT_TRUE(db.create_scalar_function("f_plain", 1, FunctionFlags::none, one));
    ASSERT_TRUE(db.create_scalar_function("f_innocuous", 1, FunctionFlags::innocuous, one));
    ASSERT_TRUE(db.create_scalar_function("f_direct", 1, FunctionFlags::direct_only, one));
    // An index expression needs a deterministic function, and as part of the schema it also needs
    // an innocuous one while the schema is untrusted. Hence both flags.
    ASSERT_TRUE(db.create_scalar_function(
        "f_pure", 1, FunctionFlags::deterministic | FunctionFlags::innocuous, one));
    // With trusted_schema off, views and indexes may call a function only if it is marked
    // innocuous. The views can still be created, as the check comes when they are used.
    ASSERT_TRUE(db.exec_batch(R"sql(
        PRAGMA trusted_schema = OFF;
        CREATE TABLE t(a);
        INSERT INTO t VALUES (1);
        CREATE VIEW v_plain AS SELECT f_plain(a) FROM t;
        CREATE VIEW v_innocuous AS SELECT f_innocuous(a) FROM t;
        CREATE VIEW v_direct AS SELECT f_direct(a) FROM t;
    )sql"));
    struct Case {
        const char* sql;
        bool allowed;
    };
    // f_direct is accepted in a query typed directly but not from inside a view. The plain index
    // fails because its function is not deterministic.
    const Case cases[] = {
        {"SELECT f_direct(1)", true},
        {"SELECT * FROM v_innocuous", true},
        {"SELECT * FROM v_plain", false},
        {"SELECT * FROM v_direct", false},
        {"CREATE INDEX i_pure ON t(f_pure(a))", true},
        {"CREATE INDEX i_plain ON t(f_plain(a))", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto st = db.prepare(c.sql);
        // A refusal may come while preparing or while stepping, and both count as not allowed.
        const bool ran = st && st->step().has_value();
        EXPECT_EQ(ran, c.allowed);
    }
    ASSERT_TRUE(db.exec_batch("PRAGMA trusted_schema = ON"));
    auto direct = db.prepare("SELECT * FROM v_direct");
    EXPECT_FALSE(direct && direct->step()) << "direct-only even in a trusted schema";
}

class CopyDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // 2000 rows of 500 characters come to about a million bytes, enough to pass the page count
        // checked in the first test.
        ASSERT_TRUE(source.exec_batch(
            "CREATE TABLE items(id INTEGER PRIMARY KEY, body TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO items(body) SELECT printf('%.500c', 'x') FROM n;"));
        // Content the copy has to wipe out, and which must survive when a copy fails.
        ASSERT_TRUE(destination.exec_batch("CREATE TABLE stale(a); INSERT INTO stale VALUES (1);"));
    }
    TempFolder folder;
    Connection source = open_or_fail(folder.file("source.db"));
    Connection destination = open_or_fail(folder.file("destination.db"));
};

TEST_F(CopyDatabaseTest, ReplacesTheDestinationWithTheSource) {
    ASSERT_GT(scalar_int(source, "PRAGMA page_count"), 200) << "more than one step of pages";
    ASSERT_TRUE(copy_database(source, destination));
    EXPECT_EQ(scalar_int(destination, "SELECT count(*) FROM items"), 2000);
    // The old table is gone, so the copy replaced the database and did not merge into it.
    EXPECT_EQ(scalar_int(destination, "SELECT count(*) FROM sqlite_master WHERE name = 'stale'"),
              0);
    // The copy is on disk, not only in the destination connection.
    Connection reopened = open_or_fail(folder.file("destination.db"));
    EXPECT_EQ(scalar_int(reopened, "SELECT count(*) FROM items"), 2000);
    EXPECT_EQ(reopened.query_row("PRAGMA integrity_check",
                                 [](const Row& r) { return r.get<std::string>(0); }),
              "ok");
}

TEST_F(CopyDatabaseTest, WaitsWhileTheSourceIsLocked) {
    Connection holder = open_or_fail(folder.file("source.db"));
    // An exclusive lock keeps other connections from reading this database, so a copy cannot begin
    // until the commit.
    ASSERT_TRUE(holder.exec_batch("BEGIN EXCLUSIVE; INSERT INTO items(body) VALUES ('late');"));
    // Written by the copying thread and read after join(), so it needs no lock.
    DbResult<void> copied;
    std::thread copier([&] { copied = copy_database(source, destination); });
    // Gives the copy time to start and run into the lock before it is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(holder.exec_batch("COMMIT"));
    copier.join();
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(scalar_int(destination, "SELECT count(*) FROM items WHERE body = 'late'"), 1)
        << "the copy was taken after the lock was released";
}

TEST_F(CopyDatabaseTest, ReportsAFailedCopy) {
    Connection read_only = open_or_fail(folder.file("destination.db"), OpenFlags::read_only);
    auto r = copy_database(source, read_only);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbError::Kind::sqlite);
    // The source is fine here; the code is SQLITE_READONLY, from the destination.
    EXPECT_EQ(r.error().primary_code, 8);
    // Read through the writable connection: the old content is still in place after the failed
    // copy.
    EXPECT_EQ(scalar_int(destination, "SELECT count(*) FROM stale"), 1);
}

TEST(SqliteBuild, HasTheFeaturesTheLibraryUses) {
    Connection db = open_or_fail(":memory:");
    // A trigram index finds any substring of three or more characters. The table keeps no copy of
    // the titles, and contentless_delete is what permits the DELETE further down.
    ASSERT_TRUE(db.exec_batch(R"sql(
        CREATE VIRTUAL TABLE search USING fts5(title, tokenize = 'trigram',
                                               content = '', contentless_delete = 1);
        INSERT INTO search(rowid, title) VALUES (1, 'Bookmark manager'), (2, 'Recipes');
    )sql"));
    // The match starts in the middle of a word: kmar lies inside Bookmark.
    EXPECT_EQ(scalar_int(db, "SELECT rowid FROM search WHERE search MATCH 'kmar'"), 1);
    // The index ignores case, so CIPE finds Recipes.
    EXPECT_EQ(scalar_int(db, "SELECT rowid FROM search WHERE search MATCH 'CIPE'"), 2);
    ASSERT_TRUE(db.execute("DELETE FROM search WHERE rowid = 1"));
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM search WHERE search MATCH 'kmar'"), 0);

    EXPECT_EQ(db.query_row("SELECT unhex('4e54')", [](const Row& r) { return r.get<Blob>(0); }),
              (Blob{0x4e, 0x54}));
    // JSON array positions start at 0, so [2] is the third element.
    EXPECT_EQ(scalar_int(db, "SELECT json_extract('{\"a\":[1,2,3]}', '$.a[2]')"), 3);
    EXPECT_EQ(scalar_int(db, "SELECT sum(value) FROM json_each('[3,17,42]')"), 62);
    EXPECT_EQ(db.query_row("SELECT json_group_array(x) FROM (SELECT 1 AS x UNION ALL SELECT 2)",
                           [](const Row& r) { return r.get<std::string>(0); }),
              "[1,2]");
    EXPECT_FALSE(db.prepare("SELECT \"no such column\"")) << "double-quoted strings are off";
}

// Returns what the command prints to standard output, or an empty string if it cannot be started.
// The exit status is not reported, so a caller has to recognise success from the text. The command
// goes through the shell, which is why callers quote paths and redirect the error stream into the
// output.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    // Appended by length, as the buffer has no terminating zero. fread answers 0 at the end of the
    // output and also on an error.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

TEST(SqliteBuild, KeepsItsSymbolsOutOfTheDynamicTable) {
    // Resolves to the running test binary wherever it was started from; this path exists on Linux.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string dynamic = run_command("readelf --dyn-syms --wide '" + self + "' 2>&1");
    // Without this check a missing readelf would print nothing about SQLite and the next
    // expectation would pass for the wrong reason.
    ASSERT_NE(dynamic.find("Symbol table"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("sqlite3_"), std::string::npos) << "exported SQLite symbols";

    // Hidden in the archive too, so no shared object linking it can export them.
    const std::string archive = std::string(NT_BINARY_DIR) + "/libnt_sqlite3.a";
    const std::string symbols = run_command("readelf --syms --wide '" + archive + "' 2>&1");
    // readelf puts the name last on its line, so the space before and the line break after it
    // match the whole name and not a part of a longer one.
    ASSERT_NE(symbols.find(" sqlite3_open_v2\n"), std::string::npos) << archive;
    for (const char* name : {"sqlite3_open_v2", "sqlite3_prepare_v3", "sqlite3_backup_init"}) {
        const auto at = symbols.find(std::string(" ") + name + "\n");
        ASSERT_NE(at, std::string::npos) << name;
        // The start of the line holding the match. If there is no earlier line break, npos + 1
        // wraps to 0, the start of the text.
        const auto line_start = symbols.rfind('\n', at) + 1;
        // The visibility column stands before the name, so the part of the line up to the match is
        // enough.
        EXPECT_NE(symbols.substr(line_start, at - line_start).find("HIDDEN"), std::string::npos)
            << symbols.substr(line_start, at - line_start + 40);
    }
}

}  // namespace
}  // namespace nt::db

namespace nt::db {
namespace {

TEST(CommitListener, CalledAfterEachCommitThatWroteAndTheLogIsStillCheckpointed) {
    testing::TempFolder folder;
    const std::string path = folder.file("wal.db");
    Connection writer = testing::open_or_fail(path);
    // The table is created before the listener is set, so its commit is not in the count.
    ASSERT_TRUE(writer.exec_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (x BLOB);"));
    int commits = 0;
    writer.set_commit_listener([&] { ++commits; });

    ASSERT_TRUE(writer.exec_batch("INSERT INTO t VALUES (zeroblob(10));"));
    EXPECT_EQ(commits, 1);
    // Two inserts in one transaction make one commit and so one call.
    ASSERT_TRUE(writer.exec_batch("BEGIN; INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); COMMIT;"));
    EXPECT_EQ(commits, 2);
    // The rolled-back insert and the plain read commit no changes, so the count stays at 2.
    ASSERT_TRUE(writer.exec_batch("BEGIN; INSERT INTO t VALUES (3); ROLLBACK; SELECT count(*) FROM t;"));
    EXPECT_EQ(commits, 2);

    // SQLite's own checkpoint shares the hook: 40 commits of about 200 pages each leave the
    // log at the size of one checkpoint's worth, not of everything written.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(writer.exec_batch("INSERT INTO t VALUES (randomblob(800000));"));
    // The two earlier commits plus the 40 from the loop.
    EXPECT_EQ(commits, 42);
    // The loop wrote about 32 million bytes, and the limit is 8388608. The log stays below it if
    // checkpoints let SQLite start again at the beginning of the file.
    EXPECT_LT(std::filesystem::file_size(path + "-wal"), 8u << 20);

    // Moved, the connection keeps its listener; removed, commits go unreported.
    Connection moved = std::move(writer);
    // Leaves the first two rows in place, so that the last DELETE still has something to write and
    // its silence means the listener is gone.
    ASSERT_TRUE(moved.exec_batch("DELETE FROM t WHERE rowid > 2;"));
    EXPECT_EQ(commits, 43);
    // An empty function removes the listener.
    moved.set_commit_listener({});
    ASSERT_TRUE(moved.exec_batch("DELETE FROM t;"));
    EXPECT_EQ(commits, 43);
}

}  // namespace
}  // namespace nt::db
