/*
 * Tests how bookmarks whose links differ only in details are grouped, dismissed, merged and
 * restored. Links are grouped by a key derived from the URL, and a score per link decides which
 * member becomes the main one. The fixture adds bookmarks with chosen creation times, since age
 * settles ties, member order and group order. Its listing helper also rebuilds every listed group
 * on its own, so each test that lists groups checks both ways of building them.
 */
#include "store/duplicates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/bookmark_writes.hpp"
#include "store/library_test_support.hpp"
#include "store/trash.hpp"

namespace nt::store {
namespace {

using testing::LibraryFolder;
using testing::scalar_int;

TEST(ScoreLinkForMain, PointsForTrackingFragmentHttpAndWww) {
    struct Case {
        const char* url;
        std::uint64_t score;
    };
    const Case cases[] = {
        {"https://example.com/a", 0},
        {"https://example.com/a?utm_source=x", 1},
        {"https://example.com/a?%75tm_medium=x", 1},  // names are compared decoded
        {"https://example.com/a?keep=1", 0},
        {"https://example.com/a#", 1},
        {"https://example.com/a#top", 1},
        {"http://example.com/a", 1},
        {"http://www.example.com/a/", 2},
        {"http://www.example.com/a?fbclid=1#x", 4},
        {"https://www./", 1},
        {"https://www/", 0},
        {" https://example.com/a", 0},  // the parser itself strips outer spaces
        {"not a link", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& [url, score] : cases)
        EXPECT_EQ(score_link_for_main(url), score) << url;
}

// Opens a fresh library for each test. The folder is declared before the connection, so it
// outlives it.
class DuplicatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
    }

    // Inserts through the normal write path, so the row gets its URL key, then overwrites
    // created_at to put the age under the test's control. The domain is the same for every link,
    // whatever its host, and plays no part in the grouping expected here. Callers pass different
    // spellings of a link, as the insert is meant for URLs not yet present.
    std::int64_t add(const std::string& url, const std::string& created_at,
                     const std::string& title = "T") {
        NewBookmark link;
        link.url = url;
        link.title = title;
        link.domain = "example.com";
        auto b = insert_bookmark_unless_url_exists(c, link);
        EXPECT_TRUE(b.has_value());
        EXPECT_TRUE(c.execute("UPDATE bookmarks SET created_at=?1 WHERE id=?2", created_at, b->id)
                        .has_value());
        return b->id;
    }
    std::int64_t collection(const std::string& name) {
        return insert_collection_last(c, name, std::nullopt, std::nullopt, std::nullopt)->id;
    }
    std::vector<DuplicateGroup> groups() {
        auto listed = list_duplicate_groups(c);
        EXPECT_TRUE(listed.has_value());
        // The listing reads all groups at once; each must equal the group built on its own.
        for (const auto& g : *listed) {
            auto one = build_duplicate_group(c, g.key);
            EXPECT_TRUE(one.has_value());
            EXPECT_EQ(*one, g);
        }
        return listed ? *listed : std::vector<DuplicateGroup>{};
    }
    // Keeps the listing's order, so comparing the result checks the order of members as well as
    // who they are.
    static std::vector<std::int64_t> ids_of(const DuplicateGroup& g) {
        std::vector<std::int64_t> ids;
        for (const auto& b : g.bookmarks)
            ids.push_back(b.id);
        return ids;
    }
    std::int64_t count() { return count_duplicate_groups(c).value(); }
    // The row must exist, since the inner optional is dereferenced unchecked. Trashed bookmarks
    // load too, which the merge tests rely on to read deleted_at.
    Bookmark load(std::int64_t id) { return *load_bookmark_by_id(c, id).value(); }

    LibraryFolder lib;
    db::Connection c;
};

TEST_F(DuplicatesTest, GroupsPickTheBestScoredThenTheOldest) {
    // The score beats age: this link scores 1 for its tracking parameter and the older www link
    // scores 2 for http and www, so this one becomes the main.
    const auto tracked = add("https://example.com/a?utm_source=x", "2024-02-01T00:00:00.000Z");
    const auto www = add("http://www.example.com/a/", "2024-01-01T00:00:00.000Z");
    // Equal scores: the oldest, and of equal times the lower id.
    const auto b1 = add("https://b.example/x", "2024-03-01T00:00:00.000Z");
    const auto b2 = add("https://b.example/x/", "2024-01-05T00:00:00.000Z");
    const auto b3 = add("https://b.example/x#", "2024-01-05T00:00:00.000Z");
    const auto b4 = add("https://b.example/x//", "2024-01-05T00:00:00.000Z");
    // A link alone under its key forms no group, so only two groups are expected below.
    add("https://single.example/", "2024-06-01T00:00:00.000Z");

    const auto listed = groups();
    ASSERT_EQ(listed.size(), 2u);
    // The group with the newest member first.
    EXPECT_EQ(listed[0].key, "b.example/x");
    EXPECT_EQ(listed[0].main, b2);
    // The main comes first and the others follow by creation time, then id, not by score: b3 has a
    // point for its empty fragment and still stands ahead of b1, which has none but is newer.
    EXPECT_EQ(ids_of(listed[0]), (std::vector<std::int64_t>{b2, b3, b4, b1}));
    EXPECT_EQ(listed[1].key, "example.com/a");
    EXPECT_EQ(listed[1].main, tracked);
    EXPECT_EQ(ids_of(listed[1]), (std::vector<std::int64_t>{tracked, www}));
    EXPECT_EQ(count(), 2);

    // A trashed member does not count; one live member left is no group.
    ASSERT_TRUE(trash_bookmark_row(c, www).has_value());
    // Only the tracked link is still live under example.com/a.
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(groups().size(), 1u);
}

TEST_F(DuplicatesTest, MembersCarryTheirOfflineCopies) {
    const auto saved = add("https://example.com/a", "2024-01-01T00:00:00.000Z");
    const auto plain = add("https://example.com/a/", "2024-01-02T00:00:00.000Z");
    // Written straight to the table, for one of the two members only. Its saved_at must come back
    // as that member's offline_at, and the other member must stay without one.
    ASSERT_TRUE(c.execute("INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, "
                          "words) VALUES (?1, '2024-05-01T00:00:00.000Z', 'u', 1, 0, 1)",
                          saved)
                    .has_value());
    // groups() also holds each member equal to the same bookmark loaded on its own.
    const auto listed = groups();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].bookmarks.size(), 2u);
    for (const auto& b : listed[0].bookmarks) {
        const std::optional<std::string> expected =
            b.id == saved ? std::optional<std::string>("2024-05-01T00:00:00.000Z") : std::nullopt;
        EXPECT_TRUE(b.id == saved || b.id == plain);
        EXPECT_EQ(b.offline_at, expected) << b.id;
    }
}

TEST_F(DuplicatesTest, DismissalHidesAGroupOnlyWhenEveryMemberIsDismissed) {
    const auto a = add("https://example.com/a", "2024-01-01T00:00:00.000Z");
    const auto b = add("https://example.com/a/", "2024-01-02T00:00:00.000Z");
    const auto other = add("https://other.example/", "2024-01-03T00:00:00.000Z");
    add("https://other.example", "2024-01-04T00:00:00.000Z");
    ASSERT_EQ(count(), 2);

    const std::vector<std::int64_t> first{a, other};  // `other` has another key: no row
    EXPECT_EQ(dismiss_duplicate_bookmarks(c, "example.com/a", first).value(), 1);
    // The result counts newly dismissed bookmarks, so repeating the call gives 0.
    EXPECT_EQ(dismiss_duplicate_bookmarks(c, "example.com/a", first).value(), 0);
    EXPECT_EQ(count(), 2);
    auto listed = groups();
    ASSERT_EQ(listed.size(), 2u);
    // With b not yet dismissed, the group is still listed and still shows the dismissed a. It
    // comes second because the other.example pair has the newer member.
    EXPECT_EQ(listed[1].bookmarks.size(), 2u);

    const std::vector<std::int64_t> second{b};
    EXPECT_EQ(dismiss_duplicate_bookmarks(c, "example.com/a", second).value(), 1);
    // Now a and b are both dismissed, and only the other.example group is left.
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(groups().size(), 1u);

    // A new member brings the whole group back, dismissed members included.
    const auto c3 = add("https://example.com/a#x", "2024-01-05T00:00:00.000Z");
    listed = groups();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(ids_of(listed[0]), (std::vector<std::int64_t>{a, b, c3}));

    // Deleting the undismissed member hides the group again: the dismissals of a and b were kept
    // while the group was showing.
    ASSERT_TRUE(c.execute("DELETE FROM bookmarks WHERE id=?1", c3).has_value());
    EXPECT_EQ(count(), 1);
    // Taking back one dismissal is enough, because a group is hidden only while all its members
    // are dismissed.
    EXPECT_EQ(undismiss_duplicate_bookmarks(c, "example.com/a", second).value(), 1);
    EXPECT_EQ(count(), 2);
}

// The others are folded in from oldest to newest, whatever order the caller names them in. The
// main keeps its own title and takes what it lacks from them, and they go to the trash. Each field
// below has values that tell this order apart from the order of the call.
TEST_F(DuplicatesTest, MergeFoldsTheOthersIntoTheMain) {
    const auto five = collection("Five");
    const auto seven = collection("Seven");
    const auto main = add("https://example.com/a", "2024-03-01T00:00:00.000Z", "Main");
    const auto newer = add("https://example.com/a/", "2024-02-01T00:00:00.000Z");
    const auto older = add("https://example.com/a#x", "2024-01-01T00:00:00.000Z");
    const auto set = [&](std::int64_t id, const char* notes, std::int64_t coll, bool fav,
                         std::vector<std::string> tags) {
        BookmarkPatch p;
        p.notes = notes;
        p.collection = CollectionPatch::set(coll);
        p.is_favorite = fav;
        p.tags = std::move(tags);
        ASSERT_TRUE(update_bookmark_fields(c, id, p).has_value());
    };
    set(older, "  a ", five, false, {"x", "shared"});
    set(newer, "b", seven, true, {"shared", "y"});
    BookmarkPatch main_patch;
    main_patch.notes = "a";
    main_patch.tags = std::vector<std::string>{"m"};
    ASSERT_TRUE(update_bookmark_fields(c, main, main_patch).has_value());
    // Clears the main's triage time, so that the merge has to take one from the other members.
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET triaged_at=NULL WHERE id=?1", main).has_value());
    const auto triaged_older = load(older).triaged_at;

    // The others are named newest first on purpose. The second group names a bookmark that does
    // not exist but has nothing to merge, so it is passed over instead of failing the call.
    const MergeGroup groups_in[] = {{main, {newer, older}}, {older + 100, {}}};
    auto merged = merge_duplicate_groups(c, groups_in);
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    ASSERT_EQ(merged->size(), 3u);
    // The main comes first, then the merged bookmarks, oldest first.
    EXPECT_EQ((*merged)[0].id, main);
    EXPECT_EQ((*merged)[1].id, older);
    EXPECT_EQ((*merged)[2].id, newer);

    const auto kept = load(main);
    // The main's "a" is followed by a blank line and "b" from the newer link; the older link's "a"
    // is dropped as a repeat.
    EXPECT_EQ(kept.notes, "a\n\nb");
    // The main had no collection, so the oldest member that has one decides: Five, not Seven.
    EXPECT_EQ(kept.collection_id, five);
    // One favourite among the members is enough; here only the newer link was one.
    EXPECT_TRUE(kept.is_favorite);
    // The main takes the earliest creation time in the group, that of the older link.
    EXPECT_EQ(kept.created_at, "2024-01-01T00:00:00.000Z");
    EXPECT_EQ(kept.triaged_at, triaged_older);
    EXPECT_EQ(kept.title, "Main");
    EXPECT_EQ(kept.deleted_at, std::nullopt);
    std::vector<std::string> tags = kept.tags;
    // Sorted because only the set of tags matters here. "shared" is on both merged links and must
    // appear once.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"m", "shared", "x", "y"}));
    EXPECT_TRUE(load(newer).deleted_at.has_value());
    EXPECT_TRUE(load(older).deleted_at.has_value());
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL"), 1);
}

TEST_F(DuplicatesTest, AMergeThatNamesAWrongBookmarkChangesNothing) {
    const auto a = add("https://example.com/a", "2024-01-01T00:00:00.000Z");
    const auto b = add("https://example.com/a/", "2024-01-02T00:00:00.000Z");
    const auto x = add("https://x.example/", "2024-01-03T00:00:00.000Z");
    const auto y = add("https://x.example", "2024-01-04T00:00:00.000Z");
    const auto trashed = add("https://example.com/a#t", "2024-01-05T00:00:00.000Z");
    ASSERT_TRUE(trash_bookmark_row(c, trashed).has_value());
    const auto keyless = add("mailto:someone@example.com", "2024-01-06T00:00:00.000Z");

    // In the first case the group of a and b is valid by itself, and the fault comes only in the
    // second group. The merge must be refused as a whole, with nothing left over from the first.
    const std::vector<std::vector<MergeGroup>> refused = {
        {{a, {b}}, {x, {y, b}}},                                    // b twice across groups
        {{a, {b, b}}},           {{a, {a}}},           {{a, {x}}},  // another key
        {{a, {trashed}}},        {{a, {9999}}},        {{keyless, {a}}},
        {{9999, {a}}},           {{x, {y}}, {x, {y}}},
    };
    // One number stands for the state of the whole table: it moves if a revision changes or a
    // bookmark is trashed, so each refused merge must leave it as it was.
    const auto before = scalar_int(c, "SELECT sum(revision) + count(deleted_at) FROM bookmarks");
    for (const auto& groups : refused) {
        auto merged = merge_duplicate_groups(c, groups);
        ASSERT_FALSE(merged.has_value());
        EXPECT_EQ(merged.error().kind, DbError::Kind::no_row);
        EXPECT_EQ(scalar_int(c, "SELECT sum(revision) + count(deleted_at) FROM bookmarks"), before);
    }
    // Naming no others is not an error: the call succeeds and reports no bookmarks.
    const MergeGroup nothing[] = {{a, {}}};
    auto merged = merge_duplicate_groups(c, nothing);
    ASSERT_TRUE(merged.has_value());
    EXPECT_TRUE(merged->empty());
}

// b is older and has notes and a tag, so the merge alters several fields of a and trashes b. A
// single undo has to reverse both.
TEST_F(DuplicatesTest, AMergeIsUndoneAsOneEntry) {
    const auto a = add("https://example.com/a", "2024-02-01T00:00:00.000Z");
    const auto b = add("https://example.com/a/", "2024-01-01T00:00:00.000Z");
    BookmarkPatch p;
    p.notes = "from b";
    p.tags = std::vector<std::string>{"b-tag"};
    ASSERT_TRUE(update_bookmark_fields(c, b, p).has_value());
    const auto main_before = load(a);
    UndoJournal journal;
    const MergeGroup groups_in[] = {{a, {b}}};
    auto merged = merge_duplicates_recorded(journal, c, groups_in);
    ASSERT_TRUE(merged.has_value() && merged->command.has_value());
    // With b in the trash, a is the only live link under the key.
    EXPECT_EQ(count(), 0);

    // The command returned by the merge names the journal entry to undo, and the answer reports
    // which action was undone.
    auto undone = undo_journal_entry(journal, c, merged->command);
    ASSERT_TRUE(undone.has_value());
    ASSERT_TRUE(std::holds_alternative<UndoUndone>(*undone));
    EXPECT_EQ(std::get<UndoUndone>(*undone).action, JournalAction::merge);
    const auto main_after = load(a);
    EXPECT_EQ(main_after.notes, main_before.notes);
    EXPECT_EQ(main_after.tags, main_before.tags);
    EXPECT_EQ(main_after.created_at, main_before.created_at);
    EXPECT_EQ(load(b).deleted_at, std::nullopt);
    // Both links are live again, so they form a group once more.
    EXPECT_EQ(count(), 1);
}

TEST_F(DuplicatesTest, MissingKeysAreFilledBeforeListing) {
    const auto a = add("https://example.com/a", "2024-01-01T00:00:00.000Z");
    add("https://example.com/a/", "2024-01-02T00:00:00.000Z");
    ASSERT_TRUE(c.execute("UPDATE bookmarks SET url_key=NULL WHERE id=?1", a).has_value());
    // A bookmark without a key belongs to no group, and counting does not fill the key in. The
    // fill has to run first, or the pair is missed.
    EXPECT_EQ(count(), 0);
    ASSERT_TRUE(fill_missing_url_keys(c).has_value());
    EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace nt::store
