#pragma once

// The progress of a list download, as the desktop shell sends it to the front end, and the
// scope argument of a preview refresh.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_read.hpp"

namespace nt::updates {

struct ListDownloadProgress {
    std::uint32_t ticket = 0;
    // Written capped at the largest unsigned 32-bit value.
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    friend bool operator==(const ListDownloadProgress&, const ListDownloadProgress&) = default;
};

enum class Scope : std::uint8_t { missing, all };

std::string write_list_download_progress(const ListDownloadProgress& progress);
// The `scope` of start_preview_refresh: "missing" or "all".
const json::ChoiceReader<Scope>& scope_reader();

}  // namespace nt::updates
