#pragma once

#include <cstdio>

namespace nt::testing {

// The process's peak resident size since the last reset_peak_memory, in KiB (-1 when it
// cannot be read).
inline long peak_memory_kib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// Sets the peak resident size back to the present size.
inline bool reset_peak_memory() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace nt::testing
