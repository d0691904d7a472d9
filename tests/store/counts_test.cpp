/*
 * Runs the count and suggestion queries on a small library built row by row, then compares the
 * title collator with Node's. The library tests share a fixture whose helper hands out ids 1, 2, 3
 * and so on, so expectations can name bookmarks by the order they were added. Trashed, unfiled and
 * untriaged rows are mixed in to show which queries leave them out. The collator test needs no
 * library: it passes a list of titles to a child process and checks the sign of every pair.
 */
#include "store/counts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "store/library_test_support.hpp"
#include "store/sorting.hpp"

namespace nt::store {
namespace {

using testing::exec_or_fail;
using testing::LibraryFolder;

// Each test gets a fresh library with two collections and three tags under fixed ids. The folder
// is declared before the connection, so the connection is destroyed first, while its files still
// exist.
class CountsLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = folder.open();
        ASSERT_TRUE(opened.has_value());
        c = std::move(opened->connection);
        exec_or_fail(
            c,
            "INSERT INTO collections (id, uid, name, created_at) VALUES "
            "(1, 'a', 'A', 'x'), (2, 'b', 'B', 'x');"
            "INSERT INTO tags (id, uid, name, created_at) VALUES "
            "(1, 't1', 'zeta', 'x'), (2, 't2', 'alpha', 'x'), (3, 't3', 'trashonly', 'x')");
    }
    // domain, collection (0: none), favourite, deleted, triaged, source
    void add(std::string_view domain, std::int64_t collection, bool favorite = false,
             bool deleted = false, bool triaged = true, std::string_view source = "app") {
        // Raised before use, so the first bookmark has id 1. It is not reset when a test deletes
        // its rows.
        ++next_id;
        // Parameter ?7 fills both created_at and updated_at. The day is id % 9 + 1, a single
        // digit, so the date stays well formed for any id: bookmark 5 gets 2025-01-06 and bookmark
        // 9 gets 2025-01-01.
        auto r = c.execute(
            "INSERT INTO bookmarks (id, uid, url, title, domain, collection_id, is_favorite, "
            "created_at, updated_at, deleted_at, triaged_at, source) VALUES (?1, ?2, ?3, 't', ?4, "
            "?5, ?6, ?7, ?7, ?8, ?9, ?10)",
            next_id, "u" + std::to_string(next_id), "https://x/" + std::to_string(next_id), domain,
            collection ? std::optional<std::int64_t>(collection) : std::nullopt, favorite,
            "2025-01-0" + std::to_string(next_id % 9 + 1) + "T00:00:00.000Z",
            deleted ? std::optional<std::string>("2025-02-01T00:00:00.000Z") : std::nullopt,
            triaged ? std::optional<std::string>("2025-02-01T00:00:00.000Z") : std::nullopt,
            source);
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }

    LibraryFolder folder;
    db::Connection c;
    std::int64_t next_id = 0;
};

TEST_F(CountsLibrary, EmptyLibrary) {
    auto counts = query_bookmark_counts(c);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(*counts, BookmarkCounts{});
    EXPECT_TRUE(query_domain_counts(c)->empty());
    EXPECT_TRUE(query_tag_counts(c)->empty());
    // The query succeeds and the optional inside it is empty: an unknown bookmark id means no
    // suggestion, not an error.
    EXPECT_FALSE(suggest_collection_by_domain(c, 1)->has_value());
    // No ids gives false, not the "all of nothing" true.
    EXPECT_FALSE(*all_bookmarks_favorite(c, {}));
    auto quick = query_quick_search_counts(c, std::string("nothing here"));
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->total, 0);
    EXPECT_TRUE(quick->collections.empty());
}

TEST_F(CountsLibrary, SubCountsDomainsTagsAndFavourites) {
    add("a.com", 1, true);                           // 1
    add("a.com", 0, false, false, false, "import");  // 2 inbox, imported
    add("b.com", 0, false, true, false, "list");     // 3 trashed from the inbox
    add("b.com", 0, true, false, true, "feed");      // 4
    add("", 0, false, false, false, "list");         // 5 inbox, imported
    exec_or_fail(c,
                 "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES "
                 "(1, 1), (2, 1), (1, 2), (4, 2), (3, 3), (3, 2)");
    auto counts = query_bookmark_counts(c);
    ASSERT_TRUE(counts.has_value());
    // Bookmarks 1, 2, 4 and 5 are live, hence the leading 4. The date is that of bookmark 5: 5 % 9
    // + 1 = 6.
    EXPECT_EQ(*counts, (BookmarkCounts{4, 2, 2, "2025-01-06T00:00:00.000Z", 2, 1, 1}));

    auto domains = query_domain_counts(c);
    ASSERT_TRUE(domains.has_value());
    // The empty domain of bookmark 5 is an entry of its own beside a.com and b.com.
    ASSERT_EQ(domains->size(), 3u);
    EXPECT_EQ(domains->front(), (DomainCount{"a.com", 2}));

    // Equal counts go by name; a tag with only trashed links is left out.
    auto tags = query_tag_counts(c);
    ASSERT_TRUE(tags.has_value());
    // Tag 2 is on bookmarks 1, 3 and 4, but 3 is trashed, so it ties with tag 1 at two and comes
    // first by name despite its higher id.
    EXPECT_EQ(*tags, (std::vector<TagCount>{{2, "alpha", 2}, {1, "zeta", 2}}));

    // Trashed bookmarks are ignored, so {1, 4, 3} is true although 3 is no favourite. At least one
    // live bookmark must remain: {3} and the unknown {99} are both false.
    const struct {
        std::vector<std::int64_t> ids;
        bool all;
    } favourites[] = {{{1, 4, 3}, true}, {{1, 2}, false}, {{3}, false}, {{99}, false}, {{}, false}};
    for (const auto& f : favourites)
        EXPECT_EQ(*all_bookmarks_favorite(c, f.ids), f.all) << f.ids.size();
}

TEST_F(CountsLibrary, CollectionSuggestions) {
    const struct {
        int in_a, in_b;
        // Holds the collection, its matching bookmarks and all filed bookmarks counted: {1, 3, 4}
        // is three of four in collection 1. A 2/2 tie gives nothing, and neither does a lone
        // match, even though it is all there is.
        std::optional<CollectionSuggestion> want;
    } cases[] = {
        {3, 1, CollectionSuggestion{1, 3, 4}}, {2, 2, std::nullopt}, {1, 0, std::nullopt},
        {2, 1, CollectionSuggestion{1, 2, 3}}, {0, 0, std::nullopt},
    };
    for (const auto& k : cases) {
        exec_or_fail(c, "DELETE FROM bookmarks");
        add("site.org", 2);  // the bookmark asked about: its own collection does not count
        // Taken at once, because every later add moves next_id on.
        const std::int64_t asked = next_id;
        // Were this row counted, the {1, 0} case would see two matches in collection 1 instead of
        // one.
        add("site.org", 1, false, true);  // trashed: not counted
        add("other.org", 1);
        for (int i = 0; i < k.in_a; ++i)
            add("site.org", 1);
        for (int i = 0; i < k.in_b; ++i)
            add("site.org", 2);
        // Were this row counted, the total for {3, 1} would be 5, not 4.
        add("site.org", 0);  // not filed
        auto got = suggest_collection_by_domain(c, asked);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, k.want) << k.in_a << "/" << k.in_b;
    }
}

// The title order must agree with what the front end's collator shows. Node's ICU can be
// newer than the system's; cases where the two data versions differ would be listed here.
TEST(SortCollatorAgainstNode, AccentSensitiveEnglishOrder) {
    const std::vector<std::string> titles = {
        "apple",  "Apple",  "Äpfel",   "banana",    "Résumé",   "resume", "résumé", "Ångström",
        "Zürich", "zebra",  "naïve",   "naive",     "Ёлка",     "Елка",   "ёж",     "еж",
        "Москва", "яблоко", "Αθήνα",   "άλφα",      "αλφα",     "Ωμέγα",  "東京",   "日本語",
        "中文",   "Straße", "strasse", "10 things", "2 things", "",       "éclair", "Eclair",
        "co-op",  "coop",   "ǅemal",   "œuvre"};
    // While this is empty, every pair must agree. Pairs are ordered, so a difference would need an
    // entry for each direction.
    const std::vector<std::pair<std::string, std::string>> known_differences = {};

    testing::TempFolder temp;
    const std::string input = temp.file("titles.json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // node reads it.
    std::ofstream(input) << nlohmann::json(titles).dump();
    // With 'accent' sensitivity, letters that differ only in case compare equal and accents still
    // count, so "apple" and "Apple" must give 0. Math.sign is needed because compare promises only
    // the sign of its result.
    const std::string script =
        "const t = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
        "const c = new Intl.Collator('en', {sensitivity: 'accent'});"
        "console.log(JSON.stringify(t.map(a => t.map(b => Math.sign(c.compare(a, b))))));";
    // The script sits inside double quotes for the shell, so it must itself use only single quotes
    // and no characters the shell expands there.
    const std::string command = "node -e \"" + script + "\" " + input;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        GTEST_SKIP() << "node is not available";
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get()))
        out.append(buf, n);
    // popen starts a shell, which succeeds even where node is not installed. A missing node
    // therefore shows up here as empty output, not as a null pipe.
    if (out.empty())
        GTEST_SKIP() << "node gave no answer";
    const auto signs = nlohmann::json::parse(out);

    const auto collator = SortCollator::make("en");
    for (std::size_t i = 0; i < titles.size(); ++i) {
        for (std::size_t j = 0; j < titles.size(); ++j) {
            const auto a = *collator.sort_key(titles[i]);
            const auto b = *collator.sort_key(titles[j]);
            // Equal keys count as 0, so the test also checks that titles Node treats as the same
            // get identical keys.
            const int ours = a < b ? -1 : (a > b ? 1 : 0);
            const bool known =
                std::find(known_differences.begin(), known_differences.end(),
                          std::pair(titles[i], titles[j])) != known_differences.end();
            if (!known) {
                EXPECT_EQ(ours, signs[i][j].get<int>()) << titles[i] << " vs " << titles[j];
            }
        }
    }
}

}  // namespace
}  // namespace nt::store
