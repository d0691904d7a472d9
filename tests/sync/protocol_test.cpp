/*
 * Pins the exact text that the sync serializers produce and the rules by which values, clocks,
 * version vectors and rosters compare, merge and parse. Small helpers build ids, clocks and keys
 * from fixed inputs, and most tests run a table of cases through one function and compare the
 * result with a literal. Expected texts are matched byte for byte, so a change in key order,
 * spacing or number format fails here even if the JSON still means the same. The tests share no
 * mutable state and can run in any order.
 */
#include "sync/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nt::sync {
namespace {

// EXPECT_TRUE doesn't end the test, so a text that fails to parse is reported and the caller goes
// on with a value-initialized id. Later mismatches in the same test can then be mere consequences
// of that first failure.
SyncId id_of(const char* text) {
    auto id = parse_replica_id(text);
    EXPECT_TRUE(id) << text;
    return id.value_or(SyncId{});
}

// The two ids differ in their first byte, 00 against ff, so k_a sorts before k_b only if bytes
// compare as unsigned. The clock, vector and roster tests rely on that order.
constexpr const char* k_a = "00000000-0000-4000-8000-000000000001";
constexpr const char* k_b = "ffffffff-0000-4000-8000-000000000002";

// The serializer appends to its argument, so a fresh string yields the group's text alone.
std::string group_text(const Group& g) {
    std::string out;
    serialize_sync_group(g, out);
    return out;
}

Clock clock(std::uint64_t hlc, const char* replica, std::uint64_t counter) {
    return Clock{hlc, id_of(replica), counter};
}

TEST(SyncGroupText, WritesEachValueInTheCompactForm) {
    // Must match clock(7, k_a, 3) in the loop below; the two are changed together.
    const std::string clk =
        R"({"hlc":7,"replica":"00000000-0000-4000-8000-000000000001","counter":3})";
    struct Case {
        const char* name;
        nlohmann::json value;
        std::string text;
    };
    // NaN and infinity have no JSON form and are written as null, while 1.0 keeps its fraction so
    // that it doesn't turn into an integer. The control-character text is given its length, 3,
    // because a plain literal would end at its leading NUL. Object keys come out sorted: b, then a
    // goes in, and a, then b comes out.
    const std::vector<Case> cases = {
        {"null", nullptr, "null"},
        {"true", true, "true"},
        {"false", false, "false"},
        {"zero", 0, "0"},
        {"negative", -42, "-42"},
        {"i64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"u64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {"half", 0.5, "0.5"},
        {"whole double", 1.0, "1.0"},
        {"tenth", 0.1, "0.1"},
        {"nan", std::nan(""), "null"},
        {"infinity", std::numeric_limits<double>::infinity(), "null"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"delete and solidus stay", "\x7f/", "\"\x7f/\""},
        {"non-ASCII stays", "caf\xc3\xa9 \xf0\x9f\x93\x9a", "\"caf\xc3\xa9 \xf0\x9f\x93\x9a\""},
        {"object keys sorted", nlohmann::json{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
        {"list", nlohmann::json::array({1, "x", nullptr}), R"([1,"x",null])"},
    };
    for (const auto& c : cases) {
        // The last member is left empty, and the expected text accordingly ends after the fields,
        // with no "gone" key.
        Group g{EntityKind::bookmark, id_of(k_b), {{"title", c.value, clock(7, k_a, 3)}}, {}};
        EXPECT_EQ(group_text(g),
                  R"({"entity":"bookmark","uid":"ffffffff-0000-4000-8000-000000000002","fields":[{"field":"title","value":)" +
                      c.text + R"(,"clock":)" + clk + "}]}")
            << c.name;
    }
}

// Field values keep their JSON type and content through every copy, move and assignment,
// texts on both sides of the in-place limit included, and compare as the JSON library does.
TEST(SyncValues, KeepTypeAndContentThroughCopiesAndMoves) {
    using Json = nlohmann::json;
    // The explicit length of 35 keeps the text with the NUL whole; built from the bare literal it
    // would stop after "nul".
    const std::vector<Json> values = {
        nullptr,
        true,
        false,
        Json(std::int64_t{-7}),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(-0.0),
        Json(2.5),
        "",
        std::string(14, 'a'),
        std::string(15, 'b'),
        std::string("nul\0inside and longer than fourteen", 35),
        Json::array({1, "x", nullptr}),
        Json{{"b", 1}, {"a", Json::array({true})}},
    };
    for (const auto& json : values) {
        SCOPED_TRACE(json.dump());
        const SyncValue value(json);
        EXPECT_EQ(value.to_json(), json);
        // The JSON library holds numbers of different types equal when their values are, so the
        // comparison above would still pass if an integer came back as a double. The type has to
        // be checked on its own.
        EXPECT_EQ(value.to_json().type(), json.type());
        SyncValue copy = value;
        EXPECT_EQ(copy, value);
        SyncValue moved = std::move(copy);
        EXPECT_EQ(moved, value);
        EXPECT_TRUE(copy.is_null());  // NOLINT: the moved-from state is part of the type
        // Assignments over every kind of held value, a long text and a tree among them.
        for (const auto& before : values) {
            // Pairs each value with every other and with itself, so an assignment has to replace a
            // short text, a long text, a tree or a plain number with any other kind. The first
            // target is assigned from an lvalue, the second from a temporary.
            SyncValue target(before);
            target = value;
            EXPECT_EQ(target.to_json(), json);
            SyncValue other(before);
            other = SyncValue(json);
            EXPECT_EQ(other.to_json(), json);
        }
        // Self-assignment through a reference: an operator that let go of its own text or tree
        // before reading the source would lose the content here.
        const SyncValue& same = moved;
        moved = same;
        EXPECT_EQ(moved.to_json(), json);
        // Moving a value onto itself must keep it, although a move into another object leaves the
        // source null, as checked above.
        SyncValue& also = moved;
        moved = std::move(also);
        EXPECT_EQ(moved.to_json(), json);
        // Only a boolean reads as true; the others' bytes are no bool.
        EXPECT_EQ(value.boolean(), json.is_boolean() && json.get<bool>());
    }
    // Each side of the boundary of texts kept in place, through a copy and a move.
    for (const std::size_t size : {13u, 14u, 15u}) {
        const std::string text(size, 'c');
        SyncValue inner{text};
        SyncValue moved{std::move(inner)};
        // Copied from the value that was itself moved into, so the text has to survive both steps
        // in turn.
        const SyncValue copy = moved;
        EXPECT_EQ(moved.text(), text);
        EXPECT_EQ(copy.text(), text);
    }
    EXPECT_EQ(SyncValue(std::string(15, 'b')).text(), std::string(15, 'b'));
    // Numbers compare by value whatever type holds them, so unsigned 1 equals signed 1 and 1.0.
    // Text and booleans don't convert: 1 differs from "1", and true from 1. NaN is unequal even to
    // itself, as in IEEE arithmetic.
    EXPECT_EQ(SyncValue(std::uint64_t{1}), SyncValue(std::int64_t{1}));
    EXPECT_EQ(SyncValue(std::uint64_t{1}), SyncValue(1.0));
    EXPECT_FALSE(SyncValue(1) == SyncValue("1"));
    EXPECT_FALSE(SyncValue(true) == SyncValue(1));
    EXPECT_FALSE(SyncValue(std::nan("")) == SyncValue(std::nan("")));
    EXPECT_FALSE(SyncValue("abc") == SyncValue("abd"));
    EXPECT_FALSE(SyncValue(Json::array({1})) == SyncValue(Json::array({2})));
    // An accessor asked for a kind the value doesn't hold gives a neutral result instead of
    // failing: 0.0, an empty text or a null pointer.
    EXPECT_EQ(SyncValue(-3).number(), -3.0);
    EXPECT_EQ(SyncValue("x").number(), 0.0);
    EXPECT_EQ(SyncValue(5).text(), "");
    EXPECT_EQ(SyncValue(5).tree(), nullptr);
}

// Two kinds of absence are written differently: empty fields and a missing gone lose their key
// altogether, while a gone without a merge target still writes "merged_into":null.
TEST(SyncGroupText, LeavesOutEmptyFieldsAndWritesMergedIntoAsNull) {
    struct Case {
        Group group;
        std::string text;
    };
    // The hlc of 18446744073709551615 is the largest 64-bit unsigned value and must come out in
    // full, not as a negative or rounded number. In the last case the field named by k_b stays
    // ahead of the one starting with 00000000, so fields keep the order they are given in and
    // aren't sorted.
    const std::vector<Case> cases = {
        {Group{EntityKind::tag, id_of(k_a), {}, {}},
         R"({"entity":"tag","uid":"00000000-0000-4000-8000-000000000001"})"},
        {Group{EntityKind::collection, id_of(k_a), {}, Gone{clock(1, k_b, 2), std::nullopt}},
         R"({"entity":"collection","uid":"00000000-0000-4000-8000-000000000001","gone":{"clock":{"hlc":1,"replica":"ffffffff-0000-4000-8000-000000000002","counter":2},"merged_into":null}})"},
        {Group{EntityKind::feed, id_of(k_a), {}, Gone{clock(18446744073709551615u, k_b, 0), id_of(k_b)}},
         R"({"entity":"feed","uid":"00000000-0000-4000-8000-000000000001","gone":{"clock":{"hlc":18446744073709551615,"replica":"ffffffff-0000-4000-8000-000000000002","counter":0},"merged_into":"ffffffff-0000-4000-8000-000000000002"}})"},
        {Group{EntityKind::link,
               id_of(k_a),
               {{k_b, true, clock(5, k_a, 1)}, {"00000000-0000-4000-8000-000000000009", false, clock(6, k_a, 2)}},
               {}},
         R"({"entity":"link","uid":"00000000-0000-4000-8000-000000000001","fields":[{"field":"ffffffff-0000-4000-8000-000000000002","value":true,"clock":{"hlc":5,"replica":"00000000-0000-4000-8000-000000000001","counter":1}},{"field":"00000000-0000-4000-8000-000000000009","value":false,"clock":{"hlc":6,"replica":"00000000-0000-4000-8000-000000000001","counter":2}}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(group_text(c.group), c.text);
        // The writer appends: what was in the buffer stays in front.
        std::string out = "[";
        serialize_sync_group(c.group, out);
        EXPECT_EQ(out, "[" + c.text);
    }
}

TEST(SyncClocks, OrderByHlcThenReplicaNeverByCounter) {
    struct Case {
        Clock a, b;
        bool greater;
    };
    // With hlc equal at 5, k_b beats k_a although its counter is 1 against 9. Clocks that differ
    // only in counter are tested both ways round and neither is greater, so the relation is strict
    // and treats them as equal.
    const std::vector<Case> cases = {
        {clock(5, k_a, 1), clock(4, k_b, 9), true},
        {clock(4, k_b, 9), clock(5, k_a, 1), false},
        {clock(5, k_b, 1), clock(5, k_a, 9), true},
        {clock(5, k_a, 9), clock(5, k_b, 1), false},
        {clock(5, k_a, 1), clock(5, k_a, 2), false},
        {clock(5, k_a, 2), clock(5, k_a, 1), false},
        {clock(std::numeric_limits<std::uint64_t>::max(), k_a, 0), clock(1ull << 63, k_a, 0), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clock_is_greater(c.a, c.b), c.greater) << c.a.hlc << " vs " << c.b.hlc;
}

TEST(SyncVectors, MergeKeepsTheLargerAndAddsMissing) {
    const SyncId a = id_of(k_a), b = id_of(k_b), c = id_of("80000000-0000-4000-8000-000000000000");
    VersionVector into{{a, 3}, {b, 7}};
    // For b the larger 7 stays against the incoming 5, c is added with 1, and a, which the other
    // side lacks, keeps 3.
    merge_version_vector_max(into, VersionVector{{b, 5}, {c, 1}});
    EXPECT_EQ(into, (VersionVector{{a, 3}, {b, 7}, {c, 1}}));
    merge_version_vector_max(into, {});
    EXPECT_EQ(into, (VersionVector{{a, 3}, {b, 7}, {c, 1}}));

    std::string text;
    serialize_version_vector(into, text);
    // Entries are written in id order, 00…, 80…, ff…, not in the order in which they were added.
    EXPECT_EQ(text,
              R"({"00000000-0000-4000-8000-000000000001":3,"80000000-0000-4000-8000-000000000000":1,"ffffffff-0000-4000-8000-000000000002":7})");
    text.clear();
    serialize_version_vector({}, text);
    EXPECT_EQ(text, "{}");

    // A clock is covered when its counter is at most the vector's entry for its replica: with 3
    // stored, 3 is covered and 4 isn't. A replica without an entry counts as 0, so an empty vector
    // covers counter 0 but not 1.
    EXPECT_TRUE(clock_is_covered(into, clock(1, k_a, 3)));
    EXPECT_FALSE(clock_is_covered(into, clock(1, k_a, 4)));
    EXPECT_TRUE(clock_is_covered({}, clock(1, k_a, 0)));
    EXPECT_FALSE(clock_is_covered({}, clock(1, k_a, 1)));
    EXPECT_EQ(vector_counter_of(into, id_of("11111111-0000-4000-8000-000000000000")), 0u);
}

// Fills the key with consecutive bytes from seed, all 32 distinct, so a shifted or swapped byte
// shows. The cast wraps past 255: key_of(0xF0) runs F0 to FF, then 00 to 0F.
Bytes32 key_of(std::uint8_t seed) {
    Bytes32 k{};
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

TEST(SyncRoster, WritesTheStoredTextAndReadsItBack) {
    Roster r{id_of(k_b), {}};
    upsert_roster_entry(r.devices, id_of(k_b), key_of(1));
    upsert_roster_entry(r.devices, id_of(k_a), key_of(2));
    upsert_roster_entry(r.devices, id_of(k_b), key_of(0xF0));  // replaces the key
    // Three upserts leave two devices, since the repeated id updates its entry. Fatal on failure
    // because the next lines index both. k_a comes first although it was added second: the list is
    // kept sorted by id.
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[0].id, id_of(k_a));
    EXPECT_EQ(r.devices[1].key, key_of(0xF0));

    const std::string text = roster_json_text(r);
    EXPECT_EQ(text,
              R"({"hub":"ffffffff-0000-4000-8000-000000000002","devices":[{"id":"00000000-0000-4000-8000-000000000001","key":"AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE="},{"id":"ffffffff-0000-4000-8000-000000000002","key":"8PHy8/T19vf4+fr7/P3+/wABAgMEBQYHCAkKCwwNDg8="}]})");
    auto back = parse_json_Roster(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, r);

    // Removing an id that isn't listed changes nothing.
    remove_roster_entry(r.devices, id_of("11111111-0000-4000-8000-000000000000"));
    EXPECT_EQ(r.devices.size(), 2u);
    remove_roster_entry(r.devices, id_of(k_a));
    EXPECT_EQ(r.devices.size(), 1u);
    // An empty device list is still written as [], unlike a group's empty fields, and the reader
    // refuses a roster without the "devices" key.
    EXPECT_EQ(roster_json_text(Roster{id_of(k_a), {}}),
              R"({"hub":"00000000-0000-4000-8000-000000000001","devices":[]})");
}

TEST(SyncRoster, ReadingRules) {
    // The base64 text of key_of(2): 44 characters, the last of them padding.
    const std::string key = "AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE=";
    struct Case {
        std::string text;
        bool reads;
        // When empty, only the refusal itself is checked, not its message.
        std::string error_start;  // for refusals
    };
    // Accepted forms go beyond what the writer produces: an array in place of the object, keys in
    // any order, ids in braces or without dashes, unknown keys and surrounding whitespace. Keys
    // are read strictly. Cutting to 43 characters drops the padding, and 45 is the character code
    // of '-', which standard base64 lacks. 32 bytes are 256 bits, or 42 symbols of 6 bits plus 4,
    // so the 43rd symbol has two spare bits that must be zero: E (000100) passes and F (000101) is
    // refused.
    const std::vector<Case> cases = {
        {R"(["00000000-0000-4000-8000-000000000001",[]])", true, ""},
        {R"({"devices":[],"hub":"{00000000-0000-4000-8000-000000000001}"})", true, ""},
        {R"( {"hub":"00000000000040008000000000000001","devices":[],"x":[1,{"y":2}]} )" "\n\t", true, ""},
        {R"({"hub":"00000000-0000-4000-8000-000000000001","devices":[{"id":"00000000-0000-4000-8000-000000000001","key":")" + key + R"(","name":"n"}]})", true, ""},
        {R"({"hub":"00000000-0000-4000-8000-000000000001","hub":"00000000-0000-4000-8000-000000000001","devices":[]})", false, "duplicate field `hub`"},
        {R"({"hub":"00000000-0000-4000-8000-000000000001"})", false, "missing field `devices`"},
        {R"({"devices":[]})", false, "missing field `hub`"},
        {R"({"hub":"00000000-0000-4000-8000-000000000001","devices":[]}x)", false, ""},
        {R"({"hub":"0000000-0000-4000-8000-000000000001","devices":[]})", false, "UUID parsing failed: "},
        {R"({"hub":"00000000-0000-4000-8000-000000000001","devices":[{"id":"00000000-0000-4000-8000-000000000001","key":")" + key.substr(0, 43) + R"("}]})", false, "Invalid padding"},
        {R"({"hub":"00000000-0000-4000-8000-000000000001","devices":[{"id":"00000000-0000-4000-8000-000000000001","key":"AAAA"}]})", false, "3 bytes, expected 32"},
        {R"({"hub":"00000000-0000-4000-8000-000000000001","devices":[{"id":"00000000-0000-4000-8000-000000000001","key":"AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICF="}]})", false, "Invalid last symbol"},
        {R"({"hub":"00000000-0000-4000-8000-000000000001","devices":[{"id":"00000000-0000-4000-8000-000000000001","key":"AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f-CE="}]})", false, "Invalid symbol 45"},
        {R"({"hub":"00000000-0000-4000-8000-000000000001","devices":{}})", false, "invalid type"},
        {"null", false, "invalid type"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_json_Roster(c.text);
        EXPECT_EQ(r.has_value(), c.reads) << c.text;
        // The error may be read only when there is no value; a text that wrongly parses has
        // already failed the check above.
        if (!r && !c.error_start.empty()) {
            EXPECT_TRUE(r.error().message.starts_with(c.error_start))
                << c.text << ": " << r.error().message;
        }
    }
}

}  // namespace
}  // namespace nt::sync
