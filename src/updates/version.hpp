#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nt::updates {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional
// build data after "+", which takes no part in the order.
struct Version {
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long patch = 0;
    std::vector<std::string> pre_release;
    std::string build;
};

// Nothing when the text is not a semantic version (leading zeros, empty parts, characters
// outside [0-9A-Za-z-] are refused).
std::optional<Version> parse_version(std::string_view text);

// Precedence order; build data is ignored, so two versions differing only there compare
// equal.
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace nt::updates
