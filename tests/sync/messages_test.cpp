/*
 * Checks the JSON texts of the relay's control messages and of the pairing messages, in both
 * directions and with their exact error texts. Control messages are parsed straight from text,
 * while pairing messages are deflated first and go through unpack_pair_message. The two readers
 * differ in strictness: a control message may carry fields it doesn't know, while a pairing
 * message can be refused for one. Most cases are tables of a text and its expected error, where an
 * empty error means that the text must be read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/codec.hpp"
#include "sync/control.hpp"
#include "sync/pairing_messages.hpp"

#include "sync/sync_codec_support.hpp"

namespace nt::sync {
namespace {

using testing::deflate_raw;
using testing::filled;

using Bytes = std::vector<std::uint8_t>;


// Turns the result into one string, so that a table can hold both outcomes: empty when the text
// was read, otherwise the formatted error.
std::string control_error(std::string_view text) {
    auto r = parse_control_message(text);
    return r ? "" : fmt_codec_error(r.error());
}

const std::string k_id = "0190a6f2-3b4c-7d5e-8f60-718293a4b5c6";

TEST(SyncControlTest, EdgeCasesReadAsTheyShould) {
    const std::string nonce = encode_fixed_bytes(filled<32>(1));
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    // Names match exactly, so a capital or a trailing space makes an unknown message. Integers are
    // judged by how they are written as well as by value: 1e3 is refused as floating point
    // although it is whole, and 4294967295 is the last epoch that fits, with 4294967296 refused.
    // White space after the closing brace is fine, any other character is not.
    const std::vector<Case> cases = {
        {R"({"t":"ping"})", "unknown message \"ping\""},
        {R"({"t":""})", "unknown message \"\""},
        {R"({"t":"Welcome"})", "unknown message \"Welcome\""},
        {R"({"t":"welcome "})", "unknown message \"welcome \""},
        {"{}", "malformed: no t"},
        {"[]", "malformed: no t"},
        {"\"epoch\"", "malformed: no t"},
        {"null", "malformed: no t"},
        {R"({"t":5})", "malformed: no t"},
        {R"({"t":"epoch","epoch":7})", ""},
        {R"({"t":"epoch","epoch":7,"extra":{"deep":[1]}})", ""},
        {R"({"t":"epoch","epoch":1,"epoch":7})", ""},
        {R"({"t":"epoch"})", "malformed: missing field `epoch`"},
        {R"({"t":"epoch","epoch":-1})", "malformed: invalid value: integer `-1`, expected u32"},
        {R"({"t":"epoch","epoch":4294967296})",
         "malformed: invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"epoch","epoch":7.5})", "malformed: invalid type: floating point `7.5`, expected u32"},
        {R"({"t":"epoch","epoch":1e3})",
         "malformed: invalid type: floating point `1000.0`, expected u32"},
        {R"({"t":"epoch","epoch":4294967295})", ""},
        {R"({"t":"challenge","time":5})", "malformed: missing field `nonce`"},
        {R"({"t":"hello","device":")" + k_id + R"(","name":"n","app":"1.0.0"})",
         "malformed: missing field `key`"},
        {R"({"t":"presence","device":")" + k_id + R"(","online":1})",
         "malformed: invalid type: integer `1`, expected a boolean"},
        {R"({"t":"presence","device":")" + k_id + R"(","online":"true"})",
         "malformed: invalid type: string \"true\", expected a boolean"},
        {R"({"t":"approve","device":")" + k_id + R"("})", ""},
        {R"({"t":"start_over","token":"x"})", ""},
        {R"({"t":"epoch","epoch":7}   )" "\n\t\r", ""},
        {R"({"t":"epoch","epoch":7}x)", "malformed: "},
        {R"({"t":"challenge","nonce":")" + nonce + R"(","time":18446744073709551615})", ""},
    };
    for (const auto& c : cases) {
        const auto got = control_error(c.text);
        // For this one case only the start is fixed. The prefix is 11 characters long, so a size
        // above 11 demands that some detail follows it.
        if (c.error == "malformed: ")
            EXPECT_TRUE(got.starts_with("malformed: ") && got.size() > 11) << c.text << got;
        else
            EXPECT_EQ(got, c.error) << c.text;
    }
    // Of two equal keys the last one wins: 1 is read first and 7 stays.
    EXPECT_EQ(std::get<control::Epoch>(*parse_control_message(R"({"t":"epoch","epoch":1,"epoch":7})")).epoch, 7u);
}

TEST(SyncControlTest, TextBoundAndNesting) {
    std::string exact = R"({"t":"epoch","epoch":7,"x":")";
    // The 2 leaves room for the closing quote and brace, so the finished text has exactly the
    // permitted size.
    exact += std::string(MAX_CONTROL_TEXT_BYTES - exact.size() - 2, 'a') + "\"}";
    ASSERT_EQ(exact.size(), MAX_CONTROL_TEXT_BYTES);
    EXPECT_EQ(control_error(exact), "");
    // Goes in before the closing quote and brace. The text stays valid JSON, and being one byte
    // too long is the only reason left to refuse it.
    exact.insert(exact.size() - 2, "a");
    EXPECT_EQ(control_error(exact), "too large");
    // The outer object counts as a level: 1 + 126 arrays make 127, which is read, and one array
    // more makes 128, which is not. The depth counts even inside a field that the reader ignores.
    const std::string deep127 = R"({"t":"epoch","epoch":7,"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_EQ(control_error(deep127), "");
    const std::string deep128 = R"({"t":"epoch","epoch":7,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_THAT(control_error(deep128), ::testing::StartsWith("malformed: "));
}

TEST(SyncControlTest, WrittenMessagesReadBack) {
    DeviceInfo info{filled<16>(1), "Laptop \"home\"", filled<32>(9), DeviceStatus::active, 1234};
    // An active welcome without started_over; the list below also has a pending one with it, so
    // both forms make the round trip.
    control::Welcome welcome{DeviceStatus::active, filled<16>(1), 3, {info}, {filled<16>(1)}, 99, std::nullopt};
    const std::vector<Control> messages = {
        control::Challenge{filled<32>(3), 17},
        control::Hello{filled<16>(2), filled<32>(4), "my pc", "1.2.3-beta+5", filled<64>(8)},
        welcome,
        control::Welcome{DeviceStatus::pending, filled<16>(1), 0, {}, {}, 0, StartedOver{filled<16>(5), 77, 4}},
        control::Presence{filled<16>(2), true},
        control::Device{info},
        control::Account{filled<16>(1), 4294967295u},
        control::Approve{filled<16>(2)},
        control::Revoke{filled<16>(2)},
        control::SetHub{filled<16>(2)},
        control::Rename{filled<16>(2), "néw 😀"},
        control::Epoch{7},
        control::StartOver{"token"},
        control::Error{"unavailable"},
        control::Undeliverable{DeviceId{}},
    };
    for (const auto& m : messages) {
        const auto text = serialize_control_message(m);
        // The tag has to be the first field of the text, not just present somewhere.
        EXPECT_TRUE(text.starts_with("{\"t\":\"" + std::string(control_tag(m)) + "\"")) << text;
        auto back = parse_control_message(text);
        // Stops the test before back is dereferenced; the error after << is only evaluated when
        // the check fails.
        ASSERT_TRUE(back) << text << fmt_codec_error(back.error());
        EXPECT_EQ(*back, m) << text;
    }
    EXPECT_EQ(serialize_control_message(control::Epoch{7}), R"({"t":"epoch","epoch":7})");
    EXPECT_EQ(serialize_control_message(control::Epoch{7}).size(), 23u);
    // An absent started_over is left out instead of being written as null, while empty lists are
    // still written as [].
    const auto w = serialize_control_message(control::Welcome{DeviceStatus::active, filled<16>(1), 3, {}, {}, 9, std::nullopt});
    EXPECT_EQ(w.find("started_over"), std::string::npos);
    EXPECT_NE(w.find("\"devices\":[]"), std::string::npos);
    // Fixes the order of the fields and the escaping of the quotes in the name. The id shows
    // filled<16>(1) as the bytes 01 to 10 in hex.
    EXPECT_EQ(serialize_control_message(control::Device{info}),
              R"({"t":"device","device":{"id":"01020304-0506-0708-090a-0b0c0d0e0f10","name":"Laptop \"home\"","key":")" +
                  encode_fixed_bytes(filled<32>(9)) + R"(","status":"active","last_seen":1234}})");
}

TEST(SyncControlTest, WelcomeTestAndDeviceRecords) {
    const auto welcome = serialize_control_message(
        control::Welcome{DeviceStatus::active, filled<16>(1), 3, {}, {}, 9, std::nullopt});
    // Only a real welcome counts: not the word in another field, not a text shorter than the name,
    // and not the bare tag without further fields.
    EXPECT_TRUE(is_relay_welcome(welcome));
    EXPECT_FALSE(is_relay_welcome(R"({"t":"epoch","epoch":7,"x":"welcome"})"));
    EXPECT_FALSE(is_relay_welcome("welcom"));
    EXPECT_FALSE(is_relay_welcome(R"({"t":"welcome"})"));
    const std::string key = encode_fixed_bytes(filled<32>(9));
    auto device = [&](const std::string& inner) { return R"({"t":"device","device":{)" + inner + "}}"; };
    // Holds each field that a device record needs; the cases below add to it or write it out again
    // with one thing missing or changed.
    const std::string full = R"("id":")" + k_id + R"(","name":"","key":")" + key + R"(","status":"active","last_seen":0)";
    struct Case {
        std::string text;
        std::string error;
    };
    // The status is case-sensitive, but may also come as an object with the variant as its key. In
    // the case ending in AAA=, the first 40 base64 characters give 30 bytes and the last four give
    // two zero bytes, so the key still has its 32. For started_over, null reads like an absent
    // field, but an object must be complete.
    const std::vector<Case> cases = {
        {device(full), ""},
        {device(full + R"(,"platform":"linux")"), ""},
        {device(R"("key":")" + key + R"(","status":"active","last_seen":0)"), "malformed: missing field `id`"},
        {device(R"("id":")" + k_id + R"(","name":"","key":")" + key + R"(","status":"active")"),
         "malformed: missing field `last_seen`"},
        {device(R"("id":")" + k_id + R"(","name":"","key":")" + key + R"(","status":"active","last_seen":-1)"),
         "malformed: invalid value: integer `-1`, expected u64"},
        {device(R"("id":")" + k_id + R"(","name":"","key":")" + key + R"(","status":"active","last_seen":1.5)"),
         "malformed: invalid type: floating point `1.5`, expected u64"},
        {device(R"("id":")" + k_id + R"(","name":"","key":")" + key + R"(","status":"Active","last_seen":0)"),
         "malformed: unknown variant `Active`, expected one of `pending`, `active`, `revoked`"},
        {device(R"("id":")" + k_id + R"(","name":"","key":")" + key + R"(","status":{"revoked":{}},"last_seen":0)"), ""},
        {device(R"("id":")" + k_id + R"(","name":"","key":")" + encode_fixed_bytes(filled<32>(1)).substr(0, 40) +
                R"(AAA=","status":"active","last_seen":0)"), ""},
        {R"({"t":"welcome","status":"active","hub":")" + k_id + R"(","epoch":1,"devices":[],"online":[],"time":1,"started_over":null})", ""},
        {R"({"t":"welcome","status":"active","hub":")" + k_id + R"(","epoch":1,"devices":[],"online":[],"time":1,"started_over":{"by":")" + k_id + R"(","at":1}})",
         "malformed: missing field `epoch`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(control_error(c.text), c.error) << c.text;
}


// Deflates the raw text itself instead of using pack_pair_message, which takes only well-formed
// messages; this way broken JSON gets as far as the reader.
std::string pair_error(std::string_view text) {
    auto r = unpack_pair_message(deflate_raw(text));
    return r ? "" : fmt_codec_error(r.error());
}

TEST(SyncPairMessagesTest, EveryVariantWritesInOrderAndReadsBack) {
    // The epochs cover both ends of the u32 range: 4294967295 in PairKey and 0 in RekeyKey.
    const std::vector<PairMessage> messages = {
        pairing::PairOffer{filled<16>(1), filled<32>(2), filled<32>(3), filled<64>(4)},
        pairing::PairAccept{filled<32>(5), filled<64>(6)},
        pairing::PairReveal{filled<32>(7)},
        pairing::PairKey{4294967295u, filled<48>(8)},
        pairing::RekeyOffer{filled<16>(9), filled<32>(10), filled<64>(11)},
        pairing::RekeyAccept{filled<32>(12), filled<64>(13)},
        pairing::RekeyKey{0, filled<48>(14)},
        pairing::Error{PeerErrorCode::Busy},
    };
    for (const auto& m : messages) {
        const auto text = pair_message_json(m);
        EXPECT_TRUE(text.starts_with("{\"t\":\"" + std::string(pair_message_tag(m)) + "\"")) << text;
        // What the writer produces has to stay within the bound for pairing texts, or the other
        // side would refuse it.
        EXPECT_LE(text.size(), k_max_pair_json_bytes);
        const auto packed = pack_pair_message(m).value();
        auto back = unpack_pair_message(packed);
        ASSERT_TRUE(back) << text << fmt_codec_error(back.error());
        EXPECT_EQ(*back, m);
    }
    // 32 bytes take 44 base64 characters and 64 take 88. The offer is 36 for the id + 44 + 44 + 88
    // = 212, plus 60 for names and punctuation. The reveal is 44 + 28 = 72.
    EXPECT_EQ(pair_message_json(messages[0]).size(), 272u);
    EXPECT_EQ(pair_message_json(messages[2]).size(), 72u);
    // Also fixes the order of the fields: device, commit, key, sig.
    EXPECT_EQ(pair_message_json(messages[0]),
              R"({"t":"pair_offer","device":"01020304-0506-0708-090a-0b0c0d0e0f10","commit":")" +
                  encode_fixed_bytes(filled<32>(2)) + R"(","key":")" + encode_fixed_bytes(filled<32>(3)) +
                  R"(","sig":")" + encode_fixed_bytes(filled<64>(4)) + R"("})");
}

TEST(SyncPairMessagesTest, EdgeCases) {
    const std::string b32 = encode_fixed_bytes(filled<32>(1));
    // The length that a sealed key must have; b32 in the same place gives the "32 bytes, expected
    // 48" case.
    const std::string b48 = encode_fixed_bytes(filled<48>(1));
    const std::string b64 = encode_fixed_bytes(filled<64>(1));
    // The complete fields of an offer, used once as they are and once with an added eph, so that
    // eph alone makes the difference.
    const std::string offer = R"("device":")" + k_id + R"(","commit":")" + b32 + R"(","key":")" + b32 +
                              R"(","sig":")" + b64 + R"(")";
    struct Case {
        std::string text;
        std::string error;
    };
    // An offer that carries eph is reported as outdated before its other fields are looked at,
    // even when eph is a number and the required fields are absent. Elsewhere an unknown field is
    // an error, and of several the alphabetically first is named: alpha, although zeta comes
    // earlier in the text. Order doesn't matter, and error codes nobody knows are still read.
    const std::vector<Case> cases = {
        {R"({"t":"pair_offer",)" + offer + "}", ""},
        {R"({"t":"pair_offer",)" + offer + R"(,"eph":")" + b32 + R"("})", "outdated message \"pair_offer\""},
        {R"({"t":"pair_offer","eph":5,"zzz":1})", "outdated message \"pair_offer\""},
        {R"({"t":"pair_reveal","eph":")" + b32 + R"(","sig":")" + b64 + R"("})", "unknown field \"pair_reveal.sig\""},
        {R"({"t":"pair_reveal","zeta":1,"eph":")" + b32 + R"(","alpha":2})", "unknown field \"pair_reveal.alpha\""},
        {R"({"t":"Pair_offer"})", "unknown message \"Pair_offer\""},
        {R"({"t":""})", "unknown message \"\""},
        {R"({"t":5})", "malformed: no t"},
        {"[1]", "malformed: expected an object"},
        {R"({"t":"pair_key","epoch":1})", "malformed: missing field `sealed`"},
        {R"({"t":"pair_key","epoch":1,"sealed":")" + b32 + R"("})", "malformed: 32 bytes, expected 48"},
        {R"({"t":"pair_offer","device":")" + k_id + R"(","key":")" + b32 + R"("})", "malformed: missing field `commit`"},
        {R"({"t":"pair_key","epoch":-1,"sealed":")" + b48 + R"("})", "malformed: invalid value: integer `-1`, expected u32"},
        {R"({"t":"pair_key","epoch":4294967296,"sealed":")" + b48 + R"("})", "malformed: invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"pair_key","epoch":3.0,"sealed":")" + b48 + R"("})", "malformed: invalid type: floating point `3.0`, expected u32"},
        {R"({"t":"pair_key","sealed":")" + b48 + R"(","epoch":4294967295})", ""},
        {R"({"t":"error","code":"teapot"})", ""},
        {R"({"t":"error","code":"BUSY"})", ""},
        {R"({"code":"busy","t":"error","t":"error"})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pair_error(c.text), c.error) << c.text;
    // An unfamiliar code becomes Unknown instead of failing the message. The word itself is not
    // kept, so writing the message again gives "unknown" and not "teapot".
    auto teapot = unpack_pair_message(deflate_raw(R"({"t":"error","code":"teapot"})")).value();
    EXPECT_EQ(std::get<pairing::Error>(teapot).code, PeerErrorCode::Unknown);
    EXPECT_EQ(pair_message_json(teapot), R"({"t":"error","code":"unknown"})");
    // Pairing texts stop at 64 KiB, far below the session's bound.
    const std::string big = R"({"t":"error","code":"busy","x":")" + std::string(70000, 'a') + "\"}";
    // The 70000 letters alone exceed 65536 bytes. The text is valid JSON, and the size is reported
    // rather than the extra field x.
    EXPECT_EQ(pair_error(big), "too large");
}

}  // namespace
}  // namespace nt::sync
