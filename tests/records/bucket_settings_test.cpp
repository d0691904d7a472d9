#include "records/bucket_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"

namespace nt::records {
namespace {

struct Case {
    const char* text;
    const char* outcome;  // "= <summary>" or the refusal text
};

std::string show(const json::ReadResult<BucketSettings>& r) {
    if (!r)
        return r.error().message;
    return "= " + r->endpoint + "|" + r->region + "|" + r->bucket + "|" + r->prefix + "|" +
           (r->path_style ? "path" : "host") + "|" + r->key_id + "|" +
           (r->plain_http_ok ? "http" : "tls");
}

TEST(BucketSettingsReader, ObjectAndArrayForms) {
    const Case cases[] = {
        {R"({"endpoint":"https://s3.example.net","region":"eu","bucket":"b","prefix":"",)"
         R"("path_style":true,"key_id":"AK","plain_http_ok":false,"secret":"ignored"})",
         "= https://s3.example.net|eu|b||path|AK|tls"},
        {R"(["http://10.0.0.2:9000","us","b","nt/",false,"AK",true])",
         "= http://10.0.0.2:9000|us|b|nt/|host|AK|http"},
        {R"({"endpoint":"e","region":"r","bucket":"b","path_style":true,"key_id":"k",)"
         R"("plain_http_ok":false})",
         "missing field `prefix`"},
        {R"({"plain_http_ok":false})", "missing field `endpoint`"},
        {R"({"endpoint":"e","region":"r","bucket":"b","prefix":"p","path_style":null,)"
         R"("key_id":"k","plain_http_ok":false})",
         "invalid type: null, expected a boolean"},
        {R"({"endpoint":"e","region":"r","bucket":"b","prefix":"p","path_style":"true",)"
         R"("key_id":"k","plain_http_ok":false})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"endpoint":5,"region":"r","bucket":"b","prefix":"p","path_style":true,)"
         R"("key_id":"k","plain_http_ok":false})",
         "invalid type: integer `5`, expected a string"},
        {R"(["e","r","b","p",true,"k"])",
         "invalid length 6, expected struct BucketSettings with 7 elements"},
        {R"(["e","r","b","p",true,"k",false,1])",
         "invalid length 8, expected fewer elements in array"},
        {R"("s3")", "invalid type: string \"s3\", expected struct BucketSettings"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(read_BucketSettings(*json::parse_json(c.text))), c.outcome) << c.text;

    // Straight from text a repeated key is refused.
    EXPECT_EQ(json::read_json_text(R"({"region":"a","region":"a"})", &read_BucketSettings)
                  .error()
                  .message,
              "duplicate field `region`");
}

TEST(BucketSettingsValue, KeysInByteOrderAndReadBack) {
    const BucketSettings s{"https://s3.example.net", "eu", "books", "nt/", true, "AK", false};
    const auto value = BucketSettings_to_value(s);
    EXPECT_EQ(json::write_json_value_compact(value),
              R"({"bucket":"books","endpoint":"https://s3.example.net","key_id":"AK",)"
              R"("path_style":true,"plain_http_ok":false,"prefix":"nt/","region":"eu"})");
    EXPECT_EQ(read_BucketSettings(value).value(), s);
}

TEST(BucketSettingsArg, RefusalsNameTheArgumentAndCommand) {
    const auto args = *json::parse_json(R"({"settings":["e","r","b","p",true,"k"]})");
    EXPECT_EQ(
        deserialize_BucketSettings_command_arg("test_backup_bucket", json::CommandArgs::of(args))
            .error()
            .message,
        "invalid args `settings` for command `test_backup_bucket`: invalid length 6, "
        "expected struct BucketSettings with 7 elements");
    const auto none = *json::parse_json("{}");
    EXPECT_EQ(
        deserialize_BucketSettings_command_arg("add_backup_bucket", json::CommandArgs::of(none))
            .error()
            .message,
        "invalid args `settings` for command `add_backup_bucket`: command add_backup_bucket "
        "missing required key settings");
}

TEST(BucketKindChoice, OnlyBucket) {
    EXPECT_EQ(json::write_json_value_compact(BucketKind_to_value(BucketKind::bucket)),
              "\"bucket\"");
    const Case cases[] = {
        {R"("bucket")", "= bucket"},
        {R"({"bucket":null})", "= bucket"},
        {R"("folder")", "unknown variant `folder`, expected `bucket`"},
        {R"({"bucket":1})", "invalid type: integer `1`, expected unit variant BucketKind::bucket"},
        {"null", "invalid type: null, expected string or map"},
    };
    for (const auto& c : cases) {
        const auto r = read_BucketKind(*json::parse_json(c.text));
        EXPECT_EQ(r ? std::string("= bucket") : r.error().message, c.outcome) << c.text;
    }
}

std::string show(const json::ReadResult<Feedback>& r) {
    if (!r)
        return r.error().message;
    return "= " + std::string(feedback_kind_name(r->kind)) + "|" + r->message + "|" +
           r->email.value_or("-") + "|" + r->report.value_or("-") + "|" + r->language;
}

TEST(FeedbackReader, ObjectAndArrayForms) {
    const Case cases[] = {
        {R"({"kind":{"idea":null},"message":"Hi","language":"en"})", "= idea|Hi|-|-|en"},
        {R"({"kind":"question","message":" Why? ","email":"a@b.example","report":null,)"
         R"("language":"fr","extra":1})",
         "= question| Why? |a@b.example|-|fr"},
        {R"(["bug","It crashed",null,null,"de"])", "= bug|It crashed|-|-|de"},
        {R"(["bug","It crashed",null,"log","de"])", "= bug|It crashed|-|log|de"},
        {R"(["bug","It crashed","de"])",
         "invalid length 3, expected struct Feedback with 5 elements"},
        {R"(["bug","m",null,null,"de",1])", "invalid length 6, expected fewer elements in array"},
        {R"({"kind":"bug","message":"m"})", "missing field `language`"},
        {R"({"message":"m"})", "missing field `kind`"},
        {R"({"kind":"praise","message":"m","language":"en"})",
         "unknown variant `praise`, expected one of `bug`, `idea`, `question`"},
        {R"({"kind":{},"message":"m","language":"en"})",
         "invalid value: map, expected map with a single key"},
        {R"({"kind":3,"message":"m","language":"en"})",
         "invalid type: integer `3`, expected string or map"},
        {R"({"kind":"bug","message":"m","email":5,"language":"en"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"kind":"bug","message":null,"language":"en"})",
         "invalid type: null, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(read_Feedback(*json::parse_json(c.text))), c.outcome) << c.text;

    const auto args = *json::parse_json(R"({"feedback":"hello"})");
    EXPECT_EQ(deserialize_send_feedback_arg(json::CommandArgs::of(args)).error().message,
              "invalid args `feedback` for command `send_feedback`: invalid type: string "
              "\"hello\", expected struct Feedback");
}

}  // namespace
}  // namespace nt::records
