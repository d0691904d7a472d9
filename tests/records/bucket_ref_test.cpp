#include "records/bucket_ref.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "records/collection_records.hpp"

namespace nt::records {
namespace {

// Stands in for the bucket client's settings record: seven required members.
struct Settings {
    std::string endpoint, region, bucket, prefix;
    bool path_style = false;
    std::string key_id;
    bool plain_http_ok = false;
};

const json::RecordReader<Settings> settings_reader{
    "BucketSettings",
    {
        json::field("endpoint", &Settings::endpoint),
        json::field("region", &Settings::region),
        json::field("bucket", &Settings::bucket),
        json::field("prefix", &Settings::prefix),
        json::field("path_style", &Settings::path_style),
        json::field("key_id", &Settings::key_id),
        json::field("plain_http_ok", &Settings::plain_http_ok),
    }};

using Ref = BucketRef<Settings>;

std::string show(const json::ReadResult<Ref>& r) {
    if (!r)
        return r.error().message;
    if (const auto* saved = std::get_if<Ref::Saved>(&r->ref))
        return "= saved " + saved->saved;
    const auto& given = std::get<Ref::Given>(r->ref);
    return "= given " + given.given.endpoint + " " + given.given.bucket + "/" + given.given.prefix +
           " " + given.secret;
}

constexpr const char* k_settings =
    R"({"endpoint":"https://s3.example.com","region":"eu","bucket":"b","prefix":"p/",)"
    R"("path_style":true,"key_id":"K","plain_http_ok":false})";
constexpr const char* k_no_prefix =
    R"({"endpoint":"https://s3.example.com","region":"eu","bucket":"b",)"
    R"("path_style":true,"key_id":"K","plain_http_ok":false})";

TEST(BucketRefReader, SavedThenGiven) {
    struct Case {
        std::string text;
        std::string_view outcome;
    };
    const std::string settings = k_settings;
    const Case cases[] = {
        {R"({"saved":"place-1"})", "= saved place-1"},
        {R"({"saved":"place-1","given":)" + settings + R"(,"secret":"S"})", "= saved place-1"},
        {R"({"given":)" + settings + R"(,"secret":"S"})", "= given https://s3.example.com b/p/ S"},
        {R"({"secret":"S","note":1,"given":["e","r","b","","false",false,false]})",
         k_bucket_ref_mismatch},
        {R"({"secret":"S","given":["e","r","b","",false,"k",false]})", "= given e b/ S"},
        // A "saved" that is not text falls through to the given form.
        {R"({"saved":5,"given":)" + settings + R"(,"secret":"S"})",
         "= given https://s3.example.com b/p/ S"},
        {R"({"saved":5})", k_bucket_ref_mismatch},
        {R"({"given":)" + settings + "}", k_bucket_ref_mismatch},
        {R"({"given":)" + std::string(k_no_prefix) + R"(,"secret":"S"})", k_bucket_ref_mismatch},
        {R"({"given":)" + settings + R"(,"secret":null})", k_bucket_ref_mismatch},
        {"{}", k_bucket_ref_mismatch},
        {R"(["place-1"])", k_bucket_ref_mismatch},
        {R"("place-1")", k_bucket_ref_mismatch},
        {"null", k_bucket_ref_mismatch},
    };
    for (const auto& c : cases) {
        const auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show(deserialize_BucketRef_from_value<Settings>(*tree, settings_reader)),
                  c.outcome)
            << c.text;
    }

    // Straight from text a repeated "saved" fails that form, and the given form is tried.
    const auto read = [](const nlohmann::json& v) {
        return deserialize_BucketRef_from_value<Settings>(v, settings_reader);
    };
    EXPECT_EQ(show(json::read_json_text(R"({"saved":"a","saved":"a"})", read)),
              k_bucket_ref_mismatch);

    const auto args = nlohmann::json::parse(R"({"bucket":["place-1"]})");
    const auto r = deserialize_bucket_arg<Settings>("list_archives", json::CommandArgs::of(args),
                                                    settings_reader);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "invalid args `bucket` for command `list_archives`: data did not match any variant "
              "of untagged enum BucketRef");
}

// The collection part of a bookmark edit, beyond the cases of the collection records.
TEST(CollectionPatchReader, ArgumentEdgeCases) {
    struct Case {
        const char* text;
        const char* outcome;  // "= <action> [id]" or the refusal
    };
    const Case cases[] = {
        {R"({"action":"keep","id":null})", "= keep"},
        {R"({"action":"set","id":"7"})", R"(invalid type: string "7", expected i64)"},
        {R"({"action":"set","id":null})", "invalid type: null, expected i64"},
        {R"({"action":"set","id":true})", "invalid type: boolean `true`, expected i64"},
        {R"({"action":"set","id":7,"anything":{"action":"clear"}})", "= set 7"},
        {R"({"action":"clear","id":5})",
         "invalid type: integer `5`, expected unit variant CollectionPatch::Clear"},
        {R"({"action":5})", "invalid type: integer `5`, expected string or map"},
        {R"(["clear",null])", "= clear"},
        {R"(["clear"])", "invalid length 1, expected adjacently tagged enum CollectionPatch"},
        {R"(["set",7,8])", "invalid length 3, expected fewer elements in array"},
        {R"(["set"])", "invalid length 1, expected adjacently tagged enum CollectionPatch"},
    };
    const auto show_patch = [](const json::ReadResult<store::CollectionPatch>& r) -> std::string {
        if (!r)
            return r.error().message;
        switch (r->action) {
            case store::CollectionPatch::Action::keep:
                return "= keep";
            case store::CollectionPatch::Action::clear:
                return "= clear";
            case store::CollectionPatch::Action::set:
                return "= set " + std::to_string(r->id);
        }
        return {};
    };
    for (const auto& c : cases) {
        const auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show_patch(deserialize_CollectionPatch_from_value(*tree)), c.outcome) << c.text;
    }
    const Case texts[] = {
        {R"({"action":"set","action":"set","id":1})", "duplicate field `action`"},
        {R"({"action":"set","id":1,"id":1})", "duplicate field `id`"},
    };
    for (const auto& c : texts)
        EXPECT_EQ(show_patch(json::read_json_text(c.text, &deserialize_CollectionPatch_from_value)),
                  c.outcome)
            << c.text;
}

}  // namespace
}  // namespace nt::records
