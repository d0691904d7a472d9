#include "records/csv_columns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace nt::records {
namespace {

std::string show(const CsvColumns& c) {
    return "= " + c.title + "|" + c.url + "|" + c.domain + "|" + c.collection + "|" + c.tags + "|" +
           c.notes + "|" + c.favorite + "|" + c.inbox + "|" + c.saved;
}

TEST(CsvColumnsReader, ObjectArrayAndArgumentForms) {
    const struct {
        const char* args;
        const char* outcome;  // "= <captions>", "none" or the refusal text
    } cases[] = {
        {R"({"columns":{"saved":"Gespeichert","inbox":"I","favorite":"F","notes":"N",)"
         R"("tags":"T","collection":"C","domain":"D","url":"U","title":"Titel","x":1}})",
         "= Titel|U|D|C|T|N|F|I|Gespeichert"},
        {R"({"columns":["a","b","c","d","e","f","g","h",""]})", "= a|b|c|d|e|f|g|h|"},
        {R"({"format":"json"})", "none"},
        {R"({"columns":null})", "none"},
        {R"({"columns":["a","b","c","d","e","f","g","h"]})",
         "invalid args `columns` for command `export_library`: invalid length 8, expected "
         "struct CsvColumns with 9 elements"},
        {R"({"columns":["a","b","c","d","e","f","g","h","i","j"]})",
         "invalid args `columns` for command `export_library`: invalid length 10, expected "
         "fewer elements in array"},
        {R"({"columns":["a","b","c","d","e","f",1,"h","i"]})",
         "invalid args `columns` for command `export_library`: invalid type: integer `1`, "
         "expected a string"},
        {R"({"columns":{"title":"a","url":"b","domain":"c","collection":"d","tags":"e",)"
         R"("notes":"f","favorite":1,"inbox":"h","saved":"i"}})",
         "invalid args `columns` for command `export_library`: invalid type: integer `1`, "
         "expected a string"},
        {R"({"columns":{"title":"a","url":"b","domain":"c","collection":"d","tags":"e",)"
         R"("notes":"f","favorite":"g","inbox":"h"}})",
         "invalid args `columns` for command `export_library`: missing field `saved`"},
        {R"({"columns":{"title":null}})",
         "invalid args `columns` for command `export_library`: invalid type: null, expected a "
         "string"},
        {R"({"columns":{}})",
         "invalid args `columns` for command `export_library`: missing field `title`"},
        {R"({"columns":"Title"})",
         "invalid args `columns` for command `export_library`: invalid type: string \"Title\", "
         "expected struct CsvColumns"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.args);
        ASSERT_TRUE(tree.has_value()) << c.args;
        auto r = deserialize_CsvColumns_command_arg(json::CommandArgs::of(*tree));
        std::string got = !r ? r.error().message : *r ? show(**r) : "none";
        EXPECT_EQ(got, c.outcome) << c.args;
    }
}

}  // namespace
}  // namespace nt::records
