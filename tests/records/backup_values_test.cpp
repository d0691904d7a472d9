#include "records/backup_values.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/time.hpp"

namespace nt::records {
namespace {

using namespace std::chrono;

struct TimeCase {
    const char* text;
    const char* utc;  // format_datetime_utc of the result, or nullptr when refused
};

TEST(Rfc3339DateTime, ReadsOffsetsAndFractionsIntoUtc) {
    const TimeCase cases[] = {
        {"2025-03-01T08:15:30Z", "2025-03-01T08:15:30Z"},
        {"2025-03-01t08:15:30z", "2025-03-01T08:15:30Z"},
        {"2025-03-01T08:15:30.250Z", "2025-03-01T08:15:30.250Z"},
        {"2025-03-01T08:15:30.123456789Z", "2025-03-01T08:15:30.123456789Z"},
        {"2025-03-01T08:15:30.1234567891Z", "2025-03-01T08:15:30.123456789Z"},
        {"2025-03-01T09:15:30+01:00", "2025-03-01T08:15:30Z"},
        {"2025-02-28T23:45:30-08:30", "2025-03-01T08:15:30Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2025-02-29T00:00:00Z", nullptr},
        {"2025-13-01T00:00:00Z", nullptr},
        {"2025-03-01T24:00:00Z", nullptr},
        {"2025-03-01T08:15:60Z", nullptr},
        {"2025-03-01T08:15:30", nullptr},
        {"2025-03-01 08:15:30Z", nullptr},
        {"2025-03-01T08:15:30.Z", nullptr},
        {"2025-03-01T08:15:30+0100", nullptr},
        {"2025-03-01T08:15:30Z ", nullptr},
        {"2025-3-01T08:15:30Z", nullptr},
        {"9999-12-31T23:59:59Z", nullptr},  // past what a nanosecond clock holds
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto t = parse_rfc3339_datetime(c.text);
        if (c.utc == nullptr) {
            EXPECT_FALSE(t) << c.text;
        } else {
            ASSERT_TRUE(t) << c.text;
            EXPECT_EQ(format_datetime_utc(*t), c.utc) << c.text;
        }
    }
}

TEST(BackupValueReaders, RefusalTexts) {
    struct Case {
        const char* json;
        std::string (*read)(const nlohmann::json&);
        const char* outcome;
    };
    auto u16 = [](const nlohmann::json& v) -> std::string {
        auto r = read_u16(v);
        return r ? "= " + std::to_string(*r) : r.error().message;
    };
    auto time = [](const nlohmann::json& v) -> std::string {
        auto r = content_to_option_datetime(v);
        if (!r)
            return r.error().message;
        return *r ? "= " + format_datetime_utc(**r) : "= none";
    };
    auto list = [](const nlohmann::json& v) -> std::string {
        auto r = value_to_option_string_list(v);
        if (!r)
            return r.error().message;
        return *r ? "= " + std::to_string((*r)->size()) + " texts" : "= none";
    };
    auto path = [](const nlohmann::json& v) -> std::string {
        auto r = read_path(v);
        return r ? "= " + r->native() : r.error().message;
    };
    const Case cases[] = {
        {"65535", u16, "= 65535"},
        {"70000", u16, "invalid value: integer `70000`, expected u16"},
        {"-1", u16, "invalid value: integer `-1`, expected u16"},
        {"1.0", u16, "invalid type: floating point `1.0`, expected u16"},
        {"null", time, "= none"},
        {R"("2025-03-01T08:15:30Z")", time, "= 2025-03-01T08:15:30Z"},
        {R"("yesterday")", time,
         "invalid value: string \"yesterday\", expected an RFC 3339 date-time string"},
        {"5", time, "invalid type: integer `5`, expected an RFC 3339 date-time string"},
        {"null", list, "= none"},
        {R"(["a","b"])", list, "= 2 texts"},
        {R"(["a",1])", list, "invalid type: integer `1`, expected a string"},
        {R"("a")", list, "invalid type: string \"a\", expected a sequence"},
        {R"("/srv/backups")", path, "= /srv/backups"},
        {"5", path, "invalid type: integer `5`, expected path string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(*json::parse_json(c.json)), c.outcome) << c.json;
}

TEST(BackupValueReaders, DocumentPathsMustBeUnicode) {
    EXPECT_EQ(path_to_document_text("/srv/b\u00e4ckups").value(), "/srv/b\u00e4ckups");
    EXPECT_EQ(path_to_document_text("/srv/b\xFF").error().message,
              "path contains invalid UTF-8 characters");
}

TEST(FileTextReading, RefusalsEndWithTheirPosition) {
    const auto reader = [](const nlohmann::json& v) -> json::ReadResult<std::int64_t> {
        if (!v.is_object() || !v.contains("n"))
            return std::unexpected(json::missing_field("n"));
        return json::read_i64(v["n"]);
    };
    struct Case {
        std::string text;
        const char* outcome;
    };
    const Case cases[] = {
        {"{\"n\": 5}\n", "= 5"},
        {"{\n  \"m\": 5\n}\n", "missing field `n` at line 3 column 1"},
        {"{\"n\": 1.5}", "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
        {"{\"n\": 5} x",
         "syntax error while parsing value - invalid literal; last read: '5} x'; expected end of "
         "input at line 1 column 10"},
        {"{\n\"n\": ",
         "syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal at line 2 column 6"},
        {std::string(200, '['),
         "recursion limit exceeded: more than 128 levels of nesting at line 1 column 129"},
    };
    for (const auto& c : cases) {
        const auto r = read_file_text(c.text, reader);
        EXPECT_EQ(r ? "= " + std::to_string(*r) : r.error().message, c.outcome) << c.text;
    }
}

}  // namespace
}  // namespace nt::records
