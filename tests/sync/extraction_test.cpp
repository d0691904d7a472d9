#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sync/baseline.hpp"
#include "sync/store.hpp"
#include "sync_library_support.hpp"

namespace nt::sync {
namespace {

using db::testing::TempFolder;
using namespace nt::sync::testing;

constexpr const char* k_replica = "0b6e2d5c-1f3a-4c8e-9d70-112233445566";

ReplicaId id(const char* text) {
    return *parse_replica_id(text);
}

struct Library {
    TempFolder folder;
    db::Connection c = open_real_library(folder.file(""));
    Library() {
        EXPECT_TRUE(install_sync_replica(c, id(k_replica)));
    }
    std::vector<Group> groups(const VersionVector& peer = {}) {
        return collect_all_changes(c, peer);
    }
    std::string first_error() {
        auto r = collect_changes_since_vector(c, {}, std::nullopt, 1 << 20, 4);
        return r ? std::string() : r.error().message();
    }
};

const FieldChange* field(const Group& g, const std::string& name) {
    for (const auto& f : g.fields)
        if (f.field == name)
            return &f;
    return nullptr;
}

TEST(DeltaExtraction, ValuesAndKeys) {
    Library l;
    const auto coll = add_collection(l.c, 1, "One");
    const auto b = add_bookmark(l.c, 1, false, coll);
    // A reference to a collection that is gone (written with the checks off, as an old
    // library may hold it).
    run(l.c, "PRAGMA foreign_keys = OFF; UPDATE bookmarks SET collection_id = 999, is_favorite = "
             "0, reading_progress = 1 WHERE id = " + std::to_string(b) + "; PRAGMA foreign_keys = ON");
    const auto b2 = add_bookmark(l.c, 2);
    run(l.c, "UPDATE bookmarks SET reading_progress = 0.5 WHERE id = " + std::to_string(b2));
    const auto t = add_tag(l.c, 1, "t");
    add_link(l.c, b, t);
    run(l.c, "DELETE FROM bookmark_tags");  // the removal travels as false
    auto groups = l.groups();
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[0].entity, EntityKind::collection);
    EXPECT_EQ(groups[1].entity, EntityKind::tag);
    EXPECT_EQ(groups[2].entity, EntityKind::bookmark);
    EXPECT_EQ(groups[4].entity, EntityKind::link);
    const auto& bm = groups[2];
    EXPECT_EQ(field(bm, "collection")->value, nullptr);
    EXPECT_EQ(field(bm, "is_favorite")->value, false);
    ASSERT_EQ(field(bm, "reading_progress")->value.type(), SyncValue::Type::real);
    EXPECT_EQ(field(bm, "reading_progress")->value.number(), 1.0);
    EXPECT_EQ(field(bm, "notes")->value, nullptr);  // a created record sends its empty fields
    EXPECT_EQ(bm.fields.size(), k_bookmark_spec.columns.size());
    ASSERT_EQ(groups[4].fields.size(), 1u);
    EXPECT_EQ(groups[4].fields[0].value, false);

    // After the peer has seen everything but one edit, only that field travels.
    auto vector = *load_sync_vector(l.c);
    run(l.c, "UPDATE bookmarks SET title = 'Edited' WHERE id = " + std::to_string(b2));
    auto later = l.groups(vector);
    ASSERT_EQ(later.size(), 1u);
    ASSERT_EQ(later[0].fields.size(), 1u);
    EXPECT_EQ(later[0].fields[0].field, "title");
    EXPECT_EQ(later[0].fields[0].value, "Edited");

    // A peer that has everything: one empty last batch, covers raised to the snapshot.
    auto all = collect_changes_since_vector(l.c, *load_sync_vector(l.c), std::nullopt, 0, 0);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->batches.size(), 1u);
    EXPECT_TRUE(all->batches[0].groups.empty());
    EXPECT_TRUE(all->batches[0].last);
    EXPECT_EQ(all->remaining, 0u);
    EXPECT_EQ(all->batches[0].resume.after, k_before_first_change_key);

    // Budget 0: one group per batch; limit 0 counts as 1.
    auto one = collect_changes_since_vector(l.c, {}, std::nullopt, 0, 0);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->batches.size(), 1u);
    EXPECT_EQ(one->batches[0].groups.size(), 1u);
    EXPECT_FALSE(one->batches[0].last);
    EXPECT_EQ(one->batches[0].covers, VersionVector{});
    EXPECT_GT(one->remaining, 0u);
}

// A call continues from the key list of the call before it only while nothing was written;
// a write in between, on this connection or another one, makes it list again.
TEST(DeltaExtraction, ContinuingCallsSeeWritesInBetween) {
    Library l;
    for (int i = 1; i <= 40; ++i)
        add_bookmark(l.c, i);
    auto other = open_real_library(l.folder.file(""));
    const auto first_call = [&] {
        auto r = collect_changes_since_vector(l.c, {}, std::nullopt, 0, 2);
        EXPECT_TRUE(r);
        return r->batches.back().resume;
    };
    const auto rest = [&](DeltaResume resume) {
        std::vector<std::string> uids;
        for (int guard = 0; guard < 1000; ++guard) {
            auto r = collect_changes_since_vector(l.c, {}, resume, 0, 3);
            EXPECT_TRUE(r);
            if (!r)
                break;
            for (const auto& b : r->batches) {
                for (const auto& g : b.groups)
                    uids.push_back((g.gone ? "gone " : "") + replica_id_text(g.uid));
                resume = b.resume;
                if (b.last)
                    return uids;
            }
        }
        ADD_FAILURE() << "no last batch";
        return uids;
    };
    const auto holds = [](const std::vector<std::string>& uids, const std::string& uid) {
        return std::find(uids.begin(), uids.end(), uid) != uids.end();
    };
    // Unchanged: the continuation gives every bookmark after the first two batches.
    EXPECT_EQ(rest(first_call()).size(), 38u);
    // A bookmark added through another connection between the calls travels in this
    // extraction: its key comes after the resume point.
    auto resume = first_call();
    add_bookmark(other, 41);
    EXPECT_TRUE(holds(rest(resume), uid_n(41, 3)));
    // And one added on this connection.
    resume = first_call();
    add_bookmark(l.c, 42);
    EXPECT_TRUE(holds(rest(resume), uid_n(42, 3)));
    // A record deleted between the calls is no longer read.
    resume = first_call();
    run(other, "DELETE FROM bookmarks WHERE uid = '" + uid_n(40, 3) + "'");
    const auto after_delete = rest(resume);
    EXPECT_FALSE(holds(after_delete, uid_n(40, 3)));
    EXPECT_TRUE(holds(after_delete, "gone " + uid_n(40, 3)));
}

TEST(DeltaExtraction, DamagedDataStopsTheCall) {
    struct Case {
        const char* name;
        std::function<void(Library&)> damage;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown origin",
         [](Library& l) { run(l.c, "UPDATE sync_clock SET origin = 77"); },
         ""},  // the key is not listed at all: no origin row to list it under
        {"a clock of an origin without its row",
         [](Library& l) {
             run(l.c, "INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) SELECT "
                      "2, id, 3, 5, 77, 1 FROM bookmarks");
         },
         "damaged sync data: no replica 77"},
        {"a record uid that is no UUID",
         [](Library& l) { run(l.c, "UPDATE bookmarks SET uid = 'broken'"); },
         "damaged sync data: uid broken: "},
        {"a merged_into that is no UUID",
         [](Library& l) {
             run(l.c, "DELETE FROM bookmarks");
             run(l.c, "UPDATE tombstones SET merged_into = 'elsewhere'");
         },
         "damaged sync data: uid elsewhere: "},
        {"an unknown entity",
         [](Library& l) {
             run(l.c, "INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) VALUES "
                      "(7, 1, -1, 1, 1, 99)");
         },
         "damaged sync data: entity 7"},
        {"a damaged origin text",
         [](Library& l) { run(l.c, "UPDATE sync_origins SET origin = 'x'"); },
         "damaged sync data: uid x: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library l;
        add_bookmark(l.c, 1);
        run(l.c, "INSERT OR REPLACE INTO tombstones (uid, kind, deleted_at, purged_at) VALUES "
                 "('" + uid_n(5, 3) + "', 'bookmark', 'x', 'x')");
        run(l.c, "DELETE FROM bookmarks WHERE uid = '" + uid_n(5, 3) + "'");
        run(l.c, "UPDATE tombstones SET hlc = 1, origin = 1, counter = 50");
        c.damage(l);
        const auto error = l.first_error();
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
}

}  // namespace
}  // namespace nt::sync
