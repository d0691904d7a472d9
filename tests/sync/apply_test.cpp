#include <gtest/gtest.h>

#include "apply_support.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;

// A future hlc: 2030 in milliseconds, shifted.
constexpr std::uint64_t k_t = std::uint64_t{1'900'000'000'000} << 16;

TEST(SyncApply, ReplicasMeetThroughExtractedChanges) {
    Replica a(1), b(2);
    const auto parent = add_collection(a.c, 1, "Parent");
    const auto child = add_collection(a.c, 2, "Child", parent);
    const auto t1 = add_tag(a.c, 1, "reading");
    const auto t2 = add_tag(a.c, 2, "later");
    const auto b1 = add_bookmark(a.c, 1, false, child);
    const auto b2 = add_bookmark(a.c, 2, true);
    add_link(a.c, b1, t1);
    add_link(a.c, b2, t2);
    add_link(a.c, b2, t1);
    run(a.c, "INSERT INTO feeds (uid, url, title, destination, created_at, updated_at) VALUES ('" +
                 uid_n(1, 5) + "', 'https://feeds.example/a.xml', 'A', 'feeds', 'x', 'x')");
    a.send_to(b);
    EXPECT_EQ(a.content(), b.content());
    EXPECT_EQ(b.number("SELECT count(*) FROM bookmarks_search"), 2);

    // Edits both ways, then a deletion; each side ends equal.
    run(a.c, "UPDATE bookmarks SET title = 'Edited', notes = 'n' WHERE id = " + std::to_string(b1));
    run(b.c, "UPDATE collections SET name = 'Renamed child' WHERE uid = '" + uid_n(2, 1) + "'");
    run(b.c, "DELETE FROM bookmark_tags WHERE tag_id = (SELECT id FROM tags WHERE name = 'later')");
    run(a.c, "DELETE FROM tags WHERE id = " + std::to_string(t2));
    a.send_to(b);
    b.send_to(a);
    EXPECT_EQ(a.content(), b.content());
    EXPECT_EQ(b.text("SELECT title FROM bookmarks WHERE uid = '" + uid_n(1, 3) + "'"), "Edited");
    EXPECT_EQ(a.text("SELECT name FROM collections WHERE uid = '" + uid_n(2, 1) + "'"),
              "Renamed child");
    // Search finds what the batch brought.
    EXPECT_EQ(b.number("SELECT count(*) FROM bookmarks_search WHERE bookmarks_search MATCH "
                       "'\"Edited\"'"),
              1);
    (void)child;
}

}  // namespace
}  // namespace nt::sync
