/*
 * Exercises the two uses of stored link checks: count_broken_links, and replace_moved_addresses,
 * which gives a bookmark the address its check says it moved to. Each test adds bookmarks, stores
 * one check for each through the fixture, and then looks at the returned result and the rows left
 * behind. A check applies to a bookmark while its stored url equals the bookmark's url, so several
 * cases turn on making the two differ.
 */
#include "store/link_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "collection_test_support.hpp"
#include "store/counts.hpp"
#include "store/url_key.hpp"

namespace nt::store {
namespace {

using testing::CollectionLibraryTest;
using testing::scalar_int;
using testing::text_of;

class LinkChecksTest : public CollectionLibraryTest {
  protected:
    // Stores the check row directly, so a test can choose any url and target, including ones that
    // don't match the bookmark. A second check for the same bookmark replaces the first.
    void check(std::int64_t id, const std::string& url, const std::string& outcome,
               std::optional<std::string> target = std::nullopt) {
        ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO link_checks (bookmark_id, url, checked_at, "
                              "outcome, status, target) VALUES (?1, ?2, "
                              "'2026-01-01T00:00:00.000Z', ?3, NULL, ?4)",
                              id, url, outcome, target)
                        .has_value());
    }
    // Joins the fields a replacement may change into one comparable string. The coalesce matters
    // because in SQL joining NULL to text gives NULL for the whole string.
    std::string row_of(std::int64_t id) {
        return text_of(c,
                       "SELECT url || '|' || coalesce(url_key, '-') || '|' || domain || '|' "
                       "|| revision FROM bookmarks WHERE id = " +
                           std::to_string(id));
    }
    std::int64_t broken() {
        auto n = count_broken_links(c);
        EXPECT_TRUE(n.has_value());
        // A failed count returns -1, which no real count can equal.
        return n.value_or(-1);
    }
};

// Six bookmarks, two counted: gone and moved. The others drop out for an ok outcome, a check made
// for an earlier address, a bookmark in the trash, and a bookmark that already has the target
// address.
TEST_F(LinkChecksTest, BrokenLinksAreCurrentGoneOrMovedChecksOfLiveBookmarks) {
    const auto gone = add_bookmark("https://gone.example/", std::nullopt);
    const auto moved = add_bookmark("https://moved.example/", std::nullopt);
    const auto fine = add_bookmark("https://fine.example/", std::nullopt);
    const auto stale = add_bookmark("https://edited.example/", std::nullopt);
    const auto trashed = add_bookmark("https://trashed.example/", std::nullopt, true);
    const auto replaced = add_bookmark("https://new.example/", std::nullopt);
    check(gone, "https://gone.example/", "gone");
    check(moved, "https://moved.example/", "moved", "https://moved.example/new");
    check(fine, "https://fine.example/", "ok");
    check(stale, "https://before-edit.example/", "gone");
    check(trashed, "https://trashed.example/", "gone");
    // Given its new address already: the check now counts as working.
    check(replaced, "https://old.example/", "moved", "https://new.example/");
    EXPECT_EQ(broken(), 2);
}

TEST_F(LinkChecksTest, MovedAddressesAreReplacedOnlyByWebLinksNobodyHas) {
    struct Case {
        std::string target;
        bool replaced;
    };
    const Case cases[] = {
        {"https://www.target.example/page?utm_source=x", true},
        // What a redirect named is stored as it came; none of these may become an address.
        {"javascript:alert(1)", false},
        {"ftp://files.example/new", false},
        {" https://padded.example/", false},
        {"https://" + std::string(8200, 'a') + ".example/", false},
        {"not a link", false},
    };
    for (const auto& k : cases) {
        // Cuts the target to 60 characters, since one case is 8217 characters long.
        SCOPED_TRACE(k.target.substr(0, 60));
        ASSERT_TRUE(c.exec_batch("DELETE FROM bookmarks").has_value());
        const auto id = add_bookmark("https://old.example/", std::nullopt);
        check(id, "https://old.example/", "moved", k.target);
        const std::string before = row_of(id);
        // Read before the call, so the expected revision can be stated as one more than this.
        const auto revision = scalar_int(c, "SELECT revision FROM bookmarks");
        const std::int64_t ids[] = {id};
        auto done = replace_moved_addresses(c, ids);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        // Holds for refused targets too: the call must not leave a transaction open on the
        // connection.
        EXPECT_FALSE(c.in_transaction());
        if (k.replaced) {
            ASSERT_EQ(done->bookmarks.size(), 1u);
            EXPECT_EQ(done->unchanged, 0);
            EXPECT_EQ(done->bookmarks[0].url, k.target);
            EXPECT_EQ(row_of(id), k.target + "|" + compute_url_key(k.target).value_or("-") +
                                      "|target.example|" + std::to_string(revision + 1));
            EXPECT_EQ(broken(), 0);
        } else {
            EXPECT_TRUE(done->bookmarks.empty());
            EXPECT_EQ(done->unchanged, 1);
            // A refused target leaves the row untouched, revision included.
            EXPECT_EQ(row_of(id), before);
        }
    }
}

// Seven ids go in, and one replaced plus six unchanged come out, so repeats and unknown ids are
// counted too.
TEST_F(LinkChecksTest, EachListedIdEndsReplacedOrUnchanged) {
    const auto a = add_bookmark("https://a.example/", std::nullopt);
    const auto b = add_bookmark("https://b.example/", std::nullopt);
    const auto taken = add_bookmark("https://c.example/", std::nullopt);
    const auto trashed = add_bookmark("https://d.example/", std::nullopt, true);
    add_bookmark("https://saved-in-trash.example/", std::nullopt, true);
    const auto ok = add_bookmark("https://e.example/", std::nullopt);
    check(a, "https://a.example/", "moved", "https://same.example/");
    check(b, "https://b.example/", "moved", "https://same.example/");
    check(taken, "https://c.example/", "moved", "https://saved-in-trash.example/");
    check(trashed, "https://d.example/", "moved", "https://d2.example/");
    check(ok, "https://e.example/", "ok");
    // After a is replaced, b finds the shared target in use and the second a has a new address.
    // The target of taken belongs to a bookmark in the trash, which still blocks it. The last
    // three are trashed, have an ok check, or match no bookmark.
    const std::vector<std::int64_t> ids = {a, b, a, taken, trashed, ok, 9999};
    auto done = replace_moved_addresses(c, ids);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    // The first to the shared target wins; the repeat of a no longer matches its check.
    ASSERT_EQ(done->bookmarks.size(), 1u);
    EXPECT_EQ(done->bookmarks[0].id, a);
    EXPECT_EQ(done->unchanged, 6);
    EXPECT_EQ(text_of(c, "SELECT url FROM bookmarks WHERE id = " + std::to_string(b)),
              "https://b.example/");
    // All five checks are still stored: a replacement doesn't delete the check it acted on.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM link_checks"), 5);
}

}  // namespace
}  // namespace nt::store
