#pragma once

// Reading a shareable list file: one UTF-8 JSON document of at most 2 MiB, 127 levels, 200
// sections and 5,000 items. The header names the format, the application and the version;
// the entries are links and feeds, grouped in optional named sections. Whatever inside an
// accepted list cannot be used is counted or dropped, never a failure; only the container,
// the header and the limits can refuse a text. Pure: no input or output, no shared state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nt::lists {

inline constexpr std::size_t k_max_list_bytes = 2'097'152;
inline constexpr std::size_t k_max_list_depth = 127;
inline constexpr std::size_t k_max_list_sections = 200;
inline constexpr std::size_t k_max_list_items = 5'000;
inline constexpr std::size_t k_max_link_tags = 20;
inline constexpr std::size_t k_max_title_chars = 120;
inline constexpr std::size_t k_max_entry_title_chars = 500;
inline constexpr std::size_t k_max_description_chars = 2'000;
inline constexpr std::size_t k_max_generator_chars = 80;
inline constexpr std::size_t k_max_license_chars = 64;

struct ParsedLink {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::vector<std::string> tags;
    // The named sections that hold the link, in order of first appearance.
    std::vector<std::string> sections;
    // Position among all accepted entries, links and feeds together.
    std::uint32_t at = 0;
};

struct ParsedFeed {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> site;
    std::optional<std::string> section;
    std::uint32_t at = 0;
};

struct ParsedList {
    std::string title;
    // "1." and the minor version.
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> author_name;
    std::optional<std::string> author_url;
    std::optional<std::string> license;
    std::optional<std::string> language;
    std::optional<std::string> updated;
    std::optional<std::string> homepage;
    std::optional<std::string> id;
    std::optional<std::string> generator;
    std::vector<ParsedLink> links;
    std::vector<ParsedFeed> feeds;
    std::uint32_t sections = 0;
    std::uint32_t repeated = 0;
    std::uint32_t not_web = 0;
    std::uint32_t invalid = 0;
    std::uint32_t skipped_items = 0;
    std::uint32_t skipped_details = 0;
    bool newer = false;
};

struct ListReadError {
    enum class Kind { not_a_list, needs_newer_app, other_app, too_big, empty, unreadable };
    Kind kind = Kind::not_a_list;
    // The list's own "app" word, for other_app.
    std::string app;
    friend bool operator==(const ListReadError&, const ListReadError&) = default;
};

// The list, or why the text is no readable list.
std::expected<ParsedList, ListReadError> parse_list_file(std::string_view text);

// "This file isn't a Noral list" and the other messages the person sees.
std::string list_read_error_message(const ListReadError& error);

// 1 to 32 characters: a-z first, then a-z, 0-9 or '-'.
bool is_application_word(std::string_view text);
// 1 to 64 characters: a-z or 0-9 first, then a-z, 0-9 or '-'.
bool is_list_id(std::string_view text);
// Subtags joined by '-': 2 or 3 ASCII letters first, then 2 to 8 letters or digits each.
bool check_language_tag(std::string_view text);
// "YYYY-MM-DD" naming a real day of the proleptic Gregorian calendar.
bool check_list_date(std::string_view text);

enum class VersionCheck { supported, newer, malformed };
struct ListVersion {
    VersionCheck check = VersionCheck::malformed;
    std::uint32_t minor = 0;
};
ListVersion read_list_version(std::string_view text);

}  // namespace nt::lists
