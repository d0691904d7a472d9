#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nt::store {

// The link key: a normalised form of an http(s) address under which two saved links count
// as the same page. Absent for anything that is not an http or https link with a host.
std::optional<std::string> compute_url_key(std::string_view text);

// Whether a (percent-decoded) query parameter name only tracks a visit.
bool is_tracking_query_param(std::string_view name);

}  // namespace nt::store
