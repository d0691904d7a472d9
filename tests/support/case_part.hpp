#pragma once

// A long case whose work CTest shares out over several tests: NT_CASE_PART=K/N in the
// environment asks for the K-th of N shares (K from 0). Without it the case does all of it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace nt::testing {

struct CasePart {
    int part = 0;
    int parts = 1;

    // Whether the index-th piece of work belongs to this share.
    [[nodiscard]] bool mine(std::uint64_t index) const {
        return index % static_cast<std::uint64_t>(parts) == static_cast<std::uint64_t>(part);
    }
};

inline CasePart case_part() {
    CasePart share;
    const char* value = std::getenv("NT_CASE_PART");
    if (!value)
        return share;
    if (std::sscanf(value, "%d/%d", &share.part, &share.parts) != 2 || share.parts < 1 ||
        share.part < 0 || share.part >= share.parts)
        throw std::invalid_argument(std::string("NT_CASE_PART is not K/N with 0 <= K < N: ") + value);
    return share;
}

}  // namespace nt::testing
