/*
 * Checks the rules for collection names, styles and tree shape, then the functions that create,
 * rename, restyle and list collections. The first three suites call plain functions on text and on
 * a parent map and need no library. The others use the library fixture, plant rows directly and
 * compare both the returned value or error kind and what the database holds afterwards.
 */
#include "store/collections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection_test_support.hpp"

namespace nt::store {
namespace {

using Kind = CollectionError::Kind;
using testing::CollectionLibraryTest;
using testing::scalar_int;

TEST(CollectionStyle, ColoursAndIcons) {
    struct Case {
        const char* text;
        bool colour;
        bool icon;
    };
    // Names count only in their exact lower-case spelling, and no text here is both a colour and
    // an icon. Emoji are judged as whole sequences with a limit on bytes: the flag has 4 + 3 + 3 +
    // 4 = 14 and passes, the family has 4 + 3 + 4 + 3 + 4 = 18 and does not. A joiner or variation
    // selector cannot start one, and the last entry holds three of the rocket's four bytes.
    const Case cases[] = {
        {"terracotta", true, false},
        {"lilac", true, false},
        {"Blue", false, false},
        {"red", false, false},
        {"folder", false, true},
        {"gamepad-2", false, true},
        {"sun", false, true},
        {"Folder", false, false},
        {"", false, false},
        {"\U0001F680", false, true},                        // rocket
        {"\U0001F3F3\uFE0F\u200D\U0001F308", false, true},  // rainbow flag, 14 bytes
        {"\u2764\uFE0F", false, true},                      // red heart
        {"\u00A9", false, true},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", false, false},  // 18 bytes
        {"\u200D\U0001F680", false, false},
        {"\uFE0F", false, false},
        {"1\uFE0F\u20E3", false, false},  // keycap starting with a digit
        {"\U0001F680a", false, false},
        {"\xF0\x9F\x9A", false, false},  // cut sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_collection_colour(c.text), c.colour) << c.text;
        EXPECT_EQ(is_collection_icon(c.text), c.icon) << c.text;
    }
}

// Trimming covers Unicode spaces such as the no-break, ideographic and em space and the line
// separator, but only at the ends; a name made of nothing else becomes empty.
TEST(CollectionNames, TrimAndLowerCase) {
    EXPECT_EQ(trim_collection_name("  Work \t"), "Work");
    EXPECT_EQ(trim_collection_name("\u00A0\u3000Reise\u2003"), "Reise");
    EXPECT_EQ(trim_collection_name(" a b "), "a b");
    EXPECT_EQ(trim_collection_name(" \u2028 "), "");
    EXPECT_EQ(lower_collection_name("ÉTÉ Straße"), "été straße");
    // Compares two results because a word can end in σ or ς: the capitals and the small letters
    // must meet in one form, whichever that is.
    EXPECT_EQ(lower_collection_name("ΣΟΦΟΣ"), lower_collection_name("σοφος"));
}

TEST(CollectionTree, ChainDepthAndHeight) {
    // 1 > 2 > 3 > 4; 5 alone; 6 <-> 7 a loop; 8 under a parent that is gone.
    const CollectionParentMap map = {
        {1, std::nullopt}, {2, 1}, {3, 2}, {4, 3}, {5, std::nullopt}, {6, 7}, {7, 6}, {8, 99},
    };
    using Ids = std::vector<std::int64_t>;
    // The chain starts with the collection itself and climbs to the top. It stops before an id it
    // has already met, so the loop gives 6, 7, and before a parent that is not in the map, so 8
    // stands alone.
    EXPECT_EQ(collection_ancestor_chain(map, 4), (Ids{4, 3, 2, 1}));
    EXPECT_EQ(collection_ancestor_chain(map, 6), (Ids{6, 7}));
    EXPECT_EQ(collection_ancestor_chain(map, 8), (Ids{8}));
    EXPECT_EQ(collection_ancestor_chain(map, 42), Ids{});
    // The depth is the length of that chain, hence 0 for an unknown id. The height counts the
    // levels from the collection down, itself included, and is 1 even for an unknown id, so a
    // depth plus a height gives the level a subtree would reach.
    EXPECT_EQ(collection_depth(map, 1), 1);
    EXPECT_EQ(collection_depth(map, 4), 4);
    EXPECT_EQ(collection_depth(map, 42), 0);
    EXPECT_EQ(collection_subtree_height(map, 1), 4);
    EXPECT_EQ(collection_subtree_height(map, 3), 2);
    EXPECT_EQ(collection_subtree_height(map, 5), 1);
    EXPECT_EQ(collection_subtree_height(map, 42), 1);
    EXPECT_EQ(collection_subtree_height(map, 6), 2);
    // Asks whether the first id is in the chain of the second. A collection is in its own chain,
    // but 42 has no chain, and 99 is named as a parent without being in the map.
    EXPECT_TRUE(is_in_collection_ancestor_chain(map, 1, 4));
    EXPECT_TRUE(is_in_collection_ancestor_chain(map, 4, 4));
    EXPECT_FALSE(is_in_collection_ancestor_chain(map, 4, 1));
    EXPECT_FALSE(is_in_collection_ancestor_chain(map, 42, 42));
    EXPECT_FALSE(is_in_collection_ancestor_chain(map, 99, 8));
}

using CreateCollectionTest = CollectionLibraryTest;

// Each case that breaks two rules shows which is tested first. The name is compared trimmed, in
// lower case and over the whole library, so level 3 is taken although the parent 999 does not
// exist.
TEST_F(CreateCollectionTest, RefusalsWriteNothing) {
    const auto top = add("Été");
    const auto level2 = add("Level 2", top);
    const auto level3 = add("Level 3", level2);
    struct Case {
        const char* name;
        std::optional<std::int64_t> parent;
        std::optional<std::string> color;
        std::optional<std::string> icon;
        Kind kind;
    };
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, std::nullopt, Kind::EmptyName},
        {" \t\u3000 ", std::nullopt, std::nullopt, std::nullopt, Kind::EmptyName},
        // The name is checked before the style, the style before the library.
        {" ", std::nullopt, "red", std::nullopt, Kind::EmptyName},
        {"New", std::nullopt, "red", std::nullopt, Kind::BadStyle},
        {"New", std::nullopt, std::nullopt, "folders", Kind::BadStyle},
        {"ÉTÉ", std::nullopt, "pink", std::nullopt, Kind::BadStyle},
        {"ÉTÉ", std::nullopt, std::nullopt, std::nullopt, Kind::NameTaken},
        {"  level 3 ", 999, std::nullopt, std::nullopt, Kind::NameTaken},
        {"New", 999, std::nullopt, std::nullopt, Kind::NotFound},
        {"New", level3, std::nullopt, std::nullopt, Kind::TooDeep},
    };
    // Compared once after the loop, since a row written by one of the refused calls would still be
    // there.
    const std::string before = snapshot();
    for (const auto& k : cases) {
        auto r = create_collection_checked(c, k.name, k.parent, k.color, k.icon);
        ASSERT_FALSE(r.has_value()) << k.name;
        EXPECT_EQ(r.error().kind, k.kind) << k.name;
        EXPECT_FALSE(c.in_transaction());
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CreateCollectionTest, StoresTrimmedNameAndStyle) {
    const auto top = add("Top");
    // A child of this one is at level 3, the deepest place that is allowed.
    const auto level2 = add("Level 2", top);
    auto r = create_collection_checked(c, "  Reading list \u2003", level2, "ochre", "\U0001F680");
    ASSERT_TRUE(r.has_value()) << collection_error_message(r.error());
    EXPECT_EQ(r->name, "Reading list");
    EXPECT_EQ(r->color, "ochre");
    EXPECT_EQ(r->icon, "\U0001F680");
    EXPECT_EQ(r->count, 0);
    EXPECT_EQ(r->parent_id, level2);
    // There are no keyed siblings to follow, so the new collection gets neither key nor position.
    EXPECT_EQ(r->position, std::nullopt);
    // The length of a time such as 2025-01-01T00:00:00.000Z.
    EXPECT_EQ(r->created_at.size(), 24u);
    EXPECT_EQ(testing::text_of(c,
                               "SELECT name || '/' || color || '/' || parent_id FROM "
                               "collections WHERE id = " +
                                   std::to_string(r->id)),
              "Reading list/ochre/" + std::to_string(level2));
    // A UUID in text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(
        scalar_int(
            c, ("SELECT length(uid) FROM collections WHERE id = " + std::to_string(r->id)).c_str()),
        36);
}

TEST_F(CreateCollectionTest, KeyFollowsTheKeyedSiblings) {
    const auto keyed_parent = add("Keyed");
    add("a", keyed_parent, "G");
    add("b", keyed_parent, "V");
    add("c", keyed_parent, "l");
    add("d", keyed_parent);  // unkeyed siblings do not count
    auto in_keyed = create_collection_checked(c, "New", keyed_parent, std::nullopt, std::nullopt);
    ASSERT_TRUE(in_keyed.has_value());
    // Positions count from 0 over the keyed siblings only: G, V and l take 0 to 2. The key t comes
    // after l, so the new collection still displays before the unkeyed d.
    EXPECT_EQ(in_keyed->position, 3);
    EXPECT_EQ(key_of(in_keyed->id), "t");

    const auto plain_parent = add("Plain");
    add("x", plain_parent);
    auto in_plain = create_collection_checked(c, "Other", plain_parent, std::nullopt, std::nullopt);
    ASSERT_TRUE(in_plain.has_value());
    EXPECT_EQ(in_plain->position, std::nullopt);
    EXPECT_EQ(key_of(in_plain->id), std::nullopt);

    // A largest key that is not valid is extended rather than ignored.
    const auto odd_parent = add("Odd");
    add("y", odd_parent, "a-b");
    // Calls the insert without the checks that create_collection_checked makes first.
    auto in_odd = insert_collection_last(c, "Z", odd_parent, std::nullopt, std::nullopt);
    ASSERT_TRUE(in_odd.has_value());
    // Adding to the end of a key always gives a greater one, so this sorts last even though a-b is
    // not valid.
    EXPECT_EQ(key_of(in_odd->id), "a-bV");
    EXPECT_EQ(in_odd->position, 1);
}

using EditCollectionTest = CollectionLibraryTest;

TEST_F(EditCollectionTest, Rename) {
    const auto work = add("Work");
    add("Ärger");
    struct Case {
        std::int64_t id;
        const char* name;
        std::optional<Kind> kind;
        const char* stored;
    };
    // The cases run in order on one library, and stored is the name of work after each of them,
    // including the one that aims at id 999. Names clash without regard to case, but a collection
    // does not clash with itself, so a change of case alone goes through.
    const Case cases[] = {
        {work, "   ", Kind::EmptyName, "Work"},
        {work, "ärger", Kind::NameTaken, "Work"},
        {999, "Fresh", Kind::NotFound, "Work"},
        {work, " WORK ", std::nullopt, "WORK"},  // its own name in another case
        {work, "Jobs", std::nullopt, "Jobs"},
    };
    for (const auto& k : cases) {
        auto r = rename_collection_checked(c, k.id, k.name);
        if (k.kind) {
            ASSERT_FALSE(r.has_value()) << k.name;
            EXPECT_EQ(r.error().kind, *k.kind) << k.name;
        } else {
            EXPECT_TRUE(r.has_value()) << k.name;
        }
        EXPECT_EQ(
            testing::text_of(c, "SELECT name FROM collections WHERE id = " + std::to_string(work)),
            k.stored);
        EXPECT_FALSE(c.in_transaction());
    }
}

TEST_F(EditCollectionTest, Style) {
    const auto id = add("Work");
    ASSERT_TRUE(update_collection_style(c, id, "blue", "star").has_value());
    // No WHERE is needed, as the library holds a single collection.
    EXPECT_EQ(testing::text_of(c, "SELECT color || icon FROM collections"), "bluestar");

    auto bad = update_collection_style(c, id, "blue", "stars");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, Kind::BadStyle);
    // No style is given, so the unknown id is the only thing that can be refused.
    auto gone = update_collection_style(c, 999, std::nullopt, std::nullopt);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, Kind::NotFound);

    // Absent values clear.
    ASSERT_TRUE(update_collection_style(c, id, std::nullopt, "\u2764\uFE0F").has_value());
    EXPECT_EQ(scalar_int(c, "SELECT color IS NULL FROM collections"), 1);
    ASSERT_TRUE(update_collection_style(c, id, std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(scalar_int(c, "SELECT icon IS NULL FROM collections"), 1);
}

TEST_F(EditCollectionTest, NameTakenComparesInLowerCaseOverTheWholeLibrary) {
    const auto top = add("Top");
    // Placed at level 3 to show that the search is not limited to siblings or the top level.
    const auto deep = add("Ünïcode Name", add("Mid", top));
    struct Case {
        const char* name;
        std::optional<std::int64_t> except;
        bool taken;
    };
    // Case is ignored but accents are not, so Unicode Name is free. The ends are compared as
    // given, so a caller has to trim first. The except id is the collection being renamed.
    const Case cases[] = {
        {"ünïcode name", std::nullopt, true}, {"ÜNÏCODE NAME", std::nullopt, true},
        {"ÜNÏCODE NAME", deep, false},        {"Unicode Name", std::nullopt, false},
        {"top ", std::nullopt, false},  // ends are not trimmed here
        {"TOP", std::nullopt, true},
    };
    for (const auto& k : cases) {
        auto r = collection_name_taken(c, k.name, k.except);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, k.taken) << k.name;
    }
}

using ListCollectionsTest = CollectionLibraryTest;

// Children follow their parent directly, each group in display order. Rows that no walk from a
// proper top level would reach must still be listed: the orphan and the collection that is its own
// parent stand in name order after the others, and the loop comes last although its names would
// sort before orphan.
TEST_F(ListCollectionsTest, TreeOrderWithCounts) {
    const auto b = add("b top");
    const auto a = add("A top");
    const auto keyed = add("z keyed top", std::nullopt, "V");
    const auto b2 = add("b2", b);
    const auto b1 = add("b1", b, "G");
    const auto b1x = add("b1x", b1);
    const auto loop1 = add("loop 1");
    const auto loop2 = add("loop 2", loop1);
    // The loop needs a second step, because loop 2 cannot name loop 1 as its parent before that
    // row exists.
    set_parent(loop1, loop2);
    const auto orphan = add_orphan("orphan", 12345);
    const auto self = add("self");
    set_parent(self, self);
    add_bookmark("https://a.example/1", b1);
    add_bookmark("https://a.example/2", b1);
    add_bookmark("https://a.example/3", b1, true);
    add_bookmark("https://a.example/4", b);
    add_bookmark("https://a.example/5", std::nullopt);

    auto list = query_collections_with_counts(c);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    std::vector<std::int64_t> ids;
    for (const auto& col : *list)
        ids.push_back(col.id);
    EXPECT_EQ(ids,
              (std::vector<std::int64_t>{keyed, a, b, b1, b1x, b2, orphan, self, loop1, loop2}));
    for (const auto& col : *list) {
        // Only a collection's own bookmarks outside the trash count. b1 has three with one in the
        // trash, so 2; b has 1, without those of its child b1.
        const std::int64_t expected = col.id == b1 ? 2 : col.id == b ? 1 : 0;
        EXPECT_EQ(col.count, expected) << col.name;
        // A position is given only to keyed collections. Both of them are the only keyed one among
        // their siblings, hence 0.
        EXPECT_EQ(col.position.has_value(), col.id == keyed || col.id == b1) << col.name;
        if (col.position) {
            EXPECT_EQ(*col.position, 0);
        }
    }
    EXPECT_EQ((*list)[0].parent_id, std::nullopt);
    // Index 3 is b1, listed right after its parent.
    EXPECT_EQ((*list)[3].parent_id, b);
}

TEST_F(ListCollectionsTest, PositionsCountKeyedSiblingsOfTheSameParent) {
    // Two parents with three keyed children each, keys inserted out of order, and an unkeyed
    // child between them in name order; the top level has keyed parents of its own.
    const auto p2 = add("p2", std::nullopt, "H");
    const auto p1 = add("p1", std::nullopt, "D");
    const auto p3 = add("p3 plain");
    const auto p1c = add("p1 c", p1, "V");
    const auto p1a = add("p1 a", p1, "G");
    const auto p1plain = add("p1 plain", p1);
    const auto p1b = add("p1 b", p1, "M");
    const auto p2b = add("p2 b", p2, "a1");
    // A key counts for the position by being there: a0 is not a valid key for a move, yet it takes
    // position 0 here.
    const auto p2a = add("p2 a", p2, "a0");
    const auto p2c = add("p2 c", p2, "a2");
    const auto p3a = add("p3 a", p3, "V");

    auto list = query_collections_with_counts(c);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> got;
    for (const auto& col : *list)
        got.emplace_back(col.id, col.position);
    // The count starts again at 0 under each parent and is not disturbed by the walk into a
    // subtree: p2 is still 1 after the four children of p1. An unkeyed parent such as p3 can have
    // a keyed child.
    const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> want{
        {p1, 0},  {p1a, 0}, {p1b, 1},     {p1c, 2},         {p1plain, std::nullopt},
        {p2, 1},  {p2a, 0}, {p2b, 1},     {p2c, 2},         {p3, std::nullopt},
        {p3a, 0},
    };
    EXPECT_EQ(got, want);
}

// The path runs from the top down to the collection itself. An unknown id is not an error but
// gives an empty path.
TEST_F(ListCollectionsTest, NamePath) {
    const auto a = add("A");
    const auto b = add("B", a);
    const auto cc = add("C", b);
    auto path = collection_name_path(c, cc);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, (std::vector<std::string>{"A", "B", "C"}));
    auto unknown = collection_name_path(c, 999);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_TRUE(unknown->empty());
}

}  // namespace
}  // namespace nt::store
