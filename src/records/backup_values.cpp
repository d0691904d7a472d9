#include "records/backup_values.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/utf8.hpp"

namespace nt::records {

namespace {

using Json = nlohmann::json;

constexpr std::string_view k_datetime_expectation = "an RFC 3339 date-time string";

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

json::ReadResult<UtcTime> read_datetime(const Json& value) {
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, k_datetime_expectation));
    auto t = parse_rfc3339_utc(value.get_ref<const std::string&>());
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
