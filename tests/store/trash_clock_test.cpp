#include "store/trash_clock.hpp"

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "store/restore_test_support.hpp"
#include "store/settings.hpp"

namespace nt::store::testing {
namespace {

using namespace std::chrono;
using Clock = system_clock;

const Clock::time_point t0 = sys_days{year{2024} / 6 / 1} + hours{12};

// A library that is closed and opened again before every pass, as across restarts.
class TrashClockTest : public ::testing::Test {
  protected:
    void reopen() {
        lib.connection = db::Connection();
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        lib.connection = std::move(opened->connection);
    }
    std::int64_t trashed_at(Clock::time_point when) {
        const auto id = lib.add("https://t.example/" + std::to_string(++serial), "T");
        EXPECT_TRUE(lib.connection.execute("UPDATE bookmarks SET deleted_at = ?2 WHERE id = ?1", id,
                                           format_timestamp_text(when)));
        return id;
    }
    std::vector<std::int64_t> pass(Clock::time_point now) {
        reopen();
        auto r = run_trash_clock(lib.connection, now);
        EXPECT_TRUE(r.has_value()) << r.error().message;
        return r.value_or(std::vector<std::int64_t>{});
    }
    std::string wait_text() {
        return *read_app_setting_value(lib.connection, k_trash_clock_wait_key);
    }

    OpenLibraryFolder lib;
    int serial = 0;
};

TEST_F(TrashClockTest, EmptiesOnlyAfterADayOfRunningTime) {
    const auto due_at = t0 + hours{24};
    const auto old = trashed_at(t0 - days{31});
    const auto exactly_thirty = trashed_at(due_at - days{30});
    const auto a_moment_later = trashed_at(due_at - days{30} + milliseconds{1});
    trashed_at(t0 - days{1});

    EXPECT_TRUE(pass(t0).empty());
    EXPECT_EQ(wait_text(), "86400000");
    EXPECT_EQ(*read_app_setting_value(lib.connection, k_trash_clock_looked_key),
              format_timestamp_text(t0));
    for (int hour = 1; hour < 24; ++hour) {
        EXPECT_TRUE(pass(t0 + hours{hour}).empty()) << hour;
        EXPECT_EQ(wait_text(), std::to_string(86400000 - hour * 3600000));
    }
    EXPECT_EQ(pass(due_at), (std::vector<std::int64_t>{old, exactly_thirty}));
    EXPECT_EQ(wait_text(), "0");
    // Every later pass within 48 hours is due.
    EXPECT_EQ(pass(due_at + hours{1}), std::vector<std::int64_t>{a_moment_later});
    EXPECT_TRUE(pass(due_at + hours{2}).empty());
    EXPECT_EQ(
        scalar_int(lib.connection, "SELECT count(*) FROM bookmarks WHERE deleted_at IS NOT NULL"),
        1);
}

TEST_F(TrashClockTest, CountsRunningTimeNotWallTime) {
    const struct {
        Clock::duration since_start;
        bool purges;
        const char* wait_after;
    } passes[] = {
        {hours{0}, false, "86400000"},  {hours{20}, false, "14400000"},
        {hours{69}, false, "86400000"},  // away 49 hours: the wait starts again
        {hours{117}, true, "0"},         // exactly 48 hours still counts as running
        {hours{112}, true, "0"},         // a clock set back takes nothing off, and adds nothing
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(duration_cast<hours>(p.since_start).count());
        trashed_at(t0 - days{60});
        EXPECT_EQ(!pass(t0 + p.since_start).empty(), p.purges);
        EXPECT_EQ(wait_text(), p.wait_after);
    }
}

TEST_F(TrashClockTest, UnreadableSettingsCountAsAbsent) {
    const auto old = trashed_at(t0 - days{40});
    pass(t0);
    exec_or_fail(lib.connection,
                 "UPDATE app_settings SET value = 'soon' WHERE key = 'trash_clock_wait_ms'");
    EXPECT_EQ(pass(t0 + hours{1}), std::vector<std::int64_t>{old});

    exec_or_fail(lib.connection,
                 "UPDATE app_settings SET value = 'yesterday' WHERE key = 'trash_clock_looked'");
    trashed_at(t0 - days{40});
    EXPECT_TRUE(pass(t0 + hours{2}).empty());
    EXPECT_EQ(wait_text(), "86400000");
    // A looked time written with an offset reads as RFC 3339.
    exec_or_fail(lib.connection,
                 "UPDATE app_settings SET value = '2024-06-01T15:00:00+01:00' "
                 "WHERE key = 'trash_clock_looked'");
    pass(t0 + hours{3});
    EXPECT_EQ(wait_text(), std::to_string(86400000 - 3600000));
}

}  // namespace
}  // namespace nt::store::testing
