#pragma once

// The summary of a browser bookmark file import, as the front end shows it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nt::records {

enum class SkipReason { not_web, invalid, repeated };

std::string_view skip_reason_name(SkipReason reason);

struct SkippedAddress {
    std::string address;
    SkipReason reason = SkipReason::invalid;
};

struct HtmlImportReport {
    std::uint32_t added = 0;
    std::uint32_t existing = 0;
    std::uint32_t in_trash = 0;
    std::uint32_t not_web = 0;
    std::uint32_t invalid = 0;
    std::uint32_t repeated = 0;
    std::vector<SkippedAddress> skipped;
    // The path of every collection the import made, in the order they were made: the names
    // from the top level down joined by "/".
    std::vector<std::string> collections;
    std::uint32_t tags = 0;
};

// The compact JSON answer of import_html_bookmarks; every key is always written.
std::string respond_html_import_report(HtmlImportReport report);

}  // namespace nt::records
