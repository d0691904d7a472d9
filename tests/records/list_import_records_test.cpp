#include "records/list_import_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nt::records {
namespace {

std::string show(const ListCollection& c) {
    if (const auto* n = std::get_if<ListCollection::New>(&c.value))
        return "= new " + n->name;
    if (const auto* e = std::get_if<ListCollection::Existing>(&c.value))
        return "= existing " + std::to_string(e->id);
    return "= none";
}

std::string show(const BundleOrigin& o) {
    if (const auto* c = std::get_if<BundleOrigin::Collection>(&o.value))
        return "= collection " + std::to_string(c->id);
    if (const auto* t = std::get_if<BundleOrigin::Tag>(&o.value))
        return "= tag " + t->name;
    if (std::holds_alternative<BundleOrigin::Links>(o.value))
        return "= links";
    return "= feeds";
}

std::string show(const BundleItem& i) {
    if (const auto* b = std::get_if<BundleItem::Bookmark>(&i.value))
        return "= bookmark " + std::to_string(b->id) + (b->use_note ? " note" : "");
    return "= feed " + std::get<BundleItem::Feed>(i.value).uid;
}

std::string show(ExistingLinks e) {
    return e == ExistingLinks::leave ? "= leave" : "= add_tags";
}

struct TextCase {
    const char* text;
    const char* outcome;  // "= <what was read>" or the refusal text
};

// Reads every text once as a parsed tree and once straight from the text; the two agree
// unless the text repeats a key.
template <typename Reader, std::size_t N>
void check(const TextCase (&cases)[N], Reader reader) {
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        auto r = reader(*tree);
        EXPECT_EQ(r ? show(*r) : r.error().message, c.outcome) << c.text;
        auto direct = json::read_json_text(c.text, reader);
        EXPECT_EQ(direct ? show(*direct) : direct.error().message, c.outcome) << c.text;
    }
}

TEST(ListCollectionReader, TaggedObjectAndArrayForms) {
    const TextCase cases[] = {
        {R"({"kind":"new","name":"Reads"})", "= new Reads"},
        {R"({"name":"Reads","kind":"new","x":1})", "= new Reads"},
        {R"({"kind":"new","name":""})", "= new "},
        {R"({"kind":"existing","id":-7})", "= existing -7"},
        {R"({"kind":"none"})", "= none"},
        {R"({"kind":"none","name":"ignored","id":"x"})", "= none"},
        {R"(["existing",7])", "= existing 7"},
        {R"(["new","Reads"])", "= new Reads"},
        {R"(["none"])", "= none"},
        {R"({"kind":"new"})", "missing field `name`"},
        {R"({"name":"Reads"})", "missing field `kind`"},
        {R"({"kind":"New","name":"Reads"})",
         "unknown variant `New`, expected one of `new`, `existing`, `none`"},
        {R"({"kind":{"new":null},"name":"Reads"})",
         "invalid type: map, expected variant identifier"},
        {R"({"kind":null})", "invalid type: null, expected variant identifier"},
        {R"({"kind":"new","name":null})", "invalid type: null, expected a string"},
        {R"({"kind":"existing","id":"7"})", "invalid type: string \"7\", expected i64"},
        {R"({"kind":"existing","id":7.5})", "invalid type: floating point `7.5`, expected i64"},
        {R"({"kind":"existing","id":1e3})", "invalid type: floating point `1000.0`, expected i64"},
        {R"({"kind":"existing","id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"[]", "missing field `kind`"},
        {R"([7])", "invalid type: integer `7`, expected variant identifier"},
        {R"(["new"])",
         "invalid length 0, expected struct variant ListCollection::New with 1 element"},
        {R"(["existing"])",
         "invalid length 0, expected struct variant ListCollection::Existing with 1 element"},
        {R"(["existing",7,8])", "invalid length 2, expected fewer elements in array"},
        {R"(["none",null])", "invalid length 1, expected fewer elements in array"},
        {R"(["other"])", "unknown variant `other`, expected one of `new`, `existing`, `none`"},
        {R"("none")",
         "invalid type: string \"none\", expected internally tagged enum ListCollection"},
        {"null", "invalid type: null, expected internally tagged enum ListCollection"},
    };
    check(cases, &deserialize_ListCollection_from_value);
}

TEST(BundleOriginAndItemReaders, TaggedObjectAndArrayForms) {
    const TextCase origins[] = {
        {R"({"kind":"collection","id":3})", "= collection 3"},
        {R"({"kind":"tag","name":""})", "= tag "},
        {R"({"kind":"links","id":1})", "= links"},
        {R"(["feeds"])", "= feeds"},
        {R"(["tag","news"])", "= tag news"},
        {R"({"kind":"tag"})", "missing field `name`"},
        {R"(["collection"])",
         "invalid length 0, expected struct variant BundleOrigin::Collection with 1 element"},
        {R"(["tag"])",
         "invalid length 0, expected struct variant BundleOrigin::Tag with 1 element"},
        {R"(["links",1])", "invalid length 1, expected fewer elements in array"},
        {R"({"kind":"Tag","name":"n"})",
         "unknown variant `Tag`, expected one of `collection`, `tag`, `links`, `feeds`"},
        {"5", "invalid type: integer `5`, expected internally tagged enum BundleOrigin"},
    };
    check(origins, &deserialize_BundleOrigin_from_value);

    const TextCase items[] = {
        {R"({"kind":"bookmark","id":7,"use_note":true})", "= bookmark 7 note"},
        {R"({"use_note":false,"id":0,"kind":"bookmark"})", "= bookmark 0"},
        {R"({"kind":"feed","uid":"0190","title":"ignored"})", "= feed 0190"},
        {R"(["bookmark",7,false])", "= bookmark 7"},
        {R"(["feed",""])", "= feed "},
        {R"({"kind":"bookmark","id":7})", "missing field `use_note`"},
        {R"({"kind":"bookmark"})", "missing field `id`"},
        {R"({"kind":"bookmark","id":7,"use_note":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"(["bookmark",7])",
         "invalid length 1, expected struct variant BundleItem::Bookmark with 2 elements"},
        {R"(["bookmark"])",
         "invalid length 0, expected struct variant BundleItem::Bookmark with 2 elements"},
        {R"(["bookmark",7,true,1])", "invalid length 3, expected fewer elements in array"},
        {R"(["feed"])",
         "invalid length 0, expected struct variant BundleItem::Feed with 1 element"},
        {R"({"kind":"link"})", "unknown variant `link`, expected `bookmark` or `feed`"},
        {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
        {"[]", "missing field `kind`"},
    };
    check(items, &deserialize_BundleItem_from_value);
}

TEST(ListImportReaders, RepeatedKeysInTheText) {
    struct Case {
        const char* text;
        const char* direct;  // refusal when read straight from the text
        const char* tree;    // outcome from a parsed tree, where the last value counts
    };
    const Case cases[] = {
        {R"({"kind":"none","kind":"none"})", "duplicate field `kind`", "= none"},
        {R"({"kind":"new","name":"a","name":"b"})", "duplicate field `name`", "= new b"},
        {R"({"kind":"none","name":"a","name":"b"})", "= none", "= none"},
    };
    for (const auto& c : cases) {
        auto direct = json::read_json_text(c.text, &deserialize_ListCollection_from_value);
        EXPECT_EQ(direct ? show(*direct) : direct.error().message, c.direct) << c.text;
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value());
        auto r = deserialize_ListCollection_from_value(*tree);
        EXPECT_EQ(r ? show(*r) : r.error().message, c.tree) << c.text;
    }
}

TEST(ListImportReaders, AlternativeFieldsAndTag) {
    auto tree = [](const char* text) { return *json::parse_json(text); };
    EXPECT_EQ(deserialize_ListCollection_New(tree(R"({"kind":"new","name":"a"})"))->name, "a");
    EXPECT_EQ(deserialize_ListCollection_New(tree(R"(["a"])"))->name, "a");
    EXPECT_EQ(deserialize_ListCollection_Existing(tree("[4]"))->id, 4);
    EXPECT_EQ(deserialize_BundleOrigin_Collection(tree(R"({"id":5})"))->id, 5);
    EXPECT_EQ(deserialize_BundleOrigin_Tag(tree(R"(["t"])"))->name, "t");
    EXPECT_EQ(deserialize_BundleItem_Bookmark(tree("[1,true]")), (BundleItem::Bookmark{1, true}));
    EXPECT_EQ(deserialize_BundleItem_Feed(tree(R"({"uid":"u"})"))->uid, "u");
    EXPECT_EQ(deserialize_BundleItem_Bookmark(tree(R"({"use_note":true})")).error().message,
              "missing field `id`");
    EXPECT_EQ(deserialize_BundleItem_Feed(tree("5")).error().message,
              "invalid type: integer `5`, expected struct variant BundleItem::Feed");

    EXPECT_EQ(read_BundleItem_kind(tree(R"("bookmark")")), BundleItemKind::bookmark);
    EXPECT_EQ(read_BundleItem_kind(tree(R"("feed")")), BundleItemKind::feed);
    EXPECT_EQ(read_BundleItem_kind(tree(R"("Feed")")).error().message,
              "unknown variant `Feed`, expected `bookmark` or `feed`");
    EXPECT_EQ(read_BundleItem_kind(tree(R"({"feed":null})")).error().message,
              "invalid type: map, expected variant identifier");
}

TEST(ExistingLinksReader, ChoiceOfNames) {
    const TextCase cases[] = {
        {R"("leave")", "= leave"},
        {R"({"add_tags":null})", "= add_tags"},
        {R"({"add_tags":true})",
         "invalid type: boolean `true`, expected unit variant ExistingLinks::add_tags"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"leave":null,"add_tags":null})", "invalid value: map, expected map with a single key"},
        {R"("keep")", "unknown variant `keep`, expected `leave` or `add_tags`"},
        {"1", "invalid type: integer `1`, expected string or map"},
    };
    check(cases, &deserialize_ExistingLinks_from_value);
}

TEST(ListImportOptionsArg, ObjectAndArrayForms) {
    const ListImportOptions expected{ListCollection{ListCollection::Existing{9}},
                                     true,
                                     false,
                                     ExistingLinks::add_tags,
                                     {"https://f/rss"},
                                     {"https://a/"}};
    constexpr const char* prefix = "invalid args `options` for command `import_list`: ";
    struct Case {
        const char* args;
        const char* refusal;  // empty when the options read as expected (or as the plain ones)
        bool is_expected = false;
    };
    const Case cases[] = {
        {R"({"options":{"collection":{"kind":"existing","id":9},"to_inbox":true,)"
         R"("sections_as_tags":false,"existing_links":"add_tags",)"
         R"("follow_feeds":["https://f/rss"],"leave_out":["https://a/"],"extra":1}})",
         "", true},
        {R"({"options":[["existing",9],true,false,{"add_tags":null},["https://f/rss"],)"
         R"(["https://a/"]]})",
         "", true},
        {R"({"options":{"collection":{"kind":"none"},"to_inbox":true,"sections_as_tags":false,)"
         R"("existing_links":"leave","follow_feeds":[],"leave_out":[]}})",
         ""},
        {R"({"options":{"collection":{"kind":"none"},"to_inbox":true,"sections_as_tags":false,)"
         R"("existing_links":"leave","follow_feeds":[]}})",
         "missing field `leave_out`"},
        {R"({"options":{"collection":{"kind":"none"},"to_inbox":true,"sections_as_tags":false,)"
         R"("existing_links":"leave","follow_feeds":null,"leave_out":[]}})",
         "invalid type: null, expected a sequence"},
        {R"({"options":{"to_inbox":true}})", "missing field `collection`"},
        {R"({"options":{"collection":{"kind":"new"},"to_inbox":1}})", "missing field `name`"},
        {R"({"options":{"collection":{"kind":"none"},"to_inbox":null}})",
         "invalid type: null, expected a boolean"},
        {R"({"options":[["none"],true,false,"leave",[]]})",
         "invalid length 5, expected struct ListImportOptions with 6 elements"},
        {R"({"options":[["none"],true,false,"leave",[],[],1]})",
         "invalid length 7, expected fewer elements in array"},
        {R"({"options":[["none"],true,false,"leave",[1],[]]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"options":"x"})", "invalid type: string \"x\", expected struct ListImportOptions"},
        {R"({})", "command import_list missing required key options"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.args);
        ASSERT_TRUE(tree.has_value()) << c.args;
        auto r = deserialize_ListImportOptions_command_arg(json::CommandArgs::of(*tree));
        if (*c.refusal != '\0') {
            ASSERT_FALSE(r.has_value()) << c.args;
            EXPECT_EQ(r.error().message, std::string(prefix) + c.refusal) << c.args;
        } else {
            ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error().message;
            if (c.is_expected) {
                EXPECT_EQ(*r, expected) << c.args;
            }
        }
    }
}

TEST(BundleModelArg, ObjectAndArrayForms) {
    const BundleModel expected{"Reads",
                               "",
                               "Ana",
                               "Feeds",
                               "links",
                               {BundleSection{"Work",
                                              BundleOrigin{BundleOrigin::Collection{3}},
                                              {BundleItem{BundleItem::Bookmark{7, true}},
                                               BundleItem{BundleItem::Feed{"u"}}}},
                                BundleSection{"Feeds", BundleOrigin{BundleOrigin::Feeds{}}, {}}}};
    constexpr const char* prefix = "invalid args `model` for command `build_bundle_list`: ";
    struct Case {
        const char* args;
        const char* refusal;  // empty when the model reads as expected
    };
    const Case cases[] = {
        {R"({"model":{"title":"Reads","description":"","author_name":"Ana",)"
         R"("feeds_section":"Feeds","links_word":"links","sections":[)"
         R"({"name":"Work","origin":{"kind":"collection","id":3},"items":[)"
         R"({"kind":"bookmark","id":7,"use_note":true},["feed","u"]]},)"
         R"(["Feeds",["feeds"],[]]]}})",
         ""},
        {R"({"model":["Reads","","Ana","Feeds","links",[)"
         R"(["Work",["collection",3],[["bookmark",7,true],{"kind":"feed","uid":"u"}]],)"
         R"({"name":"Feeds","origin":{"kind":"feeds","id":1},"items":[]}]]})",
         ""},
        {R"({"model":{"title":"Reads","description":null}})",
         "invalid type: null, expected a string"},
        {R"({"model":{"title":"Reads","description":"","author_name":"","feeds_section":"",)"
         R"("links_word":""}})",
         "missing field `sections`"},
        {R"({"model":["Reads","","","","",{}]})", "invalid type: map, expected a sequence"},
        {R"({"model":["Reads","","","",""]})",
         "invalid length 5, expected struct BundleModel with 6 elements"},
        {R"({"model":["Reads","","","","",[{"name":"S","origin":{"kind":"links"}}]]})",
         "missing field `items`"},
        {R"({"model":["Reads","","","","",[["S",["links"]]]]})",
         "invalid length 2, expected struct BundleSection with 3 elements"},
        {R"({"model":["Reads","","","","",[["S",["links"],[],1]]]})",
         "invalid length 4, expected fewer elements in array"},
        {R"({"model":["Reads","","","","",[["S",["links"],[{"kind":"bookmark","id":7}]]]]})",
         "missing field `use_note`"},
        {R"({"model":["Reads","","","","",[["S","links",[]]]]})",
         "invalid type: string \"links\", expected internally tagged enum BundleOrigin"},
        {R"({"model":["Reads","","","","",["S"]]})",
         "invalid type: string \"S\", expected struct BundleSection"},
        {R"({"model":null})", "invalid type: null, expected struct BundleModel"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.args);
        ASSERT_TRUE(tree.has_value()) << c.args;
        auto r = deserialize_BundleModel_command_arg(json::CommandArgs::of(*tree));
        if (*c.refusal != '\0') {
            ASSERT_FALSE(r.has_value()) << c.args;
            EXPECT_EQ(r.error().message, std::string(prefix) + c.refusal) << c.args;
        } else {
            ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error().message;
            EXPECT_EQ(*r, expected) << c.args;
        }
    }
    EXPECT_EQ(
        deserialize_BundleModel_command_arg(json::CommandArgs::bytes_payload()).error().message,
        std::string(prefix) +
            "command build_bundle_list expected a value for key model but the IPC call "
            "used a bytes payload");
}

}  // namespace
}  // namespace nt::records
