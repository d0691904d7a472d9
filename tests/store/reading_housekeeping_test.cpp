#include "store/reading_housekeeping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/time.hpp"
#include "store/restore_test_support.hpp"
#include "store/settings.hpp"

namespace nt::store::testing {
namespace {

using namespace std::chrono;
using Clock = system_clock;

const Clock::time_point now = sys_days{year{2024} / 6 / 1} + hours{12};

class ReadingTest : public ::testing::Test {
  protected:
    std::int64_t on_list(std::optional<Clock::time_point> read_at) {
        const auto id = lib.add("https://r.example/" + std::to_string(++serial), "R");
        EXPECT_TRUE(lib.connection.execute(
            "UPDATE bookmarks SET reading_at = '2024-01-01T00:00:00.000Z', read_at = ?2 WHERE id = "
            "?1",
            id, read_at ? std::optional(format_timestamp_text(*read_at)) : std::nullopt));
        return id;
    }
    void set(std::string_view key, std::string_view value) {
        ASSERT_TRUE(upsert_app_setting(lib.connection, key, value).has_value());
    }
    Bookmark progress(std::int64_t id, double value) {
        auto r = set_bookmark_reading_progress(lib.connection, id, value);
        EXPECT_TRUE(r.has_value() && r->has_value());
        return r.value_or(std::nullopt).value_or(Bookmark{});
    }
    // Closes and opens the library, then runs the housekeeping pass.
    std::vector<std::int64_t> tidy(Clock::time_point at) {
        lib.connection = db::Connection();
        auto opened = lib.open();
        EXPECT_TRUE(opened.has_value());
        lib.connection = std::move(opened->connection);
        auto r = tidy_reading_list(lib.connection, at);
        EXPECT_TRUE(r.has_value()) << r.error().message;
        return r.value_or(std::vector<std::int64_t>{});
    }

    OpenLibraryFolder lib;
    int serial = 0;
};

TEST_F(ReadingTest, ProgressIsClampedAndWrittenOnlyWhenItChanges) {
    const auto id = lib.add("https://p.example/", "P");
    const struct {
        double given;
        double stored;
    } cases[] = {{1.5, 1.0}, {-0.2, 0.0}, {std::nan(""), 0.0}, {0.25, 0.25}};
    for (const auto& c : cases)
        EXPECT_EQ(progress(id, c.given).reading_progress, c.stored) << c.given;
    const auto revision = progress(id, 0.5).revision;
    EXPECT_EQ(progress(id, 0.5).revision, revision);

    EXPECT_FALSE(set_bookmark_reading_progress(lib.connection, 9999, 0.5)->has_value());
    exec_or_fail(lib.connection, "UPDATE bookmarks SET deleted_at = updated_at");
    EXPECT_EQ(progress(id, 0.9).reading_progress, 0.5);
}

TEST_F(ReadingTest, TheEndMarksReadUnlessTheSettingIsOff) {
    const struct {
        std::optional<const char*> setting;
        bool marks;
    } cases[] = {{std::nullopt, true}, {"false", false}, {"no", true}, {"true", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("missing"));
        if (c.setting)
            set("reading_mark_at_end", *c.setting);
        const auto id = lib.add("https://m.example/" + std::to_string(++serial), "M");
        EXPECT_EQ(progress(id, 1.0).read_at.has_value(), c.marks);
        EXPECT_EQ(progress(id, 0.3).read_at.has_value(), c.marks);  // never cleared
    }
}

TEST_F(ReadingTest, AnEarlierReadTimeIsKept) {
    const auto id = lib.add("https://k.example/", "K");
    exec_or_fail(lib.connection, "UPDATE bookmarks SET read_at = '2020-01-01T00:00:00.000Z'");
    EXPECT_EQ(progress(id, 1.0).read_at, "2020-01-01T00:00:00.000Z");
    const auto revision = progress(id, 1.0).revision;
    EXPECT_EQ(progress(id, 1.0).revision, revision);
}

TEST_F(ReadingTest, ReadBookmarksLeaveTheListAfterTheKeepDays) {
    const auto old = on_list(now - days{7} - seconds{1});
    const auto recent = on_list(now - days{6});
    const auto unread = on_list(std::nullopt);
    const auto trashed = on_list(now - days{30});
    exec_or_fail(lib.connection, "UPDATE bookmarks SET deleted_at = updated_at WHERE id = " +
                                     std::to_string(trashed));
    const auto revision = scalar_int(
        lib.connection, "SELECT revision FROM bookmarks WHERE id = " + std::to_string(old));

    EXPECT_EQ(tidy(now), std::vector<std::int64_t>{old});
    EXPECT_EQ(
        scalar_int(lib.connection, "SELECT count(*) FROM bookmarks WHERE reading_at IS NOT NULL"),
        3);
    EXPECT_EQ(
        text_of(lib.connection, "SELECT read_at FROM bookmarks WHERE id = " + std::to_string(old)),
        format_timestamp_text(now - days{7} - seconds{1}));
    EXPECT_EQ(scalar_int(lib.connection,
                         "SELECT revision FROM bookmarks WHERE id = " + std::to_string(old)),
              revision + 1);
    EXPECT_TRUE(tidy(now).empty());
    (void)recent;
    (void)unread;
}

TEST_F(ReadingTest, KeepDaysAreReadLeniently) {
    const struct {
        const char* value;
        int leaves;  // of bookmarks read 0, 2, 4 and 8 days ago
    } cases[] = {
        {"0", 4},
        {" 3 ", 2},
        {"-1", 1},
        {"abc", 1},
        {"", 1},
        {"+5", 1},
        // A keep time longer than every time a stamp can hold keeps them for ever.
        {"99999999999", 0},
        {"9223372036854775807", 0},
        {"106751", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        exec_or_fail(lib.connection, "UPDATE bookmarks SET reading_at = NULL");
        for (const int d : {0, 2, 4, 8})
            on_list(now - days{d});
        set("reading_keep_days", c.value);
        EXPECT_EQ(tidy(now).size(), static_cast<std::size_t>(c.leaves));
    }
}

TEST_F(ReadingTest, KeepDaysReachingBeforeThe1700sStillWork) {
    // The cut-off lies before the range of the system clock's nanosecond time points.
    const auto id = on_list(now);
    exec_or_fail(lib.connection,
                 "UPDATE bookmarks SET read_at = '1600-01-01T00:00:00.000Z' WHERE id = " +
                     std::to_string(id));
    set("reading_keep_days", "137000");
    EXPECT_EQ(tidy(now).size(), 1u);
}

}  // namespace
}  // namespace nt::store::testing
