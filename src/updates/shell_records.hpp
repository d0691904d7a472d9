#pragma once

// The progress of a list download, as the desktop shell sends it to the front end.

#include <cstdint>
#include <optional>
#include <string>

namespace nt::updates {

struct ListDownloadProgress {
    std::uint32_t ticket = 0;
    // Written capped at the largest unsigned 32-bit value.
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    friend bool operator==(const ListDownloadProgress&, const ListDownloadProgress&) = default;
};

std::string write_list_download_progress(const ListDownloadProgress& progress);

}  // namespace nt::updates
