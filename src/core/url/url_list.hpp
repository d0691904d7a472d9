#pragma once

#include <deque>

#include "core/url/url.hpp"

namespace nt::url {

// Whether some URL of `list` has the same host as `url`, compared as serialised host text;
// two URLs without a host match each other, a URL with a host never matches one without.
bool url_list_contains(const std::deque<Url>& list, const Url& url);

}  // namespace nt::url
