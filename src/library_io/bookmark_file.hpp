#pragma once

// Reading the bookmark files browsers export (the Netscape bookmark file format: an HTML
// page of nested DL lists whose DT entries hold an H3 folder heading or an A link) into the
// links to import, with their folder paths, tags and dates, and the entries left out.
// Nothing here touches the library.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/import_report_records.hpp"

namespace nt::library_io {

using records::SkipReason;
using SkippedLink = records::SkippedAddress;

struct ImportLink {
    // As written in the file, trimmed of white space; never normalised.
    std::string url;
    std::string title;
    // Outermost first, at most three names.
    std::vector<std::string> collection_path;
    // Lower case, none empty, none twice.
    std::vector<std::string> tags;
    std::optional<std::string> created_at;
    // Only from a file of our own export (see k_own_export_header): the DD line after the
    // link.
    std::optional<std::string> notes;
    friend bool operator==(const ImportLink&, const ImportLink&) = default;
};

struct ParsedBookmarkFile {
    std::vector<ImportLink> links;
    std::vector<SkippedLink> skipped;
};

// How the bookmark HTML export of this application begins. Its DD lines hold the notes
// of the links before them, which a file that begins so gives back on import; other
// files' DD lines are left alone (browsers keep other things there).
inline constexpr std::string_view k_own_export_header =
    "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
    "<!-- This is an automatically generated file.\n"
    "     It will be read and overwritten.\n"
    "     DO NOT EDIT! -->\n"
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
    "<META NAME=\"GENERATOR\" CONTENT=\"Noral Tac\">\n";

// Longer addresses are left out as invalid.
inline constexpr std::size_t k_max_import_address_bytes = 8192;
// Open elements beyond this depth are left out of the tree (their content stays), as
// browsers flatten such documents; deeper trees would make the tree builder's scope
// checks quadratic.
inline constexpr std::size_t k_max_bookmark_file_depth = 512;

// Never fails: text without links gives two empty lists. `now` bounds the dates.
ParsedBookmarkFile parse_netscape_bookmarks_html(std::string_view html,
                                                 std::chrono::system_clock::time_point now);

// A link's ADD_DATE (seconds, milliseconds or microseconds since 1970, or an RFC 3339
// date-time) as a stored time stamp, when it lies between 1990-01-01 and a day after now.
std::optional<std::string> parse_bookmark_add_date(std::string_view value,
                                                   std::chrono::system_clock::time_point now);

// Every text below, split at white space and joined again with single spaces.
std::string collapse_white_space(std::string_view text);

// The HTML with start tags left out wherever the tree would hold more than `limit` open
// elements (with their end tags), and tags cut to their first html::k_most_attributes
// attributes; the text itself when nothing had to go.
std::string_view limit_nesting_depth(std::string_view html, std::string& storage,
                                     std::size_t limit = k_max_bookmark_file_depth);

}  // namespace nt::library_io
