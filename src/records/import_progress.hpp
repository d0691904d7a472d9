#pragma once

// The payload of "import-progress", emitted while links, feeds or a shared list are imported.

#include <cstdint>
#include <string>

#include "core/json_write.hpp"

namespace nt::records {

struct ImportProgress {
    std::uint32_t done = 0;
    std::uint32_t total = 0;

    friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};

// {"done":n,"total":n}
void serialize_ImportProgress(const ImportProgress& progress, json::JsonWriter& writer);
std::string import_progress_payload(const ImportProgress& progress);

}  // namespace nt::records
