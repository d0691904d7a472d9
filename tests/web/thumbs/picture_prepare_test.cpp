// Picture preparation against inputs made by the real tools (ImageMagick, cwebp, img2webp,
// gifsicle, exiftool, avifenc), with the results read back by Pillow.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/https_server.hpp"
#include "web/thumbs/picture_prepare.hpp"

namespace nt::web::thumbs {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_program;
using test::write_file;

// Absolute paths, so the existence check in have_tools and the later runs refer to the same
// programs.
constexpr const char* k_convert = "/usr/bin/convert";
constexpr const char* k_python = "/usr/bin/python3";

// A single missing tool skips the whole fixture, because the case table mixes inputs from several
// tools and could not be run in part. The plain TESTs further down do not call this and run
// everywhere.
bool have_tools() {
    for (const char* tool : {k_convert, k_python, "/usr/bin/cwebp", "/usr/bin/img2webp",
                             "/usr/bin/exiftool", "/usr/bin/avifenc", "/usr/bin/gifsicle"})
        if (!fs::exists(tool)) return false;
    return true;
}

// One report line as read_back parses it. The fields arrive as format, width, height, mode, which
// is not the order they are declared in here.
struct ReadBack {
    int width = 0;
    int height = 0;
    std::string mode;
    std::string format;
};

// Pillow's view of each file: format, size and mode.
std::map<std::string, ReadBack> read_back(const std::vector<fs::path>& files, const fs::path& dir) {
    // The script gets the report path as its first argument and the pictures after it. Image.open
    // reads only the header, so im.load() is what makes Pillow decode the pixels; a stored file
    // with broken data then fails the run instead of passing on its header alone.
    const fs::path script = dir / "read_back.py";
    write_file(script,
               "import sys\n"
               "from PIL import Image\n"
               "with open(sys.argv[1], 'w') as out:\n"
               "    for name in sys.argv[2:]:\n"
               "        im = Image.open(name)\n"
               "        im.load()\n"
               "        out.write('%s %s %d %d %s\\n' % (name, im.format, im.width, im.height, im.mode))\n");
    const fs::path report = dir / "read_back.txt";
    std::vector<std::string> argv{k_python, script.string(), report.string()};
    // The script echoes each name exactly as given, so the map's keys are these path strings and
    // callers look results up with the same path.string().
    for (const auto& f : files) argv.push_back(f.string());
    EXPECT_TRUE(run_program(argv, dir / "read_back.log")) << read_file(dir / "read_back.log");
    std::map<std::string, ReadBack> out;
    // Fields are split at whitespace, so a file name with a space in it would shift every later
    // field. The case names, which become file names, therefore hold none.
    std::istringstream lines(read_file(report));
    std::string name;
    ReadBack r;
    while (lines >> name >> r.format >> r.width >> r.height >> r.mode) out[name] = r;
    return out;
}

// Mean absolute difference of two pictures' RGB values (Pillow), after converting both.
double mean_difference(const fs::path& a, const fs::path& b, const fs::path& dir) {
    // The result is on the 0 to 255 scale, averaged over the three channels: pure red against pure
    // blue differs by 255, 0 and 255, which gives 170. Pictures of different sizes give 1e9, so a
    // wrong size fails any upper bound a caller checks.
    const fs::path report = dir / "diff.txt";
    const bool ok = run_program(
        {k_python, "-c",
         "import sys\n"
         "from PIL import Image, ImageChops, ImageStat\n"
         "a = Image.open(sys.argv[1]).convert('RGB')\n"
         "b = Image.open(sys.argv[2]).convert('RGB')\n"
         "v = 1e9 if a.size != b.size else sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3\n"
         "open(sys.argv[3], 'w').write(str(v))\n",
         a.string(), b.string(), report.string()},
        dir / "diff.log");
    // Returning before the read matters, since callers compare several pairs in one folder and
    // diff.txt may still hold the number of an earlier pair.
    if (!ok) return 1e9;
    return std::stod(read_file(report));
}

// What the prepared picture must look like. The size is the one after cutting and scaling, not the
// input's.
struct Expect {
    PictureKind kind;
    int width;
    int height;
    // Tells whether an alpha channel was stored: "RGBA" with one, "RGB" without.
    const char* mode;  // Pillow's mode of the stored file
};

// One row of the format table. The name also forms the input's and the output's file name, so two
// cases must not share one.
struct Case {
    const char* name;
    bool icon;
    // Each command makes the input; "@" stands for the input's path, "%" for the folder.
    std::vector<std::vector<std::string>> make;
    // Empty means that preparation must refuse the input.
    std::optional<Expect> expect;
};


// Each test gets a fixture object of its own, and with it its own folder, so fixed names such as
// red.png or diff.txt cannot collide between tests.
class PicturePreparation : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_tools()) GTEST_SKIP() << "image tools are not installed";
    }
    test::TempDir dir;

    // Runs the case's commands in order, so a later one can use what an earlier one wrote into the
    // folder, and returns the path the last one is expected to have filled. The ".in" ending says
    // nothing about the format, which is why the ImageMagick commands name it with a prefix such
    // as "png24:@".
    fs::path make_input(const Case& c) {
        const fs::path input = dir.path() / (std::string(c.name) + ".in");
        for (const auto& command : c.make) {
            std::vector<std::string> argv;
            for (std::string part : command) {
                // Every occurrence is replaced, also inside a longer argument, as in the shell
                // line "head -c 4000 %/whole.jpg > @". The search restarts from the beginning each
                // time, so the loop ends only if the inserted path has no "@" itself; the same
                // holds for "%" and the folder below.
                for (std::size_t at; (at = part.find('@')) != std::string::npos;)
                    part.replace(at, 1, input.string());
                for (std::size_t at; (at = part.find('%')) != std::string::npos;)
                    part.replace(at, 1, dir.path().string());
                argv.push_back(part);
            }
            EXPECT_TRUE(run_program(argv, dir.path() / "make.log"))
                << c.name << ": " << read_file(dir.path() / "make.log");
        }
        return input;
    }
};

// Works in three passes: helper pictures are made, each case is prepared and its result written
// out, and then one Pillow run reads all the stored files, which spares a Python start per case.
TEST_F(PicturePreparation, FormatsSizesAndKindsReadBackByPillow) {
    const std::string C = k_convert;
    // Builds an ImageMagick command for a red to blue gradient. -size has to come before the
    // generator it applies to, and the extra options stand between the picture and the output
    // because they act on the picture already read.
    const auto grad = [&](const std::string& size, const std::string& out,
                          std::initializer_list<std::string> extra = {}) {
        std::vector<std::string> argv{C, "-size", size, "gradient:red-blue"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(out);
        return argv;
    };
    // Helper inputs the cases convert from.
    run_program({C, "-size", "300x200", "gradient:red-blue", "-alpha", "set", "-fill", "none",
                 "-draw", "color 5,5 point", "png32:" + (dir.path() / "clear.png").string()});
    // The two frames of the animation cases. They differ in colour only, so the comparison at the
    // end can tell which one was kept, and red.png doubles as its reference.
    run_program({C, "-size", "60x40", "xc:red", (dir.path() / "red.png").string()});
    run_program({C, "-size", "60x40", "xc:blue", (dir.path() / "blue.png").string()});
    run_program({C, "-size", "300x300", "gradient:red-blue", (dir.path() / "square.png").string()});

    // Several cases come in pairs around a rule. An alpha channel that is opaque throughout
    // becomes a JPEG, while a single clear pixel keeps the picture a PNG. The 9000x10 input has
    // only 90,000 pixels, so its refusal is about the side and not the area. At four bytes a pixel
    // 5000x5000 decodes to 100,000,000 bytes and is accepted, while 5200x5200 needs 108,160,000
    // and is refused. The icons with several entries use the largest: 64 stays 64, and 256 is
    // scaled down to 96.
    const std::vector<Case> cases{
        {"png_rgb", false, {grad("200x100", "png24:@")}, Expect{PictureKind::jpg, 200, 100, "RGB"}},
        {"png_wide_scaled_rounding", false, {grad("1281x100", "png24:@")},
         Expect{PictureKind::jpg, 640, 50, "RGB"}},
        {"png_tall_cut_then_scaled", false, {grad("1000x5000", "png24:@")},
         Expect{PictureKind::jpg, 640, 1280, "RGB"}},
        {"png_alpha_all_opaque_is_jpeg", false, {grad("300x200", "png32:@")},
         Expect{PictureKind::jpg, 300, 200, "RGB"}},
        {"png_one_clear_pixel_stays_png", false, {{C, "%/clear.png", "png32:@"}},
         Expect{PictureKind::png, 300, 200, "RGBA"}},
        {"png_16_bit", false, {grad("120x80", "png48:@", {"-depth", "16"})},
         Expect{PictureKind::jpg, 120, 80, "RGB"}},
        {"png_grey", false, {grad("120x80", "png:@", {"-colorspace", "Gray"})},
         Expect{PictureKind::jpg, 120, 80, "RGB"}},
        {"png_palette", false, {grad("120x80", "png8:@")}, Expect{PictureKind::jpg, 120, 80, "RGB"}},
        {"png_interlaced", false, {grad("120x80", "png24:@", {"-interlace", "PNG"})},
         Expect{PictureKind::jpg, 120, 80, "RGB"}},
        {"icon_small_keeps_size", true, {grad("96x40", "png24:@")},
         Expect{PictureKind::png, 96, 40, "RGB"}},
        {"icon_scaled_to_fit", true, {grad("200x100", "png24:@")},
         Expect{PictureKind::png, 96, 48, "RGB"}},
        {"icon_thin", true, {grad("1x1000", "png24:@")}, Expect{PictureKind::png, 1, 96, "RGB"}},
        {"icon_alpha", true, {{C, "%/clear.png", "png32:@"}},
         Expect{PictureKind::png, 96, 64, "RGBA"}},
        {"jpeg_large", false, {grad("3000x2000", "jpg:@")}, Expect{PictureKind::jpg, 640, 427, "RGB"}},
        {"jpeg_progressive", false, {grad("800x600", "jpg:@", {"-interlace", "Plane"})},
         Expect{PictureKind::jpg, 640, 480, "RGB"}},
        // Progressive files near the limits keep their whole coefficient buffer in memory.
        {"jpeg_progressive_large_444", false,
         {grad("4200x4000", "jpg:@", {"-interlace", "Plane", "-sampling-factor", "1x1"})},
         Expect{PictureKind::jpg, 640, 610, "RGB"}},
        {"jpeg_progressive_large_420", false,
         {grad("6500x5000", "jpg:@", {"-interlace", "Plane", "-sampling-factor", "2x2"})},
         Expect{PictureKind::jpg, 640, 492, "RGB"}},
        // Cut in the middle: no picture with a grey lower half.
        {"jpeg_baseline_cut_short", false,
         {grad("400x300", "jpg:%/whole.jpg", {"-interlace", "none"}),
          {"/bin/sh", "-c", "head -c 4000 %/whole.jpg > @"}},
         std::nullopt},
        {"jpeg_cmyk", false, {grad("100x80", "jpg:@", {"-colorspace", "CMYK"})},
         Expect{PictureKind::jpg, 100, 80, "RGB"}},
        {"jpeg_grey", false, {grad("100x80", "jpg:@", {"-colorspace", "Gray"})},
         Expect{PictureKind::jpg, 100, 80, "RGB"}},
        {"jpeg_icon", true, {grad("1000x500", "jpg:@")}, Expect{PictureKind::png, 96, 48, "RGB"}},
        {"gif_animation_first_frame", false,
         {{C, "-delay", "10", "%/red.png", "%/blue.png", "-loop", "0", "gif:@"}},
         Expect{PictureKind::jpg, 60, 40, "RGB"}},
        {"gif_transparent", false,
         {{C, "-size", "50x40", "xc:none", "-fill", "red", "-draw", "rectangle 10,10 30,30", "gif:@"}},
         Expect{PictureKind::png, 50, 40, "RGBA"}},
        {"gif_optimised_by_gifsicle", false,
         {{C, "-delay", "10", "%/red.png", "%/blue.png", "-loop", "0", "gif:%/plain.gif"},
          {"/usr/bin/gifsicle", "-O3", "%/plain.gif", "-o", "@"}},
         Expect{PictureKind::jpg, 60, 40, "RGB"}},
        {"gif_interlaced", false,
         {grad("64x48", "gif:%/i.gif"), {"/usr/bin/gifsicle", "--interlace", "%/i.gif", "-o", "@"}},
         Expect{PictureKind::jpg, 64, 48, "RGB"}},
        {"webp_lossy", false, {{"/usr/bin/cwebp", "-quiet", "-q", "80", "%/square.png", "-o", "@"}},
         Expect{PictureKind::jpg, 300, 300, "RGB"}},
        {"webp_lossless_alpha", false,
         {{"/usr/bin/cwebp", "-quiet", "-lossless", "%/clear.png", "-o", "@"}},
         Expect{PictureKind::png, 300, 200, "RGBA"}},
        {"webp_animation", false,
         {{"/usr/bin/img2webp", "-loop", "0", "-lossless", "%/red.png", "%/blue.png", "-o", "@"}},
         Expect{PictureKind::jpg, 60, 40, "RGB"}},
        {"bmp_24", false, {grad("90x70", "BMP3:@")}, Expect{PictureKind::jpg, 90, 70, "RGB"}},
        {"bmp_palette_8", false, {grad("90x70", "BMP3:@", {"-colors", "16", "-type", "Palette"})},
         Expect{PictureKind::jpg, 90, 70, "RGB"}},
        {"bmp_rle8", false,
         {grad("90x70", "BMP3:@", {"-colors", "16", "-type", "Palette", "-compress", "RLE"})},
         Expect{PictureKind::jpg, 90, 70, "RGB"}},
        {"bmp_1_bit", false, {grad("90x70", "BMP3:@", {"-monochrome"})},
         Expect{PictureKind::jpg, 90, 70, "RGB"}},
        {"bmp_16_bit_565", false, {grad("90x70", "BMP:@", {"-define", "bmp:subtype=RGB565"})},
         Expect{PictureKind::jpg, 90, 70, "RGB"}},
        {"bmp_os2", false, {grad("90x70", "BMP2:@")}, Expect{PictureKind::jpg, 90, 70, "RGB"}},
        {"bmp_32_alpha", false, {{C, "%/clear.png", "BMP:@"}},
         Expect{PictureKind::png, 300, 200, "RGBA"}},
        {"ico_bmp_entries", true,
         {{C, "%/square.png", "-define", "icon:auto-resize=64,48,16", "ico:@"}},
         Expect{PictureKind::png, 64, 64, "RGBA"}},
        {"ico_png_entry", true, {{C, "%/square.png", "-define", "icon:auto-resize=256,32", "ico:@"}},
         Expect{PictureKind::png, 96, 96, "RGB"}},
        {"ico_palette_entry", true,
         {{C, "%/square.png", "-colors", "16", "-define", "icon:auto-resize=32", "ico:@"}},
         Expect{PictureKind::png, 32, 32, "RGBA"}},
        {"tiff_refused", false, {grad("50x40", "tiff:@")}, std::nullopt},
        {"avif_refused", false, {{"/usr/bin/avifenc", "%/red.png", "-o", "@"}}, std::nullopt},
        {"too_wide_refused", false, {{C, "-size", "9000x10", "xc:red", "png24:@"}}, std::nullopt},
        {"rgba_5000_accepted", false,
         {{C, "-size", "5000x5000", "xc:rgba(255,0,0,0.5)", "png32:@"}},
         Expect{PictureKind::png, 640, 640, "RGBA"}},
        {"rgba_5200_refused_from_header", false,
         {{C, "-size", "5200x5200", "xc:rgba(255,0,0,0.5)", "png32:@"}}, std::nullopt},
    };

    // The two vectors grow together, so outputs[i] belongs to stored[i]. The pointers stay valid
    // because cases is const and is not resized.
    std::vector<fs::path> outputs;
    std::vector<const Case*> stored;
    for (const Case& c : cases) {
        const fs::path input = make_input(c);
        const std::string bytes = read_file(input);
        // Without this, a tool that produced nothing could make a case that expects a refusal pass
        // for the wrong reason.
        ASSERT_FALSE(bytes.empty()) << c.name;
        const auto prepared = prepare_picture_for_cache(bytes, c.icon);
        // Refused cases leave no output file, so they must not reach the two vectors that the
        // read-back pass walks through.
        if (!c.expect) {
            EXPECT_FALSE(prepared) << c.name;
            continue;
        }
        ASSERT_TRUE(prepared) << c.name;
        EXPECT_EQ(prepared->kind, c.expect->kind) << c.name;
        // Named after the kind that was returned, not the expected one: the kind check above does
        // not stop the test, and the file should still carry the ending that fits its bytes.
        const fs::path out =
            dir.path() / (std::string(c.name) + "." + std::string(picture_kind_extension(prepared->kind)));
        write_file(out, prepared->bytes);
        outputs.push_back(out);
        stored.push_back(&c);
    }
    const auto seen = read_back(outputs, dir.path());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Case& c = *stored[i];
        const auto it = seen.find(outputs[i].string());
        // Has to stop the test, as the checks below dereference the iterator.
        ASSERT_NE(it, seen.end()) << c.name;
        // Pillow works the format out from the file's content, so this checks the bytes themselves
        // and not just the kind that preparation reported.
        EXPECT_EQ(it->second.format, c.expect->kind == PictureKind::jpg ? "JPEG" : "PNG") << c.name;
        EXPECT_EQ(it->second.width, c.expect->width) << c.name;
        EXPECT_EQ(it->second.height, c.expect->height) << c.name;
        EXPECT_EQ(it->second.mode, c.expect->mode) << c.name;
    }

    // The animation keeps its first (red) frame.
    const fs::path frame = dir.path() / "gif_animation_first_frame.jpg";
    // The blue frame would measure about 170 here, so 8 leaves room for JPEG loss without letting
    // the wrong frame through. Both pictures are 60x40, small enough to be stored unscaled, so the
    // sizes match.
    EXPECT_LT(mean_difference(frame, dir.path() / "red.png", dir.path()), 8.0);
    EXPECT_LT(mean_difference(dir.path() / "webp_animation.jpg", dir.path() / "red.png", dir.path()), 8.0);
}

// A GIF frame larger than its logical screen is cut to the screen, never the other way.
TEST_F(PicturePreparation, GifFrameLargerThanTheScreenIsCut) {
    run_program({k_convert, "-size", "60x40", "xc:red", (dir.path() / "big.gif").string()});
    std::string gif = read_file(dir.path() / "big.gif");
    // Guards the writes to bytes 6 to 9 below.
    ASSERT_GT(gif.size(), 10u);
    // A GIF holds its logical screen's width and height as two little-endian 16-bit numbers right
    // after the six-byte signature. Setting them to 10 and 8 shrinks the screen only; the frame's
    // own descriptor further on still says 60x40.
    gif[6] = 10;
    gif[7] = 0;
    gif[8] = 8;
    gif[9] = 0;
    const auto prepared = prepare_picture_for_cache(gif, false);
    ASSERT_TRUE(prepared);
    const fs::path out = dir.path() / "cut.jpg";
    write_file(out, prepared->bytes);
    const auto seen = read_back({out}, dir.path());
    // The size of the screen, not the 60x40 of the frame.
    EXPECT_EQ(seen.at(out.string()).width, 10);
    EXPECT_EQ(seen.at(out.string()).height, 8);
}

// Every EXIF orientation turns the picture the way ImageMagick's -auto-orient does.
TEST_F(PicturePreparation, ExifOrientationsMatchAutoOrient) {
    // The blue block sits top left and the lime one bottom right on an oblong picture, so all
    // eight orientations give different results. Orientation 5, for instance, leaves both blocks
    // in their corners but turns 40x20 into 20x40.
    const fs::path base = dir.path() / "base.png";
    ASSERT_TRUE(run_program({k_convert, "-size", "40x20", "xc:red", "-fill", "blue", "-draw",
                             "rectangle 0,0 9,9", "-fill", "lime", "-draw", "rectangle 30,10 39,19",
                             base.string()}));
    for (int orientation = 1; orientation <= 8; ++orientation) {
        // The order matters: the JPEG pass writes the expected picture that the WebP pass of the
        // same orientation then compares with.
        for (const std::string format : {"jpg", "webp"}) {
            // For WebP a half turn (3) and a quarter turn (6) are enough, one keeping the size and
            // one swapping the sides.
            if (format == "webp" && orientation != 6 && orientation != 3) continue;
            SCOPED_TRACE(format + " orientation " + std::to_string(orientation));
            const fs::path input = dir.path() / ("o" + std::to_string(orientation) + "." + format);
            if (format == "jpg")
                ASSERT_TRUE(run_program({k_convert, base.string(), "-quality", "95", input.string()}));
            else
                ASSERT_TRUE(run_program({"/usr/bin/cwebp", "-quiet", "-lossless", base.string(), "-o",
                                         input.string()}));
            // With -n exiftool takes the orientation as its raw number instead of a description,
            // and -overwrite_original keeps it from leaving a backup copy beside the file.
            ASSERT_TRUE(run_program({"/usr/bin/exiftool", "-q", "-overwrite_original", "-n",
                                     "-Orientation=" + std::to_string(orientation), input.string()}));
            const fs::path expected = dir.path() / ("expected" + std::to_string(orientation) + ".png");
            // ImageMagick does not turn WebP by its EXIF; the JPEG of the same orientation
            // gives what the WebP must look like.
            if (format == "jpg") {
                ASSERT_TRUE(run_program({k_convert, input.string(), "-auto-orient", expected.string()}));
            }
            const auto prepared = prepare_picture_for_cache(read_file(input), false);
            ASSERT_TRUE(prepared);
            // Both formats write to this name. That works because each result is compared before
            // the next pass replaces it.
            const fs::path out = dir.path() / ("turned" + std::to_string(orientation) + ".jpg");
            write_file(out, prepared->bytes);
            // A wrong turn is far above the bound. With the two blocks swapped, 200 of the 800
            // pixels differ by 170 on average, which makes 42.5; a wrong size gives 1e9. The
            // allowance of 10 is for the JPEG loss at the block edges.
            EXPECT_LT(mean_difference(out, expected, dir.path()), 10.0);
        }
    }
}

// ---- The SVG icon test: no tools needed ----

std::string svg_with_size(std::size_t size) {
    // Pads a comment inside the root element, so the text stays a well-formed SVG of exactly the
    // wanted length.
    std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\"><!--";
    const std::string tail = "--></svg>";
    // The fixed parts take 44 and 9 bytes, so 65,536 needs 65,483 fillers. A size below 53 would
    // wrap around in this unsigned subtraction and ask for a huge string.
    head.append(size - head.size() - tail.size(), 'x');
    return head + tail;
}

// Runs the icon test on text alone, without any tool. Each refused row breaks one rule, so a
// failure points at the rule that changed.
TEST(PictureSvgIcon, KeptOrRefused) {
    const std::string bom_decl_comment =
        "\xEF\xBB\xBF  \n<?xml version=\"1.0\"?><!-- a comment --><svg viewBox=\"0 0 1 1\"></svg>";
    // The expected result stands in kept; icon is passed on to the preparation, since the same
    // small SVG may be an icon but not a preview.
    struct Row {
        const char* name;
        std::string text;
        bool icon;
        bool kept;
    };
    // The long comment puts the root element at byte 4107, where it is no longer found, although
    // the shorter comment of the first row is skipped without trouble. The two size rows sit on
    // either side of the limit: 65,536 bytes are kept and 65,537 are not.
    const std::vector<Row> rows{
        {"bom declaration comment", bom_decl_comment, true, true},
        {"root behind a long comment", "<!--" + std::string(4100, 'x') + "--><svg></svg>", true, false},
        {"script in upper case", "<svg><SCRIPT>alert(1)</SCRIPT></svg>", true, false},
        {"entity declaration", "<!DOCTYPE svg [<!ENTITY x \"y\">]><svg>&x;</svg>", true, false},
        {"exactly the size limit", svg_with_size(65'536), true, true},
        {"one byte over", svg_with_size(65'537), true, false},
        {"as a preview", "<svg></svg>", false, false},
        {"element before the root", "<a><svg></svg>", true, false},
        {"double angle", "<<svg></svg>", true, false},
        {"no closing tag", "<svg>", true, false},
        {"not utf-8", "<svg>\xFF</svg>", true, false},
        {"leading text", "x<svg></svg>", true, false},
        {"onload and foreign object pass the test", "<svg onload=\"alert(1)\"><foreignObject/></svg>", true, true},
    };
    for (const Row& row : rows) {
        const auto prepared = prepare_picture_for_cache(row.text, row.icon);
        EXPECT_EQ(prepared.has_value(), row.kept) << row.name;
        // A mismatch has already been reported above; this condition only keeps an empty result
        // from being dereferenced.
        if (prepared && row.kept) {
            EXPECT_EQ(prepared->kind, PictureKind::svg) << row.name;
            // An accepted SVG is stored byte for byte, including the byte order mark, the
            // declaration and the comment of the first row.
            EXPECT_EQ(prepared->bytes, row.text) << row.name;
        }
    }
}

// Checks the size arithmetic on its own, without decoding, so that rounding and the smallest sizes
// can be tested cheaply.
TEST(PictureSizePlan, Table) {
    struct Row {
        std::uint32_t w, h;
        bool icon;
        // kept is the number of source rows that remain after cutting and before scaling; the
        // other two are the final size.
        std::uint32_t kept, out_w, out_h;
    };
    // Previews are first cut to twice their width, then scaled to at most 640 across: 1000x5000
    // keeps 2000 rows and becomes 640x1280. Icons are never cut but fitted into 96x96, so 200x100
    // becomes 96x48. Results are rounded, 1281x100 giving 49.96 and thus 50 rows, and a side does
    // not drop below one pixel: 1x1000 would be 0.096 wide and stays 1.
    const std::vector<Row> rows{
        {96, 40, true, 40, 96, 40},      {200, 100, true, 100, 96, 48},
        {1, 1000, true, 1000, 1, 96},    {1000, 5000, false, 2000, 640, 1280},
        {1281, 100, false, 100, 640, 50}, {640, 2000, false, 1280, 640, 1280},
        {3000, 1, false, 1, 640, 1},
    };
    for (const Row& r : rows) {
        const SizePlan plan = plan_picture_size(r.w, r.h, r.icon);
        EXPECT_EQ(plan.kept_height, r.kept) << r.w << "x" << r.h;
        EXPECT_EQ(plan.width, r.out_w) << r.w << "x" << r.h;
        EXPECT_EQ(plan.height, r.out_h) << r.w << "x" << r.h;
    }
}

TEST(PictureBlank, OneTransparentPixelBuiltOnce) {
    const std::string& first = blank_picture_png();
    ASSERT_FALSE(first.empty());
    // Compares addresses, not contents: a second call must hand out the same string instead of
    // building another.
    EXPECT_EQ(&first, &blank_picture_png());
    const auto pixels = decode_picture(first);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width, 1u);
    EXPECT_EQ(pixels->height, 1u);
    ASSERT_EQ(pixels->channels, 4u);
    // Four zero bytes are one RGBA pixel with alpha 0. Comparing whole vectors also checks that
    // there is no data beyond that pixel.
    EXPECT_EQ(pixels->data, std::vector<std::uint8_t>(4, 0));
}

// Files that claim more than they hold, or more than the limits, are refused without the
// allocation they ask for.
TEST(PictureHostileInput, RefusedFromTheirHeaders) {
    // An ICO whose entry is a PNG claiming 100000x100000.
    std::string png_head("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x06\0\0\0", 29);
    png_head += std::string(4, '\0');  // CRC (wrong on purpose: refused either way)
    // The length is passed explicitly because the text holds zero bytes, and a string built from
    // the bare literal would end at the first one. The same goes for the other literals with zeros
    // in this test.
    std::string ico("\0\0\1\0\1\0", 6);
    std::string entry(16, '\0');
    // In an ICO directory entry a zero width or height stands for 256, so the entry itself looks
    // ordinary and only the PNG inside makes the large claim.
    entry[0] = 0;
    entry[1] = 0;
    const std::uint32_t size = static_cast<std::uint32_t>(png_head.size());
    // Writes the length of the embedded PNG as a little-endian 32-bit number. It is 33 bytes, 29
    // of header and 4 of checksum, so byte 8 becomes 33 and the next three 0.
    for (int i = 0; i < 4; ++i) entry[8 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    // The picture data starts after the 6-byte file header and this one 16-byte entry.
    entry[12] = 22;
    ico += entry + png_head;
    EXPECT_FALSE(prepare_picture_for_cache(ico, true));

    // A BMP claiming 8000x8000 at 32 bits with no pixel data.
    std::string bmp("BM", 2);
    bmp += std::string(12, '\0');
    // The pixel data would begin at byte 54, after the 14-byte file header and the 40-byte info
    // header, which is exactly where this file ends.
    bmp[10] = 54;
    std::string info(40, '\0');
    info[0] = 40;
    // Width and height are little-endian: 8000 is 31 * 256 + 64, so the low byte is 64 and the
    // high byte 31.
    info[4] = static_cast<char>(8000 & 0xFF);
    info[5] = static_cast<char>(8000 >> 8);
    info[8] = static_cast<char>(8000 & 0xFF);
    info[9] = static_cast<char>(8000 >> 8);
    info[12] = 1;
    info[14] = 32;
    // The header promises 8000 * 8000 * 4 = 256,000,000 bytes of pixels in a file of 54 bytes.
    EXPECT_FALSE(prepare_picture_for_cache(bmp + info, false));

    // A GIF with a 65535x65535 frame in a small screen.
    std::string gif("GIF89a\x0a\0\x0a\0\x80\0\0", 13);
    gif += std::string(6, '\0');
    gif += std::string("\x2c\0\0\0\0\xff\xff\xff\xff\0\x02\x02\x44\x01\0\x3b", 16);
    // Unlike the 60x40 frame in the earlier test, which is cut to its screen, a frame of this size
    // is refused altogether, even though the screen is small.
    EXPECT_FALSE(prepare_picture_for_cache(gif, false));

    // A JPEG header claiming 60000x60000.
    std::string jpeg("\xFF\xD8\xFF\xC0\0\x11\x08\xea\x60\xea\x60\x03\x01\x22\0\x02\x11\x01\x03\x11\x01\xFF\xD9", 23);
    // The claim alone amounts to 3,600,000,000 pixels.
    EXPECT_FALSE(prepare_picture_for_cache(jpeg, false));
}

}  // namespace
}  // namespace nt::web::thumbs
