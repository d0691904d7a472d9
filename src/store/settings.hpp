#pragma once

// The key/value settings kept in the library's app_settings table, and the readers of the
// keys whose defaults this layer owns. Every statement goes through the connection's cache.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"

namespace nt::store {

// The stored text; a missing key is DbError::no_row().
db::DbResult<std::string> read_app_setting_value(db::Connection& connection, std::string_view key);
// Writes the key, replacing an earlier value.
db::DbResult<void> upsert_app_setting(db::Connection& connection, std::string_view key,
                                      std::string_view value);
// Every key matching the GLOB pattern with its value, in ascending key order.
db::DbResult<std::vector<std::pair<std::string, std::string>>> read_app_settings_family(
    db::Connection& connection, std::string_view glob_pattern);

// A whole number as settings keep it: decimal with an optional sign ("+" or "-"), nothing
// else in the text; none when it does not read or does not fit 64 bits.
std::optional<std::int64_t> parse_setting_integer(std::string_view text);

// Typed readers. A missing key, and any failed read, gives the default.

// true unless the value is something other than "true".
bool read_close_to_tray(db::Connection& connection);
// true unless the value is exactly "false".
bool read_reading_mark_at_end(db::Connection& connection);
// false unless the value is exactly "true".
bool read_reading_save_offline(db::Connection& connection);
// Whole days, spaces around and a leading "+" allowed; 7 when negative or unreadable.
std::int64_t read_reading_keep_days(db::Connection& connection);
// Whole minutes up to 4294967295, a leading "+" allowed; 60 when unreadable.
std::int64_t read_feeds_refresh_minutes(db::Connection& connection);
// The sort collation's language tag; "en" when missing.
std::string read_sort_language(db::Connection& connection);

inline constexpr std::int64_t k_default_reading_keep_days = 7;
inline constexpr std::int64_t k_default_feeds_refresh_minutes = 60;
inline constexpr std::string_view k_default_sort_language = "en";

}  // namespace nt::store
