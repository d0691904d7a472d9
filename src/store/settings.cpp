#include "store/settings.hpp"
#include "core/result.hpp"

#include <charconv>
#include <optional>

namespace nt::store {

namespace {

std::optional<std::string> setting_or_none(db::Connection& connection, std::string_view key) {
    auto value = read_app_setting_value(connection, key);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::int64_t> parse_setting_integer(std::string_view text) {
    const bool plus = text.starts_with('+');
    if (plus)
        text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-'))
        return std::nullopt;
    std::int64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

db::DbResult<std::string> read_app_setting_value(db::Connection& connection, std::string_view key) {
    auto select = NT_TRY(connection.cached("SELECT value FROM app_settings WHERE key=?1"));
    NT_TRY(select->bind_all(key));
    return select->query_row([](const db::Row& row) { return row.get<std::string>(0); });
}

db::DbResult<void> upsert_app_setting(db::Connection& connection, std::string_view key,
                                      std::string_view value) {
    auto upsert = NT_TRY(connection.cached(
        "INSERT INTO app_settings (key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value"));
    NT_TRY(upsert->bind_all(key, value));
    NT_TRY(upsert->execute());
    return {};
}

db::DbResult<std::vector<std::pair<std::string, std::string>>> read_app_settings_family(
    db::Connection& connection, std::string_view glob_pattern) {
    auto select = NT_TRY(
        connection.cached("SELECT key, value FROM app_settings WHERE key GLOB ?1 ORDER BY key"));
    NT_TRY(select->bind_all(glob_pattern));
    return select->query_all(
        [](const db::Row& row) -> db::DbResult<std::pair<std::string, std::string>> {
            auto key = NT_TRY(row.get<std::string>(0));
            auto value = NT_TRY(row.get<std::string>(1));
            return std::pair(std::move(key), std::move(value));
        });
}

bool read_close_to_tray(db::Connection& connection) {
    const auto value = setting_or_none(connection, "close_to_tray");
    return !value || *value == "true";
}

bool read_reading_mark_at_end(db::Connection& connection) {
    return setting_or_none(connection, "reading_mark_at_end") != "false";
}

bool read_reading_save_offline(db::Connection& connection) {
    return setting_or_none(connection, "reading.save_offline") == "true";
}

std::int64_t read_reading_keep_days(db::Connection& connection) {
    const auto value = setting_or_none(connection, "reading_keep_days");
    if (!value)
        return k_default_reading_keep_days;
    const auto days = parse_setting_integer(trim_spaces(*value));
    if (!days || *days < 0)
        return k_default_reading_keep_days;
    return *days;
}

std::int64_t read_feeds_refresh_minutes(db::Connection& connection) {
    const auto value = setting_or_none(connection, "feeds_refresh_minutes");
    if (!value)
        return k_default_feeds_refresh_minutes;
    const auto minutes = parse_setting_integer(*value);
    // The interval is an unsigned 32-bit number: no minus sign (not even on zero), nothing
    // past its range.
    if (!minutes || *minutes < 0 || value->starts_with('-') || *minutes > 0xFFFFFFFFll)
        return k_default_feeds_refresh_minutes;
    return *minutes;
}

std::string read_sort_language(db::Connection& connection) {
    auto value = setting_or_none(connection, "sort_language");
    return value ? std::move(*value) : std::string(k_default_sort_language);
}

}  // namespace nt::store
