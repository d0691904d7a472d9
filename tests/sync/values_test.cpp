#include "sync/values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace nt::sync {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

template <std::size_t N>
std::string decode_error(const Json& v) {
    auto r = decode_fixed_bytes<N>(v);
    return r ? "" : r.error().message;
}

TEST(SyncValuesTest, FixedBytesTextsHaveTheirLengthsAndReadBack) {
    Bytes32 b32{};
    Bytes48 b48{};
    Bytes64 b64{};
    for (std::size_t i = 0; i < 64; ++i) {
        if (i < 32) b32[i] = static_cast<std::uint8_t>(i * 7 + 1);
        if (i < 48) b48[i] = static_cast<std::uint8_t>(255 - i);
        b64[i] = static_cast<std::uint8_t>(i * 13);
    }
    const auto t32 = encode_fixed_bytes(b32);
    const auto t48 = encode_fixed_bytes(b48);
    const auto t64 = encode_fixed_bytes(b64);
    EXPECT_EQ(t32.size(), 44u);
    EXPECT_TRUE(t32.ends_with("=") && !t32.ends_with("=="));
    EXPECT_EQ(t48.size(), 64u);
    EXPECT_EQ(t48.find('='), std::string::npos);
    EXPECT_EQ(t64.size(), 88u);
    EXPECT_TRUE(t64.ends_with("=="));
    EXPECT_EQ(decode_fixed_bytes<32>(Json(t32)).value(), b32);
    EXPECT_EQ(decode_fixed_bytes<48>(Json(t48)).value(), b48);
    EXPECT_EQ(decode_fixed_bytes<64>(Json(t64)).value(), b64);
    EXPECT_EQ(decode_error<32>(Json(t32.substr(0, 43))), "Invalid padding");
}

TEST(SyncValuesTest, BinaryValueRefusalsCarryTheDecodersReason) {
    const std::string good = encode_fixed_bytes(Bytes32{});
    const std::string b33 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 33 zero bytes
    struct Case {
        Json value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Json(b33), "33 bytes, expected 32"},
        {Json(""), "0 bytes, expected 32"},
        {Json(good.substr(0, 20) + "\n" + good.substr(21)), "Invalid symbol 10, offset 20."},
        {Json(good.substr(0, 20) + " " + good.substr(21)), "Invalid symbol 32, offset 20."},
        {Json(good.substr(0, 20) + "-" + good.substr(21)), "Invalid symbol 45, offset 20."},
        {Json(good.substr(0, 20) + "_" + good.substr(21)), "Invalid symbol 95, offset 20."},
        {Json(good + "="), "Invalid padding"},
        {Json("QR=="), "Invalid last symbol 82, offset 1."},
        {Json("AA=A"), "Invalid symbol 61, offset 2."},
        {Json("AAAAA"), "Invalid input length: 5"},
        {Json(32), "invalid type: integer `32`, expected a string"},
        {Json(nullptr), "invalid type: null, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_error<32>(c.value), c.error) << c.value.dump();
    EXPECT_EQ(decode_error<1>(Json("QQ==")), "");
    EXPECT_EQ(decode_fixed_bytes<1>(Json("QQ==")).value()[0], 0x41);
}

TEST(SyncValuesTest, IdsReadInAllFourFormsAndWriteBackLowerCase) {
    const std::string canonical = "0190a6f2-3b4c-7d5e-8f60-718293a4b5c6";
    const auto id = read_uuid_text(Json(canonical)).value();
    for (const std::string form :
         {"0190A6F2-3B4C-7D5E-8F60-718293A4B5C6", "{0190a6f2-3b4c-7d5e-8f60-718293a4b5c6}",
          "URN:UUID:0190a6f2-3b4c-7d5e-8f60-718293a4b5c6",
          "urn:Uuid:0190A6F2-3b4c-7d5e-8f60-718293a4b5c6", "0190a6f23b4c7d5e8f60718293a4b5c6"}) {
        auto r = read_uuid_text(Json(form));
        ASSERT_TRUE(r) << form << ": " << r.error().message;
        EXPECT_EQ(*r, id) << form;
    }
    json::JsonWriter w;
    w.begin_object();
    serialize_uuid_field(w, "uid", id);
    w.end_object();
    EXPECT_EQ(w.text(), "{\"uid\":\"" + canonical + "\"}");

    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> refused = {
        {canonical.substr(0, 35), "UUID parsing failed: invalid group length in group 5: expected 12, found 11"},
        {canonical + "0", "UUID parsing failed: invalid group length in group 5: expected 12, found 13"},
        {"0190a6f2-3b4c-7d5e-8f60-718293a4b5cg", "UUID parsing failed: invalid character: found `g` at 36"},
        {"0190a6f2+3b4c-7d5e-8f60-718293a4b5c6", "UUID parsing failed: invalid character: found `+` at 9"},
        {"0190a6f2-3b4c-7d5e-8f60718293a4b5c6", "UUID parsing failed: invalid group count: expected 5, found 4"},
        {"0190a6f23b4c7d5e8f60718293a4b5c", "UUID parsing failed: invalid length: found 31"},
        {"", "UUID parsing failed: invalid length: found 0"},
        {"0190a6f2-3b4c-7d5e-8f60-718293a4b5cé", "UUID parsing failed: invalid character: found `é` at 36"},
    };
    for (const auto& c : refused) {
        auto r = read_uuid_text(Json(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    EXPECT_THAT(read_uuid_text(Json(7)).error().message, StartsWith("invalid type: integer `7`"));
}

TEST(SyncValuesTest, IdOrderIsByteOrderAndTextOrder) {
    const auto a = read_uuid_text(Json("00000000-0000-0000-0000-0000000000ff")).value();
    const auto b = read_uuid_text(Json("00000000-0000-0000-0000-000000000100")).value();
    const auto c = read_uuid_text(Json("ff000000-0000-0000-0000-000000000000")).value();
    EXPECT_TRUE(id_less(a, b));
    EXPECT_TRUE(id_less(b, c));
    EXPECT_FALSE(id_less(c, a));
    EXPECT_LT(uuid_text(a), uuid_text(b));
    EXPECT_LT(uuid_text(b), uuid_text(c));
}

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(SyncValuesTest, MessageTextsFollowTheReadingRules) {
    EXPECT_TRUE(parse_message_text(nested(127)));
    auto deep = parse_message_text(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_THAT(deep.error().message, HasSubstr("127"));
    EXPECT_TRUE(parse_message_text("{\"t\":\"ping\"} \t\r\n"));
    for (const std::string bad : {"{\"t\":\"ping\"}x", "{\"t\":\"ping\"}{}", "{\"t\":\"ping\"}\f",
                                  "{\"a\":01}", "[1e400]", "{\"a\":\"\xff\"}"}) {
        auto r = parse_message_text(bad);
        EXPECT_FALSE(r) << bad;
    }
    auto repeated = parse_message_text("{\"a\":1,\"a\":2}").value();
    EXPECT_EQ(repeated["a"], 2);
    // Numbers fall into unsigned, negative signed or double.
    auto numbers = parse_message_text(
                       "[0,18446744073709551615,18446744073709551616,-1,-9223372036854775808,"
                       "-9223372036854775809,-0,1.0,1e0]")
                       .value();
    EXPECT_TRUE(numbers[0].is_number_unsigned());
    EXPECT_TRUE(numbers[1].is_number_unsigned());
    EXPECT_TRUE(numbers[2].is_number_float());
    EXPECT_TRUE(numbers[3].is_number_integer() && !numbers[3].is_number_unsigned());
    EXPECT_TRUE(numbers[4].is_number_integer() && !numbers[4].is_number_unsigned());
    EXPECT_TRUE(numbers[5].is_number_float());
    EXPECT_TRUE(numbers[6].is_number_float());
    EXPECT_TRUE(std::signbit(numbers[6].get<double>()));
    EXPECT_TRUE(numbers[7].is_number_float());
    EXPECT_TRUE(numbers[8].is_number_float());
}

TEST(SyncValuesTest, IntegerMembersTakeOnlyWholeNumbersOfTheirRange) {
    struct Case {
        std::string text;
        bool as_u32;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {"1.0", false, "invalid type: floating point `1.0`, expected u64"},
        {"1e0", false, "invalid type: floating point `1.0`, expected u64"},
        {"-0", false, "invalid type: floating point `-0.0`, expected u64"},
        {"-1", false, "invalid value: integer `-1`, expected u64"},
        {"4294967296", true, "invalid value: integer `4294967296`, expected u32"},
        {"4294967295", true, ""},
        {"18446744073709551616", false,
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"18446744073709551616", true,
         "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {"18446744073709551615", false, ""},
    };
    for (const auto& c : cases) {
        const auto v = parse_message_text(c.text).value();
        std::string got;
        if (c.as_u32) {
            auto r = json::read_u32(v);
            got = r ? "" : r.error().message;
        } else {
            auto r = json::read_u64(v);
            got = r ? "" : r.error().message;
        }
        EXPECT_EQ(got, c.error) << c.text;
    }
    auto i64 = json::read_i64(parse_message_text("18446744073709551616").value());
    EXPECT_FALSE(i64);
}

TEST(SyncValuesTest, TheCompactFormEscapesOnlyWhatItMust) {
    const auto v = parse_message_text(
                       "{\"b\":1,\"a\":[\"q\\\"\\\\/\\u0001\\u001f\\b\\t\\n\\f\\r\\u007f\\u00e9😀\","
                       "1.0,0.1,-5,null,true]}")
                       .value();
    EXPECT_EQ(json::write_json_value_compact(v),
              "{\"a\":[\"q\\\"\\\\/\\u0001\\u001f\\b\\t\\n\\f\\r\x7f\xc3\xa9\xf0\x9f\x98\x80\","
              "1.0,0.1,-5,null,true],\"b\":1}");
}

}  // namespace
}  // namespace nt::sync
