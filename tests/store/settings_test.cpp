#include "store/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/db_test_support.hpp"
#include "store/migration_sql.hpp"

namespace nt::store {
namespace {

using db::testing::scalar_int;
using db::testing::TempFolder;

class Settings : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(c.exec_batch(migration_step_sql(1))); }

    void store(const std::string& key, const std::optional<std::string>& value) {
        ASSERT_TRUE(c.execute("DELETE FROM app_settings WHERE key = ?1", key));
        if (value) {
            ASSERT_TRUE(upsert_app_setting(c, key, *value));
        }
    }

    TempFolder folder;
    db::Connection c = db::testing::open_or_fail(folder.file("library.db"));
};

TEST_F(Settings, ReadWriteAndFamilies) {
    const auto missing = read_app_setting_value(c, "close_to_tray");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DbError::Kind::no_row);

    ASSERT_TRUE(upsert_app_setting(c, "close_to_tray", "true"));
    ASSERT_TRUE(upsert_app_setting(c, "close_to_tray", "false"));
    EXPECT_EQ(read_app_setting_value(c, "close_to_tray"), "false");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM app_settings WHERE key = 'close_to_tray'"), 1);
    ASSERT_TRUE(upsert_app_setting(c, "empty", ""));
    EXPECT_EQ(read_app_setting_value(c, "empty"), "");

    for (const char* key : {"tag_cleanup/0002", "tag_cleanupX", "tag_cleanup/0001", "other"})
        ASSERT_TRUE(upsert_app_setting(c, key, std::string("v-") + key));
    const auto family = read_app_settings_family(c, "tag_cleanup/*");
    ASSERT_TRUE(family) << family.error().message;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"tag_cleanup/0001", "v-tag_cleanup/0001"}, {"tag_cleanup/0002", "v-tag_cleanup/0002"}};
    EXPECT_EQ(*family, expected);
    EXPECT_EQ(read_app_settings_family(c, "nothing/*")->size(), 0u);
}

TEST_F(Settings, TypedReadersAndTheirDefaults) {
    using Reader = std::function<std::string(db::Connection&)>;
    const auto as_text = [](auto fn) -> Reader {
        return [fn](db::Connection& conn) {
            if constexpr (std::is_same_v<decltype(fn(conn)), bool>) {
                return std::string(fn(conn) ? "true" : "false");
            } else if constexpr (std::is_same_v<decltype(fn(conn)), std::string>) {
                return fn(conn);
            } else {
                return std::to_string(fn(conn));
            }
        };
    };
    struct Case {
        std::string key;
        Reader read;
        std::optional<std::string> stored;
        std::string expected;
    };
    const Reader tray = as_text(read_close_to_tray);
    const Reader mark = as_text(read_reading_mark_at_end);
    const Reader offline = as_text(read_reading_save_offline);
    const Reader keep = as_text(read_reading_keep_days);
    const Reader refresh = as_text(read_feeds_refresh_minutes);
    const Reader language = as_text(read_sort_language);
    const Case cases[] = {
        {"close_to_tray", tray, std::nullopt, "true"},
        {"close_to_tray", tray, "true", "true"},
        {"close_to_tray", tray, "false", "false"},
        {"close_to_tray", tray, "TRUE", "false"},
        {"close_to_tray", tray, "", "false"},
        {"reading_mark_at_end", mark, std::nullopt, "true"},
        {"reading_mark_at_end", mark, "false", "false"},
        {"reading_mark_at_end", mark, "False", "true"},
        {"reading_mark_at_end", mark, "no", "true"},
        {"reading.save_offline", offline, std::nullopt, "false"},
        {"reading.save_offline", offline, "true", "true"},
        {"reading.save_offline", offline, "TRUE", "false"},
        {"reading_keep_days", keep, std::nullopt, "7"},
        {"reading_keep_days", keep, " 14 ", "14"},
        {"reading_keep_days", keep, "\t+21\n", "21"},
        {"reading_keep_days", keep, "0", "0"},
        {"reading_keep_days", keep, "-3", "7"},
        {"reading_keep_days", keep, "+-3", "7"},
        {"reading_keep_days", keep, "1 4", "7"},
        {"reading_keep_days", keep, "ten", "7"},
        {"reading_keep_days", keep, "", "7"},
        {"reading_keep_days", keep, "99999999999999999999", "7"},
        {"feeds_refresh_minutes", refresh, std::nullopt, "60"},
        {"feeds_refresh_minutes", refresh, "abc", "60"},
        {"feeds_refresh_minutes", refresh, "+30", "30"},
        {"feeds_refresh_minutes", refresh, "0", "0"},
        {"feeds_refresh_minutes", refresh, "15", "15"},
        {"feeds_refresh_minutes", refresh, "+", "60"},
        {"feeds_refresh_minutes", refresh, "-5", "60"},
        {"feeds_refresh_minutes", refresh, "1.5", "60"},
        {"sort_language", language, std::nullopt, "en"},
        {"sort_language", language, "de", "de"},
        {"sort_language", language, "", ""},
    };
    for (const auto& tc : cases) {
        store(tc.key, tc.stored);
        EXPECT_EQ(tc.read(c), tc.expected) << tc.key << " = " << tc.stored.value_or("(missing)");
    }

    // A table that cannot be read gives every default.
    ASSERT_TRUE(c.exec_batch("DROP TABLE app_settings"));
    EXPECT_EQ(read_app_setting_value(c, "close_to_tray").error().kind, DbError::Kind::sqlite);
    EXPECT_TRUE(read_close_to_tray(c));
    EXPECT_TRUE(read_reading_mark_at_end(c));
    EXPECT_FALSE(read_reading_save_offline(c));
    EXPECT_EQ(read_reading_keep_days(c), 7);
    EXPECT_EQ(read_feeds_refresh_minutes(c), 60);
    EXPECT_EQ(read_sort_language(c), "en");
    EXPECT_FALSE(upsert_app_setting(c, "k", "v"));
}

TEST(SettingInteger, SignsAndRefusals) {
    const struct {
        std::string_view text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"+-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_setting_integer(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace nt::store
