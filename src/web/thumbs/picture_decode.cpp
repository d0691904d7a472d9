// The decoders of the picture cache. Every one reads its picture's size from the header and
// checks it against the limits before it allocates a pixel, and bounds what the library
// itself may allocate (chunk sizes, coefficient memory, scan counts, frame sizes), since a
// small hostile file can otherwise claim a huge picture.
//
// libpng and libjpeg report errors by longjmp. The functions that call them keep every
// C++ object they change after setjmp behind a pointer made before it, and the callbacks
// that may jump hold nothing with a destructor.

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "web/thumbs/codec_errors.hpp"
#include "web/thumbs/picture_decode.hpp"

namespace nt::web::thumbs {

namespace {

// Libraries may allocate beyond the output; these bound what they may ask for.
constexpr png_alloc_size_t k_png_chunk_malloc_max = 8u << 20;
// Caps how many text and similar side chunks libpng keeps for one picture.
constexpr png_uint_32 k_png_chunk_cache_max = 256;
// 80 shifted left by 20 is 83,886,080 bytes. For a file of several scans jpeg_decode_into raises
// this by the size of its coefficients.
constexpr long k_jpeg_max_memory = 80L << 20;
// A progressive file keeps the coefficients of the whole picture while its scans arrive:
// two bytes a sample, so twice the decoded size a picture within the limits may have.
constexpr long k_jpeg_max_coefficients = 2L * 104'857'600 + (8L << 20);
// Far above ordinary use: libjpeg's own progressive script for colour pictures has 10 scans.
constexpr int k_jpeg_max_scans = 256;

// Built from single bytes, so neither alignment nor the host's byte order matters. The casts keep
// a byte such as 0xFF from spreading its sign into the upper bits. There is no range check: the
// caller must know that at + 2 lies within d.
std::uint16_t le16(std::string_view d, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                      (static_cast<unsigned char>(d[at + 1]) << 8));
}
// Bytes 78 56 34 12 give 0x5678 and 0x1234, joined to 0x12345678. The caller must know that at + 4
// lies within d.
std::uint32_t le32(std::string_view d, std::size_t at) {
    return static_cast<std::uint32_t>(le16(d, at)) |
           (static_cast<std::uint32_t>(le16(d, at + 2)) << 16);
}

// The last step of each decoder. The full size is the header's, in stored orientation, and may
// exceed the pixels when a JPEG was scaled while decoding. Turns 5 to 8 swap the sides: 4000 x
// 3000 with orientation 6 is reported as 3000 x 4000.
std::optional<Decoded> finish(Pixels pixels, std::optional<int> orientation,
                              std::uint32_t full_width, std::uint32_t full_height) {
    Decoded out;
    const int turn = orientation.value_or(1);
    const bool swaps = turn >= 5 && turn <= 8;
    out.full_width = swaps ? full_height : full_width;
    out.full_height = swaps ? full_width : full_height;
    out.pixels = apply_orientation(std::move(pixels), turn);
    return out;
}

// ---- PNG ----------------------------------------------------------------------------

struct PngInput {
    std::string_view data;
    // Bytes already handed to libpng. It stays at or below data.size(), which the subtraction in
    // png_read_bytes relies on.
    std::size_t pos = 0;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    // Compared by subtraction, as pos + n might wrap. libpng counts on getting exactly n bytes, so
    // a short rest is an error; png_error does not return but jumps to the setjmp of the running
    // call.
    if (n > in->data.size() - in->pos) png_error(png, "truncated");
    std::memcpy(out, in->data.data() + in->pos, n);
    in->pos += n;
}


// Owned by decode_png, so the buffers are released there even when png_decode_into is left by a
// jump.
struct PngWork {
    PngInput input;
    Pixels pixels;
    // Pointers into pixels.data, so that vector must not be resized once they are set.
    std::vector<png_bytep> rows;
    std::optional<int> orientation;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// False stands for a library error, a broken limit or an unexpected row layout alike; the caller
// destroys the libpng structs in each case.
bool png_decode_into(png_structp png, png_infop info, PngWork* work) {
    if (setjmp(png_jmpbuf(png))) return false;
    // The limits must be in place before png_read_info, so that a header beyond them fails while
    // it is being read.
    png_set_user_limits(png, k_max_picture_side, k_max_picture_side);
    png_set_chunk_malloc_max(png, k_png_chunk_malloc_max);
    png_set_chunk_cache_max(png, k_png_chunk_cache_max);
    png_set_read_fn(png, &work->input, &png_read_bytes);
    png_read_info(png, info);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int color = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &color, nullptr, nullptr, nullptr);
    // A tRNS chunk gives transparency to a picture whose colour type has no alpha. png_set_expand
    // turns it into a real channel, so it has to count here.
    const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
    const std::uint32_t channels = alpha ? 4 : 3;
    // 16-bit samples count double: a 16-bit RGBA picture is checked at 8 bytes a pixel, although
    // only 4 remain after the strip below.
    if (!within_decode_limits(width, height, channels * (depth == 16 ? 2u : 1u))) return false;
    png_bytep exif = nullptr;
    png_uint_32 exif_size = 0;
    if (png_get_eXIf_1(png, info, &exif_size, &exif) != 0 && exif != nullptr)
        work->orientation = exif_orientation(
            std::string_view(reinterpret_cast<const char*>(exif), exif_size));
    // These transforms bring palette, grey and 16-bit pictures to 8-bit RGB or RGBA.
    // png_read_update_info must follow them, as it recomputes the row size that is tested next.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row pointers assume this exact length, 400 bytes for 100 pixels with alpha. If libpng's
    // rows were longer, it would write past them.
    if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * channels) return false;
    work->width = width;
    work->height = height;
    work->pixels.width = width;
    work->pixels.height = height;
    work->pixels.channels = channels;
    work->pixels.data.resize(static_cast<std::size_t>(width) * height * channels);
    work->rows.resize(height);
    for (std::size_t y = 0; y < height; ++y)
        work->rows[y] = work->pixels.data.data() + y * width * channels;
    png_read_image(png, work->rows.data());
    return true;
}

std::optional<Decoded> decode_png(std::string_view bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &codec::png_quiet_error,
                                             &codec::png_quiet_warning);
    if (png == nullptr) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    auto work = std::make_unique<PngWork>();
    work->input.data = bytes;
    const bool ok = png_decode_into(png, info, work.get());
    // Runs on success and failure alike, before ok is looked at; the pixels belong to work and are
    // not touched by it.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return std::nullopt;
    return finish(std::move(work->pixels), work->orientation, work->width, work->height);
}

// The same PNG set-up, stopping before the pixels, for reading row by row.
struct PngRowWork {
    PngInput input;
    std::optional<int> orientation;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 3;
    // An interlaced file delivers its picture in several passes, so finished rows do not come one
    // after another and prepare_png_rows leaves it unhandled.
    bool interlaced = false;
};

// Makes the same checks as png_decode_into but allocates no pixels and does not ask for interlace
// handling, so it suits only pictures whose rows come once, top to bottom.
bool png_start_rows(png_structp png, png_infop info, PngRowWork* work) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_user_limits(png, k_max_picture_side, k_max_picture_side);
    png_set_chunk_malloc_max(png, k_png_chunk_malloc_max);
    png_set_chunk_cache_max(png, k_png_chunk_cache_max);
    png_set_read_fn(png, &work->input, &png_read_bytes);
    png_read_info(png, info);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int color = 0;
    int interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
    const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
    work->channels = alpha ? 4 : 3;
    // The limit covers the whole picture even though rows are read singly, so both PNG paths
    // accept the same sizes.
    if (!within_decode_limits(width, height, work->channels * (depth == 16 ? 2u : 1u))) return false;
    png_bytep exif = nullptr;
    png_uint_32 exif_size = 0;
    if (png_get_eXIf_1(png, info, &exif_size, &exif) != 0 && exif != nullptr)
        work->orientation = exif_orientation(
            std::string_view(reinterpret_cast<const char*>(exif), exif_size));
    work->interlaced = interlace != PNG_INTERLACE_NONE;
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * work->channels) return false;
    work->width = width;
    work->height = height;
    return true;
}

// One row; each call sets the jump point afresh, so an error never leaves through the
// resampler's frames.
bool png_read_one_row(png_structp png, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

// ---- JPEG ---------------------------------------------------------------------------


// A progressive file can carry thousands of tiny scans, each a pass over the whole
// coefficient buffer.
void jpeg_scan_limit(j_common_ptr info) {
    // libjpeg calls this while it works through the file. Scan 256 still passes; 257 jumps to the
    // setjmp in jpeg_decode_into. Compressors share this callback type but have no
    // input_scan_number, so the test must come before the cast.
    if (info->is_decompressor) {
        auto* d = reinterpret_cast<j_decompress_ptr>(info);
        if (d->input_scan_number > k_jpeg_max_scans) codec::jpeg_quiet_exit(info);
    }
}

// What the whole-picture coefficient buffer of a file of several scans takes: each
// component's blocks, rounded up to whole sampling units, at 64 coefficients of 2 bytes.
long jpeg_coefficient_bytes(const jpeg_decompress_struct& info) {
    long total = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        const long h = comp.h_samp_factor > 0 ? comp.h_samp_factor : 1;
        const long v = comp.v_samp_factor > 0 ? comp.v_samp_factor : 1;
        // With a sampling factor of 2, 101 blocks across become (101 + 1) / 2 * 2 = 102. With 76
        // blocks down and 128 bytes a block, that component takes 992,256 bytes. A factor of 0 was
        // replaced by 1 above, so the division is defined.
        const long across = (static_cast<long>(comp.width_in_blocks) + h - 1) / h * h;
        const long down = (static_cast<long>(comp.height_in_blocks) + v - 1) / v * v;
        total += across * down * static_cast<long>(sizeof(JBLOCK));
    }
    return total;
}

// info.err points into errors of the same object, so a JpegWork must stay where it was made;
// decode_jpeg keeps it on the heap and passes only a pointer.
struct JpegWork {
    jpeg_decompress_struct info{};
    codec::JpegErrors errors{};
    jpeg_progress_mgr progress{};
    Pixels pixels;
    std::vector<std::uint8_t> row;
    std::optional<int> orientation;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool cmyk = false;
    // Tells decode_jpeg whether jpeg_create_decompress got far enough for there to be something to
    // destroy.
    bool created = false;
};

bool jpeg_decode_into(JpegWork* w, std::string_view bytes, ScaleFor scale) {
    // An error in a libjpeg call below comes back here and ends as false, with the buffers still
    // owned by w.
    if (setjmp(w->errors.jump)) return false;
    jpeg_create_decompress(&w->info);
    w->created = true;
    w->info.mem->max_memory_to_use = k_jpeg_max_memory;
    w->progress.progress_monitor = &jpeg_scan_limit;
    // Set after jpeg_create_decompress, which clears the struct apart from the error manager and
    // client data; an earlier assignment would be lost.
    w->info.progress = &w->progress;
    jpeg_mem_src(&w->info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    // Exif sits in APP1 segments, which libjpeg skips unless asked to save them before the header
    // is read. 0xFFFF is more than the 65,533 data bytes a segment can hold, so nothing is cut
    // off.
    jpeg_save_markers(&w->info, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(&w->info, TRUE) != JPEG_HEADER_OK) return false;
    const std::uint32_t width = w->info.image_width;
    const std::uint32_t height = w->info.image_height;
    // libjpeg does not turn CMYK or YCCK into RGB, so these files are decoded as four channels and
    // converted by the loop at the end.
    w->cmyk = w->info.jpeg_color_space == JCS_CMYK || w->info.jpeg_color_space == JCS_YCCK;
    if (!within_decode_limits(width, height, w->cmyk ? 4 : 3)) return false;
    // A file of several scans needs its coefficients held until the scans are in. The need is
    // checked against the ceiling of 218,103,808 bytes first, and only then is the memory limit
    // raised by that amount.
    if (jpeg_has_multiple_scans(&w->info)) {
        const long coefficients = jpeg_coefficient_bytes(w->info);
        if (coefficients > k_jpeg_max_coefficients) return false;
        w->info.mem->max_memory_to_use = k_jpeg_max_memory + coefficients;
    }
    for (jpeg_saved_marker_ptr m = w->info.marker_list; m != nullptr; m = m->next) {
        const std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
        // APP1 also carries other data such as XMP, so the marker number is not enough. The first
        // Exif segment ends the search, even when no orientation is found in it.
        if (m->marker == JPEG_APP0 + 1 && data.starts_with(std::string_view("Exif\0\0", 6))) {
            w->orientation = exif_orientation(data);
            break;
        }
    }
    w->width = width;
    w->height = height;
    w->info.out_color_space = w->cmyk ? JCS_CMYK : JCS_RGB;
    // Scaling while decoding, never below what is wanted (in the stored orientation).
    if (scale != ScaleFor::none) {
        // The plan is made for the upright picture, but libjpeg scales before the turn, so the
        // wanted sides are swapped back for orientations 5 to 8.
        const int turn = w->orientation.value_or(1);
        const bool swaps = turn >= 5 && turn <= 8;
        const SizePlan plan = plan_picture_size(swaps ? height : width, swaps ? width : height,
                                                scale == ScaleFor::icon);
        // A preview keeps its proportions while scaled, so its width alone decides.
        std::uint32_t want_width = plan.width;
        std::uint32_t want_height = scale == ScaleFor::icon ? plan.height : 0;
        if (swaps) std::swap(want_width, want_height);
        // Takes the smallest eighth that is still large enough, rounding sides up as libjpeg does.
        // For width 4000 and a wanted width of 900, num 1 gives 500 and num 2 gives 1000, so 2/8
        // is used. If none reaches the wanted size, the default scale stays.
        for (unsigned num = 1; num <= 8; ++num) {
            const std::uint64_t sw = (static_cast<std::uint64_t>(width) * num + 7) / 8;
            const std::uint64_t sh = (static_cast<std::uint64_t>(height) * num + 7) / 8;
            if (sw >= want_width && sh >= want_height) {
                w->info.scale_num = num;
                w->info.scale_denom = 8;
                break;
            }
        }
    }
    if (!jpeg_start_decompress(&w->info)) return false;
    const std::uint32_t out_w = w->info.output_width;
    const std::uint32_t out_h = w->info.output_height;
    const std::uint32_t comps = static_cast<std::uint32_t>(w->info.output_components);
    // The loop below depends on this count: it reads four bytes a pixel for CMYK and copies three
    // otherwise.
    if (out_w == 0 || out_h == 0 || comps != (w->cmyk ? 4u : 3u)) return false;
    w->pixels.width = out_w;
    w->pixels.height = out_h;
    w->pixels.channels = 3;
    w->pixels.data.resize(static_cast<std::size_t>(out_w) * out_h * 3);
    w->row.resize(static_cast<std::size_t>(out_w) * comps);
    // Adobe writers store CMYK inverted; the marker says so.
    const bool inverted = w->info.saw_Adobe_marker;
    while (w->info.output_scanline < out_h) {
        // Read before the call, because jpeg_read_scanlines moves output_scanline on.
        const std::size_t y = w->info.output_scanline;
        JSAMPROW rows[1] = {w->row.data()};
        if (jpeg_read_scanlines(&w->info, rows, 1) != 1) return false;
        std::uint8_t* out = w->pixels.data.data() + y * out_w * 3;
        if (!w->cmyk) {
            std::memcpy(out, w->row.data(), static_cast<std::size_t>(out_w) * 3);
            continue;
        }
        for (std::size_t x = 0; x < out_w; ++x) {
            unsigned c = w->row[x * 4], m = w->row[x * 4 + 1], yy = w->row[x * 4 + 2],
                     k = w->row[x * 4 + 3];
            // From here on 255 means no ink. Files with the marker already store it that way; the
            // others are turned round.
            if (!inverted) {
                c = 255 - c;
                m = 255 - m;
                yy = 255 - yy;
                k = 255 - k;
            }
            // Black dims each colour: c = 200 with k = 128 gives 200 * 128 / 255 = 100, and k = 0
            // gives black.
            out[x * 3] = static_cast<std::uint8_t>(c * k / 255);
            out[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
            out[x * 3 + 2] = static_cast<std::uint8_t>(yy * k / 255);
        }
    }
    // All rows are out, so the decompressor is stopped here; jpeg_finish_decompress would read on
    // to the end marker.
    jpeg_abort_decompress(&w->info);
    return true;
}

std::optional<Decoded> decode_jpeg(std::string_view bytes, ScaleFor scale) {
    auto work = std::make_unique<JpegWork>();
    // Must be set before the decompressor is created, since libjpeg reports even a failed creation
    // through it.
    work->info.err = codec::quiet_jpeg_errors(work->errors);
    const bool ok = jpeg_decode_into(work.get(), bytes, scale);
    if (work->created) jpeg_destroy_decompress(&work->info);
    if (!ok) return std::nullopt;
    return finish(std::move(work->pixels), work->orientation, work->width, work->height);
}

// ---- GIF ----------------------------------------------------------------------------

struct GifInput {
    std::string_view data;
    std::size_t pos = 0;
};

// giflib compares the count returned with the count asked and takes a shorter one as a failed
// read, so the end of the data needs no flag of its own. A negative n would become a huge size_t,
// hence the first test.
int gif_read_bytes(GifFileType* gif, GifByteType* out, int n) {
    auto* in = static_cast<GifInput*>(gif->UserData);
    if (n <= 0) return 0;
    const std::size_t take = std::min(static_cast<std::size_t>(n), in->data.size() - in->pos);
    std::memcpy(out, in->data.data() + in->pos, take);
    in->pos += take;
    return static_cast<int>(take);
}

// Closes the file on each way out of decode_gif. The error code is dropped, as the pixels have
// been copied or given up by then.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// The first frame on its logical screen. Pixels the frame leaves uncovered are transparent.
std::optional<Decoded> decode_gif(std::string_view bytes) {
    GifInput input{bytes, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, &gif_read_bytes, &error));
    if (!gif) return std::nullopt;
    // The palette index to leave undrawn; -1 matches none, since pixels run from 0 to 255. It is
    // set by the graphic control extension, which comes before its frame.
    int transparent = -1;
    // Steps over records until the first image and returns from inside the loop: with that frame,
    // or with none on an error or at the end record.
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return std::nullopt;
        if (type == TERMINATE_RECORD_TYPE) return std::nullopt;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &code, &ext) != GIF_OK) return std::nullopt;
            // ext[0] is the block's length, ext[1] holds the flags and ext[4] the transparent
            // index, valid when the lowest flag bit is set. The length test keeps ext[4] inside
            // the block.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
                transparent = (ext[1] & 1) != 0 ? ext[4] : -1;
            // The remaining sub-blocks must be read through, or the next record would be looked
            // for in the middle of extension data.
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif.get(), &ext) != GIF_OK) return std::nullopt;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) != GIF_OK) return std::nullopt;
        const GifImageDesc& frame = gif->Image;
        if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0)
            return std::nullopt;
        const auto fw = static_cast<std::uint32_t>(frame.Width);
        const auto fh = static_cast<std::uint32_t>(frame.Height);
        // The frame is read row by row but all of it, so it obeys the limits as well.
        if (!within_decode_limits(fw, fh, 1)) return std::nullopt;
        std::uint32_t sw = gif->SWidth > 0 ? static_cast<std::uint32_t>(gif->SWidth) : 0;
        std::uint32_t sh = gif->SHeight > 0 ? static_cast<std::uint32_t>(gif->SHeight) : 0;
        // A missing screen size is replaced by the smallest screen that holds the frame: left 10
        // and width 50 make 60.
        if (sw == 0 || sh == 0) {
            sw = static_cast<std::uint32_t>(frame.Left) + fw;
            sh = static_cast<std::uint32_t>(frame.Top) + fh;
        }
        if (!within_decode_limits(sw, sh, 4)) return std::nullopt;
        // The frame's own colour table goes before the common one; without either there is no
        // colour to look up.
        const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
        if (map == nullptr || map->Colors == nullptr) return std::nullopt;
        Pixels pixels;
        pixels.width = sw;
        pixels.height = sh;
        pixels.channels = 4;
        pixels.data.assign(static_cast<std::size_t>(sw) * sh * 4, 0);
        std::vector<GifPixelType> line(fw);
        std::vector<std::uint32_t> order;
        order.reserve(fh);
        // Interlaced rows arrive in four passes. For a frame of 10 rows the order is 0 8, then 4,
        // then 2 6, then 1 3 5 7 9.
        if (frame.Interlace) {
            constexpr std::array<std::uint32_t, 4> starts{0, 4, 2, 1};
            constexpr std::array<std::uint32_t, 4> steps{8, 8, 4, 2};
            for (std::size_t pass = 0; pass < 4; ++pass)
                for (std::uint32_t y = starts[pass]; y < fh; y += steps[pass]) order.push_back(y);
        } else {
            for (std::uint32_t y = 0; y < fh; ++y) order.push_back(y);
        }
        const auto left = static_cast<std::uint32_t>(frame.Left);
        const auto top = static_cast<std::uint32_t>(frame.Top);
        for (const std::uint32_t fy : order) {
            if (DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK) return std::nullopt;
            const std::uint64_t y = static_cast<std::uint64_t>(top) + fy;
            // The row was decoded all the same, since giflib hands lines out strictly in turn.
            // Rows are skipped one by one, as an interlaced frame may come back to a visible one;
            // columns can stop at the first one outside.
            if (y >= sh) continue;
            std::uint8_t* row = pixels.data.data() + y * sw * 4;
            for (std::uint32_t fx = 0; fx < fw; ++fx) {
                const std::uint64_t x = static_cast<std::uint64_t>(left) + fx;
                if (x >= sw) break;
                const int index = line[fx];
                if (index == transparent) continue;
                std::uint8_t* px = row + x * 4;
                // An index beyond the colour table keeps the zero fill and so becomes opaque
                // black.
                if (index < map->ColorCount) {
                    px[0] = map->Colors[index].Red;
                    px[1] = map->Colors[index].Green;
                    px[2] = map->Colors[index].Blue;
                }
                px[3] = 255;
            }
        }
        return finish(std::move(pixels), std::nullopt, sw, sh);
    }
}

// ---- WebP ---------------------------------------------------------------------------

struct DemuxCloser {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimCloser {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

std::optional<Decoded> decode_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    if (features.width <= 0 || features.height <= 0) return std::nullopt;
    const auto width = static_cast<std::uint32_t>(features.width);
    const auto height = static_cast<std::uint32_t>(features.height);
    // An animation counts as having alpha, because the animation decoder is asked for RGBA
    // whatever the frames hold.
    const bool alpha = features.has_alpha != 0 || features.has_animation != 0;
    const std::uint32_t channels = alpha ? 4 : 3;
    if (!within_decode_limits(width, height, channels)) return std::nullopt;
    const WebPData whole{data, bytes.size()};
    std::optional<int> orientation;
    // Used for the Exif chunk and the canvas size. A still picture is decoded even if this fails;
    // an animation is given up.
    std::unique_ptr<WebPDemuxer, DemuxCloser> demux(WebPDemux(&whole));
    if (demux) {
        if ((WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) != 0) {
            WebPChunkIterator chunk;
            if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
                orientation = exif_orientation(std::string_view(
                    reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size));
                // Released only after the orientation was parsed, since the view above points at
                // the chunk's bytes.
                WebPDemuxReleaseChunkIterator(&chunk);
            }
        }
    }
    Pixels pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.channels = channels;
    if (features.has_animation != 0) {
        if (!demux) return std::nullopt;
        const std::uint32_t cw = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
        const std::uint32_t ch = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
        // The canvas size is checked in its own right, before WebPAnimDecoderNew allocates room
        // for the canvas.
        if (!within_decode_limits(cw, ch, 4)) return std::nullopt;
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        std::unique_ptr<WebPAnimDecoder, AnimCloser> anim(WebPAnimDecoderNew(&whole, &options));
        if (!anim) return std::nullopt;
        WebPAnimInfo info;
        // Equal sizes make sure that the copy below, measured by cw and ch, stays inside the
        // decoder's frame.
        if (!WebPAnimDecoderGetInfo(anim.get(), &info) || info.canvas_width != cw ||
            info.canvas_height != ch)
            return std::nullopt;
        std::uint8_t* frame = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(anim.get(), &frame, &timestamp) || frame == nullptr)
            return std::nullopt;
        pixels.width = cw;
        pixels.height = ch;
        // The frame belongs to anim and goes away with it, so the pixels are copied out.
        pixels.data.assign(frame, frame + static_cast<std::size_t>(cw) * ch * 4);
        return finish(std::move(pixels), orientation, cw, ch);
    }
    pixels.data.resize(static_cast<std::size_t>(width) * height * channels);
    // WebP widths have at most 24 bits, so four bytes a pixel stay well within an int.
    const int stride = static_cast<int>(width * channels);
    const std::uint8_t* done =
        alpha ? WebPDecodeRGBAInto(data, bytes.size(), pixels.data.data(), pixels.data.size(), stride)
              : WebPDecodeRGBInto(data, bytes.size(), pixels.data.data(), pixels.data.size(), stride);
    // Null means damaged or cut data; what was already written is dropped along with pixels.
    if (done == nullptr) return std::nullopt;
    return finish(std::move(pixels), orientation, width, height);
}

// ---- BMP and ICO (our own readers) ---------------------------------------------------

struct Mask {
    std::uint32_t mask = 0;
    unsigned shift = 0;
    unsigned bits = 0;

    // The lowest set bit gives the shift and the run of ones above it the width: 0x07E0 has shift
    // 5 and 6 bits. A mask with gaps counts only its lowest run. Zero returns early, because a
    // shift by 32 would be undefined.
    static Mask of(std::uint32_t m) {
        Mask out;
        out.mask = m;
        if (m == 0) return out;
        out.shift = static_cast<unsigned>(std::countr_zero(m));
        out.bits = static_cast<unsigned>(std::countr_one(m >> out.shift));
        return out;
    }
    // Brings a channel to 8 bits. With five bits, 31 gives 255 and 16 gives 16 * 255 / 31 = 131;
    // with ten bits, 1023 is shifted by 2 to 255. An absent channel is 0, which also avoids
    // dividing by zero.
    std::uint8_t take(std::uint32_t value) const {
        if (bits == 0) return 0;
        // Shifting by 32 is undefined, so a mask of all 32 bits takes the constant instead.
        const std::uint32_t v = (value & mask) >> shift & ((bits >= 32) ? 0xFFFFFFFFu : ((1u << bits) - 1));
        if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
        return static_cast<std::uint8_t>(v * 255u / ((1u << bits) - 1));
    }
};

// These are the numbers the bitmap header itself uses; they are compared with the raw field and
// must keep their values.
enum : std::uint32_t { k_bi_rgb = 0, k_bi_rle8 = 1, k_bi_rle4 = 2, k_bi_bitfields = 3, k_bi_alphabitfields = 6 };

// A device-independent bitmap: its header at the start of `dib`. For a BMP file the pixels
// sit at `pixel_offset` from the start of `dib`; inside an icon they follow the palette,
// the height counts the AND mask as well and the mask gives the transparency.
std::optional<Pixels> decode_dib(std::string_view dib, std::optional<std::uint64_t> pixel_offset,
                                 bool in_icon) {
    // The smallest header has 12 bytes, so its fields can be read below without another test.
    if (dib.size() < 12) return std::nullopt;
    const std::uint32_t header = le32(dib, 0);
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint32_t bpp = 0;
    std::uint32_t compression = k_bi_rgb;
    std::uint32_t colors_used = 0;
    std::size_t palette_entry = 4;
    std::array<std::uint32_t, 4> masks{0, 0, 0, 0};
    bool have_masks = false;
    // Where the palette begins, later moved past separate masks and past the palette. It has 64
    // bits, so sums with sizes from the file do not wrap.
    std::uint64_t after_header = header;
    // The old short header has 16-bit sides and palette entries of three bytes, without a filler
    // byte.
    if (header == 12) {
        width = le16(dib, 4);
        height = static_cast<std::int16_t>(le16(dib, 6));
        bpp = le16(dib, 10);
        palette_entry = 3;
    } else if (header >= 40 && header <= dib.size()) {
        width = static_cast<std::int32_t>(le32(dib, 4));
        height = static_cast<std::int32_t>(le32(dib, 8));
        bpp = le16(dib, 14);
        compression = le32(dib, 16);
        colors_used = le32(dib, 32);
        // The OS/2 header of 64 bytes numbers compressions of its own beyond RLE.
        if (header == 64 && compression > k_bi_rle4) return std::nullopt;
        if (compression == k_bi_bitfields || compression == k_bi_alphabitfields) {
            have_masks = true;
            // From 52 bytes on, the colour masks are part of the header. After a shorter one they
            // follow as 12 or 16 extra bytes, which after_header must step over to reach the
            // palette or pixels.
            if (header >= 52) {
                for (std::size_t i = 0; i < 3; ++i) masks[i] = le32(dib, 40 + 4 * i);
                if (header >= 56) masks[3] = le32(dib, 52);
            } else {
                const std::size_t count = compression == k_bi_alphabitfields ? 4 : 3;
                if (dib.size() < 40 + 4 * count) return std::nullopt;
                for (std::size_t i = 0; i < count; ++i) masks[i] = le32(dib, 40 + 4 * i);
                after_header += 4 * count;
            }
        } else if (header >= 56 && bpp == 32 && compression == k_bi_rgb) {
            // An alpha mask in a V4/V5 header also counts without BITFIELDS.
            masks[3] = le32(dib, 52);
        }
    } else {
        return std::nullopt;
    }
    if (header < 12 || dib.size() < header) return std::nullopt;
    if (width <= 0 || height == 0) return std::nullopt;
    // A negative height means the top row is stored first. The value is held in 64 bits, so even
    // -2,147,483,648 can be negated.
    const bool top_down = height < 0;
    std::int64_t rows = top_down ? -height : height;
    if (in_icon) rows /= 2;
    // Catches an icon height of 1, which halves to 0.
    if (rows <= 0) return std::nullopt;
    // Admits only the depths that the readers below handle. Run-length data is turned down in
    // icons, as that reader returns before the AND mask is applied.
    switch (compression) {
        case k_bi_rgb:
            if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
                return std::nullopt;
            break;
        case k_bi_rle8:
            if (bpp != 8 || top_down || in_icon) return std::nullopt;
            break;
        case k_bi_rle4:
            if (bpp != 4 || top_down || in_icon) return std::nullopt;
            break;
        case k_bi_bitfields:
        case k_bi_alphabitfields:
            if (bpp != 16 && bpp != 32) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    const auto w = static_cast<std::uint32_t>(std::min<std::int64_t>(width, UINT32_MAX));
    const auto h = static_cast<std::uint32_t>(std::min<std::int64_t>(rows, UINT32_MAX));
    // 16-bit pixels without masks hold five bits a channel, red highest, with the top bit unused:
    // 0x7FFF is white.
    if (!have_masks && bpp == 16) {
        masks = {0x7C00, 0x03E0, 0x001F, 0};
        have_masks = true;
    }
    const bool mask_alpha = masks[3] != 0;
    // An icon needs the fourth channel whatever its depth, because the AND mask is written into it
    // at the end.
    const bool alpha = in_icon || mask_alpha;
    const std::uint32_t channels = alpha ? 4 : 3;
    if (!within_decode_limits(w, h, channels)) return std::nullopt;

    std::vector<std::array<std::uint8_t, 3>> palette;
    if (bpp <= 8) {
        // Zero means the full table, 256 colours at 8 bits; a larger claim is cut down to that.
        std::uint64_t count = colors_used != 0 ? colors_used : (1u << bpp);
        count = std::min<std::uint64_t>(count, 1u << bpp);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = after_header + i * palette_entry;
            // A palette that is cut short just has fewer colours, and from_palette draws the
            // missing ones black. Entries are stored blue, green, red and are turned to RGB here.
            if (at + 3 > dib.size()) break;
            palette.push_back({static_cast<std::uint8_t>(dib[at + 2]),
                               static_cast<std::uint8_t>(dib[at + 1]),
                               static_cast<std::uint8_t>(dib[at])});
        }
        // Moves by the expected count, not by the entries read, since the pixels start behind the
        // whole table.
        after_header += count * palette_entry;
    }
    const std::uint64_t start = pixel_offset.value_or(after_header);
    if (start > dib.size()) return std::nullopt;
    const std::string_view data = dib.substr(start);

    Pixels out;
    out.width = w;
    out.height = h;
    out.channels = channels;
    out.data.assign(static_cast<std::size_t>(w) * h * channels, 0);
    auto put = [&](std::uint32_t x, std::uint32_t file_row, std::uint8_t r, std::uint8_t g,
                   std::uint8_t b, std::uint8_t a) {
        // Callers count rows as the file stores them; bottom-up pictures are flipped here, so file
        // row 0 of 10 lands at y = 9.
        const std::uint32_t y = top_down ? file_row : h - 1 - file_row;
        std::uint8_t* px = out.data.data() + (static_cast<std::size_t>(y) * w + x) * channels;
        px[0] = r;
        px[1] = g;
        px[2] = b;
        if (channels == 4) px[3] = a;
    };
    auto from_palette = [&](std::uint32_t x, std::uint32_t row, std::uint32_t index) {
        if (index < palette.size())
            put(x, row, palette[index][0], palette[index][1], palette[index][2], 255);
        else
            put(x, row, 0, 0, 0, 255);
    };

    // The data comes in pairs. A first byte above 0 repeats the second; a first byte of 0 makes
    // the second a command: 0 ends the row, 1 the picture, 2 moves the position, and a larger
    // value announces that many literal pixels. Pixels never reached stay black.
    if (compression == k_bi_rle8 || compression == k_bi_rle4) {
        std::size_t at = 0;
        std::uint32_t x = 0;
        std::uint32_t row = 0;
        while (at + 1 < data.size() && row < h) {
            const auto count = static_cast<unsigned char>(data[at]);
            const auto value = static_cast<unsigned char>(data[at + 1]);
            at += 2;
            if (count > 0) {
                // In the 4-bit form the two halves of value alternate: count 5 with 0x12 writes
                // indexes 1 2 1 2 1. A run past the right edge is cut and does not go on in the
                // next row.
                for (unsigned i = 0; i < count && x < w; ++i, ++x) {
                    const unsigned index =
                        compression == k_bi_rle8 ? value : ((i % 2 == 0) ? value >> 4 : value & 15);
                    from_palette(x, row, index);
                }
                continue;
            }
            if (value == 0) {
                x = 0;
                ++row;
            } else if (value == 1) {
                break;
            } else if (value == 2) {
                if (at + 1 >= data.size()) break;
                // The move may leave the picture. The pixel loops test x against w, and the outer
                // loop ends once row reaches h.
                x += static_cast<unsigned char>(data[at]);
                row += static_cast<unsigned char>(data[at + 1]);
                at += 2;
            } else {
                const unsigned n = value;
                // Literal runs are padded to an even number of bytes: five 4-bit pixels take 3
                // bytes, and at then moves by 4.
                const std::size_t bytes =
                    compression == k_bi_rle8 ? n : (n + 1) / 2;
                if (at + bytes > data.size()) break;
                for (unsigned i = 0; i < n; ++i, ++x) {
                    if (x >= w) continue;
                    unsigned index = 0;
                    if (compression == k_bi_rle8) {
                        index = static_cast<unsigned char>(data[at + i]);
                    } else {
                        const auto pair = static_cast<unsigned char>(data[at + i / 2]);
                        index = (i % 2 == 0) ? pair >> 4 : pair & 15;
                    }
                    from_palette(x, row, index);
                }
                at += bytes + (bytes % 2);
            }
        }
        return out;
    }

    // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, and (240 + 31) / 32 * 4 gives
    // 32 bytes.
    const std::uint64_t stride = (static_cast<std::uint64_t>(w) * bpp + 31) / 32 * 4;
    // This one test covers each row, so the loop below can index line without further checks.
    if (stride * h > data.size()) return std::nullopt;
    const Mask mr = Mask::of(masks[0]), mg = Mask::of(masks[1]), mb = Mask::of(masks[2]),
               ma = Mask::of(masks[3]);
    // Whether some pixel had a non-zero alpha. A 32-bit icon with none is taken as not using the
    // channel, and its AND mask decides instead; otherwise it would be wholly invisible.
    bool any_alpha = false;
    for (std::uint32_t row = 0; row < h; ++row) {
        const auto* line = reinterpret_cast<const unsigned char*>(data.data() + row * stride);
        for (std::uint32_t x = 0; x < w; ++x) {
            switch (bpp) {
                case 1:
                    // The highest bit is the leftmost pixel, so x = 0 shifts by 7; the 4-bit case
                    // likewise takes the upper half first.
                    from_palette(x, row, (line[x / 8] >> (7 - x % 8)) & 1);
                    break;
                case 4:
                    from_palette(x, row, (x % 2 == 0) ? line[x / 2] >> 4 : line[x / 2] & 15);
                    break;
                case 8:
                    from_palette(x, row, line[x]);
                    break;
                case 24:
                    put(x, row, line[x * 3 + 2], line[x * 3 + 1], line[x * 3], 255);
                    break;
                case 16:
                case 32: {
                    const std::uint32_t v =
                        bpp == 16 ? static_cast<std::uint32_t>(line[x * 2] | (line[x * 2 + 1] << 8))
                                  : static_cast<std::uint32_t>(line[x * 4]) |
                                        (static_cast<std::uint32_t>(line[x * 4 + 1]) << 8) |
                                        (static_cast<std::uint32_t>(line[x * 4 + 2]) << 16) |
                                        (static_cast<std::uint32_t>(line[x * 4 + 3]) << 24);
                    // Without colour masks the bytes are blue, green, red and a fourth. That one
                    // is alpha in an icon, goes through the alpha mask if the header has one, and
                    // is otherwise ignored.
                    if (bpp == 32 && !have_masks) {
                        const std::uint8_t a = static_cast<std::uint8_t>(v >> 24);
                        any_alpha = any_alpha || a != 0;
                        put(x, row, line[x * 4 + 2], line[x * 4 + 1], line[x * 4],
                            in_icon ? a : (mask_alpha ? ma.take(v) : 255));
                    } else {
                        const std::uint8_t a = mask_alpha ? ma.take(v) : 255;
                        any_alpha = any_alpha || (mask_alpha && a != 0);
                        put(x, row, mr.take(v), mg.take(v), mb.take(v), a);
                    }
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
    }
    if (in_icon && !(bpp == 32 && any_alpha)) {
        // Transparency from the AND mask that follows the colours; an icon without a
        // readable mask stays opaque.
        const std::uint64_t mask_stride = (static_cast<std::uint64_t>(w) + 31) / 32 * 4;
        const std::string_view mask = data.substr(std::min<std::uint64_t>(stride * h, data.size()));
        const bool have_mask = mask_stride * h <= mask.size();
        for (std::uint32_t row = 0; row < h; ++row) {
            // The mask runs in the same row order as the colours, so it is flipped the same way; a
            // set bit makes the pixel transparent.
            const std::uint32_t y = top_down ? row : h - 1 - row;
            for (std::uint32_t x = 0; x < w; ++x) {
                bool clear = false;
                if (have_mask) {
                    const auto bits = static_cast<unsigned char>(mask[row * mask_stride + x / 8]);
                    clear = ((bits >> (7 - x % 8)) & 1) != 0;
                }
                out.data[(static_cast<std::size_t>(y) * w + x) * 4 + 3] = clear ? 0 : 255;
            }
        }
    }
    return out;
}

std::optional<Decoded> decode_bmp(std::string_view bytes) {
    // 14 bytes of file header and the smallest bitmap header of 12.
    if (bytes.size() < 26) return std::nullopt;
    const std::uint32_t offset = le32(bytes, 10);
    if (offset < 14 + 12 || offset > bytes.size()) return std::nullopt;
    // The file counts the offset from its own start, decode_dib from the header behind the first
    // 14 bytes, so an offset of 54 becomes 40.
    auto pixels = decode_dib(bytes.substr(14), static_cast<std::uint64_t>(offset) - 14, false);
    if (!pixels) return std::nullopt;
    const std::uint32_t w = pixels->width;
    const std::uint32_t h = pixels->height;
    return finish(std::move(*pixels), std::nullopt, w, h);
}

constexpr std::string_view k_png_signature("\x89PNG\r\n\x1a\n", 8);

std::optional<Decoded> decode_ico(std::string_view bytes) {
    if (bytes.size() < 6) return std::nullopt;
    const std::uint16_t count = le16(bytes, 4);
    // The directory takes 6 bytes and 16 for each entry, so two entries need 38.
    if (count == 0 || 6 + 16ull * count > bytes.size()) return std::nullopt;
    // The largest entry, the deepest on a tie: the directory's sizes are only a guide.
    std::optional<std::size_t> best;
    std::uint64_t best_area = 0;
    std::uint16_t best_depth = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + 16 * i;
        // A side is stored in one byte, where 0 stands for 256.
        const std::uint64_t w = static_cast<unsigned char>(bytes[at]) == 0 ? 256 : static_cast<unsigned char>(bytes[at]);
        const std::uint64_t h = static_cast<unsigned char>(bytes[at + 1]) == 0 ? 256 : static_cast<unsigned char>(bytes[at + 1]);
        const std::uint16_t depth = le16(bytes, at + 6);
        const std::uint64_t size = le32(bytes, at + 8);
        const std::uint64_t offset = le32(bytes, at + 12);
        // Added in 64 bits, so two large fields cannot wrap into range. An entry reaching outside
        // the file is passed over and the others are still considered.
        if (size == 0 || offset + size > bytes.size()) continue;
        if (!best || w * h > best_area || (w * h == best_area && depth > best_depth)) {
            best = i;
            best_area = w * h;
            best_depth = depth;
        }
    }
    if (!best) return std::nullopt;
    const std::size_t at = 6 + 16 * *best;
    const std::string_view entry = bytes.substr(le32(bytes, at + 12), le32(bytes, at + 8));
    // An entry is either a whole PNG file or a bitmap without its file header; the signature
    // decides.
    if (entry.starts_with(k_png_signature)) return decode_png(entry);
    auto pixels = decode_dib(entry, std::nullopt, true);
    if (!pixels) return std::nullopt;
    const std::uint32_t w = pixels->width;
    const std::uint32_t h = pixels->height;
    return finish(std::move(*pixels), std::nullopt, w, h);
}

}  // namespace

// Shrinks a PNG while reading it, holding only a few rows at a time. The result has three forms:
// handled false means the picture does not suit this way, handled true without pixels means it
// failed, and handled true with pixels is the finished picture.
StreamedPicture prepare_png_rows(std::string_view bytes, bool icon) {
    StreamedPicture out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &codec::png_quiet_error,
                                             &codec::png_quiet_warning);
    if (png == nullptr) return out;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return out;
    }
    // Frees the libpng structs on each return below. It holds the addresses of the two pointers,
    // since png_destroy_read_struct sets them to null.
    struct Destroy {
        png_structp* png;
        png_infop* info;
        ~Destroy() { png_destroy_read_struct(png, info, nullptr); }
    } destroy{&png, &info};
    auto work = std::make_unique<PngRowWork>();
    work->input.data = bytes;
    if (!png_start_rows(png, info, work.get())) {
        out.handled = true;
        return out;
    }
    // Rows come only from top to bottom, one time each, so a picture that arrives in passes or
    // must be turned cannot be streamed; handled is still false here.
    if (work->interlaced || work->orientation.value_or(1) != 1) return out;
    out.handled = true;
    const SizePlan plan = plan_picture_size(work->width, work->height, icon);
    const std::size_t stride = static_cast<std::size_t>(work->width) * work->channels;
    // The rows still in reach of the resampler, the first of them numbered `base`.
    std::deque<std::vector<std::uint8_t>> kept;
    // Buffers of rows no longer needed, reused for new ones so that not every row costs an
    // allocation.
    std::vector<std::vector<std::uint8_t>> spare;
    std::uint32_t base = 0;
    // The number of the row libpng gives next; it only moves forward.
    std::uint32_t next = 0;
    // Gives row y, where rows below first will not be asked for again. With rows 4 to 7 kept and
    // next at 8, a call for y = 8 and first = 6 drops 4 and 5, reads 8 and returns kept[8 - 6]. A
    // row already dropped cannot be had back.
    const SourceRows rows = [&](std::uint32_t y, std::uint32_t first) -> const std::uint8_t* {
        while (!kept.empty() && base < first) {
            spare.push_back(std::move(kept.front()));
            kept.pop_front();
            ++base;
        }
        // With nothing kept, counting restarts at the next row to be read, so that y - base still
        // finds the right place.
        if (kept.empty()) base = next;
        while (next <= y) {
            std::vector<std::uint8_t> row;
            if (!spare.empty()) {
                row = std::move(spare.back());
                spare.pop_back();
            }
            row.resize(stride);
            // The null pointer is how a damaged or cut file is reported to the resampler.
            if (!png_read_one_row(png, row.data())) return nullptr;
            if (next < first) {
                // Passed over by the resampler: read and dropped.
                spare.push_back(std::move(row));
                ++next;
                base = next;
                continue;
            }
            kept.push_back(std::move(row));
            ++next;
        }
        return kept[y - base].data();
    };
    Pixels pixels = resize_triangle_rows(work->width, plan.kept_height, work->channels, rows,
                                         plan.width, plan.height);
    // No pixels came out: handled stays true with no picture, which marks the failure.
    if (pixels.data.empty()) return out;
    out.pixels = std::move(pixels);
    return out;
}

// The side tests come first, so the product is formed only from sides within their limit. A side
// of 0 passes, so it has to be caught elsewhere, as the GIF, WebP and bitmap readers do.
bool within_decode_limits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
    return width <= k_max_picture_side && height <= k_max_picture_side &&
           width * height * bytes_per_pixel <= k_max_decoded_bytes;
}

// Goes by the leading bytes alone. RIFF is shared with other formats such as WAV, so the name at
// offset 8 is needed as well. The icon signature contains zero bytes and needs its length given,
// or the view would end at the first one.
std::optional<RasterFormat> detect_raster_format(std::string_view b) {
    if (b.starts_with(k_png_signature)) return RasterFormat::png;
    if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return RasterFormat::jpeg;
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return RasterFormat::gif;
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP")
        return RasterFormat::webp;
    if (b.starts_with("BM")) return RasterFormat::bmp;
    if (b.starts_with(std::string_view("\0\0\1\0", 4))) return RasterFormat::ico;
    return std::nullopt;
}

// The scale reaches only the JPEG decoder; the other formats come out at full size.
std::optional<Decoded> decode_first_frame(std::string_view bytes, ScaleFor scale) {
    const auto format = detect_raster_format(bytes);
    if (!format) return std::nullopt;
    switch (*format) {
        case RasterFormat::png:
            return decode_png(bytes);
        case RasterFormat::jpeg:
            return decode_jpeg(bytes, scale);
        case RasterFormat::gif:
            return decode_gif(bytes);
        case RasterFormat::webp:
            return decode_webp(bytes);
        case RasterFormat::bmp:
            return decode_bmp(bytes);
        case RasterFormat::ico:
            return decode_ico(bytes);
    }
    return std::nullopt;
}

// JPEG segments carry the "Exif" prefix and PNG chunks do not, so both forms are taken. The prefix
// must go first, because offsets inside the block count from the byte-order mark.
std::optional<int> exif_orientation(std::string_view exif) {
    if (exif.starts_with(std::string_view("Exif\0\0", 6))) exif.remove_prefix(6);
    if (exif.size() < 8) return std::nullopt;
    bool little = false;
    if (exif.starts_with("II*")) little = true;
    else if (!exif.starts_with(std::string_view("MM\0*", 4))) return std::nullopt;
    // The bytes 01 12 read as 0x0112 in an MM block and as 0x1201 in an II block. Neither reader
    // checks its range, so the tests below must come before each use.
    auto u16 = [&](std::size_t at) -> std::uint16_t {
        const auto a = static_cast<unsigned char>(exif[at]);
        const auto b = static_cast<unsigned char>(exif[at + 1]);
        return static_cast<std::uint16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? (u16(at) | (static_cast<std::uint32_t>(u16(at + 2)) << 16))
                      : ((static_cast<std::uint32_t>(u16(at)) << 16) | u16(at + 2));
    };
    // The offset comes from the file; in 64 bits, adding to 0xFFFFFFFF does not wrap past the
    // test.
    const std::uint64_t ifd = u32(4);
    if (ifd + 2 > exif.size()) return std::nullopt;
    const std::uint16_t entries = u16(ifd);
    for (std::uint64_t i = 0; i < entries; ++i) {
        // An entry has 12 bytes: tag, type at 2, count at 4 and value at 8. In a directory at
        // offset 8, entry 3 starts at 8 + 2 + 36 = 46.
        const std::uint64_t at = ifd + 2 + 12 * i;
        if (at + 12 > exif.size()) return std::nullopt;
        if (u16(at) != 0x0112) continue;
        // Type 3 is a 16-bit number, which sits in the first two bytes of the value field in
        // either byte order.
        if (u16(at + 2) != 3 || u32(at + 4) < 1) return std::nullopt;
        const int value = u16(at + 8);
        // A value outside 1 to 8 counts as no orientation, and finish then treats the picture as
        // upright.
        if (value < 1 || value > 8) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// Goes over the target and fetches each pixel from its source place, so no target pixel is left
// out. An orientation of 1 or out of range gives the picture back unchanged.
Pixels apply_orientation(Pixels in, int orientation) {
    if (orientation < 2 || orientation > 8 || in.width == 0 || in.height == 0) return in;
    const std::uint32_t w = in.width;
    const std::uint32_t h = in.height;
    const std::uint32_t c = in.channels;
    Pixels out;
    const bool swaps = orientation >= 5;
    out.width = swaps ? h : w;
    out.height = swaps ? w : h;
    out.channels = c;
    out.data.resize(in.data.size());
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            std::uint32_t sx = x;
            std::uint32_t sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; sy = y; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sx = x; sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                // A quarter turn clockwise. For a 4 x 3 source the target is 3 x 4, and its pixel
                // (0, 0) comes from sx = 0, sy = 2, the bottom left corner.
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
                default: break;
            }
            // Target rows are out.width long and source rows w; after a swap the two differ, so
            // each offset needs its own width.
            std::memcpy(out.data.data() + (static_cast<std::size_t>(y) * out.width + x) * c,
                        in.data.data() + (static_cast<std::size_t>(sy) * w + sx) * c, c);
        }
    }
    return out;
}

}  // namespace nt::web::thumbs
