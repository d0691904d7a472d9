#include "records/backup_values.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/time.hpp"

namespace nt::records {
namespace {

using namespace std::chrono;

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
