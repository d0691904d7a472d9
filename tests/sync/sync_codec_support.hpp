#pragma once

// What the sync codec tests share: raw DEFLATE at level 6 of any text (also texts the packer
// refuses), and fixed-size values filled with a counting pattern.

#include <zlib.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "sync/values.hpp"

namespace nt::sync::testing {

inline std::vector<std::uint8_t> deflate_raw(std::string_view text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(text.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

template <std::size_t N>
FixedBytes<N> filled(std::uint8_t start) {
    FixedBytes<N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
    return out;
}

}  // namespace nt::sync::testing
