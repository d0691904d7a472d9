/*
 * Turns downloaded bytes into the form the cache keeps: an SVG icon as it came, or a raster
 * picture shrunk and encoded as PNG or JPEG. A PNG goes row by row through the resampler where
 * possible; other pictures are decoded whole, cut to the planned height, resized and encoded.
 * Failures come back as an empty optional. The PNG and JPEG libraries report errors by a long
 * jump, so each encoder is split into an outer function that owns the memory and an inner one that
 * sets the jump target.
 */
#include "web/thumbs/picture_prepare.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <jpeglib.h>
#include <png.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "web/thumbs/codec_errors.hpp"
#include "web/thumbs/picture_decode.hpp"

namespace nt::web::thumbs {

// A value outside the enumerators ends as png here and in picture_kind_content_type, so extension
// and content type still agree.
std::string_view picture_kind_extension(PictureKind kind) {
    switch (kind) {
        case PictureKind::jpg: return "jpg";
        case PictureKind::png: return "png";
        case PictureKind::svg: return "svg";
    }
    return "png";
}

std::string_view picture_kind_content_type(PictureKind kind) {
    switch (kind) {
        case PictureKind::jpg: return "image/jpeg";
        case PictureKind::png: return "image/png";
        case PictureKind::svg: return "image/svg+xml";
    }
    return "image/png";
}

// ---- The SVG icon test ----------------------------------------------------------------

bool passes_svg_icon_test(std::string_view bytes) {
    // Validity comes first, because the loop below decodes the text one character at a time.
    if (!utf8::is_valid(bytes)) return false;
    std::string_view text = bytes;
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    while (!text.empty()) {
        // White space is judged by decoded character, so a blank of several bytes is removed
        // whole.
        const utf8::Decoded d = utf8::decode_next(text, 0);
        if (!is_white_space(d.scalar)) break;
        text.remove_prefix(d.length);
    }
    if (!text.starts_with('<')) return false;
    // Lowercasing makes the searches below ignore case: "<SVG" is found as "<svg".
    const std::string lower = ascii_lowercase(text);
    const std::string_view view(lower);
    // The opening of the root must lie wholly within the first 4096 bytes; a longer preamble fails
    // the test.
    const std::size_t root = view.substr(0, 4096).find("<svg");
    if (root == std::string_view::npos) return false;
    // Only a declaration, processing instructions, comments and a document type before
    // the root element.
    for (std::size_t at = view.find('<'); at < root; at = view.find('<', at + 1)) {
        // The index stays inside the text, because at is below root. "<?xml" and "<!--" may come
        // before the root, "<html" may not.
        const char next = view[at + 1];
        if (next != '?' && next != '!') return false;
    }
    // These searches cover the whole text, not only the part before the root.
    if (view.find("<script") != std::string_view::npos) return false;
    if (view.find("<!entity") != std::string_view::npos) return false;
    // A file cut off before its closing tag fails, and so does a root written as a single
    // self-closing tag.
    return view.find("</svg>") != std::string_view::npos;
}

// ---- Sizes ------------------------------------------------------------------------------

SizePlan plan_picture_size(std::uint32_t width, std::uint32_t height, bool icon) {
    // Starts as the picture's own size with nothing cut. Zero sizes and icons that already fit
    // leave with it unchanged, so nothing is enlarged.
    SizePlan plan{height, width, height};
    if (width == 0 || height == 0) return plan;
    if (icon) {
        if (width <= k_icon_side && height <= k_icon_side) return plan;
        // The smaller of the two factors makes both sides fit and keeps the proportions. The short
        // side of a very thin picture can round to 0, so it is raised to 1.
        const double factor = std::min(static_cast<double>(k_icon_side) / width,
                                       static_cast<double>(k_icon_side) / height);
        plan.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(width * factor)));
        plan.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(height * factor)));
        return plan;
    }
    // A preview keeps at most twice its width in height, so 300 by 1000 keeps 600 rows. The
    // comparison needs 64 bits because 2 * width could wrap; the assignment cannot, since its
    // result is below height.
    if (static_cast<std::uint64_t>(height) > 2ull * width) plan.kept_height = 2 * width;
    plan.height = plan.kept_height;
    if (width > k_preview_width) {
        plan.width = k_preview_width;
        // Adding width / 2 before dividing rounds to the nearest row. The product is formed in 64
        // bits so that it does not wrap.
        const std::uint64_t h =
            (static_cast<std::uint64_t>(plan.kept_height) * k_preview_width + width / 2) / width;
        plan.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, h));
    }
    return plan;
}

// ---- Triangle resampling -------------------------------------------------------------------

namespace {

// Output position i draws on count[i] source pixels from first[i] on, and its weights begin at
// offset[i] in the packed array.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // count[i] weights per output position, packed
    std::vector<std::size_t> offset;
};

// Linear interpolation, widened by the scale factor when shrinking so every source pixel
// contributes.
Taps triangle_taps(std::uint32_t source, std::uint32_t target) {
    // Both sizes must be above zero. Shrinking 4 pixels to 2 gives ratio 2; output 0 has its
    // centre at 1.0 and takes pixels 0 to 2 with raw weights 0.75, 0.75 and 0.25, which become
    // 3/7, 3/7 and 1/7.
    Taps taps;
    taps.first.resize(target);
    taps.count.resize(target);
    taps.offset.resize(target);
    const double ratio = static_cast<double>(source) / target;
    const double scale = std::max(ratio, 1.0);
    const double support = scale;
    for (std::uint32_t i = 0; i < target; ++i) {
        // Pixels are measured at their centres, hence the halves here and below; without them the
        // result would be shifted against the source.
        const double center = (i + 0.5) * ratio;
        const auto left = static_cast<std::int64_t>(std::floor(center - support));
        const auto right = static_cast<std::int64_t>(std::ceil(center + support));
        // The range is clipped to the picture and holds at least one pixel, so positions near an
        // edge have fewer taps.
        const std::uint32_t lo = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, source - 1));
        const std::uint32_t hi = static_cast<std::uint32_t>(std::clamp<std::int64_t>(right, lo + 1, source));
        taps.first[i] = lo;
        taps.offset[i] = taps.weights.size();
        double total = 0;
        const std::size_t start = taps.weights.size();
        for (std::uint32_t j = lo; j < hi; ++j) {
            const double x = (j + 0.5 - center) / scale;
            const double wgt = std::max(0.0, 1.0 - std::abs(x));
            taps.weights.push_back(static_cast<float>(wgt));
            total += wgt;
        }
        if (total <= 0) {
            // Cannot happen with the widened support; keep the nearest pixel all the same.
            taps.weights[start] = 1.0f;
            total = 1;
        }
        // Dividing by the total makes the weights add up to 1, so edges with clipped taps come out
        // no darker than the middle.
        for (std::size_t k = start; k < taps.weights.size(); ++k)
            taps.weights[k] = static_cast<float>(taps.weights[k] / total);
        taps.count[i] = hi - lo;
    }
    return taps;
}

// Rounds first and then clamps, since blended floats can land slightly outside 0 to 255. Halves go
// away from zero: 127.5 gives 128.
std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

// One output row at a time: the source rows are blended into one row of floats (colour
// weighted by alpha, so transparent pixels lend no colour), which is then blended across.
// Memory is a row, not a picture. Rows are asked for in increasing order of their first
// use, so a source that decodes row by row need only keep the rows still in reach.
Pixels resize_triangle_rows(std::uint32_t source_width, std::uint32_t source_height,
                            std::uint32_t channels, const SourceRows& rows, std::uint32_t width,
                            std::uint32_t height) {
    Pixels out;
    out.width = width;
    out.height = height;
    out.channels = channels;
    const std::uint32_t c = channels;
    out.data.resize(static_cast<std::size_t>(width) * height * c);
    // Leaves before triangle_taps, which divides by the target size and subtracts one from the
    // source size.
    if (width == 0 || height == 0 || source_width == 0 || source_height == 0) return out;
    const Taps across = triangle_taps(source_width, width);
    const Taps down = triangle_taps(source_height, height);
    std::vector<float> row(static_cast<std::size_t>(source_width) * c);
    const bool alpha = c == 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), 0.0f);
        for (std::uint32_t k = 0; k < down.count[y]; ++k) {
            const float wgt = down.weights[down.offset[y] + k];
            // The second argument is the lowest row still needed, so a source may drop those
            // before it. Neighbouring output rows can share source rows, so the same row may be
            // asked for more than once.
            const std::uint8_t* src = rows(down.first[y] + k, down.first[y]);
            // A null row means the source failed; the empty Pixels passes that on.
            if (src == nullptr) return Pixels{};
            if (alpha) {
                for (std::size_t x = 0; x < source_width; ++x) {
                    // An opaque red pixel and a transparent white one at weight 0.5 each give
                    // alpha 127.5 and red 255 * 127.5. Dividing by alpha later gives back red 255,
                    // and the white adds nothing.
                    const float a = src[x * 4 + 3] * wgt;
                    row[x * 4] += src[x * 4] * a;
                    row[x * 4 + 1] += src[x * 4 + 1] * a;
                    row[x * 4 + 2] += src[x * 4 + 2] * a;
                    row[x * 4 + 3] += a;
                }
            } else {
                const std::size_t n = static_cast<std::size_t>(source_width) * c;
                for (std::size_t i = 0; i < n; ++i) row[i] += src[i] * wgt;
            }
        }
        std::uint8_t* dst = out.data.data() + static_cast<std::size_t>(y) * width * c;
        for (std::uint32_t x = 0; x < width; ++x) {
            float sum[4] = {0, 0, 0, 0};
            for (std::uint32_t k = 0; k < across.count[x]; ++k) {
                const float wgt = across.weights[across.offset[x] + k];
                const float* px = row.data() + static_cast<std::size_t>(across.first[x] + k) * c;
                for (std::uint32_t ch = 0; ch < c; ++ch) sum[ch] += px[ch] * wgt;
            }
            if (alpha) {
                const float a = sum[3];
                // The division undoes the weighting by alpha. Where the blended alpha is zero
                // there is no colour to recover, so zeros are written and nothing is divided by
                // zero.
                for (std::uint32_t ch = 0; ch < 3; ++ch)
                    dst[x * 4 + ch] = a > 0 ? to_byte(sum[ch] / a) : 0;
                dst[x * 4 + 3] = to_byte(a);
            } else {
                for (std::uint32_t ch = 0; ch < c; ++ch) dst[x * c + ch] = to_byte(sum[ch]);
            }
        }
    }
    return out;
}

Pixels resize_triangle(const Pixels& source, std::uint32_t width, std::uint32_t height) {
    // An unchanged size returns a copy of the pixels without filtering them.
    if (width == source.width && height == source.height) return source;
    const std::size_t stride = static_cast<std::size_t>(source.width) * source.channels;
    // The whole picture is in memory, so the lowest row still needed is of no interest here.
    const SourceRows rows = [&](std::uint32_t y, std::uint32_t) { return source.data.data() + y * stride; };
    return resize_triangle_rows(source.width, source.height, source.channels, rows, width, height);
}

// ---- Encoders -------------------------------------------------------------------------------

namespace {

// libpng calls this from C code, through which an exception must not pass, so a failed append
// becomes a png_error. That call jumps away and does not return, which is why it stands outside
// the catch block.
void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    bool ok = true;
    try {
        out->append(reinterpret_cast<const char*>(data), n);
    } catch (...) {
        ok = false;
    }
    if (!ok) png_error(png, "out of memory");
}
// A string needs no flushing, but without a function of its own libpng would use its default one,
// which expects a FILE.
void png_flush_nothing(png_structp) {}

// An error jumps back to the setjmp line without running destructors. This function therefore
// holds only plain pointers and values, while the string and the row list belong to encode_png.
bool png_encode_into(png_structp png, png_infop info, const Pixels* pixels, std::string* out,
                     std::vector<png_bytep>* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, &png_write_bytes, &png_flush_nothing);
    png_set_IHDR(png, info, pixels->width, pixels->height, 8,
                 pixels->channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows->data());
    png_write_end(png, info);
    return true;
}


// Lives on the heap, outside the frame that calls setjmp, because locals changed after setjmp have
// no dependable value once the jump has come back.
struct JpegEncodeWork {
    jpeg_compress_struct info{};
    codec::JpegErrors errors{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    bool created = false;
};

bool jpeg_encode_into(JpegEncodeWork* w, const Pixels* pixels, int quality) {
    // Must come before the first library call, since creating the compressor can already report an
    // error.
    if (setjmp(w->errors.jump)) return false;
    jpeg_create_compress(&w->info);
    w->created = true;
    jpeg_mem_dest(&w->info, &w->buffer, &w->size);
    w->info.image_width = pixels->width;
    w->info.image_height = pixels->height;
    w->info.input_components = 3;
    w->info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&w->info);
    jpeg_set_quality(&w->info, quality, TRUE);
    jpeg_start_compress(&w->info, TRUE);
    // The library advances next_scanline with each row written, so it is both the loop counter and
    // the row index. The cast only suits the library's signature; the pixels are read, not
    // changed.
    while (w->info.next_scanline < w->info.image_height) {
        JSAMPROW row[1] = {const_cast<JSAMPLE*>(pixels->data.data() +
                                                static_cast<std::size_t>(w->info.next_scanline) *
                                                    pixels->width * 3)};
        jpeg_write_scanlines(&w->info, row, 1);
    }
    jpeg_finish_compress(&w->info);
    return true;
}

// Expects three or four channels. The alpha byte is dropped without blending, which loses nothing
// here because encode_prepared sends only fully opaque pictures.
Pixels without_alpha(const Pixels& in) {
    if (in.channels == 3) return in;
    Pixels out;
    out.width = in.width;
    out.height = in.height;
    out.channels = 3;
    const std::size_t n = static_cast<std::size_t>(in.width) * in.height;
    out.data.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&out.data[i * 3], &in.data[i * 4], 3);
    return out;
}

// Looks at the pixels, not only the channel count: a picture with an alpha channel that is 255
// throughout counts as opaque and can become a JPEG.
bool has_transparency(const Pixels& p) {
    if (p.channels != 4) return false;
    const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
    for (std::size_t i = 0; i < n; ++i)
        if (p.data[i * 4 + 3] != 255) return true;
    return false;
}

}  // namespace

std::optional<std::string> encode_png(const Pixels& pixels) {
    if (pixels.width == 0 || pixels.height == 0 || (pixels.channels != 3 && pixels.channels != 4))
        return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &codec::png_quiet_error,
                                              &codec::png_quiet_warning);
    if (png == nullptr) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    auto out = std::make_unique<std::string>();
    // The entries point into the caller's pixels, so nothing is copied and pixels must stay
    // unchanged until the encoding ends.
    auto rows = std::make_unique<std::vector<png_bytep>>(pixels.height);
    for (std::size_t y = 0; y < pixels.height; ++y)
        (*rows)[y] = const_cast<png_bytep>(pixels.data.data() + y * pixels.width * pixels.channels);
    const bool ok = png_encode_into(png, info, &pixels, out.get(), rows.get());
    // Reached after success and after an error alike, since png_encode_into turns the jump into a
    // plain false.
    png_destroy_write_struct(&png, &info);
    if (!ok) return std::nullopt;
    return std::move(*out);
}

std::optional<std::string> encode_jpeg(const Pixels& pixels, int quality) {
    // JPEG has no alpha channel, so four-channel pixels must go through without_alpha first.
    if (pixels.width == 0 || pixels.height == 0 || pixels.channels != 3) return std::nullopt;
    auto work = std::make_unique<JpegEncodeWork>();
    // The error handler is installed before the compressor is created, as the creation itself can
    // fail.
    work->info.err = codec::quiet_jpeg_errors(work->errors);
    const bool ok = jpeg_encode_into(work.get(), &pixels, quality);
    // The flag tells whether creation got through; an error before that leaves no compressor to
    // destroy.
    if (work->created) jpeg_destroy_compress(&work->info);
    std::string out;
    const bool have = ok && work->buffer != nullptr;
    if (have) out.assign(reinterpret_cast<const char*>(work->buffer), work->size);
    std::free(work->buffer);
    if (!have) return std::nullopt;
    return out;
}

// ---- Preparation ------------------------------------------------------------------------------

std::optional<Pixels> decode_picture(std::string_view bytes, ScaleFor scale) {
    // Passes on only the pixels. They may be smaller than the picture itself, whose full size is
    // dropped here.
    auto decoded = decode_first_frame(bytes, scale);
    if (!decoded) return std::nullopt;
    return std::move(decoded->pixels);
}

namespace {

// A sized picture as it is stored: an icon as PNG; a preview as PNG when a pixel is not
// fully opaque, else as JPEG.
std::optional<PreparedPicture> encode_prepared(const Pixels& sized, bool icon) {
    // PNG keeps the alpha channel that JPEG would lose.
    if (icon || has_transparency(sized)) {
        auto png = encode_png(sized);
        if (!png) return std::nullopt;
        return PreparedPicture{std::move(*png), PictureKind::png};
    }
    auto jpeg = encode_jpeg(without_alpha(sized), k_jpeg_quality);
    if (!jpeg) return std::nullopt;
    return PreparedPicture{std::move(*jpeg), PictureKind::jpg};
}

}  // namespace

std::optional<PreparedPicture> prepare_picture_for_cache(std::string_view bytes, bool icon) {
    try {
        // Only an icon may be an SVG. One that passes is kept byte for byte, one over the size
        // limit is refused, and bytes that fail the test go on to the raster path.
        if (icon && passes_svg_icon_test(bytes)) {
            if (bytes.size() > k_max_svg_icon_bytes) return std::nullopt;
            return PreparedPicture{std::string(bytes), PictureKind::svg};
        }
        std::optional<Pixels> streamed;
        if (detect_raster_format(bytes) == RasterFormat::png) {
            // Row by row where the file allows: the whole picture is never held.
            auto attempt = prepare_png_rows(bytes, icon);
            if (!attempt.handled) {
                // Interlaced, or to be turned: decoded whole below.
            } else if (!attempt.pixels) {
                // A PNG refused by the row reader is final and is not tried again with the
                // whole-picture decoder.
                return std::nullopt;
            } else {
                streamed = std::move(attempt.pixels);
            }
        }
        if (streamed) return encode_prepared(*streamed, icon);
        auto decoded = decode_first_frame(bytes, icon ? ScaleFor::icon : ScaleFor::preview);
        if (!decoded) return std::nullopt;
        Pixels& px = decoded->pixels;
        const std::uint32_t fw = decoded->full_width;
        const std::uint32_t fh = decoded->full_height;
        // Zero sizes must leave here, because the cut below divides by fh.
        if (fw == 0 || fh == 0 || px.width == 0 || px.height == 0) return std::nullopt;
        // Planned from the full size and not from the decoded one, so the result has the same
        // dimensions whether or not the decoder scaled.
        const SizePlan plan = plan_picture_size(fw, fh, icon);
        // A 1000 by 4000 preview keeps 2000 rows. If the decoder gave 500 rows in all, the cut
        // falls at (2000 * 500 + 2000) / 4000 = 250 of them.
        if (plan.kept_height < fh) {
            // The cut in the decoded picture's own scale, when the decoder shrank it.
            const std::uint64_t kept = std::max<std::uint64_t>(
                1, (static_cast<std::uint64_t>(plan.kept_height) * px.height + fh / 2) / fh);
            if (kept < px.height) {
                px.height = static_cast<std::uint32_t>(kept);
                // Rows are packed from the top down, so shortening the data removes the bottom of
                // the picture.
                px.data.resize(static_cast<std::size_t>(px.width) * px.height * px.channels);
            }
        }
        return encode_prepared(resize_triangle(px, plan.width, plan.height), icon);
    } catch (...) {
        // Out of memory in our own buffers: refused like any other picture we cannot make.
        return std::nullopt;
    }
}

// One pixel with all four channels zero, so fully transparent. If the encoding fails, the result
// is an empty string.
std::string init_blank_picture_png() {
    Pixels blank;
    blank.width = 1;
    blank.height = 1;
    blank.channels = 4;
    blank.data.assign(4, 0);
    return encode_png(blank).value_or(std::string());
}

const std::string& blank_picture_png() {
    // Built on the first call and kept for the life of the process. The language runs this
    // initialisation once even when several threads arrive together.
    static const std::string bytes = init_blank_picture_png();
    return bytes;
}

}  // namespace nt::web::thumbs
