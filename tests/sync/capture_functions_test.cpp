/*
 * Tests the SQL functions that give out a connection's sync clocks, first alone and then through
 * the library's triggers, which call them on edits. The last hlc, the counter, the origin and the
 * capture switch live in the connection; their stored counterparts are in sync_meta, sync_origins
 * and sync_vector. Registering the functions starts the connection's values anew, which the tests
 * use as a reset. Attaching looks up the stored replica first, so capture comes on only if the
 * replica and its origin row are already there. Between the two groups come tests of the error
 * texts, of parsing replica ids and of that lookup.
 */
#include "sync/capture_functions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/db_test_support.hpp"
#include "store/schema_fixture.hpp"
#include "sync/replica_id.hpp"
#include "sync/store_error.hpp"

namespace nt::sync {
namespace {

using db::testing::scalar_int;
using db::testing::TempFolder;
using ::testing::HasSubstr;

constexpr const char* k_replica = "0190a6f2-3b4c-7d5e-8f60-718293a4b5c6";

// Returns an empty text on success. For a batch of several statements the message is that of the
// one that failed.
std::string error_of(db::Connection& c, const std::string& sql) {
    auto r = c.exec_batch(sql);
    return r ? "" : r.error().message;
}

// The value of a result that must have succeeded.
template <typename T>
T ok(SyncResult<T> r) {
    if (!r) {
        // The ASSERT macros need a function returning void, so this records the failure and lets
        // the test go on with an empty value.
        ADD_FAILURE() << r.error().message();
        return T{};
    }
    return std::move(*r);
}

// SQLite integers are signed, while clocks are compared as unsigned numbers.
std::uint64_t as_unsigned(std::int64_t v) {
    return static_cast<std::uint64_t>(v);
}

// The lowest hlc of the current millisecond: the time sits above the low 16 bits, which are left
// at 0. At 1000 ms this would be 1000 * 65536 = 65,536,000.
std::uint64_t now_hlc_floor() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::uint64_t>(ms) << 16;
}

// ---- the functions on their own ----

class ClockFunctions : public ::testing::Test {
  protected:
    void SetUp() override {
        // With an untrusted schema SQLite lets triggers and views call only functions registered
        // as innocuous, so the triggers in these tests also show that the clock functions are.
        ASSERT_TRUE(c.exec_batch("PRAGMA trusted_schema = OFF"));
        CaptureValues start;
        // Capture is switched on without a replica, so the origin stays 0.
        start.capture = true;
        ASSERT_TRUE(register_sync_functions(c, start));
    }
    std::int64_t q(const std::string& expr) { return scalar_int(c, "SELECT " + expr); }

    TempFolder folder;
    db::Connection c = db::testing::open_or_fail(folder.file("clock.db"));
};

TEST_F(ClockFunctions, HlcFollowsWallTimeStoredValuesAndObservations) {
    const auto before = now_hlc_floor();
    const auto first = as_unsigned(q("nt_hlc(NULL)"));
    EXPECT_GE(first, before);
    EXPECT_LE(first, now_hlc_floor() + 1);
    // Both calls may fall into the same millisecond, and the second must still be higher.
    EXPECT_GT(as_unsigned(q("nt_hlc(NULL)")), first);

    // A fixed wall time makes the sequence exact.
    ASSERT_TRUE(run_sync_control(c, "wall", 1000));
    // The calls above left a last hlc from the system clock, far above a wall of 1000 ms.
    // Registering anew drops it, so that the numbers below start from the wall.
    ASSERT_TRUE(register_sync_functions(c, CaptureValues{.wall = 1000}));
    EXPECT_EQ(q("nt_hlc(NULL)"), 65'536'000);
    // The wall has not moved, so the clock goes on from its last value plus one.
    EXPECT_EQ(q("nt_hlc(NULL)"), 65'536'001);
    EXPECT_EQ(q("nt_hlc_last()"), 65'536'001);
    ASSERT_TRUE(register_sync_functions(c, CaptureValues{.wall = 1000}));
    EXPECT_EQ(q("nt_hlc(-5)"), 65'536'000);  // a negative stored value counts as 0
    EXPECT_EQ(q("nt_hlc(0)"), 65'536'001);

    // A stored value ahead wins, and so does an observed one, up to the wall time plus the
    // drift limit; beyond it neither is followed, and an observation counts as the bound.
    const std::int64_t bound = (1000 + static_cast<std::int64_t>(k_clock_drift_limit_ms)) << 16;
    EXPECT_EQ(q("nt_hlc_bound()"), bound);
    const std::int64_t ahead = bound - 1000;
    // The stored value is above the wall's 65,536,000 but within the bound, so the next clock is
    // one above it.
    EXPECT_EQ(q("nt_hlc(" + std::to_string(ahead) + ")"), ahead + 1);
    EXPECT_EQ(q("nt_hlc_last()"), ahead + 1);
    ASSERT_TRUE(observe_sync_hlc(c, bound - 10));
    // The observation at bound - 10 is above the last clock, bound - 999, so the next one is bound
    // - 9.
    EXPECT_EQ(q("nt_hlc(NULL)"), bound - 9);
    ASSERT_TRUE(observe_sync_hlc(c, 7));  // never lowers
    EXPECT_EQ(q("nt_hlc_last()"), bound - 9);
    ASSERT_TRUE(observe_sync_hlc(c, 5'000'000'000'000'000));
    EXPECT_EQ(q("nt_hlc_last()"), bound);
    // Only what comes from outside is held to the bound; the connection's own steps may go past it
    // by ones.
    EXPECT_EQ(q("nt_hlc(NULL)"), bound + 1);
    ASSERT_TRUE(register_sync_functions(c, CaptureValues{.wall = 1000}));
    // A stored value one above the bound is not lowered to the bound but left out, so the wall
    // decides.
    EXPECT_EQ(q("nt_hlc(" + std::to_string(bound + 1) + ")"), 65'536'000);
    // The same limit holds for a last hlc handed over at registration.
    ASSERT_TRUE(register_sync_functions(c, CaptureValues{.wall = 1000, .last_hlc = 5'000'000'000'000'000}));
    EXPECT_EQ(q("nt_hlc(NULL)"), 65'536'000);

    // Back to the system clock.
    ASSERT_TRUE(register_sync_functions(c, CaptureValues{.wall = 1000}));
    // A negative wall ends the fixed time.
    ASSERT_TRUE(run_sync_control(c, "wall", -1));
    EXPECT_GE(as_unsigned(q("nt_hlc(NULL)")), before);
}

// The wall leaps ten years ahead for a while and comes back: the clocks of the leap are not
// followed, and the clock goes on above every clock given or taken outside it, so that the
// device's next edits still win over what its peers hold. The clock the leap dropped is
// noted, so that the records stamped with it are stamped afresh.
TEST_F(ClockFunctions, AfterALeapTheClockGoesOnFromBeforeIt) {
    constexpr std::int64_t wall = 1'000'000'000;  // eleven days after 1970
    constexpr std::int64_t ten_years = 3652LL * 24 * 3'600'000;
    ASSERT_TRUE(register_sync_functions(c, CaptureValues{.wall = wall}));
    const std::int64_t taken = (wall + 1'800'000) << 16;  // a peer half an hour ahead
    ASSERT_TRUE(observe_sync_hlc(c, static_cast<std::uint64_t>(taken)));
    // The peer's clock is above this wall but within the drift limit, so it is followed.
    EXPECT_EQ(q("nt_hlc(NULL)"), taken + 1);
    ASSERT_TRUE(run_sync_control(c, "wall", wall + ten_years));
    // The new wall is above the last clock, so the hlc starts at the wall itself, with the low
    // bits at 0.
    EXPECT_EQ(q("nt_hlc(NULL)"), (wall + ten_years) << 16);
    EXPECT_EQ(q("nt_hlc(NULL)"), ((wall + ten_years) << 16) + 1);
    // Clocks taken meanwhile count after the return when they lie below the leap; one near
    // it (a peer whose wall ran ahead as well) does not.
    ASSERT_TRUE(observe_sync_hlc(c, static_cast<std::uint64_t>(taken + 5)));
    ASSERT_TRUE(observe_sync_hlc(c, static_cast<std::uint64_t>((wall + ten_years - 1000) << 16)));
    // While the wall stays in the leap, nothing has been dropped yet.
    EXPECT_EQ(q("nt_hlc_dropped()"), 0);

    ASSERT_TRUE(run_sync_control(c, "wall", wall + 1));
    // The highest clock outside the leap is the observed taken + 5, which is also above the
    // returned wall at 1 ms past the start, so the next is taken + 6.
    EXPECT_EQ(q("nt_hlc(NULL)"), taken + 6);
    EXPECT_EQ(q("nt_hlc_last()"), taken + 6);
    EXPECT_EQ(q("nt_hlc_dropped()"), 1);
    // The note stays until it is cleared by hand; reading it does not reset it.
    ASSERT_TRUE(run_sync_control(c, "dropped", 0));
    EXPECT_EQ(q("nt_hlc_dropped()"), 0);

    // A wall a day behind stays within the drift limit: the clock just goes on.
    ASSERT_GE(k_clock_drift_limit_ms, 24u * 3'600'000);
    // The last clock stands 1,800,000 ms after the start and this wall 84,400,000 ms before it.
    // The gap is 86,200,000 ms, just under a day's 86,400,000, so the last clock is still
    // followed.
    ASSERT_TRUE(run_sync_control(c, "wall", wall - 24LL * 3'600'000 + 2'000'000));
    EXPECT_EQ(q("nt_hlc(NULL)"), taken + 7);
    EXPECT_EQ(q("nt_hlc_dropped()"), 0);

    // A leap that was the wall moving on (this device stood still for a week) costs nothing
    // while the wall stays; should the wall go back after all, the clock goes on from
    // before it.
    ASSERT_TRUE(register_sync_functions(c, CaptureValues{.wall = wall}));
    EXPECT_EQ(q("nt_hlc(NULL)"), wall << 16);
    const std::int64_t week = 7LL * 24 * 3'600'000;
    ASSERT_TRUE(run_sync_control(c, "wall", wall + week));
    const std::int64_t after_week = q("nt_hlc(NULL)");
    EXPECT_EQ(after_week, (wall + week) << 16);
    EXPECT_EQ(q("nt_hlc_last()"), after_week);
    // The wall keeps moving on from the leap, and the clock simply follows it.
    ASSERT_TRUE(run_sync_control(c, "wall", wall + week + 5));
    EXPECT_EQ(q("nt_hlc(NULL)"), (wall + week + 5) << 16);
    ASSERT_TRUE(run_sync_control(c, "wall", wall + 10));
    // The clocks of the leap are dropped. The last one before it was at the starting wall, so the
    // wall, now 10 ms further, decides.
    EXPECT_EQ(q("nt_hlc(NULL)"), (wall + 10) << 16);
}

TEST_F(ClockFunctions, CountersAndOrigin) {
    EXPECT_EQ(q("nt_sync_counter(NULL)"), 1);
    EXPECT_EQ(q("nt_sync_counter(41)"), 42);
    // The next counter is one above the higher of the stored value and the last one given: 10 is
    // below 42, so this yields 43.
    EXPECT_EQ(q("nt_sync_counter(10)"), 43);
    EXPECT_EQ(q("nt_sync_counter_last()"), 43);
    EXPECT_EQ(q("nt_sync_origin()"), 0);
    ASSERT_TRUE(run_sync_control(c, "origin", 7));
    EXPECT_EQ(q("nt_sync_origin()"), 7);
    // A new origin starts its own count, so the last counter goes back to 0.
    EXPECT_EQ(q("nt_sync_counter_last()"), 0);
    EXPECT_EQ(q("nt_sync_counter(NULL)"), 1);
    EXPECT_EQ(q("nt_sync_control('origin', 9)"), 9);  // answers the value unchanged
}

TEST_F(ClockFunctions, CaptureAndNestedApplying) {
    EXPECT_EQ(q("nt_sync_capture()"), 1);
    {
        auto outer = begin_sync_applying(c);
        ASSERT_TRUE(outer);
        auto inner = begin_sync_applying(c);
        ASSERT_TRUE(inner);
        // The count falls from 2 to 1, and capture must stay quiet until the outer guard ends too.
        inner->release();
        EXPECT_EQ(q("nt_sync_capture()"), 0);
    }
    EXPECT_EQ(q("nt_sync_capture()"), 1);
    // The count never goes below 0: one more raise quiets capture again.
    ASSERT_TRUE(run_sync_control(c, "applying", -1));
    // The value is added to the count, so 0 changes nothing.
    ASSERT_TRUE(run_sync_control(c, "applying", 0));
    // Had the count gone down to -1, this raise would only bring it to 0 and capture would still
    // be on.
    ASSERT_TRUE(run_sync_control(c, "applying", 1));
    EXPECT_EQ(q("nt_sync_capture()"), 0);
    ASSERT_TRUE(run_sync_control(c, "applying", -1));
    EXPECT_EQ(q("nt_sync_capture()"), 1);

    ASSERT_TRUE(set_sync_capture(c, false));
    EXPECT_EQ(q("nt_sync_capture()"), 0);
    // Any value other than 0 switches capture on; the function still answers 1, not 5.
    ASSERT_TRUE(run_sync_control(c, "capture", 5));
    EXPECT_EQ(q("nt_sync_capture()"), 1);
}

TEST_F(ClockFunctions, BadArgumentsFailAndChangeNothing) {
    // Gives the clock, the counter and capture known values, which are compared again after the
    // bad calls.
    ASSERT_TRUE(run_sync_control(c, "wall", 1000));
    EXPECT_EQ(q("nt_hlc(NULL)"), 65'536'000);
    EXPECT_EQ(q("nt_sync_counter(NULL)"), 1);
    struct Case {
        std::string sql;
        std::string message_part;
    };
    // Numbers given as text, blob or real are refused instead of converted, and the names of
    // controls are case-sensitive. Argument indexes count from 0. Casting X'FF' to TEXT makes a
    // text that is not valid UTF-8.
    const Case cases[] = {
        {"SELECT nt_hlc(1.5)", "index 0"},
        {"SELECT nt_hlc('7')", "TEXT"},
        {"SELECT nt_hlc(X'07')", "BLOB"},
        {"SELECT nt_sync_counter(2.0)", "REAL"},
        {"SELECT nt_sync_control('Capture', 0)", "Capture"},
        {"SELECT nt_sync_control('capture', NULL)", "index 1"},
        {"SELECT nt_sync_control('capture', '0')", "index 1"},
        {"SELECT nt_sync_control(1, 0)", "index 0"},
        {"SELECT nt_sync_control(CAST(X'FF' AS TEXT), 0)", "UTF-8"},
        {"SELECT nt_hlc()", "wrong number of arguments"},
        {"SELECT nt_sync_capture(1)", "wrong number of arguments"},
        {"SELECT nt_sync_control('capture')", "wrong number of arguments"},
    };
    for (const auto& tc : cases) {
        const auto message = error_of(c, tc.sql);
        EXPECT_NE(message.find(tc.message_part), std::string::npos)
            << tc.sql << " -> '" << message << "'";
    }
    // A refused call must not use up a clock or a counter, or the sequence would have a gap.
    EXPECT_EQ(q("nt_hlc_last()"), 65'536'000);
    EXPECT_EQ(q("nt_sync_counter_last()"), 1);
    EXPECT_EQ(q("nt_sync_capture()"), 1);
    EXPECT_EQ(c.cache_capacity(), k_sync_statement_cache_capacity);
}

TEST_F(ClockFunctions, ControlIsRefusedOutsideTopLevelSql) {
    // The trigger and the views can be created without an error; the refusal comes when they are
    // used.
    ASSERT_TRUE(c.exec_batch(
        "CREATE TABLE t (x);"
        "CREATE TRIGGER quiet AFTER INSERT ON t BEGIN SELECT nt_sync_control('capture', 0); END;"
        "CREATE VIEW quiet_view AS SELECT nt_sync_control('capture', 0) AS v;"
        "CREATE TABLE stamped (x);"
        "CREATE TRIGGER stamp AFTER INSERT ON stamped BEGIN "
        "  UPDATE stamped SET x = nt_hlc(nt_sync_counter(NULL)) WHERE nt_sync_capture(); END;"));
    EXPECT_THAT(error_of(c, "INSERT INTO t VALUES (1)"), HasSubstr("unsafe use of"));
    EXPECT_THAT(error_of(c, "SELECT * FROM quiet_view"), HasSubstr("unsafe use of"));
    // The batch stops at its first error, so the check holds whether SQLite refuses the table or
    // the insert.
    EXPECT_THAT(error_of(c,
                         "CREATE TABLE checked (x CHECK (nt_sync_control('capture', 0) = 0));"
                         "INSERT INTO checked VALUES (1)"),
                HasSubstr("unsafe use of"));
    // Capture is still on, so none of the refused calls took effect.
    EXPECT_EQ(q("nt_sync_capture()"), 1);
    // The other functions serve triggers even though the schema is not trusted.
    EXPECT_EQ(error_of(c, "INSERT INTO stamped VALUES (0)"), "");
    // The trigger ran for one row and took exactly one counter.
    EXPECT_EQ(q("nt_sync_counter_last()"), 1);
}

// ---- replica lookup and errors ----

TEST(SyncStoreErrors, TextsAndConversion) {
    const auto stored = *parse_replica_id(k_replica);
    // Given in upper case; the error text below shows it in lower case.
    const auto given = *parse_replica_id("0190A6F2-3B4C-7D5E-8F60-000000000001");
    // An extended SQLite code has the primary code in its low byte: 19 | 512 is 531. The
    // conversion must keep the whole number, not just the 19.
    const auto db = DbError::from_sqlite(19 | (2 << 8), "UNIQUE constraint failed");
    struct Case {
        SyncStoreError error;
        std::string text;
    };
    const Case cases[] = {
        {SyncStoreError::database(db), "UNIQUE constraint failed"},
        {SyncStoreError::no_sync_tables(), "the library has no sync tables"},
        {SyncStoreError::not_turned_on(), "sync is not turned on for this library"},
        {SyncStoreError::wrong_replica(stored, given),
         std::string("the library is replica ") + k_replica +
             ", not 0190a6f2-3b4c-7d5e-8f60-000000000001"},
        {SyncStoreError::damaged("bad"), "damaged sync data: bad"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(tc.error.message(), tc.text);
        const DbError converted = sync_library_error_to_sqlite_error(tc.error);
        EXPECT_EQ(converted.message, tc.text);
        // Only a database error has a SQLite code to pass on. The others become the kind "other"
        // and keep just their text.
        if (tc.error.is<SyncStoreError::Database>()) {
            EXPECT_EQ(converted.kind, DbError::Kind::sqlite);
            EXPECT_EQ(converted.extended_code, db.extended_code);
        } else {
            EXPECT_EQ(converted.kind, DbError::Kind::other);
        }
    }
}

TEST(ReplicaIds, ParseForms) {
    const auto canonical = *parse_replica_id(k_replica);
    EXPECT_EQ(replica_id_text(canonical), k_replica);
    // The bytes follow the text from left to right: the first two digits are byte 0 and the last
    // two byte 15.
    EXPECT_EQ(canonical[0], 0x01);
    EXPECT_EQ(canonical[15], 0xc6);
    // Upper case, no hyphens, braces and the urn prefix are all read as the same id.
    for (const char* same :
         {"0190A6F2-3B4C-7D5E-8F60-718293A4B5C6", "0190a6f23b4c7d5e8f60718293a4b5c6",
          "{0190a6f2-3b4c-7d5e-8f60-718293a4b5c6}",
          "urn:uuid:0190a6f2-3b4c-7d5e-8f60-718293a4b5c6"}) {
        const auto id = parse_replica_id(same);
        ASSERT_TRUE(id) << same << ": " << id.error();
        EXPECT_EQ(*id, canonical) << same;
    }
    // Besides the empty and short texts, each of these has one flaw: a digit outside hex, a wrong
    // separator, a hyphen moved to the end so that the length is still 36, and round brackets in
    // place of braces.
    for (const char* bad :
         {"", "x", "0190a6f2-3b4c-7d5e-8f60-718293a4b5cg", "0190a6f2+3b4c-7d5e-8f60-718293a4b5c6",
          "0190a6f2-3b4c-7d5e-8f60718293a4b5c6-", "(0190a6f2-3b4c-7d5e-8f60-718293a4b5c6)"}) {
        const auto id = parse_replica_id(bad);
        EXPECT_FALSE(id) << bad;
        if (!id) {
            EXPECT_FALSE(id.error().empty());
        }
    }
}

// Starts from a database with no tables and no sync functions, so that each test adds just the
// rows its lookup should meet.
class ReplicaLookup : public ::testing::Test {
  protected:
    TempFolder folder;
    db::Connection c = db::testing::open_or_fail(folder.file("lookup.db"));
};

TEST_F(ReplicaLookup, NoTablesNoReplicaNoOrigin) {
    // Before the sync tables exist.
    EXPECT_EQ(ok(read_sync_replica_id(c)), std::optional<ReplicaId>());
    // Attaching without sync tables is no error: the functions are there, with capture off and
    // origin 0.
    ASSERT_TRUE(attach_sync_functions(c));
    EXPECT_EQ(scalar_int(c, "SELECT nt_sync_capture()"), 0);
    EXPECT_EQ(scalar_int(c, "SELECT nt_sync_origin()"), 0);

    ASSERT_TRUE(c.exec_batch(
        "CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE sync_origins (id INTEGER PRIMARY KEY, origin TEXT NOT NULL UNIQUE);"));
    EXPECT_EQ(ok(find_own_origin_id(c)), std::optional<std::int64_t>());

    // A replica without its origin row is no own origin.
    ASSERT_TRUE(c.execute("INSERT INTO sync_meta VALUES ('replica', ?1)",
                          std::string("0190A6F2-3B4C-7D5E-8F60-718293A4B5C6")));
    // The id was stored in upper case, and reading it gives the same bytes.
    EXPECT_EQ(ok(read_sync_replica_id(c)), parse_replica_id(k_replica).value());
    EXPECT_EQ(ok(find_own_origin_id(c)), std::optional<std::int64_t>());
    // The lookup uses the hyphenated lower-case text.
    ASSERT_TRUE(
        c.execute("INSERT INTO sync_origins (id, origin) VALUES (4, ?1)", std::string(k_replica)));
    // The stored id is in upper case and the origin row in lower case, so the match needs the text
    // written anew from the parsed id.
    EXPECT_EQ(ok(find_own_origin_id(c)), std::optional<std::int64_t>(4));
    // A second attach replaces the values of the first and picks up the replica found since then.
    ASSERT_TRUE(attach_sync_functions(c));
    EXPECT_EQ(scalar_int(c, "SELECT nt_sync_capture()"), 1);
    EXPECT_EQ(scalar_int(c, "SELECT nt_sync_origin()"), 4);
}

TEST_F(ReplicaLookup, DamagedReplicaRegistersNothing) {
    ASSERT_TRUE(
        c.exec_batch("CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;"
                     "INSERT INTO sync_meta VALUES ('replica', 'not-a-uuid');"));
    auto r = attach_sync_functions(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<SyncStoreError::Damaged>());
    EXPECT_EQ(r.error().message().rfind("damaged sync data: ", 0), 0u) << r.error().message();
    // With no functions registered, a trigger that calls them fails the edit instead of letting it
    // pass unrecorded.
    EXPECT_NE(error_of(c, "SELECT nt_sync_origin()").find("no such function"), std::string::npos);

    // A number in place of the text fails while the column is read, so it comes back as a database
    // error and not as damaged data.
    ASSERT_TRUE(c.exec_batch("UPDATE sync_meta SET value = 42 WHERE key = 'replica'"));
    auto typed = read_sync_replica_id(c);
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().is<SyncStoreError::Database>());
}

// ---- the capture triggers over the whole schema ----

class CaptureTriggers : public ::testing::Test {
  protected:
    // The value part of a clock row; entity, row and field are its key.
    struct Clock {
        std::int64_t hlc;
        std::int64_t origin;
        std::int64_t counter;
    };

    // What sync installation leaves behind, then a fresh registration that finds it.
    void install_replica(db::Connection& conn) {
        // A failed ASSERT in here returns from this helper only, and the calling test goes on.
        ASSERT_TRUE(conn.execute("INSERT INTO sync_meta (key, value) VALUES ('replica', ?1)",
                                 std::string(k_replica)));
        ASSERT_TRUE(conn.execute("INSERT INTO sync_meta (key, value) VALUES ('hlc', 0)"));
        ASSERT_TRUE(
            conn.execute("INSERT INTO sync_origins (origin) VALUES (?1)", std::string(k_replica)));
        origin = conn.last_insert_rowid();
        ASSERT_TRUE(
            conn.execute("INSERT INTO sync_vector (origin, counter) VALUES (?1, 0)", origin));
        // Has to come after the rows above: attaching reads the replica and its origin row, and
        // leaves capture off if either is missing.
        ASSERT_TRUE(attach_sync_functions(conn));
        ASSERT_EQ(scalar_int(conn, "SELECT nt_sync_capture()"), 1);
    }

    // Gives nothing when the field has no clock. Field -1 stands for the creation of a record; for
    // a link the row is the bookmark and the field is the tag.
    std::optional<Clock> clock(std::int64_t entity, std::int64_t row, std::int64_t field) {
        auto st = c.prepare(
            "SELECT hlc, origin, counter FROM sync_clock WHERE entity = ?1 AND row = ?2 AND field "
            "= ?3");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind_all(entity, row, field));
        auto v = st->query_optional([](const db::Row& r) {
            return Clock{*r.get<std::int64_t>(0), *r.get<std::int64_t>(1), *r.get<std::int64_t>(2)};
        });
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    // The text goes straight after FROM, so it can bring a WHERE clause along.
    std::int64_t count(const std::string& table_and_where) {
        return scalar_int(c, "SELECT count(*) FROM " + table_and_where);
    }
    std::int64_t stored_counter() {
        return scalar_int(
            c, "SELECT counter FROM sync_vector WHERE origin = " + std::to_string(origin));
    }
    std::int64_t stored_hlc() {
        return scalar_int(c, "SELECT value FROM sync_meta WHERE key = 'hlc'");
    }
    std::int64_t bookmark(const std::string& url, const std::string& title) {
        return store::testing::insert_bookmark_for_test(c, url, title);
    }

    // Each of the next members needs the one before: the path lies in the folder, and the
    // connection opens the path.
    TempFolder folder;
    std::string path = folder.file("library.db");
    db::Connection c = store::testing::open_library_for_test(path, true);
    std::int64_t origin = 0;
};

TEST_F(CaptureTriggers, CaptureOffRecordsNothingButForgetsClocks) {
    // The library has no replica yet, so opening it leaves capture off.
    ASSERT_EQ(scalar_int(c, "SELECT nt_sync_capture()"), 0);
    const auto id = bookmark("https://a.example/", "A");
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET title = 'B', notes = 'n' WHERE id = ?1", id));
    ASSERT_TRUE(c.execute("INSERT INTO tags (uid, name, created_at) VALUES ('t', 'x', 't')"));
    ASSERT_TRUE(c.execute("INSERT INTO bookmark_tags VALUES (?1, 1)", id));
    ASSERT_TRUE(
        c.execute("INSERT INTO collections (uid, name, created_at) VALUES ('c', 'C', 't')"));
    EXPECT_EQ(count("sync_clock"), 0);
    EXPECT_EQ(count("sync_meta"), 0);
    EXPECT_EQ(count("tombstones"), 0);

    // Clocks of a record still go with it.
    ASSERT_TRUE(
        c.execute("INSERT INTO sync_clock VALUES (2, ?1, -1, 1, 1, 1), (3, ?1, 1, 1, 1, 2), "
                  "(1, 1, -1, 1, 1, 3), (0, 1, -1, 1, 1, 4)",
                  id));
    // Takes the bookmark's own clock and that of its link, which has the same row number under
    // entity 3.
    ASSERT_TRUE(c.execute("DELETE FROM bookmarks WHERE id = ?1", id));
    ASSERT_TRUE(c.execute("DELETE FROM tags"));
    ASSERT_TRUE(c.execute("DELETE FROM collections"));
    EXPECT_EQ(count("sync_clock"), 0);
    // The clocks go even with capture off, but a tombstone would be a record of the deletion and
    // is not written.
    EXPECT_EQ(count("tombstones"), 0);
}

TEST_F(CaptureTriggers, StampsFieldsWithConsecutiveClocks) {
    install_replica(c);
    const auto id = bookmark("https://a.example/", "A");
    // Creating a record gives one clock for the whole of it, not one for each column.
    const auto created = clock(2, id, -1);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->origin, origin);
    EXPECT_EQ(created->counter, 1);

    ASSERT_TRUE(c.execute("UPDATE bookmarks SET title = 'B', notes = 'n' WHERE id = ?1", id));
    // In bookmarks field 0 is the url, 1 the title and 5 the notes.
    const auto title = clock(2, id, 1);
    const auto notes = clock(2, id, 5);
    ASSERT_TRUE(title && notes);
    // One statement that changes two fields takes two counters, 2 for the title and 3 for the
    // notes.
    EXPECT_EQ(title->counter, 2);
    EXPECT_EQ(notes->counter, 3);
    EXPECT_LT(as_unsigned(created->hlc), as_unsigned(title->hlc));
    EXPECT_LT(as_unsigned(title->hlc), as_unsigned(notes->hlc));
    EXPECT_EQ(count("sync_clock WHERE entity = 2"), 3);
    // The stored counter and hlc move along with the edit, so another connection can go on from
    // them.
    EXPECT_EQ(stored_counter(), 3);
    EXPECT_EQ(stored_hlc(), notes->hlc);

    // Local and derived columns record nothing; neither does writing the same value.
    ASSERT_TRUE(
        c.execute("UPDATE bookmarks SET revision = revision + 1, updated_at = 'x', "
                  "domain = 'other.example', url_key = 'k', title = 'B' WHERE id = ?1",
                  id));
    EXPECT_EQ(count("sync_clock"), 3);
    EXPECT_EQ(stored_counter(), 3);

    // A collection colour from NULL to NULL is no change; to a value it is.
    ASSERT_TRUE(
        c.execute("INSERT INTO collections (uid, name, created_at) VALUES ('c', 'C', 't')"));
    const auto col = c.last_insert_rowid();
    ASSERT_TRUE(c.execute("UPDATE collections SET color = NULL WHERE id = ?1", col));
    EXPECT_FALSE(clock(0, col, 1));
    // The step from NULL to a value needs a comparison that knows NULL: with <> the result would
    // be NULL and the change would be missed.
    ASSERT_TRUE(c.execute("UPDATE collections SET color = 'blue' WHERE id = ?1", col));
    EXPECT_TRUE(clock(0, col, 1));

    // A tag created and renamed has two rows.
    ASSERT_TRUE(c.execute("INSERT INTO tags (uid, name, created_at) VALUES ('t', 'x', 't')"));
    const auto tag = c.last_insert_rowid();
    ASSERT_TRUE(c.execute("UPDATE tags SET name = 'y' WHERE id = ?1", tag));
    EXPECT_TRUE(clock(1, tag, -1));
    EXPECT_TRUE(clock(1, tag, 0));

    // A link taken off and put back keeps one row with a newer clock.
    ASSERT_TRUE(c.execute("INSERT INTO bookmark_tags VALUES (?1, ?2)", id, tag));
    const auto added = clock(3, id, tag);
    ASSERT_TRUE(c.execute("DELETE FROM bookmark_tags WHERE bookmark_id = ?1", id));
    // The row stays after the link is gone, because the removal is itself a change with a clock of
    // its own.
    const auto removed = clock(3, id, tag);
    ASSERT_TRUE(c.execute("INSERT INTO bookmark_tags VALUES (?1, ?2)", id, tag));
    const auto again = clock(3, id, tag);
    ASSERT_TRUE(added && removed && again);
    EXPECT_LT(added->counter, removed->counter);
    EXPECT_LT(as_unsigned(removed->hlc), as_unsigned(again->hlc));

    // Deleting a trashed bookmark: a tombstone with its trash time, its clocks and its
    // links' clocks gone, nothing recorded for the links.
    ASSERT_TRUE(
        c.execute("UPDATE bookmarks SET deleted_at = '2024-05-01T00:00:00.000Z' WHERE "
                  "id = ?1",
                  id));
    ASSERT_TRUE(c.execute("DELETE FROM bookmarks WHERE id = ?1", id));
    EXPECT_EQ(count("sync_clock WHERE entity IN (2, 3)"), 0);
    // The tombstone keeps the time of trashing in deleted_at and has the later time of the
    // deletion in purged_at. Its counter equals the stored one, so nothing took a counter after
    // it.
    EXPECT_EQ(count("tombstones WHERE kind = 'bookmark' AND deleted_at = "
                    "'2024-05-01T00:00:00.000Z' AND purged_at > deleted_at AND origin = " +
                    std::to_string(origin) + " AND counter = " + std::to_string(stored_counter())),
              1);

    // Deleting a tag removes the clocks of its links.
    const auto other = bookmark("https://b.example/", "B");
    ASSERT_TRUE(c.execute("INSERT INTO bookmark_tags VALUES (?1, ?2)", other, tag));
    ASSERT_TRUE(c.execute("DELETE FROM tags WHERE id = ?1", tag));
    // The tag's own clocks go too, and so does the clock of its link to the second bookmark.
    EXPECT_EQ(count("sync_clock WHERE entity IN (1, 3)"), 0);
}

TEST_F(CaptureTriggers, QuietWhileApplyingAndAfterCaptureOff) {
    install_replica(c);
    const auto id = bookmark("https://a.example/", "A");
    {
        auto applying = begin_sync_applying(c);
        ASSERT_TRUE(applying);
        ASSERT_TRUE(c.execute("UPDATE bookmarks SET title = 'quiet' WHERE id = ?1", id));
        bookmark("https://quiet.example/", "Q");
    }
    // The one clock is from creating the first bookmark; neither the quiet update nor the quiet
    // insert added another.
    EXPECT_EQ(count("sync_clock"), 1);
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET title = 'loud' WHERE id = ?1", id));
    EXPECT_EQ(count("sync_clock"), 2);

    // This switch is separate from the applying count, which is back at 0 here.
    ASSERT_TRUE(set_sync_capture(c, false));
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET title = 'off' WHERE id = ?1", id));
    EXPECT_EQ(count("sync_clock"), 2);
}

TEST_F(CaptureTriggers, NewConnectionContinuesAboveTheStoredClockAndCounter) {
    install_replica(c);
    const auto id = bookmark("https://a.example/", "A");
    // Clocks written by hand (ahead, within the drift limit), then saved; saving never
    // lowers what is stored.
    const auto hand_hlc = scalar_int(c, "SELECT nt_hlc(nt_hlc_bound() - 65536000)");
    // Yields 101, one above the given value.
    const auto hand_counter = scalar_int(c, "SELECT nt_sync_counter(100)");
    // Calling the functions by hand moves only the connection's values; this writes them to the
    // tables.
    ASSERT_TRUE(save_sync_clock_state(c));
    EXPECT_EQ(stored_hlc(), hand_hlc);
    EXPECT_EQ(stored_counter(), hand_counter);
    // The connection's clock and counter start again from nothing, so a save that simply wrote
    // them would lower the stored values.
    ASSERT_TRUE(register_sync_functions(c, CaptureValues{.origin = origin, .capture = true}));
    ASSERT_TRUE(save_sync_clock_state(c));
    EXPECT_EQ(stored_hlc(), hand_hlc);
    EXPECT_EQ(stored_counter(), hand_counter);

    // Closes the first connection before the file is opened again, so the values can only come
    // from the tables.
    c = db::Connection();
    c = store::testing::open_library_for_test(path, false);
    ASSERT_EQ(scalar_int(c, "SELECT nt_sync_origin()"), origin);
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET url = 'https://b.example/' WHERE id = ?1", id));
    const auto url = clock(2, id, 0);
    ASSERT_TRUE(url);
    // The stored hlc is ahead of the wall but within the drift limit, so the new stamp is one
    // above it.
    EXPECT_EQ(url->hlc, hand_hlc + 1);
    EXPECT_EQ(url->counter, hand_counter + 1);
}

}  // namespace
}  // namespace nt::sync
