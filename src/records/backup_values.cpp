#include "records/backup_values.hpp"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace nt::records {

namespace {

using Json = nlohmann::json;
using namespace std::chrono;

constexpr std::string_view k_datetime_expectation = "an RFC 3339 date-time string";

// Reads exactly n ASCII digits at pos, advancing pos.
bool take_digits(std::string_view text, std::size_t& pos, std::size_t n, int& out) {
    if (text.size() - pos < n)
        return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool take_char(std::string_view text, std::size_t& pos, std::string_view allowed) {
    if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos)
        return false;
    ++pos;
    return true;
}

struct TextPosition {
    std::size_t line;
    std::size_t column;
};

// Line and column (both from 1, columns in bytes) of the byte at offset.
TextPosition position_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, offset - line_start + 1};
}

std::string at_position(TextPosition p) {
    return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// The opening bracket that nests one level deeper than the tree builder accepts.
std::size_t too_deep_offset(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > json::k_max_json_depth)
                return i;
        } else if (c == ']' || c == '}') {
            if (depth > 0)
                --depth;
        }
    }
    return text.empty() ? 0 : text.size() - 1;
}

std::size_t value_end_offset(std::string_view text) {
    const auto last = text.find_last_not_of(" \t\n\r");
    return last == std::string_view::npos ? text.size() : last;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339_datetime(std::string_view text) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!take_digits(text, pos, 4, year) || !take_char(text, pos, "-") ||
        !take_digits(text, pos, 2, month) || !take_char(text, pos, "-") ||
        !take_digits(text, pos, 2, day) || !take_char(text, pos, "Tt") ||
        !take_digits(text, pos, 2, hour) || !take_char(text, pos, ":") ||
        !take_digits(text, pos, 2, minute) || !take_char(text, pos, ":") ||
        !take_digits(text, pos, 2, second))
        return std::nullopt;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                              std::chrono::day{unsigned(day)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
    }

    std::int64_t offset_seconds = 0;
    if (take_char(text, pos, "Zz")) {
        // UTC
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const bool negative = text[pos] == '-';
        ++pos;
        int oh = 0, om = 0;
        if (!take_digits(text, pos, 2, oh) || !take_char(text, pos, ":") ||
            !take_digits(text, pos, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset_seconds = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const std::int64_t seconds = sys_days{date}.time_since_epoch().count() * 86400 + hour * 3600 +
                                 minute * 60 + second - offset_seconds;
    // A system_clock tick is a nanosecond here; refuse what it cannot hold.
    constexpr std::int64_t limit = std::numeric_limits<UtcTime::rep>::max() / 1'000'000'000 - 1;
    if (seconds > limit || seconds < -limit)
        return std::nullopt;
    return UtcTime{duration_cast<UtcTime::duration>(std::chrono::seconds{seconds} +
                                                    std::chrono::nanoseconds{nanos})};
}

json::ReadResult<UtcTime> read_datetime(const Json& value) {
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, k_datetime_expectation));
    auto t = parse_rfc3339_datetime(value.get_ref<const std::string&>());
    if (!t)
        return std::unexpected(json::invalid_value(value, k_datetime_expectation));
    return *t;
}

json::ReadResult<std::optional<UtcTime>> content_to_option_datetime(const Json& value) {
    return json::optional_of(&read_datetime)(value);
}

json::ReadResult<std::optional<std::vector<std::string>>> value_to_option_string_list(
    const Json& value) {
    return json::optional_of(json::list_of(&json::read_string))(value);
}

json::ReadResult<std::uint16_t> read_u16(const Json& value) {
    if (!value.is_number_integer())
        return std::unexpected(json::invalid_type(value, "u16"));
    if (value.is_number_unsigned()
            ? value.get<std::uint64_t>() > 65535
            : (value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 65535))
        return std::unexpected(json::invalid_value(value, "u16"));
    return static_cast<std::uint16_t>(value.get<std::int64_t>());
}

json::ReadResult<std::filesystem::path> read_path(const Json& value) {
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "path string"));
    return std::filesystem::path(value.get_ref<const std::string&>());
}

TextResult<std::string> path_to_document_text(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!utf8::is_valid(text))
        return text_error("path contains invalid UTF-8 characters");
    return text;
}

namespace detail {

json::ReadError locate_text_error(std::string_view text, json::ReadError error) {
    std::string& m = error.message;
    constexpr std::string_view parse_prefix = "parse error at line ";
    if (m.starts_with(parse_prefix)) {
        // The parser's own form, "parse error at line L, column C: what", becomes
        // "what at line L column C" like every other refusal of a file text.
        std::size_t line = 0, column = 0;
        const char* p = m.data() + parse_prefix.size();
        const char* end = m.data() + m.size();
        auto r = std::from_chars(p, end, line);
        constexpr std::string_view column_part = ", column ";
        if (r.ec == std::errc{} && std::string_view(r.ptr, end).starts_with(column_part)) {
            auto c = std::from_chars(r.ptr + column_part.size(), end, column);
            if (c.ec == std::errc{} && std::string_view(c.ptr, end).starts_with(": ")) {
                m = std::string(c.ptr + 2, end) + at_position({line, column});
                return error;
            }
        }
        return error;
    }
    if (m.starts_with("recursion limit exceeded"))
        m += at_position(position_of(text, too_deep_offset(text)));
    else
        m += at_position(position_of(text, value_end_offset(text)));
    return error;
}

}  // namespace detail

}  // namespace nt::records
