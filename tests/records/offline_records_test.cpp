#include "records/offline_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace nt::records {
namespace {

OfflineArticle bare_article() {
    OfflineArticle a;
    a.url = "https://example.org/a";
    a.title = "A";
    a.html = "<p>x</p>";
    a.words = 0;
    return a;
}

OfflineArticle full_article() {
    OfflineArticle a = bare_article();
    a.author = "Ann \"A\"";
    a.site = "Example";
    a.published = "yesterday";
    a.description = "d\n";
    a.language = "en";
    a.words = 1234;
    return a;
}

constexpr std::string_view k_bare_json =
    R"({"url":"https://example.org/a","title":"A","author":null,"site":null,)"
    R"("published":null,"description":null,"language":null,"html":"<p>x</p>","words":0})";

std::string write(const OfflineArticle& a) {
    json::JsonWriter w;
    serialize_OfflineArticle(w, a);
    return w.take();
}

TEST(OfflineJson, RepliesAndStats) {
    EXPECT_EQ(write(bare_article()), k_bare_json);
    EXPECT_EQ(write(full_article()),
              R"({"url":"https://example.org/a","title":"A","author":"Ann \"A\"",)"
              R"("site":"Example","published":"yesterday","description":"d\n",)"
              R"("language":"en","html":"<p>x</p>","words":1234})");

    const OfflineCopy copy{12, "2025-03-01T08:15:30.250Z", "https://example.org/a", 4096, 3, 1234};
    const std::string copy_json =
        R"({"bookmark_id":12,"saved_at":"2025-03-01T08:15:30.250Z",)"
        R"("url":"https://example.org/a","bytes":4096,"images":3,"words":1234})";
    EXPECT_EQ(respond_offline_copy(copy), copy_json);
    EXPECT_EQ(respond_get_offline_copy(std::nullopt), "null");
    EXPECT_EQ(respond_get_offline_copy(OfflineCopyView{copy, bare_article()}),
              R"({"copy":)" + copy_json + R"(,"article":)" + std::string(k_bare_json) + "}");

    EXPECT_EQ(respond_offline_stats({}), R"({"count":0,"bytes":0})");
    EXPECT_EQ(respond_offline_stats({2, 9000000000}), R"({"count":2,"bytes":9000000000})");
}

TEST(OfflineJson, ArticleFileHasSortedKeysAndNoHtml) {
    EXPECT_EQ(article_json_file_text(bare_article()),
              "{\n"
              "  \"author\": null,\n"
              "  \"description\": null,\n"
              "  \"language\": null,\n"
              "  \"published\": null,\n"
              "  \"site\": null,\n"
              "  \"title\": \"A\",\n"
              "  \"url\": \"https://example.org/a\",\n"
              "  \"words\": 0\n"
              "}");
    EXPECT_EQ(article_json_file_text(full_article()),
              "{\n"
              "  \"author\": \"Ann \\\"A\\\"\",\n"
              "  \"description\": \"d\\n\",\n"
              "  \"language\": \"en\",\n"
              "  \"published\": \"yesterday\",\n"
              "  \"site\": \"Example\",\n"
              "  \"title\": \"A\",\n"
              "  \"url\": \"https://example.org/a\",\n"
              "  \"words\": 1234\n"
              "}");
}

TEST(OfflineArticleReader, ObjectAndArrayForms) {
    const struct {
        const char* text;
        const char* outcome;  // "= <written back>" or the refusal text
    } cases[] = {
        {R"({"words":0,"html":"<p>x</p>","title":"A","url":"https://example.org/a"})", "= bare"},
        {R"({"url":"https://example.org/a","title":"A","html":"<p>x</p>","words":0,)"
         R"("author":null,"site":null,"lang":"en","linkDensity":0.2})",
         "= bare"},
        {R"(["https://example.org/a","A",null,null,null,null,null,"<p>x</p>",0])", "= bare"},
        {R"(["https://example.org/a","A","Ann \"A\"","Example","yesterday","d\n","en",)"
         R"("<p>x</p>",1234])",
         "= full"},
        {R"({"url":"u","title":"t","html":"h"})", "missing field `words`"},
        {R"({"title":"t","html":"h","words":1})", "missing field `url`"},
        {R"({"url":"u","title":"t","html":null,"words":1})",
         "invalid type: null, expected a string"},
        {R"({"url":"u","title":"t","html":"h","words":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"url":"u","title":"t","html":"h","words":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"url":"u","title":"t","html":"h","words":1,"author":7})",
         "invalid type: integer `7`, expected a string"},
        {R"(["u","t",null,null,null,null,null,"h"])",
         "invalid length 8, expected struct OfflineArticle with 9 elements"},
        {R"(["u","t"])", "invalid length 2, expected struct OfflineArticle with 9 elements"},
        {R"(["u","t",null,null,null,null,null,"h",1,2])",
         "invalid length 10, expected fewer elements in array"},
        {R"("article")", "invalid type: string \"article\", expected struct OfflineArticle"},
    };
    for (const auto& c : cases) {
        auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        auto r = offline_article_reader()(*tree);
        std::string got = r ? "= " + write(*r) : r.error().message;
        if (got == "= " + write(bare_article()))
            got = "= bare";
        else if (got == "= " + write(full_article()))
            got = "= full";
        EXPECT_EQ(got, c.outcome) << c.text;
    }
    EXPECT_EQ(json::read_json_text(R"({"url":"u","url":"u","title":"t","html":"h","words":1})",
                                   offline_article_reader())
                  .error()
                  .message,
              "duplicate field `url`");
}

TEST(OfflineArticleReader, WrittenArticleReadsBackAsArgument) {
    for (const auto& a : {bare_article(), full_article()}) {
        auto args = json::parse_json(R"({"bookmarkId":1,"article":)" + write(a) + "}");
        ASSERT_TRUE(args.has_value());
        auto r = deserialize_OfflineArticle_command_arg(json::CommandArgs::of(*args));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, a);
    }
    auto args = json::parse_json(R"({"bookmarkId":1})");
    EXPECT_EQ(deserialize_OfflineArticle_command_arg(json::CommandArgs::of(*args)).error().message,
              "invalid args `article` for command `save_offline_copy`: command save_offline_copy "
              "missing required key article");
    args = json::parse_json(R"({"article":{"url":"u"}})");
    EXPECT_EQ(deserialize_OfflineArticle_command_arg(json::CommandArgs::of(*args)).error().message,
              "invalid args `article` for command `save_offline_copy`: missing field `title`");
}

}  // namespace
}  // namespace nt::records
