/*
 * Pins the behaviour of the sync codec through its public functions, mostly with tables of inputs
 * and the exact error or text expected. JSON text goes through pack_json_text or the helper
 * deflate_raw to become a body, inflate_json_body turns the body back into a JSON value, and
 * read_message_tag and check_known_keys then judge that value. Size limits are tested on both
 * sides of the bound, so a change of one byte in a comparison shows up. The tests share no state
 * and can run in any order.
 */
#include "sync/codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/sync_codec_support.hpp"

namespace nt::sync {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CodecError and outside the unnamed one. With it, a failed EXPECT_EQ prints the error's text.
void PrintTo(const CodecError& e, std::ostream* os) { *os << fmt_codec_error(e); }

namespace {

using testing::deflate_raw;
using testing::filled;

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;


std::string error_text(const CodecError& e) { return fmt_codec_error(e); }

TEST(SyncCodecTest, DisplayTextsOfEveryKind) {
    struct Case {
        CodecError error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {CodecError::truncated(), "truncated"},
        {CodecError::frame_type(7), "unknown frame type 0x07"},
        {CodecError::frame_type(0xab), "unknown frame type 0xab"},
        {CodecError::too_large(), "too large"},
        {CodecError::inflate(), "not raw deflate"},
        {CodecError::malformed("no t"), "malformed: no t"},
        {CodecError::unknown_version(200), "unknown body version 200"},
        {CodecError::unknown_kind(3), "unknown body kind 3"},
        {CodecError::unknown_message(""), "unknown message \"\""},
        {CodecError::unknown_message("a\"b\\c\td\ne\rf" + std::string(1, '\0') + "g\x01h\x7f"),
         "unknown message \"a\\\"b\\\\c\\td\\ne\\rf\\0g\\u{1}h\\u{7f}\""},
        {CodecError::unknown_field("hello.zeta"), "unknown field \"hello.zeta\""},
        {CodecError::outdated("pair_offer"), "outdated message \"pair_offer\""},
        {CodecError::unknown_message("é😀\xc2\x85\xe2\x80\xa8"), "unknown message \"é😀\\u{85}\\u{2028}\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(c.error), c.text);
}

TEST(SyncCodecTest, PackedBodiesAreOneRawDeflateStreamAtLevelSix) {
    const std::string text = R"({"t":"ping","n":[1,2,3,"abcabcabcabc"]})";
    const auto packed = pack_json_text(text).value();
    // Equality of bytes, not just of meaning: a change of compression settings on one side alone
    // can fail here although the body still inflates.
    EXPECT_EQ(packed, deflate_raw(text));
    const auto back = inflate_json_body(packed).value();
    EXPECT_EQ(back["t"], "ping");
}

TEST(SyncCodecTest, SizeBoundsOfPackingAndUnpacking) {
    // Random letters: their stream is about 0.6 of the text, so this packs to more than the
    // bound.
    std::string noise;
    // A fixed start value gives the same letters on every run, and unsigned arithmetic wraps
    // modulo 2^32 by definition. The letter comes from the upper bits because the low bits of such
    // a generator repeat after short periods.
    std::uint32_t x = 12345;
    while (noise.size() < 2 * MAX_PACKED_BODY_BYTES) {
        x = x * 1103515245 + 12345;
        noise.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    // Quoted inside an array, the noise is valid JSON, so size is the only ground for refusal.
    const std::string big = "[\"" + noise + "\"]";
    EXPECT_EQ(pack_json_text(big).error(), CodecError::too_large());

    // Bodies of 921,600 bytes are inflated (and here fail as streams); one more byte is
    // refused unread.
    Bytes body(MAX_PACKED_BODY_BYTES, 0x00);
    // A zero byte opens a stored block whose length 0 must be followed by its complement 0xffff.
    // More zeros follow instead, so the stream breaks at its start.
    EXPECT_EQ(inflate_json_body(body).error(), CodecError::inflate());
    body.push_back(0);
    EXPECT_EQ(inflate_json_body(body).error(), CodecError::too_large());

    // Exactly 16 MiB of text is read; one byte more is too large.
    std::string exact = "[" + std::string(MAX_INFLATED_BODY_BYTES - 2, ' ') + "]";
    // Two brackets and MAX - 2 spaces meet the bound exactly, and blanks inside an array are legal
    // JSON.
    ASSERT_EQ(exact.size(), MAX_INFLATED_BODY_BYTES);
    EXPECT_TRUE(inflate_json_body(deflate_raw(exact)).value().is_array());
    EXPECT_EQ(inflate_json_body(deflate_raw(exact + " ")).error(), CodecError::too_large());
    // The packer refuses text no receiver takes, even when it compresses well.
    EXPECT_TRUE(pack_json_text(exact));
    EXPECT_EQ(pack_json_text(exact + " ").error(), CodecError::too_large());
    // A bomb: far more than 16 MiB from a small body.
    const auto bomb = deflate_raw(std::string(64u << 20, 'a'));
    // The bomb has to fit the packed bound, or the too_large below would come from the check on
    // the input and say nothing about the one on the output.
    EXPECT_LE(bomb.size(), MAX_PACKED_BODY_BYTES);
    EXPECT_EQ(inflate_json_body(bomb).error(), CodecError::too_large());
    // 16 MiB of [0,0,...] stays within the nesting rules and is read.
    std::string zeros = "[0";
    while (zeros.size() + 3 < MAX_INFLATED_BODY_BYTES) zeros += ",0";
    // The loop adds two bytes at a time from 2 and stops at MAX - 2, so with this bracket the text
    // is one byte under the bound.
    zeros += "]";
    EXPECT_TRUE(inflate_json_body(deflate_raw(zeros)).value().is_array());
    // A pairing body stops at its own, smaller bound.
    EXPECT_EQ(inflate_json_body(deflate_raw(zeros), MAX_PAIR_TEXT_BYTES).error(),
              CodecError::too_large());
}

TEST(SyncCodecTest, StreamsThatDoNotEndOrCarryMoreAreRefused) {
    const auto packed = deflate_raw(R"({"t":"ping"})");
    struct Case {
        Bytes body;
        CodecError error;
    };
    // In turn: no bytes, the last byte cut off, only the first three, one byte after the end of
    // the stream, and 0xff, which asks for the reserved block type 3.
    const std::vector<Case> cases = {
        {{}, CodecError::inflate()},
        {Bytes(packed.begin(), packed.end() - 1), CodecError::inflate()},
        {Bytes(packed.begin(), packed.begin() + 3), CodecError::inflate()},
        {[&] { auto b = packed; b.push_back(0); return b; }(), CodecError::inflate()},
        {{0xff, 0xff, 0xff}, CodecError::inflate()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inflate_json_body(c.body).error(), c.error) << c.body.size();
}

TEST(SyncCodecTest, BodiesMustHoldOneObjectWithATag) {
    struct Case {
        std::string text;
        std::string error;  // empty: the tag is read
    };
    // A bare "malformed: " stands for a message whose rest is the parser's own wording. The last
    // two rows mark the nesting limit: 127 arrays still parse and fail only for not being an
    // object, 128 fail in the parser.
    const std::vector<Case> cases = {
        {R"({"t":"ping"}  )" "\n", ""},
        {R"({"t":"ping"} x)", "malformed: "},
        {"[1]", "malformed: expected an object"},
        {"\"t\"", "malformed: expected an object"},
        {"5", "malformed: expected an object"},
        {R"({"t":5})", "malformed: no t"},
        {R"({"t":null})", "malformed: no t"},
        {R"({"x":"ping"})", "malformed: no t"},
        {R"({"t":"a","t":"b"})", ""},
        {std::string(127, '[') + std::string(127, ']'), "malformed: expected an object"},
        {std::string(128, '[') + std::string(128, ']'), "malformed: "},
    };
    for (const auto& c : cases) {
        auto v = inflate_json_body(deflate_raw(c.text));
        std::string got;
        if (!v)
            got = error_text(v.error());
        else if (auto tag = read_message_tag(*v); !tag)
            got = error_text(tag.error());
        // The prefix has 11 characters, so a longer text proves that some detail follows it.
        if (c.error == "malformed: ")
            EXPECT_TRUE(got.starts_with("malformed: ") && got.size() > 11) << c.text << got;
        else
            EXPECT_EQ(got, c.error) << c.text;
    }
    // Of two equal keys the later one wins.
    EXPECT_EQ(read_message_tag(*inflate_json_body(deflate_raw(R"({"t":"a","t":"b"})"))).value(), "b");
}

TEST(SyncCodecTest, KnownKeysNameTheFirstUnknownInByteOrder) {
    const std::string_view allowed[] = {"t", "n"};
    const auto v = Json::parse(R"({"zeta":1,"t":"x","alpha":2,"n":3})");
    // "zeta" comes first in the text, but the object keeps its keys sorted, so "alpha" is the one
    // reported.
    EXPECT_EQ(check_known_keys(v, allowed, "ping").error(), CodecError::unknown_field("ping.alpha"));
    // Only extra keys are errors here; a missing "t" is not this check's concern.
    EXPECT_TRUE(check_known_keys(Json::parse(R"({"n":1})"), allowed, "ping"));
    EXPECT_TRUE(check_known_keys(Json::object(), allowed, "ping"));
    EXPECT_EQ(expect_object(Json::array()).error(), CodecError::malformed("expected an object"));
}

TEST(SyncCodecTest, ShortTextsAndPlatformTokens) {
    EXPECT_EQ(clean_short_text("a\tb"), "ab");
    EXPECT_EQ(clean_short_text(std::string(40, 'x')), std::string(32, 'x'));
    EXPECT_EQ(clean_short_text("é\xc2\x85😀"), "é😀");
    EXPECT_TRUE(is_clean_short_text(""));
    // The limit of 32 counts characters: é takes two bytes and the emoji four, so this passes with
    // more than 32 bytes.
    EXPECT_TRUE(is_clean_short_text(std::string(16, 'a') + "ééééééééééééééé" + "😀"));
    EXPECT_FALSE(is_clean_short_text(std::string(33, 'a')));
    EXPECT_FALSE(is_clean_short_text("a\x7f"));
    EXPECT_FALSE(is_clean_short_text("a\xc2\x9f"));
    // What the cleaner returns has to satisfy the checker, here after both a dropped control
    // character and a cut from 50 to 32.
    EXPECT_TRUE(is_clean_short_text(clean_short_text("\x01" + std::string(50, 'q'))));
    EXPECT_TRUE(is_platform_token("linux"));
    EXPECT_TRUE(is_platform_token("a1"));
    EXPECT_TRUE(is_platform_token(std::string(32, 'z')));
    // Refused in turn for being empty, an upper-case letter, a leading digit, a hyphen, a 33rd
    // character and a trailing space.
    for (const std::string& bad : std::vector<std::string>{"", "Linux", "1linux", "li-nux", std::string(33, 'z'), "linux "})
        EXPECT_FALSE(is_platform_token(bad)) << bad;
}

}  // namespace
}  // namespace nt::sync
