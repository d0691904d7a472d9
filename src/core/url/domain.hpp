#pragma once

#include <string>
#include <string_view>

namespace nt::url {

// The domain a link is shown under: the host of the absolute URL, lower-cased, without a
// leading "www." (in any ASCII case). Empty when the text is no absolute URL with a host.
std::string domain_of_url(std::string_view text);

}  // namespace nt::url
