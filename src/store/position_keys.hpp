#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Fractional keys that order siblings: a new key always fits strictly between two others,
// so placing one item rewrites only its own key.
namespace nt::store::position_keys {

inline constexpr std::string_view k_alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int digit_value(unsigned char byte);
bool is_valid_key(std::string_view text);
std::optional<std::string> valid_key_or_none(const std::optional<std::string>& text);

std::string key_between(const std::optional<std::string>& low,
                        const std::optional<std::string>& high);
std::vector<std::string> n_keys_between(const std::optional<std::string>& low,
                                        const std::optional<std::string>& high, std::size_t n);
std::optional<std::string> key_after_largest(const std::optional<std::string>& largest);

// The fewest re-keyings that make the keys valid and strictly increasing in list order:
// (index, new key) pairs in ascending index order.
std::vector<std::pair<std::size_t, std::string>> repair_keys(
    const std::vector<std::optional<std::string>>& keys);

}  // namespace nt::store::position_keys
