// The library check reads copies on the fast path; for every text it must come to the same
// answer as the check that reads with the tree reader alone: the same tidied document, or
// the same problem with the same detail.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "library_io/json_check.hpp"

namespace nt::library_io {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string shown(const std::expected<records::JsonLibrary, records::RestoreProblem>& r) {
    if (r)
        return "passed with " + std::to_string(r->bookmarks.size()) + " bookmarks";
    json::JsonWriter w;
    records::serialize_RestoreProblem(w, r.error());
    return w.take();
}

void expect_same_answer(std::string_view text, std::string_view what) {
    const auto fast = check_library_json(text);
    const auto tree = check_library_json_by_tree(text);
    ASSERT_EQ(shown(fast), shown(tree)) << what;
    if (fast && tree) {
        EXPECT_TRUE(*fast == *tree) << what;
    }
}

class Piecewise {
  public:
    explicit Piecewise(json::detail::FastPieces pieces) : old_(json::detail::set_fast_pieces(pieces)) {}
    ~Piecewise() { json::detail::set_fast_pieces(old_); }
    Piecewise(const Piecewise&) = delete;
    Piecewise& operator=(const Piecewise&) = delete;

  private:
    json::detail::FastPieces old_;
};

std::string bookmark(int i) {
    const auto n = std::to_string(i);
    return "    {\n      \"uid\": \"b-" + n + "\",\n      \"url\": \"https://example.com/page/" + n +
           "\",\n      \"title\": \"Page \\\"" + n + "\\\" \\u00e9\",\n      \"description\": null,\n" +
           "      \"notes\": " + (i % 3 ? "null" : "\"a note\\nwith a break\"") +
           ",\n      \"domain\": \"example.com\",\n      \"image_url\": null,\n" +
           "      \"favicon_url\": null,\n      \"is_favorite\": " + (i % 7 ? "false" : "true") +
           ",\n      \"collection\": " + (i % 2 ? "\"c-1\"" : "null") +
           ",\n      \"tags\": [\n        \"Tag " + std::to_string(i % 9) +
           "\"\n      ],\n      \"source\": \"app\",\n      \"created_at\": \"2024-01-01T10:00:00.000Z\",\n" +
           "      \"updated_at\": \"2024-01-02T10:00:00+02:00\",\n      \"triaged_at\": null,\n" +
           "      \"deleted_at\": null,\n      \"reading_progress\": " + (i % 4 ? "0.25" : "3") + "\n    }";
}

std::string large_copy(int bookmarks) {
    std::string text =
        "{\n  \"format\": \"noral-tac\",\n  \"version\": 1,\n  \"exported_at\": \"2024-05-01T00:00:00.000Z\",\n"
        "  \"app_version\": \"2.29.0\",\n  \"collections\": [\n    {\"uid\": \"c-1\", \"name\": \"Work\", "
        "\"created_at\": \"2023-01-01T00:00:00Z\", \"position\": 0}\n  ],\n  \"tags\": [\n    [\"t-1\", \"Tag 1\", "
        "\"2023-01-01T00:00:00Z\"]\n  ],\n  \"bookmarks\": [\n";
    for (int i = 0; i < bookmarks; ++i) {
        if (i)
            text += ",\n";
        text += bookmark(i);
    }
    text += "\n  ]\n}\n";
    return text;
}

TEST(CheckLibraryJsonFastPath, AgreesWithTheTreeReaderOnTheCorpusAndFixtures) {
    std::vector<std::pair<std::string, std::string>> texts;
    const fs::path source(NT_SOURCE_DIR);
    for (const auto& folder : {source / "tests" / "fuzz" / "corpus" / "check_library_json",
                               source / "tests" / "fuzz" / "corpus" / "json_text"})
        for (const auto& entry : fs::directory_iterator(folder))
            texts.emplace_back(entry.path().string(), slurp(entry.path()));
    ASSERT_GE(texts.size(), 8u);
    for (const auto& [name, text] : texts)
        expect_same_answer(text, name);
    const Piecewise piecewise({0, 64});
    for (const auto& [name, text] : texts)
        expect_same_answer(text, name + " piecewise");
}

TEST(CheckLibraryJsonFastPath, ReadsALargeCopyPieceByPieceAndWordsItsFaultsAsBefore) {
    {
        const std::string text = large_copy(2500);
        ASSERT_GT(text.size(), std::size_t{1} << 20);
        const auto checked = check_library_json(text);
        ASSERT_TRUE(checked.has_value()) << shown(checked);
        EXPECT_EQ(checked->bookmarks.size(), 2500u);
        expect_same_answer(text, "the copy");
    }
    // The faults in a smaller copy walked in batches of a few kilobytes, as a large one is.
    const Piecewise pieces_of_8k({0, 8192});
    const std::string text = large_copy(600);

    const auto at = text.find("\"uid\": \"b-500\"");
    ASSERT_NE(at, std::string::npos);
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"\"is_favorite\": false", "\"is_favorite\": 1"},
        {"\"is_favorite\": false", "\"is_favorite\": false, \"is_favorite\": true"},
        {"\"tags\": [", "\"tags\": [2, "},
        {"\"source\": \"app\"", "\"source\": \"   \""},
        {"\"created_at\": \"2024-01-01T10:00:00.000Z\"", "\"created_at\": \"yesterday\""},
        {"\"url\": \"https://example.com/page/500\"", "\"url\": \"https://example.com/page/499\""},
        {"\"reading_progress\": 3", "\"reading_progress\": null"},
        {"\"domain\": \"example.com\",", ""},
        {"\"title\": \"Page", "\"title\": \"\\ud800Page"},
        {"\"notes\": null", "\"notes\": nul"},
        {"\"uid\": \"b-500\",", "\"uid\": \"b-500\",, "},
    };
    for (const auto& [from, to] : faults) {
        std::string broken = text;
        const auto where = broken.find(from, at);
        ASSERT_NE(where, std::string::npos) << from;
        broken.replace(where, from.size(), to);
        expect_same_answer(broken, to);
    }
    const std::vector<std::pair<std::string, std::string>> whole = {
        {"\"version\": 1", "\"version\": 2"},
        {"\"version\": 1", "\"version\": 1.0"},
        {"\"format\": \"noral-tac\"", "\"format\": \"noral-tac\", \"format\": \"other\""},
        {"\"tags\": [\n    [", "\"bookmarks\": [], \"tags\": [\n    ["},
        {"\"app_version\": \"2.29.0\",", ""},
        {"{\n  \"format\"", "\xEF\xBB\xBF\xEF\xBB\xBF{\n  \"format\""},
        {"\"bookmarks\": [", "\"bookm\\u0061rks\": ["},
    };
    for (const auto& [from, to] : whole) {
        std::string changed = text;
        const auto where = changed.find(from);
        ASSERT_NE(where, std::string::npos) << from;
        changed.replace(where, from.size(), to);
        expect_same_answer(changed, to);
    }
    expect_same_answer(text + "x", "trailing text");
    expect_same_answer(text.substr(0, text.size() - 3), "cut short");
    expect_same_answer("[" + text + "]", "inside an array");
}

}  // namespace
}  // namespace nt::library_io
