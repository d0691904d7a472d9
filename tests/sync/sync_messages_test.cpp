#include "sync/sync_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sync/sync_codec_support.hpp"
#include "sync/values.hpp"

namespace nt::sync {
namespace {

using testing::deflate_raw;
using testing::filled;

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;


std::string sync_error(std::string_view text) {
    auto r = unpack_sync_message(deflate_raw(text));
    return r ? "" : fmt_codec_error(r.error());
}

const std::string k_id = "0190a6f2-3b4c-7d5e-8f60-718293a4b5c6";
const std::string k_tag_uid = "0190a6f2-3b4c-7d5e-8f60-000000000009";

std::string hello(const std::string& platform, const std::string& app) {
    return R"({"t":"hello","proto":2,"schema":15,"vector":{},"hub":false,"platform":)" +
           Json(platform).dump() + R"(,"app":)" + Json(app).dump() + "}";
}

std::string changes(const std::string& groups) {
    return R"({"t":"changes","groups":[)" + groups + R"(],"covers":{},"last":true})";
}

const std::string k_clock = R"({"hlc":1,"replica":")" + k_id + R"(","counter":1})";

TEST(SyncMessagesTest, EdgeCasesOfTheSessionMessages) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"t":"hub_request"})", ""},
        {R"({"t":"hub_request","allow":true})", "unknown field \"hub_request.allow\""},
        {R"({"t":"pull","vector":{}})", ""},
        {R"({"t":"pull","vector":{},"zeta":1,"alpha":2})", "unknown field \"pull.alpha\""},
        {R"({"t":"Hello"})", "unknown message \"Hello\""},
        {R"({"t":""})", "unknown message \"\""},
        {R"({"t":5})", "malformed: no t"},
        {R"({"vector":{}})", "malformed: no t"},
        {"[]", "malformed: expected an object"},
        {"null", "malformed: expected an object"},
        {R"({"t":"hello","proto":2,"schema":15,"vector":{},"platform":"linux"})", "malformed: missing field `hub`"},
        {R"({"t":"hello","proto":4294967296,"schema":15,"vector":{},"hub":false,"platform":"linux","app":"1"})",
         "malformed: invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"hello","proto":-1,"schema":15,"vector":{},"hub":false,"platform":"linux","app":"1"})",
         "malformed: invalid value: integer `-1`, expected u32"},
        {R"({"t":"hello","proto":2.0,"schema":15,"vector":{},"hub":false,"platform":"linux","app":"1"})",
         "malformed: invalid type: floating point `2.0`, expected u32"},
        {R"({"t":"hello","proto":4294967295,"schema":15,"vector":{},"hub":false,"platform":"linux","app":"1"})", ""},
        {R"({"t":"hello","proto":2,"schema":15,"vector":{},"hub":null,"platform":"linux","app":"1"})",
         "malformed: invalid type: null, expected a boolean"},
        {hello("w1", ""), ""},
        {hello("windows", "1.2.3"), ""},
        {hello("1w", ""), "malformed: hello.platform \"1w\""},
        {hello("Windows", ""), "malformed: hello.platform \"Windows\""},
        {hello("li-nux", ""), "malformed: hello.platform \"li-nux\""},
        {hello("", ""), "malformed: hello.platform \"\""},
        {hello(std::string(33, 'a'), ""), "malformed: hello.platform \"" + std::string(33, 'a') + "\""},
        {hello("linux", std::string(32, 'x')), ""},
        {hello("linux", "ééééééééééééééééééééééééééééééé😀"), ""},
        {hello("linux", std::string(33, 'x')), "malformed: hello.app \"" + std::string(33, 'x') + "\""},
        {hello("linux", "1.0\t"), "malformed: hello.app \"1.0\\t\""},
        {hello("Linux", "1.0\t"), "malformed: hello.platform \"Linux\""},
        {R"({"t":"roster","hub":")" + k_id + R"(","devices":[{"id":")" + k_id + R"(","key":"x","status":1}]})",
         "unknown field \"roster.devices.status\""},
        {R"({"t":"roster","hub":")" + k_id + R"(","devices":[5]})", "malformed: expected an object"},
        {R"({"t":"roster","hub":")" + k_id + R"(","devices":null})", "malformed: invalid type: null, expected a sequence"},
        {R"({"t":"roster","hub":")" + k_id + R"(","devices":[]})", ""},
        {R"({"t":"ack","vector":{"nope":1}})", "malformed: UUID parsing failed: invalid character: found `n` at 1"},
        {R"({"t":"ack","vector":{")" + k_id + R"(":-1}})", "malformed: invalid value: integer `-1`, expected u64"},
        {R"({"t":"ack","vector":{},"vector":{")" + k_id + R"(":3}})", ""},
        {R"({"t":"error","code":"teapot"})", ""},
        {R"({"t":"hub_answer","allow":true})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync_error(c.text), c.error) << c.text;
    const auto ack = unpack_sync_message(deflate_raw(R"({"t":"ack","vector":{},"vector":{")" + k_id + R"(":3}})")).value();
    EXPECT_EQ(std::get<session::Ack>(ack).vector.size(), 1u);
}

TEST(SyncMessagesTest, ChangeGroupsAreCheckedBeforeTheyAreRead) {
    struct Case {
        std::string groups;
        std::string error;
    };
    const std::string b = R"("entity":"bookmark","uid":")" + k_id + R"(")";
    auto field = [&](const std::string& entity, const std::string& name) {
        return R"({"entity":")" + entity + R"(","uid":")" + k_id + R"(","fields":[{"field":")" + name +
               R"(","value":1,"clock":)" + k_clock + "}]}";
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"{" + b + "}", ""},
        {R"({"entity":"bookmark"})", "malformed: missing field `uid`"},
        {"{" + b + R"(,"zeta":1,"extra":2})", "unknown field \"group.extra\""},
        {R"({"entity":"Bookmark","uid":")" + k_id + R"("})", "unknown field \"entity Bookmark\""},
        {R"({"entity":5,"uid":")" + k_id + R"("})", "unknown field \"entity \""},
        {R"({"uid":")" + k_id + R"("})", "unknown field \"entity \""},
        {field("bookmark", "Title"), "unknown field \"bookmark.Title\""},
        {field("bookmark", "collection"), ""},
        {field("collection", "collection"), "unknown field \"collection.collection\""},
        {field("link", k_tag_uid), ""},
        {field("link", "name"), "unknown field \"link.name\""},
        {R"({"entity":"tag","uid":")" + k_id + R"(","fields":[{"value":1,"clock":)" + k_clock + "}]}",
         "unknown field \"tag.\""},
        {R"({"entity":"tag","uid":")" + k_id + R"(","fields":[{"field":"name","value":1,"clock":null}]})",
         "malformed: expected an object"},
        {"{" + b + R"(,"gone":{"clock":null}})", "malformed: expected an object"},
        {"{" + b + R"(,"gone":null})", ""},
        {"{" + b + R"(,"fields":null})", "malformed: invalid type: null, expected a sequence"},
        {R"({"entity":"tag","uid":")" + k_id + R"(","fields":[{"field":"nope","value":1,"clock":)" + k_clock + R"(,"odd":1}]})",
         "unknown field \"field.odd\""},
        {R"({"entity":"tag","uid":")" + k_id + R"(","fields":[{"field":"nope","value":1,"clock":{"hlc":1,"when":2}}]})",
         "unknown field \"clock.when\""},
        {"5", "malformed: expected an object"},
        {"{" + b + R"(,"gone":{"clock":)" + k_clock + R"(,"merged_into":null}})", ""},
        {"{" + b + R"(,"gone":{"clock":)" + k_clock + R"(}})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync_error(changes(c.groups)), c.error) << c.groups;
}

// The direct reader of batches either leaves a text to the general route or reads what the
// general route reads; the usual form never falls back.
TEST(SyncMessagesTest, BatchesReadDirectlyAsTheGeneralRouteReadsThem) {
    const std::string id2 = "0190a6f2-3b4c-7d5e-8f60-718293a4b5c7";
    const std::string field = R"({"field":"title","value":"A","clock":)" + k_clock + "}";
    const std::string bookmark = R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[)" + field + "]}";
    // A bookmark group whose title has this value text.
    const auto with_value = [](const std::string& value) {
        return R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[{"field":"title","value":)" + value +
               R"(,"clock":)" + k_clock + "}]}";
    };
    struct Case {
        std::string text;
        bool direct;  // read without the general route
    };
    const std::vector<Case> cases = {
        {changes(""), true},
        {changes(bookmark), true},
        {changes(bookmark + "," + bookmark), true},
        {R"({"t":"changes","groups":[],"covers":{")" + k_id + R"(":5,")" + id2 + R"(":0},"last":false})", true},
        // Fields after the entity's uid, gone with and without a merge, every scalar value.
        {changes(R"({"uid":")" + k_id + R"(","fields":[{"clock":)" + k_clock +
                 R"(,"value":null,"field":"notes"},{"field":"is_favorite","value":true,"clock":)" + k_clock +
                 R"(},{"field":"reading_progress","value":-0,"clock":)" + k_clock +
                 R"(},{"field":"description","value":-2.5e3,"clock":)" + k_clock + R"(}],"entity":"bookmark"})"),
         true},
        {changes(R"({"entity":"tag","uid":")" + k_id + R"(","gone":{"clock":)" + k_clock + R"(,"merged_into":")" +
                 id2 + R"("}})"),
         true},
        {changes(R"({"entity":"feed","uid":")" + k_id + R"(","gone":{"clock":)" + k_clock + "}}"), true},
        {changes(R"({"entity":"link","uid":")" + k_id + R"(","fields":[{"field":")" + k_tag_uid +
                 R"(","value":true,"clock":)" + k_clock + "}]}"),
         true},
        // Left to the general route, which refuses or reads them.
        {changes(R"({"entity":"link","uid":")" + k_id + R"(","fields":[{"field":"title","value":true,"clock":)" +
                 k_clock + "}]}"),
         false},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[{"field":"title","value":[1],"clock":)" +
                 k_clock + "}]}"),
         false},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","extra":1})"), false},
        {changes(R"({"entity":"bookmark","entity":"tag","uid":")" + k_id + R"("})"), false},
        {changes(R"({"entity":"Bookmark","uid":")" + k_id + R"("})"), false},
        {changes(R"({"entity":"bookmark","uid":"x"})"), false},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","gone":null})"), false},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":null})"), false},
        {changes(R"({"uid":")" + k_id + R"("})"), false},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[{"field":"title","value":1,"clock":{"hlc":-1,"replica":")" +
                 k_id + R"(","counter":1}}]})"),
         false},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[{"field":"title","clock":)" + k_clock + "}]}"),
         false},
        {R"({"t":"changes","groups":[],"covers":{")" + k_id + R"(":1,"0190A6F2-3B4C-7D5E-8F60-718293A4B5C6":2},"last":true})",
         false},
        {R"({"t":"changes","groups":[],"covers":{},"last":true,"more":1})", false},
        {R"({"t":"changes","groups":[],"covers":{},"last":true} x)", false},
        {R"({"t":"changes","groups":[],"covers":{},"last":1})", false},
        {R"({"t":"changes","groups":[],"covers":{}})", false},
        {R"({"groups":[],"t":"changes","covers":{},"last":true})", false},
        // Escapes, in values and names, and surrogate pairs; a lone surrogate is refused.
        {changes(with_value(R"("q\"\\\/\b\f\n\r\t\u00e9\u0000\ud83d\ude00 x")")), true},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[{"\u0066ield":"\u0074itle","value":1,"clock":)" +
                 k_clock + "}]}"),
         true},
        {R"({"t":"changes","gro\u0075ps":[],"covers":{"\u0030190a6f2-3b4c-7d5e-8f60-718293a4b5c6":1},"last":true})", true},
        {changes(with_value(R"("\ud83d")")), false},
        {changes(with_value(R"("\ude00\ud83d")")), false},
        {changes(with_value(R"("\ud83d\u0041")")), false},
        {changes(with_value(R"("\x")")), false},
        {changes(with_value(R"("\u12g4")")), false},
        {changes(with_value("\"T\xc3\xaftle \xf0\x9f\x98\x80\"")), true},
        {changes(with_value("\"bad \xc3\"")), false},
        {changes(with_value("\"bad \xed\xa0\x80\"")), false},
        {changes(with_value("\"bad \xc0\xaf\"")), false},
        {changes(with_value("\"tab\tinside\"")), false},
        // Numbers at and past the edges of their types, as the JSON library reads them.
        {changes(with_value("18446744073709551615")), true},
        {changes(with_value("18446744073709551616")), true},
        {changes(with_value("-9223372036854775808")), true},
        {changes(with_value("-9223372036854775809")), true},
        {changes(with_value("0.1e-2")), true},
        {changes(with_value("1E+2")), true},
        {changes(with_value("123456789012345678901234567890")), true},
        {changes(with_value("4.9e-324")), true},
        {changes(with_value("1e400")), false},
        {changes(with_value("1e-400")), false},
        {changes(with_value("-2e-324")), false},
        {changes(with_value("2.2250738585072011e-308")), true},
        {changes(with_value("1.7976931348623157e308")), true},
        {changes(with_value("1.7976931348623159e308")), false},
        {changes(with_value("1e0000000000000000000000001")), true},
        {changes(with_value("0e999999")), true},
        {changes(with_value("-0.0")), true},
        {changes(with_value("-")), false},
        {changes(with_value("01")), false},
        {changes(with_value("1.")), false},
        {changes(with_value(".5")), false},
        {changes(with_value("+1")), false},
        {changes(with_value("1e")), false},
        {changes(with_value("nul")), false},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[{"field":"title","value":1,"clock":{"hlc":18446744073709551616,"replica":")" +
                 k_id + R"(","counter":1}}]})"),
         false},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[{"field":"title","value":1,"clock":{"hlc":1.0,"replica":")" +
                 k_id + R"(","counter":1}}]})"),
         false},
        {R"({"t":"changes","groups":[],"covers":{")" + k_id + R"(":-0},"last":true})", false},
        // Repeated members anywhere are the general route's.
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[{"field":"title","value":1,"value":2,"clock":)" +
                 k_clock + "}]}"),
         false},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","uid":")" + k_id + R"("})"), false},
        {changes(R"({"entity":"tag","uid":")" + k_id + R"(","gone":{"clock":)" + k_clock + R"(,"clock":)" + k_clock + "}}"),
         false},
        {R"({"t":"changes","groups":[],"last":true,"covers":{},"last":false})", false},
        {R"({"t":"changes","groups":[],"covers":{},"groups":[],"last":true})", false},
        // Nesting: a nested value, an object deeper than the form.
        {changes(with_value(R"({"a":{"b":{"c":[[[[1]]]]}}})")), false},
        {changes(with_value(std::string(200, '[') + std::string(200, ']'))), false},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[{"field":"title","value":1,"clock":{"hlc":{"x":1},"replica":")" +
                 k_id + R"(","counter":1}}]})"),
         false},
        // White space between any two tokens, none inside them.
        {" \n" + changes(""), false},
        {std::string(R"({"t":"changes" ,	"groups" : [ { "entity" : "bookmark" , "uid" : ")") + k_id +
             R"(" , "fields" : [ { "field" : "title" , "value" : -1.5 , "clock" : { "hlc" : 1 , "replica" : ")" + k_id +
             R"(" , "counter" : 2 } } ] } ] ,
 "covers" : { ")" + k_id + R"(" : 3 } , "last" : true }
)",
         true},
        {R"({"t":"changes","groups":[],"covers":{},"last":tr ue})", false},
        {R"({"t":"changes","groups":[],"covers":{},"last":true}  )" "\v", false},
        // A plain deletion written out, and an empty field list.
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","gone":{"merged_into":null,"clock":)" + k_clock + "}}"), true},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[]})"), true},
        {changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[],})"), false},
        {changes(bookmark + ","), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto direct = read_changes_text_directly(c.text);
        EXPECT_EQ(direct.has_value(), c.direct);
        auto value = parse_message_text(c.text);
        auto general = value ? read_sync_message(*value) : CodecResult<SyncMessage>(std::unexpected(CodecError::malformed("")));
        if (direct) {
            ASSERT_TRUE(general) << fmt_codec_error(general.error());
            EXPECT_EQ(sync_message_json(SyncMessage(*direct)), sync_message_json(*general));
            EXPECT_TRUE(SyncMessage(*direct) == *general);
        }
        // Through the whole unpacking, the outcome is the general route's.
        const auto unpacked = unpack_sync_message(deflate_raw(c.text));
        ASSERT_EQ(unpacked.has_value(), general.has_value());
        if (unpacked) {
            EXPECT_EQ(sync_message_json(*unpacked), sync_message_json(*general));
        } else if (value) {
            EXPECT_EQ(fmt_codec_error(unpacked.error()), fmt_codec_error(general.error()));
        }
    }
}

// Every cut of a batch, each in a block of exactly its size, so that the sanitizer sees a read
// past its end: long texts (read eight bytes at a time), escapes, numbers, the repeated clock.
TEST(SyncMessagesTest, BatchesCutShortAreRefusedWithoutReadingPastTheirEnd) {
    const std::string field = R"({"field":"title","value":"a title of thirty-one letters.","clock":)" + k_clock +
                              R"(},{"field":"notes","value":"\u00e9\n\u00e9","clock":)" + k_clock +
                              R"(},{"field":"reading_progress","value":0.25e-1,"clock":)" + k_clock + "}";
    const std::string text =
        changes(R"({"entity":"bookmark","uid":")" + k_id + R"(","fields":[)" + field + R"(],"gone":{"clock":)" +
                k_clock + R"(,"merged_into":")" + k_tag_uid + R"("}})");
    ASSERT_TRUE(read_changes_text_directly(text));
    for (std::size_t size = 0; size < text.size(); ++size) {
        const auto block = std::make_unique<char[]>(size);
        std::memcpy(block.get(), text.data(), size);
        EXPECT_FALSE(read_changes_text_directly(std::string_view(block.get(), size))) << size;
    }
}

TEST(SyncMessagesTest, WrittenMessagesHaveTheirFormAndReadBack) {
    const auto id = parse_replica_id(k_id).value();
    Group group{EntityKind::bookmark, id,
                {FieldChange{"title", Json("Tïtle \"q\" 😀\x01"), Clock{5, id, 7}},
                 FieldChange{"notes", Json::parse(R"({"b":[1,-2,0.5,null,true],"a":"x"})"), Clock{6, id, 8}}},
                Gone{Clock{9, id, 10}, std::nullopt}};
    const std::vector<SyncMessage> messages = {
        session::Hello{2, 15, {{id, 3}}, true, "linux", "1.2.3"},
        session::Pull{},
        session::Changes{{group, Group{EntityKind::tag, id, {}, std::nullopt}}, {{id, 10}}, true},
        session::Ack{{{id, 18446744073709551615ull}}},
        Roster{id, {RosterEntry{id, Bytes32{}}}},
        session::HubRequest{},
        session::HubAnswer{true},
        session::Error{PeerErrorCode::ClockSkew},
    };
    for (const auto& m : messages) {
        const auto text = sync_message_json(m);
        EXPECT_TRUE(text.starts_with("{\"t\":\"" + std::string(sync_message_tag(m)) + "\"")) << text;
        auto back = unpack_sync_message(pack_sync_message(m).value());
        ASSERT_TRUE(back) << text << fmt_codec_error(back.error());
        EXPECT_EQ(*back, m) << text;
    }
    EXPECT_EQ(sync_message_json(session::HubRequest{}), R"({"t":"hub_request"})");
    EXPECT_EQ(sync_message_json(session::HubRequest{}).size(), 19u);
    EXPECT_EQ(sync_message_json(session::Pull{}), R"({"t":"pull","vector":{}})");
    EXPECT_EQ(sync_message_json(session::Pull{}).size(), 24u);
    EXPECT_EQ(platform_name(), "linux");
    EXPECT_EQ(sync_message_json(Roster{id, {}}), R"({"t":"roster","hub":")" + k_id + R"(","devices":[]})");
}

TEST(SyncMessagesTest, BatchesOverTheTextBoundPackToTooLarge) {
    // A bookmark with huge repetitive notes: the text is over 16 MiB but compresses far
    // below the packed bound, and no receiver would take it.
    const auto id = parse_replica_id(k_id).value();
    session::Changes big{{Group{EntityKind::bookmark, id,
                                {FieldChange{"notes", Json(std::string(17u << 20, 'n')), Clock{1, id, 1}}},
                                std::nullopt}},
                         {},
                         true};
    EXPECT_EQ(pack_sync_message(big).error(), CodecError::too_large());
}

}  // namespace
}  // namespace nt::sync
