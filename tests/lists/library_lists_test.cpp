// Preview, import and the list builder against a real library file.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "lists/bundle.hpp"
#include "lists/export.hpp"
#include "lists/format.hpp"
#include "lists/import.hpp"
#include "lists/preview.hpp"
#include "store/collections.hpp"
#include "store/link_lookups.hpp"
#include "store/library_test_support.hpp"

namespace nt::lists {
namespace {

using Json = nlohmann::json;
using records::ListCollection;
using records::ListImportOptions;
using store::testing::exec_or_fail;
using store::testing::scalar_int;
using store::testing::text_of;

// Gives each test a library file of its own in a temporary folder, with an open connection and
// short ways to fill it. The helpers that return a value use EXPECT, because ASSERT works only in
// functions that return void.
class ListLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        path = temp.file("noraltac.db");
        store::testing::build_library(path, 15);
        c = store::testing::open_fixture(path);
    }

    // Uses the address as the title too and makes a random uid, so callers need to pass only what
    // their test looks at. A trashed bookmark is a normal row with deleted_at set.
    std::int64_t add_bookmark(const std::string& url, bool trashed = false) {
        auto r = c.execute(
            "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) VALUES "
            "(lower(hex(randomblob(16))), ?1, ?1, 'd', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z', ?2)",
            url, trashed ? std::optional<std::string>("2024-01-02T00:00:00.000Z") : std::nullopt);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return c.last_insert_rowid();
    }

    // Goes through the store's own insert, so the collection is set up as the program would do it.
    // Returns 0 when the insert fails, after marking the test as failed.
    std::int64_t add_collection(const std::string& name) {
        auto r = store::insert_collection_last(c, name, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->id : 0;
    }

    // For documents that must be accepted. After a refusal the test is marked as failed and goes
    // on with an empty list.
    ParsedList parse(const Json& doc) {
        auto r = parse_list_file(doc.dump());
        EXPECT_TRUE(r);
        return r ? *r : ParsedList{};
    }

    // For imports that must succeed. Tests that expect a failure call import_list_into_library
    // directly, because this helper would count the error against them.
    ListImportResult import(const ParsedList& list, ListImportOptions options,
                            std::vector<std::pair<std::uint32_t, std::uint32_t>>* progress = nullptr) {
        auto r = import_list_into_library(c, list, options, [&](std::uint32_t done, std::uint32_t total) {
            if (progress)
                progress->emplace_back(done, total);
        });
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : ListImportResult{};
    }

    // Members are destroyed in reverse order, so the connection is closed before the folder that
    // holds its file goes away. Keep the connection declared after the folder.
    db::testing::TempFolder temp;
    std::string path;
    db::Connection c;
};

// Leaves the "sections" key out when none are given, so the document is one without sections and
// not one with null.
Json doc_of(Json items, Json sections = nullptr) {
    Json d{{"format", "noral"}, {"app", "tac"}, {"kind", "list"}, {"version", "1.0"}, {"title", "Shared"}};
    d["items"] = std::move(items);
    if (!sections.is_null())
        d["sections"] = std::move(sections);
    return d;
}

// Leaves "tags" out when there are none. The tests use this to have a link without the key, as a
// plain shared list would.
Json link(const std::string& url, Json tags = Json::array()) {
    Json j{{"type", "link"}, {"url", url}};
    if (!tags.empty())
        j["tags"] = std::move(tags);
    return j;
}

// The default is an import into no collection. The other options keep their own defaults until a
// test sets them.
ListImportOptions options(ListCollection collection = {ListCollection::None{}}) {
    ListImportOptions o;
    o.collection = std::move(collection);
    return o;
}

TEST_F(ListLibrary, PreviewGroupsAndStatuses) {
    const std::int64_t saved = add_bookmark("https://example.com/saved");
    const std::int64_t trashed = add_bookmark("https://example.com/trashed", true);
    // Two collections match the list's title "Shared" when case is ignored. The preview must name
    // the one made first, with its name as it is stored.
    const std::int64_t first = add_collection("shared");
    add_collection("SHARED");
    ASSERT_TRUE(c.execute("INSERT INTO feeds (uid, url, destination, created_at, updated_at) VALUES "
                          "('feed-1', 'https://example.com/feed', 'feeds', 'x', 'x')"));
    // "Alpha" comes twice and must end up as one group. The last section has only feeds, to show
    // that such a group gets no tag.
    Json sections = Json::array({
        Json{{"name", "Alpha"}, {"items", Json::array({link("https://example.com/saved")})}},
        Json{{"name", "BETA"}, {"items", Json::array({link("https://example.com/trashed")})}},
        Json{{"name", "Alpha"}, {"items", Json::array({link("https://example.com/other")})}},
        Json{{"name", "Only feeds"},
             {"items", Json::array({Json{{"type", "feed"}, {"url", "https://example.com/feed"}},
                                    Json{{"type", "feed"}, {"url", "https://example.com/new-feed"}, {"title", "N"}}})}},
    });
    auto list = parse(doc_of(Json::array({link("https://example.com/loose")}), sections));
    // A source made only of spaces becomes an empty one.
    auto p = build_list_preview(c, list, "   ");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->source, "");
    // Saved, trashed, other and loose make four links, which then split into one saved, one in the
    // trash and two new. Feeds are counted apart.
    EXPECT_EQ(p->links, 4u);
    EXPECT_EQ(p->already_saved, 1u);
    EXPECT_EQ(p->in_trash, 1u);
    EXPECT_EQ(p->new_links, 2u);
    EXPECT_EQ(p->feeds_followed, 1u);
    ASSERT_EQ(p->new_feeds.size(), 1u);
    EXPECT_EQ(p->new_feeds[0].url, "https://example.com/new-feed");
    EXPECT_EQ(p->new_feeds[0].section, "Only feeds");
    ASSERT_TRUE(p->existing_collection);
    EXPECT_EQ(p->existing_collection->id, first);
    EXPECT_EQ(p->existing_collection->name, "shared");
    ASSERT_EQ(p->groups.size(), 4u);
    // The group without a name always comes first.
    EXPECT_EQ(p->groups[0].name, std::nullopt);
    EXPECT_EQ(p->groups[0].tag, std::nullopt);
    EXPECT_EQ(p->groups[1].name, "Alpha");
    EXPECT_EQ(p->groups[1].tag, "alpha");
    // Holds the links of both "Alpha" sections, in file order: first the saved one, then the new
    // one.
    ASSERT_EQ(p->groups[1].items.size(), 2u);
    EXPECT_EQ(p->groups[1].items[0].bookmark_id, saved);
    EXPECT_EQ(p->groups[1].items[1].status, records::PreviewItemStatus::new_);
    EXPECT_EQ(p->groups[2].tag, "beta");
    // A link in the trash still points to its bookmark, though it is counted apart from the saved
    // ones.
    EXPECT_EQ(p->groups[2].items[0].bookmark_id, trashed);
    EXPECT_EQ(p->groups[3].name, "Only feeds");
    EXPECT_EQ(p->groups[3].tag, std::nullopt);
    EXPECT_EQ(p->groups[3].items[0].feed_uid, "feed-1");
    // The four links without the loose one, which belongs to no section.
    EXPECT_EQ(p->sectioned_links, 3u);
    // A source that is too long is cut to 255 characters and does not make the preview fail.
    auto long_source = build_list_preview(c, list, std::string(300, 's'));
    ASSERT_TRUE(long_source);
    EXPECT_EQ(long_source->source.size(), 255u);
}

TEST_F(ListLibrary, FoldedCollectionNames) {
    const std::int64_t id = add_collection("\u0415\u043B\u043A\u0430");
    auto found = find_collection_by_folded_name(c, "  \u0451\u043B\u043A\u0410 ");
    // The result has two layers: the outer one fails on a database error, the inner one is empty
    // when no collection matches.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, id);
    // The start of the name alone is no match, so the comparison is of whole names.
    found = find_collection_by_folded_name(c, "\u0435\u043B\u043A");
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value());
}

TEST_F(ListLibrary, ImportCollectionsAndLeaveOut) {
    auto list = parse(doc_of(Json::array(
        {link("https://example.com/1"), link("https://example.com/2"), link("https://example.com/3")})));
    const std::int64_t before = scalar_int(c, "SELECT count(*) FROM collections");
    // The name comes with spaces and is stored without them, as "Fresh".
    auto made = import(list, options({ListCollection::New{" Fresh "}}));
    EXPECT_EQ(made.report.added, 3u);
    ASSERT_TRUE(made.report.collection_id);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections"), before + 1);
    EXPECT_EQ(text_of(c, "SELECT name FROM collections WHERE id = " + std::to_string(*made.report.collection_id)),
              "Fresh");
    // All three bookmarks carry the same time, so the import takes it once and not for each row.
    EXPECT_EQ(scalar_int(c, "SELECT count(DISTINCT created_at) FROM bookmarks WHERE source = 'list'"), 1);
    // Without to_inbox a bookmark counts as sorted from the moment it is made. The to_inbox case
    // below leaves triaged_at null.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE triaged_at = created_at"), 3);
    // A link without a title gets its address as title, and the title of the list is kept as the
    // name of the source.
    EXPECT_EQ(text_of(c, "SELECT title FROM bookmarks WHERE url = 'https://example.com/1'"), "https://example.com/1");
    EXPECT_EQ(text_of(c, "SELECT source_name FROM bookmarks WHERE url = 'https://example.com/1'"), "Shared");

    // Again: everything already saved, the same-named collection is reused, nothing made.
    auto again = import(list, options({ListCollection::New{"FRESH"}}));
    EXPECT_EQ(again.report.added, 0u);
    EXPECT_EQ(again.report.already_saved, 3u);
    EXPECT_EQ(again.report.collection_id, made.report.collection_id);

    // No link is new here, so the collection "Other" is not made and the report names none. A
    // collection that already exists is still reported, as "FRESH" shows.
    auto none_made = import(list, options({ListCollection::New{"Other"}}));
    EXPECT_EQ(none_made.report.collection_id, std::nullopt);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections"), before + 1);

    // An id that does not exist fails the import before anything stays behind. The link must not
    // be saved outside a collection instead.
    auto missing = import_list_into_library(c, parse(doc_of(Json::array({link("https://example.com/9")}))),
                                            options({ListCollection::Existing{9999}}), nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE url = 'https://example.com/9'"), 0);

    auto left = options();
    left.to_inbox = true;
    // The addresses to leave out are compared as exact text. The one for "b" has its host in
    // capitals, so it matches nothing and "b" is imported.
    left.leave_out = {"https://example.com/a", "https://EXAMPLE.com/b"};
    auto out = import(parse(doc_of(Json::array({link("https://example.com/a"), link("https://example.com/b")}))), left);
    EXPECT_EQ(out.report.added, 1u);
    EXPECT_EQ(scalar_int(c, "SELECT triaged_at IS NULL FROM bookmarks WHERE url = 'https://example.com/b'"), 1);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE url = 'https://example.com/a'"), 0);
}

TEST_F(ListLibrary, ImportTagsAndRevisions) {
    const std::int64_t id = add_bookmark("https://example.com/saved");
    const std::int64_t trashed = add_bookmark("https://example.com/trashed", true);
    // The section name equals one of the new link's own tags once it is in lower case, so that
    // link must end with two tags and not three.
    Json sections = Json::array({Json{
        {"name", "Reading List"},
        {"items", Json::array({link("https://example.com/new", {"news", "reading list"}),
                               link("https://example.com/saved", {"news"}), link("https://example.com/trashed", {"x"})})}}});
    auto list = parse(doc_of(Json::array(), sections));
    auto o = options();
    o.sections_as_tags = true;
    o.existing_links = records::ExistingLinks::add_tags;
    auto out = import(list, o);
    EXPECT_EQ(out.report.added, 1u);
    EXPECT_EQ(out.report.in_trash, 1u);
    EXPECT_EQ(text_of(c, "SELECT group_concat(name, '|') FROM (SELECT t.name FROM bookmark_tags bt JOIN tags t ON "
                         "t.id = bt.tag_id JOIN bookmarks b ON b.id = bt.bookmark_id WHERE b.url = "
                         "'https://example.com/new' ORDER BY t.name)"),
              "news|reading list");
    // The saved bookmark gains "news" and the section's tag. Its revision reads 2 here and must
    // still read 2 after the second import, which brings nothing new.
    EXPECT_EQ(scalar_int(c, "SELECT revision FROM bookmarks WHERE id = " + std::to_string(id)), 2);
    // add_tags does not reach into the trash: the trashed bookmark is reported but gets neither
    // "x" nor the section's tag.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags WHERE bookmark_id = " + std::to_string(trashed)), 0);
    // The same tags again change nothing.
    import(list, o);
    EXPECT_EQ(scalar_int(c, "SELECT revision FROM bookmarks WHERE id = " + std::to_string(id)), 2);

    Json own = Json::array();
    for (int i = 0; i < 19; ++i)
        own.push_back("own" + std::to_string(i));
    // The same address in two sections is one link with two section names. With its 19 own tags
    // that makes 21, one more than a bookmark may have.
    Json two = Json::array({Json{{"name", "S1"}, {"items", Json::array({link("https://example.com/t", own)})}},
                            Json{{"name", "S2"}, {"items", Json::array({link("https://example.com/t")})}}});
    auto tagged = import(parse(doc_of(Json::array(), two)), o);
    ASSERT_EQ(tagged.new_ids.size(), 1u);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags WHERE bookmark_id = " + std::to_string(tagged.new_ids[0])),
              20);
    // The two section tags have their place, so the cut falls on the last of the link's own tags:
    // 2 + 18 make the 20, and own18 is left out.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id WHERE t.name = "
                            "'own18' AND bt.bookmark_id = " +
                                std::to_string(tagged.new_ids[0])),
              0);
}

TEST_F(ListLibrary, ImportProgressAndFeeds) {
    Json items = Json::array();
    for (int i = 0; i < 250; ++i)
        items.push_back(link("https://example.com/p" + std::to_string(i)));
    items.push_back(Json{{"type", "feed"}, {"url", "https://example.com/f1"}, {"title", "One"}});
    items.push_back(Json{{"type", "feed"}, {"url", "https://example.com/f2"}});
    items.push_back(Json{{"type", "feed"}, {"url", "https://example.com/f3"}});
    auto list = parse(doc_of(items));
    auto o = options();
    // The first address is trimmed before it is compared. The last one is not in the list and is
    // ignored, so only feeds the list itself offers can be followed.
    o.follow_feeds = {"  https://example.com/f1 ", "https://example.com/f2", "https://nowhere.example/"};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
    auto out = import(list, o, &progress);
    // Progress comes after each hundred links and once more at the end. The total is 250 because
    // the three feeds are not part of it.
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 250}, {200, 250}, {250, 250}}));
    EXPECT_EQ(out.report.feeds_followed, 2u);
    // Only the first of the two followed feeds has a title in the list. It is handed back in the
    // result and not written to the row, which is why both rows have a null title.
    ASSERT_EQ(out.feed_titles.size(), 1u);
    EXPECT_EQ(out.feed_titles[0].second, "One");
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM feeds WHERE title IS NULL"), 2);
    auto again = import(list, o);
    EXPECT_EQ(again.report.feeds_already, 2u);
    EXPECT_EQ(again.report.already_saved, 250u);
}

TEST_F(ListLibrary, FailedImportLeavesNothing) {
    auto list = parse(doc_of(Json::array({link("https://example.com/1"), link("https://example.com/2")})));
    // The second insert hits a trigger that refuses it.
    exec_or_fail(c, "CREATE TRIGGER refuse BEFORE INSERT ON bookmarks WHEN NEW.url = 'https://example.com/2' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The call goes around the import helper, since an error is what this test wants. Passing null
    // shows that progress is optional.
    auto r = import_list_into_library(c, list, options({ListCollection::New{"Made"}}), nullptr);
    ASSERT_FALSE(r);
    // The first link was acceptable on its own, but the import stands or falls as a whole, so
    // neither it nor the collection remains.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks"), 0);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections WHERE name = 'Made'"), 0);
}

TEST_F(ListLibrary, BundleBuildsAReadableList) {
    const std::int64_t col = add_collection("Reading");
    const std::int64_t a = add_bookmark("https://www.example.com/a?x=1&y=2");
    const std::int64_t b = add_bookmark("https://example.com/a?y=2&x=1");
    const std::int64_t gone = add_bookmark("https://example.com/gone", true);
    // Notes made only of spaces count as none, so the list shows the description "Desc".
    exec_or_fail(c, "UPDATE bookmarks SET notes = '  ', description = 'Desc' WHERE id = " + std::to_string(a));
    // The names are padded to two digits, so the order by name is also the order by number: of
    // tag00 to tag24 the first 20 end at tag19.
    for (int i = 0; i < 25; ++i) {
        exec_or_fail(c, "INSERT INTO tags (uid, name, created_at) VALUES ('t" + std::to_string(i) + "', 'tag" +
                            (i < 10 ? "0" : "") + std::to_string(i) + "', 'x')");
        exec_or_fail(c, "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (" + std::to_string(a) + ", " +
                            std::to_string(c.last_insert_rowid()) + ")");
    }
    records::BundleModel model;
    model.title = "  My Reading — List!  ";
    model.feeds_section = "Feeds";
    model.links_word = "links";
    records::BundleSection s;
    // This name must not be used while the collection exists. The list read back has the
    // collection's own name, "Reading".
    s.name = "fallback";
    s.origin = {records::BundleOrigin::Collection{col}};
    // Four items and four outcomes: the first is written, the second is a repeat, the third is in
    // the trash and the fourth is an unknown feed. Only the last two count as left out, so the
    // repeat appears in neither number.
    s.items = {{records::BundleItem::Bookmark{a, true}}, {records::BundleItem::Bookmark{b, false}},
               {records::BundleItem::Bookmark{gone, false}}, {records::BundleItem::Feed{"nope"}}};
    model.sections = {s};
    auto built = build_list_bundle(c, model, {}, "Noral Tac 1.0.0", " en ", "2024-05-06");
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(built->items, 1u);
    EXPECT_EQ(built->left, 2u);
    EXPECT_EQ(built->too_big, std::nullopt);
    ASSERT_FALSE(built->text.empty());
    EXPECT_EQ(built->text.back(), '\n');
    // Reading the text back with the real reader shows that what is built here is also accepted
    // there, without tying the test to the layout of the text.
    auto read = parse_list_file(built->text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "My Reading — List!");
    // The id comes from the title: lower case, with a single hyphen for each run of spaces and
    // signs and none at the end.
    EXPECT_EQ(read->id, "my-reading-list");
    EXPECT_EQ(read->language, "en");
    EXPECT_EQ(read->updated, "2024-05-06");
    ASSERT_EQ(read->links.size(), 1u);
    EXPECT_EQ(read->links[0].description, "Desc");
    EXPECT_EQ(read->links[0].tags.size(), 20u);
    EXPECT_EQ(read->links[0].tags.back(), "tag19");
    EXPECT_EQ(read->links[0].sections, (std::vector<std::string>{"Reading"}));

    records::BundleModel empty;
    empty.title = "Nothing";
    // "english_US" is not a valid language tag, so the key is left out and the list is still
    // built. "items" is written even when it is empty, while "sections" is not.
    auto nothing = build_list_bundle(c, empty, {}, "g", "english_US", "2024-05-06");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->text.find("\"sections\""), std::string::npos);
    EXPECT_EQ(nothing->text.find("\"language\""), std::string::npos);
    EXPECT_NE(nothing->text.find("\"items\": []"), std::string::npos);
}

// Names that Windows reserves for devices get "-list" after the reserved part, whatever their case
// and even with an extension: "AUX.txt" becomes "AUX-list.txt.ntac". The whole part must match, so
// "console", "com10" and "con1" stay as they are, while "com" with a superscript two is reserved
// as well.
TEST(ListFileNames, Table) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Reading.NTAC", "Reading.ntac"},
        {" . . ", "list.ntac"},
        {"a/b:c?\"d\"", "abcd.ntac"},
        {"con", "con-list.ntac"},
        {"Nul", "Nul-list.ntac"},
        {"AUX.txt", "AUX-list.txt.ntac"},
        {"com1", "com1-list.ntac"},
        {"LPT9", "LPT9-list.ntac"},
        {"com\u00B2", "com\u00B2-list.ntac"},
        {"console", "console.ntac"},
        {"com10", "com10.ntac"},
        {"con1", "con1.ntac"},
        {std::string(100, 'n'), std::string(64, 'n') + ".ntac"},
        {"a\u202Eb", "ab.ntac"},
    };
    // Forbidden and invisible characters are dropped, not replaced. A name with nothing left
    // becomes "list", and a long one is cut to 64 characters before the extension.
    for (const auto& c : cases)
        EXPECT_EQ(list_file_name_from_name(c.in), c.out) << c.in;
    // An id with no usable character gives the same fallback as an empty one.
    EXPECT_EQ(list_file_name_from_id(""), "list.ntac");
    EXPECT_EQ(list_file_name_from_id("?!"), "list.ntac");
    EXPECT_EQ(list_file_name_from_id("My List"), "my-list.ntac");
    // The slug is cut to 64 characters, so neither the rest of the letters nor the final hyphen
    // remains.
    EXPECT_EQ(list_slug(std::string(80, 'a') + "-"), std::string(64, 'a'));
}

}  // namespace
}  // namespace nt::lists

namespace nt::lists {
namespace {

TEST_F(ListLibrary, LinksLookedUpByExactAddress) {
    const std::int64_t col = add_collection("C");
    const std::int64_t saved = add_bookmark("https://example.com/a");
    add_bookmark("https://example.com/t", true);
    exec_or_fail(c, "UPDATE bookmarks SET collection_id = " + std::to_string(col) + " WHERE id = " +
                        std::to_string(saved));
    // One prepared statement serves all the links, so it has to be usable again after each lookup,
    // whether or not a row was found.
    auto st = c.prepare(store::k_look_up_link_sql);
    ASSERT_TRUE(st);
    // Only the first and third are in the library. The second differs by a slash at the end and
    // the fourth by the case of its host, and this lookup does not treat them as equal.
    const std::vector<std::string_view> links = {"https://example.com/a", "https://example.com/a/",
                                                 "https://example.com/t", "https://EXAMPLE.com/a"};
    auto entries = store::look_up_links_in_library(*st, links);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 4u);
    EXPECT_TRUE((*entries)[0].saved);
    EXPECT_EQ((*entries)[0].collection_id, col);
    EXPECT_FALSE((*entries)[1].saved);
    // A bookmark in the trash counts as saved and is marked as trashed, so a caller has to look at
    // both values.
    EXPECT_TRUE((*entries)[2].saved && (*entries)[2].in_trash);
    EXPECT_FALSE((*entries)[3].saved);

    std::vector<ParsedFeed> feeds(3);
    feeds[0].url = "https://f/1";
    feeds[1].url = "https://f/2";
    feeds[1].section = "S";
    feeds[2].url = "https://f/3";
    // Statuses belong to feeds by position, and there is one fewer than there are feeds. The first
    // feed is already followed and the third has no status, so only the second is collected,
    // together with its section.
    const std::vector<records::PreviewItemStatus> statuses = {records::PreviewItemStatus::followed,
                                                              records::PreviewItemStatus::new_};
    auto fresh = collect_new_list_feeds(feeds, statuses);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].url, "https://f/2");
    EXPECT_EQ(fresh[0].section, "S");
}

}  // namespace
}  // namespace nt::lists
