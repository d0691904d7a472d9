// The library check reads copies on the fast path; for every text it must come to the same
// answer as the check that reads with the tree reader alone: the same tidied document, or
// the same problem with the same detail.

#include <gtest/gtest.h>

#include <cstdlib>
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

// Binary mode keeps every byte as it is, line ends included, since the checks are compared on
// exact texts. A file that cannot be opened gives an empty text and no error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A passed library is shown by its number of bookmarks alone, to keep messages short; whether the
// two documents are equal is a comparison of its own in expect_same_answer. A problem is written
// out in full, with its detail.
std::string shown(const std::expected<records::JsonLibrary, records::RestoreProblem>& r) {
    if (r)
        return "passed with " + std::to_string(r->bookmarks.size()) + " bookmarks";
    json::JsonWriter w;
    records::serialize_RestoreProblem(w, r.error());
    return w.take();
}

// Here both outcomes are written out in full as JSON, so comparing two of these texts compares
// every field that is written.
std::string shown(const std::expected<records::RestorePreview, records::RestoreProblem>& r) {
    json::JsonWriter w;
    if (r)
        records::serialize_RestorePreview(w, *r);
    else
        records::serialize_RestoreProblem(w, r.error());
    return w.take();
}

// The check for its verdict alone, which drops each bookmark once checked, comes to the same
// answer too: the same problem, or the preview of the same document.
void expect_same_answer(std::string_view text, std::string_view what) {
    const auto fast = check_library_json(text);
    const auto tree = check_library_json_by_tree(text);
    // An ASSERT, because comparing the documents or previews below makes no sense once the
    // verdicts differ. It leaves this helper alone; the calling test goes on with its next text.
    ASSERT_EQ(shown(fast), shown(tree)) << what;
    if (fast && tree) {
        EXPECT_TRUE(*fast == *tree) << what;
    }
    const auto preview = check_library_json_preview(text);
    if (tree) {
        // The preview is worked out from the document the tree reader gave, so the check that
        // drops its bookmarks has to arrive at the same three counts without having kept them.
        const records::RestorePreview expected{
            static_cast<std::uint32_t>(tree->bookmarks.size()),
            static_cast<std::uint32_t>(tree->collections.size()),
            static_cast<std::uint32_t>(tree->tags.size()), tree->exported_at, 0};
        EXPECT_EQ(shown(preview), shown(expected)) << what;
    } else {
        EXPECT_EQ(shown(preview), shown(tree)) << what;
    }
}

// Sets the piece sizes of the fast reader while it lives and puts the earlier ones back at the
// end, even when an ASSERT leaves the test early. Without that, the sizes would carry over into
// later tests. It cannot be copied, as a second destructor would restore them too.
class Piecewise {
  public:
    explicit Piecewise(json::detail::FastPieces pieces) : old_(json::detail::set_fast_pieces(pieces)) {}
    ~Piecewise() { json::detail::set_fast_pieces(old_); }
    Piecewise(const Piecewise&) = delete;
    Piecewise& operator=(const Piecewise&) = delete;

  private:
    json::detail::FastPieces old_;
};

// Writes bookmark i with values that change by its number, so a copy mixes the forms a reader
// meets. Number 0 has notes, is a favorite, has no collection and a whole-number progress; number
// 1 has null notes, is no favorite, lies in c-1 and has 0.25. Escapes and a time with an offset
// are in every one. The tests search for these exact spellings, spaces included, so a change in
// layout has to be made there too.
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

// The copies the faults are made in hold NT_FAULT_COPY_BOOKMARKS bookmarks (600 in the long
// form, library_io.large_inputs_long; at least 150, the default): read in pieces of 8 KiB
// either way, with the faults late in the copy.
int fault_copy_bookmarks() {
    const char* value = std::getenv("NT_FAULT_COPY_BOOKMARKS");
    const int n = value != nullptr ? std::atoi(value) : 0;
    // An unset or unreadable value counts as 0 and gives 150, as does any smaller number. The
    // tests reach back to bookmark count - 101 and break number 3 as well, so a copy must not be
    // much shorter. They also rely on number count - 10 having no collection, which holds for an
    // even count, and on the last bookmark having a progress of 0.25.
    return n > 150 ? n : 150;
}

// A whole library text around the given number of bookmarks, with the bookmarks as the last
// member. It has one collection, c-1, and one listed tag, Tag 1; the bookmarks also use other tag
// names, and the copy still passes the check.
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
    // Guards against folders that have become almost empty, which would let the loops below pass
    // without comparing anything.
    ASSERT_GE(texts.size(), 8u);
    for (const auto& [name, text] : texts)
        expect_same_answer(text, name);
    // The same texts once more, now in pieces of 64 bytes, far less than one bookmark takes. The
    // first round ran with the usual sizes, so this must be set after it.
    const Piecewise piecewise({0, 64});
    for (const auto& [name, text] : texts)
        expect_same_answer(text, name + " piecewise");
}

TEST(CheckLibraryJsonFastPath, ReadsALargeCopyPieceByPieceAndWordsItsFaultsAsBefore) {
    {
        const std::string text = large_copy(2500);
        // Makes sure the copy stays above 1 MiB if the bookmarks are ever written shorter. No
        // Piecewise is alive in this block, so the text is read with the usual sizes.
        ASSERT_GT(text.size(), std::size_t{1} << 20);
        const auto checked = check_library_json(text);
        ASSERT_TRUE(checked.has_value()) << shown(checked);
        EXPECT_EQ(checked->bookmarks.size(), 2500u);
        expect_same_answer(text, "the copy");
    }
    // The faults in a smaller copy walked in batches of a few kilobytes, as a large one is.
    const Piecewise pieces_of_8k({0, 8192});
    const int count = fault_copy_bookmarks();
    const std::string text = large_copy(count);
    const auto page = [](int i) { return "\"url\": \"https://example.com/page/" + std::to_string(i) + "\""; };

    // The closing quote belongs to the search text: without it, b-50 would also be found in b-500.
    const std::string uid = "\"uid\": \"b-" + std::to_string(count - 100) + "\"";
    const auto at = text.find(uid);
    ASSERT_NE(at, std::string::npos);
    // Each pair is replaced at its first place after that uid. With 150 bookmarks this is number
    // 50, which is no favorite and has null notes, so those faults land in it; its progress is
    // 0.25, so the one for 3 lands in number 52. Giving page 50 the address of page 49 makes a
    // repeated link.
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"\"is_favorite\": false", "\"is_favorite\": 1"},
        {"\"is_favorite\": false", "\"is_favorite\": false, \"is_favorite\": true"},
        {"\"tags\": [", "\"tags\": [2, "},
        {"\"source\": \"app\"", "\"source\": \"   \""},
        {"\"created_at\": \"2024-01-01T10:00:00.000Z\"", "\"created_at\": \"yesterday\""},
        {page(count - 100), page(count - 101)},
        {"\"reading_progress\": 3", "\"reading_progress\": null"},
        {"\"domain\": \"example.com\",", ""},
        {"\"title\": \"Page", "\"title\": \"\\ud800Page"},
        {"\"notes\": null", "\"notes\": nul"},
        {uid + ",", uid + ",, "},
    };
    for (const auto& [from, to] : faults) {
        // Every fault goes into a fresh copy, so a text never holds two of them.
        std::string broken = text;
        const auto where = broken.find(from, at);
        ASSERT_NE(where, std::string::npos) << from;
        broken.replace(where, from.size(), to);
        expect_same_answer(broken, to);
    }
    // Changes to the document around the bookmarks, searched from the start. Some of them may well
    // pass the check, such as the key written with an escape, which is the same key once read;
    // what counts is that both ways of reading agree.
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
    // The last three characters are a line break, the closing brace and a line break, so the text
    // ends after the bookmarks with its outer object still open.
    expect_same_answer(text.substr(0, text.size() - 3), "cut short");
    expect_same_answer("[" + text + "]", "inside an array");
}

// The fast reading checks each bookmark as it passes and holds what it finds until the
// whole text has read: a problem found early must not hide one the check puts first, and
// the order of the members in the text must not change the verdict.
TEST(CheckLibraryJsonFastPath, ChecksBookmarksAsTheyPassWithTheVerdictsOfTheWholeDocument) {
    const Piecewise pieces_of_8k({0, 8192});
    const int count = fault_copy_bookmarks();
    // With 150 bookmarks this is number 140, many pieces of 8 KiB after number 3, so an early
    // problem has long been found when the late one is read.
    const int late = count - 10;
    const std::string copy = large_copy(count);
    const std::string collections =
        "  \"collections\": [\n    {\"uid\": \"c-1\", \"name\": \"Work\", "
        "\"created_at\": \"2023-01-01T00:00:00Z\", \"position\": 0}\n  ],\n";
    // The text above has to match what large_copy writes, since a case below cuts it out and puts
    // it elsewhere.
    ASSERT_NE(copy.find(collections), std::string::npos);

    struct Change {
        std::string anchor;  // where the search for `from` starts; empty: the start
        std::string from;
        std::string to;
    };
    const auto url_of = [](int i) { return "\"url\": \"https://example.com/page/" + std::to_string(i) + "\""; };
    const auto uid_of = [](int i) { return "\"uid\": \"b-" + std::to_string(i) + "\""; };
    // The answers show what comes first. A text that does not read beats everything, then a format
    // or version that is not ours, then a bad collection or tag, and last the bookmarks, of which
    // the first bad one counts. The index counts from 1, so b-140 is reported as 141. In the two
    // cases with a late version or format, the added member x opens an array that the old closing
    // bracket of the bookmarks then ends.
    const struct {
        const char* what;
        std::vector<Change> changes;
        // A cut after this many bytes; 0: none.
        std::size_t cut_at_anchor_of_bookmark = 0;
        // Moves the collections behind the bookmarks, so a collection named by a bookmark cannot
        // be looked up yet when that bookmark passes.
        bool collections_last = false;
        std::string answer;  // a part of the answer
    } cases[] = {
        {"a bad record late",
         {{uid_of(late), url_of(late), "\"url\": \"ftp://example.com/" + std::to_string(late) + "\""}}, 0, false,
         R"({"problem":"damaged","item":"bookmark","index":)" + std::to_string(late + 1) + R"(,"damage":"bad_address","detail":"ftp://example.com/)" + std::to_string(late) + R"("})"},
        {"an early bad record, then a record that does not read",
         {{uid_of(3), url_of(3), "\"url\": \"ftp://example.com/3\""},
          {uid_of(late), "\"is_favorite\": false", "\"is_favorite\": 1"}},
         0, false, R"({"problem":"damaged","item":"file","index":0,"damage":"structure",)"},
        {"two bad records: the first counts",
         {{uid_of(3), "\"created_at\": \"2024-01-01T10:00:00.000Z\"", "\"created_at\": \"yesterday\""},
          {uid_of(late), url_of(late), "\"url\": \"ftp://example.com/" + std::to_string(late) + "\""}},
         0, false,
         R"({"problem":"damaged","item":"bookmark","index":4,"damage":"bad_date","detail":"yesterday"})"},
        {"a short uid and a short link given again late",
         {{uid_of(0), uid_of(0), "\"uid\": \"x\""},
          {uid_of(1), url_of(1), "\"url\": \"http://a.io/\""},
          {uid_of(late), url_of(late), "\"url\": \" http://a.io/\""}},
         0, false,
         R"({"problem":"damaged","item":"bookmark","index":)" + std::to_string(late + 1) + R"(,"damage":"repeated_address","detail":"http://a.io/"})"},
        {"a short uid given again late",
         {{uid_of(0), uid_of(0), "\"uid\": \"x\""}, {uid_of(late), uid_of(late), "\"uid\": \"x\""}},
         0, false,
         R"({"problem":"damaged","item":"bookmark","index":)" + std::to_string(late + 1) + R"(,"damage":"repeated_uid","detail":"x"})"},
        {"a bad collection before bad bookmarks",
         {{"", "\"name\": \"Work\"", "\"name\": \" \""},
          {uid_of(3), url_of(3), "\"url\": \"ftp://example.com/3\""}},
         0, false,
         R"({"problem":"damaged","item":"collection","index":1,"damage":"missing_name","detail":""})"},
        {"a bad tag before bad bookmarks",
         {{"", "\"2023-01-01T00:00:00Z\"]", "\"never\"]"},
          {uid_of(3), url_of(3), "\"url\": \"ftp://example.com/3\""}},
         0, false,
         R"({"problem":"damaged","item":"tag","index":1,"damage":"bad_date","detail":"never"})"},
        {"the collections after the bookmarks, one of them unknown",
         {{uid_of(late), "\"collection\": null", "\"collection\": \"c-9\""}}, 0, true,
         R"({"problem":"damaged","item":"bookmark","index":)" + std::to_string(late + 1) + R"(,"damage":"unknown_collection","detail":"c-9"})"},
        {"the collections after the bookmarks, and bad",
         {{"", "\"name\": \"Work\"", "\"name\": \"\""},
          {uid_of(late), "\"collection\": null", "\"collection\": \"c-9\""}},
         0, true,
         R"({"problem":"damaged","item":"collection","index":1,"damage":"missing_name","detail":""})"},
        {"a bad record, then a version too new at the end",
         {{"", "\"version\": 1,", ""},
          {uid_of(3), url_of(3), "\"url\": \"ftp://example.com/3\""},
          {uid_of(count - 1), "\"reading_progress\": 0.25\n    }", "\"reading_progress\": 0.25\n    }\n  ], \"version\": 2, \"x\": ["}},
         0, false, R"({"problem":"newer","version":2})"},
        {"a bad record, then a format not ours at the end",
         {{"", "\"format\": \"noral-tac\",", ""},
          {uid_of(3), url_of(3), "\"url\": \"ftp://example.com/3\""},
          {uid_of(count - 1), "\"reading_progress\": 0.25\n    }", "\"reading_progress\": 0.25\n    }\n  ], \"format\": \"Noral-tac\", \"x\": ["}},
         0, false, R"({"problem":"not_ours"})"},
        {"a bad record, then the text cut short",
         {{uid_of(3), url_of(3), "\"url\": \"ftp://example.com/3\""}}, static_cast<std::size_t>(late), false,
         R"({"problem":"not_json"})"},
    };
    for (const auto& c : cases) {
        std::string text = copy;
        if (c.collections_last) {
            text.erase(text.find(collections), collections.size());
            const auto end = text.rfind("\n  ]\n}");
            // The four characters skipped are the line break, two spaces and the bracket that
            // closes the bookmarks. The moved member gets a comma in front and loses its own comma
            // and line break at the end, as it is now the last one.
            text.insert(end + 4, ",\n" + collections.substr(0, collections.size() - 2));
        }
        // The changes are made one after the other on the same text, so an anchor has to be there
        // still after the ones before it: a case that rewrites the uid of number 0 cannot use it
        // as an anchor again.
        for (const auto& change : c.changes) {
            const auto start = change.anchor.empty() ? 0 : text.find(change.anchor);
            ASSERT_NE(start, std::string::npos) << c.what;
            const auto where = text.find(change.from, start);
            ASSERT_NE(where, std::string::npos) << c.what << ": " << change.from;
            text.replace(where, change.from.size(), change.to);
        }
        // The number is that of a bookmark: 140 ends the text just before the uid of b-140, inside
        // its open object. As 0 stands for no cut, the first bookmark cannot be chosen.
        if (c.cut_at_anchor_of_bookmark)
            text.resize(text.find(uid_of(static_cast<int>(c.cut_at_anchor_of_bookmark))));
        const auto checked = check_library_json(text);
        // A search for a part, so a case can leave out the end of an answer, as the one about
        // structure does with its detail.
        EXPECT_NE(shown(checked).find(c.answer), std::string::npos)
            << c.what << ": " << shown(checked);
        // The tree reader and the preview have to agree on the same text, so the expected answer
        // holds for all three checks.
        expect_same_answer(text, c.what);
    }
}

}  // namespace
}  // namespace nt::library_io
