#pragma once

// The public web root authorities the relay connection trusts, built into the program from
// the ca-certificates package's Mozilla folder (see cmake/EmbedTrustAnchors.cmake).

#include <span>
#include <string_view>

namespace nt::sync {

// One PEM certificate per element, in file-name order of the folder they came from.
std::span<const std::string_view> embedded_relay_anchor_pems();

}  // namespace nt::sync
