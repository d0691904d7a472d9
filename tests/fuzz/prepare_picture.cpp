// prepare_picture_for_cache on any bytes. The first byte's lowest bit is the icon flag; the
// rest is the downloaded picture. Whatever is kept must be a picture of the promised kind
// within the stored sizes: an icon PNG of at most 96x96, or an SVG icon that passed the test;
// a preview JPEG or PNG at most 640 wide and twice as high as wide.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"
#include "web/thumbs/picture_prepare.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::web::thumbs;
    if (size == 0) return;
    const bool icon = (data[0] & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto prepared = prepare_picture_for_cache(bytes, icon);
    if (!prepared) return;
    if (prepared->kind == PictureKind::svg) {
        NT_FUZZ_CHECK(icon);
        NT_FUZZ_CHECK(prepared->bytes == bytes);
        NT_FUZZ_CHECK(bytes.size() <= k_max_svg_icon_bytes);
        NT_FUZZ_CHECK(passes_svg_icon_test(bytes));
        return;
    }
    NT_FUZZ_CHECK(!icon || prepared->kind == PictureKind::png);
    const auto back = decode_picture(prepared->bytes);
    NT_FUZZ_CHECK(back.has_value());
    NT_FUZZ_CHECK(back->width >= 1 && back->height >= 1);
    if (icon) {
        NT_FUZZ_CHECK(back->width <= k_icon_side && back->height <= k_icon_side);
    } else {
        NT_FUZZ_CHECK(back->width <= k_preview_width);
        NT_FUZZ_CHECK(back->height <= 2 * back->width);
    }
}
