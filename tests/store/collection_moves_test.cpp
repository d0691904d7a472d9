/*
 * Runs move_collection_in_tree and delete_collection_lift_children against a library in a folder
 * and checks the rows they leave. Trees are planted with add, which writes rows directly, so a
 * test can start from depths and position keys of its own choosing. The result is read back
 * through parent_of, key_of and children_of, while snapshot and total_changes show that a call
 * wrote nothing. Keyed siblings display before unkeyed ones, and the key expectations follow from
 * that: the moved collection gets a key between its new neighbours, and siblings are rekeyed only
 * where the asked order needs it.
 */
#include "store/collection_moves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "collection_test_support.hpp"
#include "store/position_keys.hpp"

namespace nt::store {
namespace {

using Kind = CollectionError::Kind;
using testing::CollectionLibraryTest;
using testing::scalar_int;
using testing::text_of;
using Ids = std::vector<std::int64_t>;

class MoveCollectionTest : public CollectionLibraryTest {
  protected:
    // Gives nullopt for success and the error kind for a refusal, so a test compares with
    // std::nullopt to say that the move went through.
    std::optional<Kind> move(std::int64_t id, std::optional<std::int64_t> parent,
                             std::optional<std::int64_t> before = std::nullopt) {
        auto r = move_collection_in_tree(c, id, parent, before);
        // Checked before the result is looked at, so a refusal that left its transaction open
        // fails here as well as a success that did.
        EXPECT_FALSE(c.in_transaction());
        if (r)
            return std::nullopt;
        // The kind alone would not tell what SQLite objected to, so the message is added to the
        // test output.
        if (r.error().kind == Kind::Database)
            ADD_FAILURE() << r.error().database.message;
        return r.error().kind;
    }
};

TEST_F(MoveCollectionTest, RefusalsWriteNothing) {
    // a > b > c, a1 under a; d > e; top-level f.
    const auto a = add("a", std::nullopt, "G");
    const auto b = add("b", a);
    // Named cc because c is the fixture's connection.
    const auto cc = add("c", b);
    const auto a1 = add("a1", a);
    const auto d = add("d", std::nullopt, "V");
    const auto e = add("e", d);
    const auto f = add("f");
    struct Case {
        const char* what;
        std::int64_t id;
        std::optional<std::int64_t> parent;
        std::optional<std::int64_t> before;
        Kind kind;
    };
    // The limit is three levels: the depth of the new parent plus the height of the moved subtree.
    // Leaf f under cc gives 3 + 1, d with its child under b gives 2 + 2, and a with its three
    // levels under d gives 1 + 3, so these three end at 4 and are refused. A before id must be a
    // child of the new parent; for a1 moving to d, b does not count, although it is a sibling of
    // a1 under the old parent.
    const Case cases[] = {
        {"unknown collection", 999, std::nullopt, std::nullopt, Kind::NotFound},
        {"unknown parent", f, 999, std::nullopt, Kind::NotFound},
        {"into itself", a, a, std::nullopt, Kind::InsideItself},
        {"into its child", a, b, std::nullopt, Kind::InsideItself},
        {"into its grandchild", a, cc, std::nullopt, Kind::InsideItself},
        {"leaf under level 3", f, cc, std::nullopt, Kind::TooDeep},
        {"two levels under level 2", d, b, std::nullopt, Kind::TooDeep},
        {"three levels under level 1", a, d, std::nullopt, Kind::TooDeep},
        {"before one under another parent", f, std::nullopt, e, Kind::BeforeElsewhere},
        {"before itself", f, std::nullopt, f, Kind::BeforeElsewhere},
        {"before under an empty parent", e, f, a, Kind::BeforeElsewhere},
        {"before one under the old parent", a1, d, b, Kind::BeforeElsewhere},
    };
    // One snapshot serves the whole table because no case may change the tree; a write by one case
    // would also show in those after it.
    const std::string before = snapshot();
    for (const auto& k : cases) {
        EXPECT_EQ(move(k.id, k.parent, k.before), k.kind) << k.what;
        EXPECT_EQ(snapshot(), before) << k.what;
    }
}

// The moves build on each other, so their order matters: pair must leave l1 again before l2 takes
// in another leaf and is lifted out.
TEST_F(MoveCollectionTest, DepthRuleInAllDirections) {
    const auto l1 = add("l1");
    const auto l2 = add("l2", l1);
    const auto l3 = add("l3", l2);
    const auto pair = add("pair");
    add("pair child", pair);
    const auto other = add("other");
    // The two-level subtree fits under level 1 but not level 2.
    EXPECT_EQ(move(pair, l2), Kind::TooDeep);
    EXPECT_EQ(move(pair, l1), std::nullopt);
    EXPECT_EQ(parent_of(pair), l1);
    // Back to the top, then a leaf under level 2 ends at level 3.
    EXPECT_EQ(move(pair, std::nullopt), std::nullopt);
    EXPECT_EQ(move(other, l2), std::nullopt);
    EXPECT_EQ(move(other, l3), Kind::TooDeep);
    // Moving a deep subtree up is always allowed.
    EXPECT_EQ(move(l2, std::nullopt), std::nullopt);
    // Only the moved row gets a new parent; l3 still points at l2 and so travels with it.
    EXPECT_EQ(parent_of(l3), l2);
}

TEST_F(MoveCollectionTest, TooDeepOutsideDataMayMoveButNotDeeper) {
    // Four levels, as an outside source may leave them: t > u > v > w.
    const auto t = add("t");
    const auto u = add("u", t);
    const auto v = add("v", u);
    add("w", v);
    const auto s = add("s");
    const auto s2 = add("s2", s);
    // v's subtree reaches level 4 now; under s2 (level 2) it still reaches level 4.
    EXPECT_EQ(move(v, s2), std::nullopt);
    // The reach is 2 + 2 = 4, over the limit of three but no deeper than the 3 + 2 - 1 = 4 that
    // v's subtree had under u, so the move is allowed.
    EXPECT_EQ(parent_of(v), s2);
    // Under a level-3 collection it would reach level 5.
    const auto s3 = add("s3", s2);
    EXPECT_EQ(move(v, s3), Kind::TooDeep);
    // Lifting it higher is fine.
    EXPECT_EQ(move(v, s), std::nullopt);
    // With v gone, t has only u below it, and it already stands last at the top level.
    EXPECT_EQ(move(t, std::nullopt), std::nullopt);
    (void)u;
}

TEST_F(MoveCollectionTest, SamePlaceWritesNothing) {
    const auto p = add("p");
    const auto a = add("a", p, "G");
    const auto b = add("b", p, "V");
    const auto last = add("x", p);
    const std::string before = snapshot();
    // The counter also sees a row rewritten with the values it already had, which a comparison of
    // snapshots cannot show. Both readings must come from the same connection.
    const auto changes = total_changes();
    // The two ways to stay put: a already stands right before b, and the unkeyed x is already
    // last. The second must not give x a key, although a move to the end could.
    EXPECT_EQ(move(a, p, b), std::nullopt);
    EXPECT_EQ(move(last, p), std::nullopt);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(total_changes(), changes);
}

// Where the two neighbours leave room, one new key is enough. Counting 0-9, A-Z, a-z from 0, G is
// 16, V is 31 and l is 47, and the expected keys lie halfway: 8 below G, d (39) between V and l,
// and t (55) between l and the end at 62.
TEST_F(MoveCollectionTest, DirectKeyRewritesOnlyTheMovedCollection) {
    const auto p = add("p");
    const auto g = add("g", p, "G");
    const auto v = add("v", p, "V");
    const auto l = add("l", p, "l");
    const auto x = add("x");
    EXPECT_EQ(move(x, p, g), std::nullopt);
    EXPECT_EQ(key_of(x), "8");
    EXPECT_EQ(key_of(g), "G");
    EXPECT_EQ(key_of(v), "V");
    EXPECT_EQ(key_of(l), "l");
    EXPECT_EQ(parent_of(x), p);
    // x is now a child of p itself, so from here on the moves stay within one parent and replace
    // x's own key.
    EXPECT_EQ(move(x, p, l), std::nullopt);
    EXPECT_EQ(key_of(x), "d");
    EXPECT_EQ(move(x, p), std::nullopt);
    EXPECT_EQ(key_of(x), "t");
    EXPECT_EQ(children_of(p), (Ids{g, v, l, x}));
}

TEST_F(MoveCollectionTest, UnkeyedSiblings) {
    const auto p = add("p");
    const auto a = add("a", p);
    const auto b = add("b", p);
    const auto cc = add("c", p);
    const auto d = add("d", p);
    // To the front: only the moved one gets a key.
    EXPECT_EQ(move(cc, p, a), std::nullopt);
    // With no keyed sibling on either side the key is V, halfway through the range. A keyed row
    // sorts before the unkeyed ones, so a, b and d can stay as they are.
    EXPECT_EQ(key_of(cc), "V");
    EXPECT_EQ(key_of(a), std::nullopt);
    EXPECT_EQ(key_of(b), std::nullopt);
    EXPECT_EQ(children_of(p), (Ids{cc, a, b, d}));
    // Anywhere else: every sibling gets a key, in the order shown.
    EXPECT_EQ(move(a, p, d), std::nullopt);
    // A key on a alone would put it ahead of the unkeyed b, so b needs one too.
    EXPECT_EQ(children_of(p), (Ids{cc, b, a, d}));
    for (const auto id : {a, b, cc, d})
        EXPECT_TRUE(key_of(id).has_value());
    // cc is already first with a usable key, so the repair builds on it and does not replace it.
    EXPECT_EQ(key_of(cc), "V");
}

TEST_F(MoveCollectionTest, RepairTouchesAsFewSiblingsAsPossible) {
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> keys;  // the siblings, in display order
        std::size_t before;                            // index of the sibling to land before
        std::vector<bool> rekeyed;                     // which siblings get new keys
    };
    // The expected flags mark the siblings in the way. In the third row no key fits between V and
    // V, so the second V is replaced while G and l stay. In the fourth, index 2 must be keyed to
    // stay ahead of the moved collection, and index 3 after it is keyed as well.
    const Case cases[] = {
        {"an invalid lower key", {"G", "a0", "l"}, 2, {false, true, false}},
        {"a foreign character", {"G", "Va-b", "l"}, 2, {false, true, false}},
        {"equal neighbours", {"G", "V", "V", "l"}, 2, {false, false, true, false}},
        {"unkeyed lower", {"G", "V", std::nullopt, std::nullopt}, 3, {false, false, true, true}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Clears the tree of the case before, so each case has just its own parent and siblings.
        ASSERT_TRUE(c.exec_batch("DELETE FROM collections").has_value());
        const auto p = add("parent");
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < k.keys.size(); ++i)
            ids.push_back(add("s" + std::to_string(i), p, k.keys[i]));
        // The indexes in the table only mean something if the planted keys display in the listed
        // order. Equal and missing keys fall back on the names s0, s1 and so on, which follow the
        // index.
        ASSERT_EQ(children_of(p), ids);
        const auto moved = add("moved");
        EXPECT_EQ(move(moved, p, ids[k.before]), std::nullopt);
        Ids expected = ids;
        // For before = 2 and siblings s0, s1, s2 this gives s0, s1, moved, s2.
        expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(k.before), moved);
        EXPECT_EQ(children_of(p), expected);
        // Compares in both directions: a sibling rewritten without need fails just as one that
        // kept a key it should have lost.
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(key_of(ids[i]) != k.keys[i], k.rekeyed[i]) << i;
        std::optional<std::string> previous;
        for (const auto id : expected) {
            const auto key = key_of(id);
            ASSERT_TRUE(key && position_keys::is_valid_key(*key));
            if (previous) {
                // Strictly less, because equal keys would leave the order to the names.
                EXPECT_LT(*previous, *key);
            }
            previous = key;
        }
    }
}

// Plays random moves on the library and on plain lists in model, and compares the two after each
// step.
TEST_F(MoveCollectionTest, ManyRandomMovesKeepTheAskedOrder) {
    // A fixed seed with plain % gives the same moves on each run and platform, which the standard
    // distributions do not promise.
    std::mt19937 random(20250301);
    std::vector<std::int64_t> bins = {add("bin 0"), add("bin 1"), add("bin 2")};
    std::map<std::int64_t, Ids> model;
    std::vector<std::int64_t> leaves;
    for (int i = 0; i < 18; ++i) {
        char name[8];
        // Two digits make the name order equal the insertion order. The rows start unkeyed, so
        // children_of sorts them by name, and the model lists start in insertion order.
        std::snprintf(name, sizeof name, "c%02d", i);
        const auto bin = bins[static_cast<std::size_t>(i % 3)];
        leaves.push_back(add(name, bin));
        model[bin].push_back(leaves.back());
    }
    for (int step = 0; step < 300; ++step) {
        const auto id = leaves[random() % leaves.size()];
        const auto to = bins[random() % bins.size()];
        // Taken out before a place is chosen, so the collection is never asked to land before
        // itself and the places count only the other siblings.
        for (auto& [bin, list] : model)
            std::erase(list, id);
        auto& list = model[to];
        // A list of n has n + 1 places: with 5 siblings, 0 to 4 mean before that one and 5 means
        // last, passed as nullopt.
        const std::size_t place = random() % (list.size() + 1);
        // Read before the insert below, after which list[place] would be the moved collection
        // itself.
        const std::optional<std::int64_t> before =
            place < list.size() ? std::optional<std::int64_t>(list[place]) : std::nullopt;
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(place), id);
        ASSERT_EQ(move(id, to, before), std::nullopt) << step;
        // Looks at the three bins and not just the target, so a move that disturbs the parent it
        // left, or one it has nothing to do with, is caught.
        for (const auto bin : bins) {
            ASSERT_EQ(children_of(bin), model[bin]) << "step " << step;
            // Keyed siblings come first, with valid and strictly increasing keys.
            std::optional<std::string> previous;
            bool unkeyed_seen = false;
            for (const auto child : model[bin]) {
                const auto key = key_of(child);
                if (!key) {
                    unkeyed_seen = true;
                    continue;
                }
                ASSERT_FALSE(unkeyed_seen);
                ASSERT_TRUE(position_keys::is_valid_key(*key)) << *key;
                if (previous) {
                    ASSERT_LT(*previous, *key);
                }
                previous = key;
            }
        }
    }
}

TEST_F(MoveCollectionTest, CaptureStampsOnlyThePlace) {
    const auto p = add("p");
    const auto q = add("q", std::nullopt, "G");
    const auto a = add("a", p, "G");
    const auto b = add("b", p, "V");
    testing::give_library_a_replica(c);
    // The moves below have to run on a connection opened after the replica was set up.
    reopen();
    const auto before = scalar_int(c, "SELECT count(*) FROM sync_clock");

    // Same parent, new place: only the key.
    EXPECT_EQ(move(b, p, a), std::nullopt);
    // Another parent: the key and the parent.
    EXPECT_EQ(move(a, q), std::nullopt);
    // Field 3 is stamped for both collections and field 4 only for a, the one that changed its
    // parent. a was inserted first, so its lower id comes first in the text.
    EXPECT_EQ(text_of(c,
                      "SELECT group_concat(row || ':' || field, ',') FROM (SELECT row, field "
                      "FROM sync_clock WHERE entity = 0 ORDER BY row, field)"),
              std::to_string(a) + ":3," + std::to_string(a) + ":4," + std::to_string(b) + ":3");
    // The text above looks at one entity; the total shows that the moves added no clock rows under
    // another.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM sync_clock"), before + 3);
}

using DeleteCollectionTest = CollectionLibraryTest;

// Deleting a collection keeps its bookmarks, those in the trash included: they lose the collection
// and count as changed, while a bookmark elsewhere keeps its revision.
TEST_F(DeleteCollectionTest, BookmarksLoseTheCollectionAndATombstoneIsWritten) {
    const auto doomed = add("doomed");
    const auto kept = add("kept");
    const auto in = add_bookmark("https://a.example/1", doomed);
    const auto trashed = add_bookmark("https://a.example/2", doomed, true);
    const auto elsewhere = add_bookmark("https://a.example/3", kept);
    // Read now, because the tombstone is found by uid and the row that holds it is about to go.
    const std::string uid =
        text_of(c, "SELECT uid FROM collections WHERE id = " + std::to_string(doomed));
    ASSERT_TRUE(delete_collection_lift_children(c, doomed).has_value());
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM collections"), 1);
    for (const auto id : {in, trashed}) {
        // SQLite gives 1 only if the three conditions hold. The times are text of one fixed
        // format, so comparing them as text compares them as times.
        EXPECT_EQ(scalar_int(c, ("SELECT collection_id IS NULL AND revision = 2 AND updated_at > "
                                 "'2025-01-01T00:00:00.000Z' FROM bookmarks WHERE id = " +
                                 std::to_string(id))
                                    .c_str()),
                  1);
    }
    EXPECT_EQ(
        scalar_int(c, ("SELECT collection_id = " + std::to_string(kept) +
                       " AND revision = 1 FROM bookmarks WHERE id = " + std::to_string(elsewhere))
                          .c_str()),
        1);
    EXPECT_EQ(text_of(c,
                      "SELECT kind || ':' || (deleted_at = purged_at) FROM tombstones WHERE "
                      "uid = '" +
                          uid + "'"),
              "collection:1");
}

TEST_F(DeleteCollectionTest, UnknownIdChangesNothing) {
    add("a");
    const std::string before = snapshot();
    const auto changes = total_changes();
    // Unlike a move, which answers NotFound, deleting an unknown id succeeds. The change count
    // also covers tables that snapshot does not read, such as the tombstones.
    ASSERT_TRUE(delete_collection_lift_children(c, 999).has_value());
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(total_changes(), changes);
}

TEST_F(DeleteCollectionTest, KeyedCollectionsChildrenTakeItsPlace) {
    const auto first = add("first", std::nullopt, "G");
    const auto doomed = add("doomed", std::nullopt, "V");
    const auto last = add("last", std::nullopt, "l");
    const auto unkeyed = add("unkeyed");
    // This key would sort before G, so c1 cannot keep it once it is lifted to the top level.
    const auto c1 = add("c1", doomed, "8");
    const auto c2 = add("c2", doomed);
    const auto grandchild = add("grandchild", c2);
    ASSERT_TRUE(delete_collection_lift_children(c, doomed).has_value());
    EXPECT_EQ(children_of(std::nullopt), (Ids{first, c1, c2, last, unkeyed}));
    EXPECT_EQ(key_of(first), "G");
    EXPECT_EQ(key_of(last), "l");
    // With the order checked above, c1 above G and c2 below l place both in the gap that doomed
    // left, without touching its neighbours.
    EXPECT_GT(*key_of(c1), "G");
    EXPECT_LT(*key_of(c2), "l");
    EXPECT_EQ(parent_of(grandchild), c2);
}

// c2 brings a valid key, so the children are placed by key. Left as it was, its G would display
// before a's V, and an unkeyed z needs a key to join the order.
TEST_F(DeleteCollectionTest, UnkeyedCollectionWithKeyedChildRepairsItsSiblings) {
    const auto top = add("top");
    const auto a = add("a", top, "V");
    const auto doomed = add("doomed", top);
    const auto z = add("z", top);
    const auto c1 = add("c1", doomed);
    const auto c2 = add("c2", doomed, "G");
    ASSERT_TRUE(delete_collection_lift_children(c, doomed).has_value());
    // Children in their own order (keyed c2 first) where the collection stood.
    EXPECT_EQ(children_of(top), (Ids{a, c2, c1, z}));
    EXPECT_EQ(key_of(a), "V");
    for (const auto id : {c1, c2, z})
        EXPECT_TRUE(key_of(id).has_value());
}

TEST_F(DeleteCollectionTest, UnkeyedChildrenStayUnkeyed) {
    const auto top = add("top", std::nullopt, "V");
    const auto doomed = add("doomed", top);
    const auto c1 = add("c1", doomed);
    // a0 is not a valid key, so neither child counts as keyed; the key is cleared on the way up
    // and both sort by name.
    const auto c2 = add("c2", doomed, "a0");
    ASSERT_TRUE(delete_collection_lift_children(c, doomed).has_value());
    EXPECT_EQ(parent_of(c1), top);
    EXPECT_EQ(parent_of(c2), top);
    EXPECT_EQ(key_of(c1), std::nullopt);
    EXPECT_EQ(key_of(c2), std::nullopt);
}

// The search passes over keys that are not valid: the empty one and a0 are skipped and b is found,
// while a missing key ends in nothing. Below and above are strict, so c is not its own neighbour,
// and the key asked about need not be in the list. A longer key sorts after its own prefix, so a1
// is above a.
TEST(PositionKeyNeighbours, BelowAboveAndValid) {
    using Keys = std::vector<std::optional<std::string>>;
    EXPECT_TRUE(next_valid_position_key(Keys{"", "a0", "b"}));
    EXPECT_FALSE(next_valid_position_key(Keys{"", "a0", std::nullopt}));
    EXPECT_FALSE(next_valid_position_key(Keys{}));
    const std::vector<std::string> keys = {"a", "c", "e"};
    EXPECT_EQ(max_position_key_below(keys, "c"), "a");
    EXPECT_EQ(min_position_key_above(keys, "c"), "e");
    EXPECT_EQ(max_position_key_below(keys, "a"), std::nullopt);
    EXPECT_EQ(min_position_key_above(keys, "f"), std::nullopt);
    EXPECT_EQ(min_position_key_above(std::vector<std::string>{"a1"}, "a"), "a1");
}

}  // namespace
}  // namespace nt::store
