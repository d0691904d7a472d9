#include "records/account_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/time.hpp"

namespace nt::records {
namespace {

using namespace std::chrono;
using Json = nlohmann::json;

const system_clock::time_point k_sent = sys_days{2025y / 3 / 1} + 8h + 15min + 30s + 250ms;

std::string show(const json::ReadResult<SentDeletion>& r) {
    if (!r)
        return r.error().message;
    return "= " + r->email + " " + format_datetime_utc(r->at);
}

TEST(SentDeletion, WrittenPrettyAndReadBack) {
    const SentDeletion sent{"ana@example.com", k_sent};
    json::JsonWriter pretty(json::Layout::pretty);
    serialize_SentDeletion(sent, pretty);
    EXPECT_EQ(pretty.text(),
              "{\n  \"email\": \"ana@example.com\",\n  \"at\": \"2025-03-01T08:15:30.250Z\"\n}");
    EXPECT_EQ(deserialize_SentDeletion_from_text(pretty.text()), sent);

    // Whole seconds are written without a fraction and still read back exactly.
    const SentDeletion whole{"b@example.com", sys_days{2025y / 3 / 1} + 8h};
    json::JsonWriter compact;
    serialize_SentDeletion(whole, compact);
    EXPECT_EQ(compact.text(), R"({"email":"b@example.com","at":"2025-03-01T08:00:00Z"})");
    EXPECT_EQ(deserialize_SentDeletion_from_text(compact.text()), whole);
}

TEST(SentDeletion, ReaderForms) {
    struct Case {
        const char* text;
        const char* outcome;
    };
    const Case cases[] = {
        {R"({"email":"a@b.c","at":"2025-03-01T08:15:30.250Z","x":1})",
         "= a@b.c 2025-03-01T08:15:30.250Z"},
        {R"({"at":"2025-03-01T10:15:30.25+02:00","email":"a@b.c"})",
         "= a@b.c 2025-03-01T08:15:30.250Z"},
        {R"(["a@b.c","2025-03-01T08:15:30.250Z"])", "= a@b.c 2025-03-01T08:15:30.250Z"},
        {R"({"at":"2025-03-01T08:15:30Z"})", "missing field `email`"},
        {R"({"email":"a@b.c"})", "missing field `at`"},
        {"{}", "missing field `email`"},
        {R"({"email":"a@b.c","at":1700000000})",
         "invalid type: integer `1700000000`, expected an RFC 3339 formatted date and time "
         "string"},
        {R"({"email":"a@b.c","at":"2025-03-01 08:15:30"})",
         R"(invalid value: string "2025-03-01 08:15:30", expected an RFC 3339 formatted date )"
         "and time string"},
        {R"({"email":null,"at":"2025-03-01T08:15:30Z"})", "invalid type: null, expected a string"},
        {R"(["a@b.c"])", "invalid length 1, expected struct SentDeletion with 2 elements"},
        {"[]", "invalid length 0, expected struct SentDeletion with 2 elements"},
        {R"(["a@b.c","2025-03-01T08:15:30Z",1])",
         "invalid length 3, expected fewer elements in array"},
        {R"("a@b.c")", R"(invalid type: string "a@b.c", expected struct SentDeletion)"},
    };
    for (const auto& c : cases) {
        const auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show(deserialize_SentDeletion_from_value(*tree)), c.outcome) << c.text;
    }
    EXPECT_EQ(show(deserialize_SentDeletion_from_text(
                  R"({"email":"a@b.c","email":"a@b.c","at":"2025-03-01T08:15:30Z"})")),
              "duplicate field `email`");
    EXPECT_FALSE(deserialize_SentDeletion_from_text("{").has_value());
}

TEST(DeletionChoices, StatusNamesWhenAndKind) {
    struct StatusCase {
        DeletionStatus status;
        const char* json;
    };
    const StatusCase statuses[] = {
        {DeletionStatus::deleted, R"("deleted")"},
        {DeletionStatus::scheduled, R"("scheduled")"},
        {DeletionStatus::kept, R"("kept")"},
        {DeletionStatus::active, R"("active")"},
        {DeletionStatus::signed_out, R"("signed_out")"},
    };
    for (const auto& c : statuses) {
        json::JsonWriter w;
        serialize_DeletionStatus(c.status, w);
        EXPECT_EQ(w.text(), c.json);
    }

    struct ArgCase {
        const char* args;
        const char* outcome;  // the name read, or the refusal
    };
    const ArgCase whens[] = {
        {R"({"when":"now"})", "now"},
        {R"({"when":"period_end"})", "period_end"},
        {R"({"when":{"now":null}})", "now"},
        {R"({"when":"later"})",
         "invalid args `when` for command `delete_account`: unknown variant `later`, expected "
         "`now` or `period_end`"},
        {R"({"when":{"now":1}})",
         "invalid args `when` for command `delete_account`: invalid type: integer `1`, expected "
         "unit variant DeleteWhen::now"},
        {R"({"when":{"now":null,"period_end":null}})",
         "invalid args `when` for command `delete_account`: invalid value: map, expected map "
         "with a single key"},
        {R"({"when":null})",
         "invalid args `when` for command `delete_account`: invalid type: null, expected string "
         "or map"},
        {"{}",
         "invalid args `when` for command `delete_account`: command delete_account missing "
         "required key when"},
    };
    for (const auto& c : whens) {
        const auto tree = Json::parse(c.args);
        const auto r = deserialize_delete_account_when_arg(json::CommandArgs::of(tree));
        EXPECT_EQ(r ? std::string(delete_when_name(*r)) : r.error().message, c.outcome) << c.args;
    }

    struct KindCase {
        const char* text;
        const char* outcome;
    };
    const KindCase kinds[] = {
        {R"("bug")", "bug"},
        {R"({"idea":null})", "idea"},
        {R"("question")", "question"},
        {R"("praise")", "unknown variant `praise`, expected one of `bug`, `idea`, `question`"},
        {R"("Bug")", "unknown variant `Bug`, expected one of `bug`, `idea`, `question`"},
        {"5", "invalid type: integer `5`, expected string or map"},
    };
    for (const auto& c : kinds) {
        const auto r = deserialize_FeedbackKind_from_value(Json::parse(c.text));
        if (!r) {
            EXPECT_EQ(r.error().message, c.outcome) << c.text;
            continue;
        }
        EXPECT_EQ(feedback_kind_name(*r), c.outcome);
        json::JsonWriter w;
        serialize_FeedbackKind(*r, w);
        EXPECT_EQ(w.text(), "\"" + std::string(c.outcome) + "\"");
    }
}

TEST(FeedbackSubmission, EveryKeyInOrderNullsKept) {
    FeedbackSubmission plain;
    plain.kind = FeedbackKind::idea;
    plain.message = "Dark mode, please";
    plain.app_version = "2.29.0";
    plain.os = "Debian GNU/Linux 12 (bookworm)";
    plain.language = "en";
    EXPECT_EQ(feedback_submission_body(plain),
              R"({"kind":"idea","message":"Dark mode, please","email":null,"report":null,)"
              R"x("app_version":"2.29.0","os":"Debian GNU/Linux 12 (bookworm)","language":"en",)x"
              R"("source":"app"})");

    FeedbackSubmission full = plain;
    full.kind = FeedbackKind::bug;
    full.message = "Crash on \"save\"\n\u00e9";
    full.email = "ana@example.com";
    full.report = "line1\tline2";
    EXPECT_EQ(feedback_submission_body(full),
              "{\"kind\":\"bug\",\"message\":\"Crash on \\\"save\\\"\\n\u00e9\","
              "\"email\":\"ana@example.com\",\"report\":\"line1\\tline2\","
              "\"app_version\":\"2.29.0\",\"os\":\"Debian GNU/Linux 12 (bookworm)\","
              "\"language\":\"en\",\"source\":\"app\"}");
}

}  // namespace
}  // namespace nt::records
