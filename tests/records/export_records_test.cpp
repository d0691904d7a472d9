#include "records/export_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace nt::records {
namespace {

constexpr const char* k_at = "2025-03-01T08:15:30.250Z";

JsonBookmark sparse_bookmark() {
    JsonBookmark b;
    b.uid = "b-1";
    b.url = "https://a.example/";
    b.title = "A";
    b.domain = "a.example";
    b.created_at = k_at;
    b.updated_at = k_at;
    return b;
}

JsonBookmark full_bookmark() {
    JsonBookmark b = sparse_bookmark();
    b.description = "d";
    b.notes = "n\n";
    b.image_url = "https://a.example/i.png";
    b.favicon_url = "https://a.example/f.ico";
    b.site_name = "A site";
    b.is_favorite = true;
    b.collection = "c-1";
    b.tags = {"news", "ёж"};
    b.source = "list";
    b.source_name = "Reads";
    b.triaged_at = k_at;
    b.deleted_at = k_at;
    b.reading_at = k_at;
    b.reading_progress = 0.25;
    b.read_at = k_at;
    return b;
}

JsonLibrary library_of(std::vector<JsonCollection> collections, std::vector<JsonTag> tags,
                       std::vector<JsonBookmark> bookmarks) {
    return JsonLibrary{
        "noral-tac",         1, k_at, "2.29.0", std::move(collections), std::move(tags),
        std::move(bookmarks)};
}

// The object text of a record nested at the depth of a bookmark inside the document.
std::string bookmark_text(const JsonBookmark& b) {
    const auto doc = write_library_json(library_of({}, {}, {b}));
    const auto start = doc.find("    {");
    const auto end = doc.rfind("    }");
    return doc.substr(start, end + 5 - start);
}

TEST(LibraryJsonText, PrettyLayoutWithNullsAndLeftOutKeys) {
    EXPECT_EQ(write_library_json(library_of({}, {}, {})),
              "{\n"
              "  \"format\": \"noral-tac\",\n"
              "  \"version\": 1,\n"
              "  \"exported_at\": \"2025-03-01T08:15:30.250Z\",\n"
              "  \"app_version\": \"2.29.0\",\n"
              "  \"collections\": [],\n"
              "  \"tags\": [],\n"
              "  \"bookmarks\": []\n"
              "}");

    const JsonCollection top{"c-1", "Work", {}, {}, k_at, {}, {}};
    const JsonCollection child{"c-2", "Reading", "blue", "book", k_at, 0, "c-1"};
    const JsonTag tag{"t-1", "news", k_at};
    EXPECT_EQ(write_library_json(library_of({top, child}, {tag}, {})),
              "{\n"
              "  \"format\": \"noral-tac\",\n"
              "  \"version\": 1,\n"
              "  \"exported_at\": \"2025-03-01T08:15:30.250Z\",\n"
              "  \"app_version\": \"2.29.0\",\n"
              "  \"collections\": [\n"
              "    {\n"
              "      \"uid\": \"c-1\",\n"
              "      \"name\": \"Work\",\n"
              "      \"color\": null,\n"
              "      \"icon\": null,\n"
              "      \"created_at\": \"2025-03-01T08:15:30.250Z\"\n"
              "    },\n"
              "    {\n"
              "      \"uid\": \"c-2\",\n"
              "      \"name\": \"Reading\",\n"
              "      \"color\": \"blue\",\n"
              "      \"icon\": \"book\",\n"
              "      \"created_at\": \"2025-03-01T08:15:30.250Z\",\n"
              "      \"position\": 0,\n"
              "      \"parent\": \"c-1\"\n"
              "    }\n"
              "  ],\n"
              "  \"tags\": [\n"
              "    {\n"
              "      \"uid\": \"t-1\",\n"
              "      \"name\": \"news\",\n"
              "      \"created_at\": \"2025-03-01T08:15:30.250Z\"\n"
              "    }\n"
              "  ],\n"
              "  \"bookmarks\": []\n"
              "}");
}

TEST(LibraryJsonText, BookmarkKeys) {
    const std::string sparse_keys =
        "    {\n"
        "      \"uid\": \"b-1\",\n"
        "      \"url\": \"https://a.example/\",\n"
        "      \"title\": \"A\",\n"
        "      \"description\": null,\n"
        "      \"notes\": null,\n"
        "      \"domain\": \"a.example\",\n"
        "      \"image_url\": null,\n"
        "      \"favicon_url\": null,\n"
        "      \"is_favorite\": false,\n"
        "      \"collection\": null,\n"
        "      \"tags\": [],\n"
        "      \"source\": null,\n"
        "      \"created_at\": \"2025-03-01T08:15:30.250Z\",\n"
        "      \"updated_at\": \"2025-03-01T08:15:30.250Z\",\n"
        "      \"triaged_at\": null,\n"
        "      \"deleted_at\": null";
    struct Case {
        const char* what;
        double progress;
        std::string text;
    };
    const Case cases[] = {
        {"progress 0: sixteen keys", 0.0, sparse_keys + "\n    }"},
        {"negative zero counts as 0", -0.0, sparse_keys + "\n    }"},
        {"progress gains the last key", 0.25,
         sparse_keys + ",\n      \"reading_progress\": 0.25\n    }"},
        {"a whole progress keeps its point", 1.0,
         sparse_keys + ",\n      \"reading_progress\": 1.0\n    }"},
        // Written as null they could not be read back.
        {"NaN is left out", std::numeric_limits<double>::quiet_NaN(), sparse_keys + "\n    }"},
        {"infinity is left out", -std::numeric_limits<double>::infinity(), sparse_keys + "\n    }"},
        {"a tiny progress in exponent form", 1e-7,
         sparse_keys + ",\n      \"reading_progress\": 1e-7\n    }"},
    };
    for (const auto& c : cases) {
        JsonBookmark b = sparse_bookmark();
        b.reading_progress = c.progress;
        EXPECT_EQ(bookmark_text(b), c.text) << c.what;
    }

    EXPECT_EQ(bookmark_text(full_bookmark()),
              "    {\n"
              "      \"uid\": \"b-1\",\n"
              "      \"url\": \"https://a.example/\",\n"
              "      \"title\": \"A\",\n"
              "      \"description\": \"d\",\n"
              "      \"notes\": \"n\\n\",\n"
              "      \"domain\": \"a.example\",\n"
              "      \"image_url\": \"https://a.example/i.png\",\n"
              "      \"favicon_url\": \"https://a.example/f.ico\",\n"
              "      \"site_name\": \"A site\",\n"
              "      \"is_favorite\": true,\n"
              "      \"collection\": \"c-1\",\n"
              "      \"tags\": [\n"
              "        \"news\",\n"
              "        \"ёж\"\n"
              "      ],\n"
              "      \"source\": \"list\",\n"
              "      \"source_name\": \"Reads\",\n"
              "      \"created_at\": \"2025-03-01T08:15:30.250Z\",\n"
              "      \"updated_at\": \"2025-03-01T08:15:30.250Z\",\n"
              "      \"triaged_at\": \"2025-03-01T08:15:30.250Z\",\n"
              "      \"deleted_at\": \"2025-03-01T08:15:30.250Z\",\n"
              "      \"reading_at\": \"2025-03-01T08:15:30.250Z\",\n"
              "      \"reading_progress\": 0.25,\n"
              "      \"read_at\": \"2025-03-01T08:15:30.250Z\"\n"
              "    }");
}

TEST(LibraryJsonText, EndsWithOneLineFeed) {
    auto text = write_library_json(library_of({}, {}, {}));
    finish_json_text_with_newline(text);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

TEST(LibraryJsonRead, ReadsBackWhatWasWritten) {
    const JsonCollection top{"c-1", "Work", {}, {}, k_at, {}, {}};
    const JsonCollection child{"c-2", "Reading", "blue", "book", k_at, 3, "c-1"};
    const auto library = library_of({top, child}, {JsonTag{"t-1", "news", k_at}},
                                    {sparse_bookmark(), full_bookmark()});
    auto text = write_library_json(library);
    finish_json_text_with_newline(text);
    auto tree = json::parse_json(text);
    ASSERT_TRUE(tree.has_value());
    auto back = deserialize_JsonLibrary_from_value(*tree);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, library);
}

struct TextCase {
    std::string text;
    std::string outcome;  // empty when the text reads, else the refusal text
};

template <typename Reader>
void check(const std::vector<TextCase>& cases, Reader reader) {
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        auto r = reader(*tree);
        EXPECT_EQ(r ? std::string() : r.error().message, c.outcome) << c.text;
    }
}

std::string bookmark_with(const char* extra) {
    return std::string(R"({"uid":"b","url":"u","title":"t","domain":"d","is_favorite":false,)") +
           R"("tags":[],"created_at":"c","updated_at":"u")" + extra + "}";
}

// Twenty fields of the array form; the last (read_at) is added by the cases.
constexpr const char* k_bookmark_array_head =
    R"(["b","u","t",null,null,"d",null,null,null,false,null,[],null,null,"c","u",null,null,)"
    R"(null,0.5)";

TEST(LibraryJsonRead, BookmarkForms) {
    check(
        std::vector<TextCase>{
            {bookmark_with(""), ""},
            {bookmark_with(R"(,"offline_at":"x","reading_progress":1)"), ""},
            {bookmark_with(R"(,"site_name":null,"reading_at":null,"read_at":null)"), ""},
            {bookmark_with(R"(,"reading_progress":null)"), "invalid type: null, expected f64"},
            {bookmark_with(R"(,"reading_progress":"0.5")"),
             "invalid type: string \"0.5\", expected f64"},
            {R"({"uid":"b","url":"u","title":"t","domain":"d","is_favorite":false,)"
             R"("created_at":"c","updated_at":"u"})",
             "missing field `tags`"},
            {bookmark_with(R"(,"tags":null)"), "invalid type: null, expected a sequence"},
            {bookmark_with(R"(,"tags":[1])"), "invalid type: integer `1`, expected a string"},
            {bookmark_with(R"(,"is_favorite":null)"), "invalid type: null, expected a boolean"},
            {R"({"uid":"b"})", "missing field `url`"},
            {std::string(k_bookmark_array_head) + ",null]", ""},
            {std::string(k_bookmark_array_head) + "]",
             "invalid length 20, expected struct JsonBookmark with 21 elements"},
            {std::string(k_bookmark_array_head) + ",null,1]",
             "invalid length 22, expected fewer elements in array"},
            {R"(["b","u","t"])", "invalid length 3, expected struct JsonBookmark with 21 elements"},
            {R"("b")", "invalid type: string \"b\", expected struct JsonBookmark"},
        },
        &deserialize_JsonBookmark_from_value);

    auto tree = json::parse_json(bookmark_with(""));
    ASSERT_TRUE(tree.has_value());
    auto defaults = deserialize_JsonBookmark_from_value(*tree);
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->reading_progress, 0.0);
    EXPECT_FALSE(defaults->site_name || defaults->reading_at || defaults->read_at);

    auto repeated =
        json::read_json_text(bookmark_with(R"(,"uid":"b")"), &deserialize_JsonBookmark_from_value);
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().message, "duplicate field `uid`");
}

TEST(LibraryJsonRead, CollectionTagAndDocumentForms) {
    check(
        std::vector<TextCase>{
            {R"({"uid":"c","name":"n","created_at":"t","position":null})", ""},
            {R"({"uid":"c","name":"n","color":null,"icon":"i","created_at":"t","parent":"p"})", ""},
            {R"({"uid":"c","name":"n"})", "missing field `created_at`"},
            {R"({"uid":"c","name":"n","created_at":"t","position":1.0})",
             "invalid type: floating point `1.0`, expected i64"},
            {R"(["c","n",null,null,"t",null,null])", ""},
            {R"(["c","n",null,null,"t"])",
             "invalid length 5, expected struct JsonCollection with 7 elements"},
            {"[]", "invalid length 0, expected struct JsonCollection with 7 elements"},
            {"null", "invalid type: null, expected struct JsonCollection"},
        },
        &deserialize_JsonCollection_from_value);
    check(
        std::vector<TextCase>{
            {R"({"uid":"t","name":"n","created_at":"c","x":[]})", ""},
            {R"(["t","n","c"])", ""},
            {R"(["t","n"])", "invalid length 2, expected struct JsonTag with 3 elements"},
            {R"(["t","n","c",4])", "invalid length 4, expected fewer elements in array"},
            {R"({"uid":"t","created_at":"c"})", "missing field `name`"},
            {"true", "invalid type: boolean `true`, expected struct JsonTag"},
        },
        &deserialize_JsonTag_from_value);
    check(
        std::vector<TextCase>{
            {R"({"format":"noral-tac","version":1,"exported_at":"e","app_version":"a",)"
             R"("collections":[],"tags":[],"bookmarks":[]})",
             ""},
            {R"(["noral-tac",1,"e","a",[],[],[]])", ""},
            {R"({"format":"noral-tac","version":-1,"exported_at":"e","app_version":"a",)"
             R"("collections":[],"tags":[],"bookmarks":[]})",
             "invalid value: integer `-1`, expected u32"},
            {R"({"format":"noral-tac","version":4294967296})",
             "invalid value: integer `4294967296`, expected u32"},
            {R"({"format":"noral-tac","version":1,"exported_at":"e","app_version":"a",)"
             R"("collections":[],"tags":[]})",
             "missing field `bookmarks`"},
            {R"(["noral-tac",1,"e","a",[],[{"uid":"t"}],[]])", "missing field `name`"},
            {R"(["noral-tac",1,"e","a",[],{},[]])", "invalid type: map, expected a sequence"},
            {R"(["noral-tac",1,"e","a",[],[]])",
             "invalid length 6, expected struct JsonLibrary with 7 elements"},
            {"7", "invalid type: integer `7`, expected struct JsonLibrary"},
        },
        &deserialize_JsonLibrary_from_value);
}

TEST(ExportFormatRead, ChoiceOfNames) {
    auto show = [](ExportFormat format) -> std::string {
        switch (format) {
            case ExportFormat::html:
                return "= html";
            case ExportFormat::json:
                return "= json";
            case ExportFormat::csv:
                return "= csv";
        }
        return {};
    };
    const TextCase cases[] = {
        {R"({"format":"html"})", "= html"},
        {R"({"format":"json"})", "= json"},
        {R"({"format":{"csv":null}})", "= csv"},
        {R"({"format":"JSON"})",
         "invalid args `format` for command `export_library`: unknown variant `JSON`, "
         "expected one of `html`, `json`, `csv`"},
        {R"({"format":5})",
         "invalid args `format` for command `export_library`: invalid type: integer `5`, "
         "expected string or map"},
        {R"({})",
         "invalid args `format` for command `export_library`: command export_library missing "
         "required key format"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        auto r = deserialize_ExportFormat_command_arg(json::CommandArgs::of(*tree));
        EXPECT_EQ(r ? show(*r) : r.error().message, c.outcome) << c.text;
    }
}

}  // namespace
}  // namespace nt::records
