#include "records/list_file_records.hpp"

#include <gtest/gtest.h>

namespace nt::records {
namespace {

ListDocument header_only() {
    ListDocument d;
    d.format = "noral";
    d.app = "tac";
    d.kind = "list";
    d.version = "1.0";
    d.generator = "Noral Tac 2.29.0";
    d.title = "Reads";
    return d;
}

std::string written(const ListDocument& d) {
    std::string out;
    serialize_list_document(d, out);
    return out;
}

TEST(ListDocumentText, LeftOutKeysAndPrettyLayout) {
    struct Case {
        const char* what;
        ListDocument document;
        const char* text;
    };
    ListDocument bare = header_only();

    ListDocument full = header_only();
    full.id = "list-1";
    full.description = "Say \"hi\"\n";
    full.author = ListAuthor{"Ana", "https://ana.example/"};
    full.license = "CC0-1.0";
    full.language = "en";
    full.updated = "2025-03-01";
    full.sections = std::vector<ListSection>{
        {"News",
         {ListItem{ListItem::Feed{"https://n.example/feed", "https://n.example/", "N"}},
          ListItem{ListItem::Link{"https://n.example/a", "A", "d", {"x", "ёж"}}}}},
        {"Empty", {}},
    };
    full.items = {ListItem{ListItem::Link{"https://b.example/", {}, {}, {}}},
                  ListItem{ListItem::Feed{"https://f.example/rss", {}, {}}}};

    ListDocument sectioned = header_only();
    sectioned.author = ListAuthor{};
    sectioned.sections = std::vector<ListSection>{};

    const Case cases[] = {
        {"no optional keys, no sections", bare,
         "{\n"
         "  \"format\": \"noral\",\n"
         "  \"app\": \"tac\",\n"
         "  \"kind\": \"list\",\n"
         "  \"version\": \"1.0\",\n"
         "  \"generator\": \"Noral Tac 2.29.0\",\n"
         "  \"title\": \"Reads\",\n"
         "  \"items\": []\n"
         "}"},
        {"every key", full,
         "{\n"
         "  \"format\": \"noral\",\n"
         "  \"app\": \"tac\",\n"
         "  \"kind\": \"list\",\n"
         "  \"version\": \"1.0\",\n"
         "  \"generator\": \"Noral Tac 2.29.0\",\n"
         "  \"id\": \"list-1\",\n"
         "  \"title\": \"Reads\",\n"
         "  \"description\": \"Say \\\"hi\\\"\\n\",\n"
         "  \"author\": {\n"
         "    \"name\": \"Ana\",\n"
         "    \"url\": \"https://ana.example/\"\n"
         "  },\n"
         "  \"license\": \"CC0-1.0\",\n"
         "  \"language\": \"en\",\n"
         "  \"updated\": \"2025-03-01\",\n"
         "  \"sections\": [\n"
         "    {\n"
         "      \"name\": \"News\",\n"
         "      \"items\": [\n"
         "        {\n"
         "          \"type\": \"feed\",\n"
         "          \"url\": \"https://n.example/feed\",\n"
         "          \"site\": \"https://n.example/\",\n"
         "          \"title\": \"N\"\n"
         "        },\n"
         "        {\n"
         "          \"type\": \"link\",\n"
         "          \"url\": \"https://n.example/a\",\n"
         "          \"title\": \"A\",\n"
         "          \"description\": \"d\",\n"
         "          \"tags\": [\n"
         "            \"x\",\n"
         "            \"ёж\"\n"
         "          ]\n"
         "        }\n"
         "      ]\n"
         "    },\n"
         "    {\n"
         "      \"name\": \"Empty\",\n"
         "      \"items\": []\n"
         "    }\n"
         "  ],\n"
         "  \"items\": [\n"
         "    {\n"
         "      \"type\": \"link\",\n"
         "      \"url\": \"https://b.example/\"\n"
         "    },\n"
         "    {\n"
         "      \"type\": \"feed\",\n"
         "      \"url\": \"https://f.example/rss\"\n"
         "    }\n"
         "  ]\n"
         "}"},
        {"empty author and an empty section list", sectioned,
         "{\n"
         "  \"format\": \"noral\",\n"
         "  \"app\": \"tac\",\n"
         "  \"kind\": \"list\",\n"
         "  \"version\": \"1.0\",\n"
         "  \"generator\": \"Noral Tac 2.29.0\",\n"
         "  \"title\": \"Reads\",\n"
         "  \"author\": {},\n"
         "  \"sections\": [],\n"
         "  \"items\": []\n"
         "}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written(c.document), c.text) << c.what;
}

TEST(ListDocumentText, AppendsToTheBuffer) {
    std::string out = "x";
    serialize_list_document(header_only(), out);
    EXPECT_EQ(out, "x" + written(header_only()));
    EXPECT_EQ(out.back(), '}');
}

TEST(SanitizeFileName, DropsControlsAndReservedCharacters) {
    struct Case {
        const char* name;
        const char* sanitized;
    };
    const Case cases[] = {
        {"a/b:c?.txt", "abc.txt"},
        {"\\*\"<>|x", "x"},
        {"a\tb\nc\x7f"
         "d\u0085e\u009f",
         "abcde"},
        {"Café – déjà vu. ", "Café – déjà vu. "},
        {"\u00a0\u00a1", "\u00a0\u00a1"},
        {"|||", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_file_name(c.name), c.sanitized) << c.name;
    EXPECT_EQ(sanitize_file_name(std::string_view("a\0b", 3)), "ab");
    // Bytes that are no character are kept as they are.
    EXPECT_EQ(sanitize_file_name("a\xff/b"),
              "a\xff"
              "b");
}

}  // namespace
}  // namespace nt::records
