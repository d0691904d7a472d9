#pragma once

// The host parser. Internal to the url folder.

#include <string>
#include <string_view>

#include "core/url/url.hpp"

namespace nt::url::detail {

// Parses `input` as the host of a URL, writing its serialised form to `out` (replacing what
// it held). `opaque` is true for URLs whose scheme is not special. Returns false on failure.
bool parse_host(std::string_view input, bool opaque, std::string& out, HostKind& kind);

}  // namespace nt::url::detail
