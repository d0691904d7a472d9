#pragma once

// The decoders behind prepare_picture_for_cache.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/thumbs/picture_prepare.hpp"

namespace nt::web::thumbs {

struct Decoded {
    // Upright, possibly smaller than the picture when the decoder scaled while decoding.
    Pixels pixels;
    // The picture's own size, upright.
    std::uint32_t full_width = 0;
    std::uint32_t full_height = 0;
};

bool within_decode_limits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);

std::optional<Decoded> decode_first_frame(std::string_view bytes, ScaleFor scale);

// A PNG read row by row straight into the resampler, so the whole picture is never held.
// Not handled (the caller decodes it whole) when it is interlaced or must be turned;
// handled without pixels when it is refused.
struct StreamedPicture {
    bool handled = false;
    std::optional<Pixels> pixels;
};
StreamedPicture prepare_png_rows(std::string_view bytes, bool icon);

}  // namespace nt::web::thumbs
