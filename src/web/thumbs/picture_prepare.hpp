#pragma once

// Turning downloaded picture bytes into what the picture folder holds: small, well-formed
// JPEG or PNG files (or an icon SVG that passed the script and entity test). Everything
// here is CPU work on the caller's thread; no function throws.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nt::web::thumbs {

// The number is the kind's order (jpg before png before svg).
enum class PictureKind : std::uint8_t { jpg = 0, png = 1, svg = 2 };

std::string_view picture_kind_extension(PictureKind kind);
std::string_view picture_kind_content_type(PictureKind kind);

struct PreparedPicture {
    std::string bytes;
    PictureKind kind = PictureKind::png;
};

// Decoding limits, checked from the header before any pixel is allocated.
inline constexpr std::uint32_t k_max_picture_side = 8'000;
inline constexpr std::uint64_t k_max_decoded_bytes = 104'857'600;
inline constexpr std::uint32_t k_icon_side = 96;
inline constexpr std::uint32_t k_preview_width = 640;
inline constexpr int k_jpeg_quality = 80;
inline constexpr std::size_t k_max_svg_icon_bytes = 65'536;

// None when the picture is refused (not a picture of an accepted format, over a limit,
// broken, or an SVG that fails the test).
std::optional<PreparedPicture> prepare_picture_for_cache(std::string_view bytes, bool icon);

// The icon SVG test alone: whether the text may be kept as an SVG icon (size aside).
bool passes_svg_icon_test(std::string_view bytes);

// The 1x1 fully transparent PNG, built once per process on first use (empty when encoding
// failed).
const std::string& blank_picture_png();
std::string init_blank_picture_png();

// Pieces shared with the tests and benchmarks.
enum class RasterFormat : std::uint8_t { png, jpeg, gif, webp, bmp, ico };
std::optional<RasterFormat> detect_raster_format(std::string_view bytes);

// 8-bit pixels, rows packed, 3 (RGB) or 4 (RGBA) channels.
struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 4;
    std::vector<std::uint8_t> data;
};

// The stored size of a picture of the given upright size: the rows kept from the top
// (a preview is cut to twice its width) and the size they are scaled to.
struct SizePlan {
    std::uint32_t kept_height = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
SizePlan plan_picture_size(std::uint32_t width, std::uint32_t height, bool icon);

// What a decoder that can scale while decoding (JPEG) may scale for: never below the
// planned size of that use.
enum class ScaleFor : std::uint8_t { none, icon, preview };

// Decodes the first frame with the limits above and turns it upright.
std::optional<Pixels> decode_picture(std::string_view bytes, ScaleFor scale = ScaleFor::none);

// The EXIF orientation (1 to 8) in a TIFF-structured EXIF block (with or without the
// "Exif\0\0" prefix); none when absent or unreadable.
std::optional<int> exif_orientation(std::string_view exif);
Pixels apply_orientation(Pixels pixels, int orientation);

// Triangle-filter resampling to the given size.
Pixels resize_triangle(const Pixels& source, std::uint32_t width, std::uint32_t height);
// The same from rows handed out one at a time: `rows(y, first)` gives source row y, and
// rows above `first` are not asked for again. A null row stops the resampling (the result
// is then empty).
using SourceRows = std::function<const std::uint8_t*(std::uint32_t y, std::uint32_t first)>;
Pixels resize_triangle_rows(std::uint32_t source_width, std::uint32_t source_height,
                            std::uint32_t channels, const SourceRows& rows, std::uint32_t width,
                            std::uint32_t height);

std::optional<std::string> encode_png(const Pixels& pixels);
std::optional<std::string> encode_jpeg(const Pixels& pixels, int quality);

}  // namespace nt::web::thumbs
