#pragma once

// Value readers shared by the backup records: points in time given as RFC 3339 text, file
// system paths, 16-bit numbers, optional lists of texts, and the reading of a whole file's
// text with the position of a refusal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"

namespace nt::records {

// A point in time in UTC, to the nanosecond.
using UtcTime = std::chrono::system_clock::time_point;

// A JSON string holding an RFC 3339 date-time ("2025-03-01T08:15:30.25+01:00", "...Z"), read
// by parse_rfc3339_utc.
json::ReadResult<UtcTime> read_datetime(const nlohmann::json& value);
// null gives none; anything else is read as a date-time.
json::ReadResult<std::optional<UtcTime>> content_to_option_datetime(const nlohmann::json& value);
// null gives none; a JSON array of strings gives the list.
json::ReadResult<std::optional<std::vector<std::string>>> value_to_option_string_list(
    const nlohmann::json& value);

// A whole number from 0 to 65535.
json::ReadResult<std::uint16_t> read_u16(const nlohmann::json& value);
// A path given as a JSON string.
json::ReadResult<std::filesystem::path> read_path(const nlohmann::json& value);

// The text of a path for a document that must read back to the same path; a path that is
// not valid UTF-8 is refused with "path contains invalid UTF-8 characters".
TextResult<std::string> path_to_document_text(const std::filesystem::path& path);

namespace detail {
// Where reading stopped, appended to a refusal of a whole file text.
json::ReadError locate_text_error(std::string_view text, json::ReadError error);
}  // namespace detail

// Reads a whole file text (one JSON value, then only white space) with reader. Every
// refusal ends with " at line <l> column <c>": for malformed text the place the parser
// stopped, for a record that does not read the end of the value, where reading it ended.
template <json::JsonReader Reader>
json::ReadResult<json::reader_value_t<Reader>> read_file_text(std::string_view text,
                                                              const Reader& reader) {
    auto out = json::read_json_text(text, reader);
    if (!out)
        return std::unexpected(detail::locate_text_error(text, std::move(out.error())));
    return out;
}

}  // namespace nt::records
