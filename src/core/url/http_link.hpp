#pragma once

// The check every typed or received address goes through before it is saved or opened: a
// web link (http or https, with a host) of at most 8192 bytes.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/url/url.hpp"

namespace nt::url {

inline constexpr std::size_t k_max_http_link_bytes = 8192;

enum class HttpLinkProblem : std::uint8_t {
    // The text does not parse as a URL.
    not_a_link,
    // A URL, but not http or https, without a host, or longer than the limit.
    unsupported,
};

struct CheckedHttpLink {
    // The input without white space at either end, otherwise exactly as given: this is
    // what is stored, so a link keeps the spelling the person chose.
    std::string text;
    // The parsed form, used for the checks and wherever the link is handed to other
    // programs.
    Url parsed;
};

std::expected<CheckedHttpLink, HttpLinkProblem> check_http_link(std::string_view text);

}  // namespace nt::url
