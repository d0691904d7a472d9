/*
 * Builds whole libraries on disk and hand-made change groups, so that a test can feed groups to a
 * replica and compare the result. A Replica opens a library in its own temporary folder, installs
 * a replica id and runs the baseline, after which it can apply groups, collect its own changes or
 * pass them to another replica. The free functions build groups from literal uids and a clock,
 * which makes conflicts repeatable. Two replicas that exchanged changes can be compared through
 * the strings from content().
 */
#pragma once

// Test support for applying batches: replica libraries on real files, groups built by hand,
// and a dump of a library's content by uid to compare two replicas.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/sync_batch.hpp"
#include "sync/baseline.hpp"
#include "sync/capture_functions.hpp"
#include "sync/store.hpp"
#include "sync_library_support.hpp"

namespace nt::sync::testing {

inline ReplicaId rid(const std::string& text) {
    // The parse result is dereferenced unchecked, so the text must be a well-formed id.
    return *parse_replica_id(text);
}

inline SyncId sid(const std::string& text) {
    return *parse_replica_id(text);
}

// A replica whose id ends in the given byte, so that tests can order replicas.
inline std::string replica_text(int last) {
    char buf[40];
    // Two hex digits complete the last block: 1 gives an ending of 01, 10 gives 0a, 255 gives ff.
    // Values above 255 would print a third digit and no longer form a valid id.
    std::snprintf(buf, sizeof buf, "5a5a5a5a-0000-4000-8000-0000000000%02x", last);
    return buf;
}

// A new library from a copy of one made once per process: running the migrations is most of
// the cost of a library, and tests that make hundreds of them need only the result.
inline db::Connection open_library_copy(const std::filesystem::path& folder) {
    // Declared before the path below because its initializer uses this folder; both live until the
    // process ends.
    static db::testing::TempFolder made_in;
    static const std::filesystem::path made = [] {
        const std::filesystem::path file = std::filesystem::path(made_in.file("")) / "migrated.db";
        auto c = open_real_library(made_in.file(""));
        // VACUUM INTO writes one complete database file, so copying that single file is enough,
        // with no journal to carry along. It is taken before any replica id is installed, which
        // lets each copy receive its own.
        auto copied = c.exec_batch("VACUUM INTO '" + file.string() + "'");
        EXPECT_TRUE(copied) << copied.error().message;
        return file;
    }();
    // The file must be in place before the library is opened. copy_file throws if the target
    // exists, so the folder has to be fresh.
    std::filesystem::copy_file(made, folder / "noraltac.db");
    return open_real_library(folder);
}

struct Replica {
    // Member order matters: the connection is opened inside the folder, and destruction in reverse
    // order closes it before the folder goes.
    db::testing::TempFolder folder;
    db::Connection c;
    ReplicaId id;

    // Empty tag that selects the constructor using the cheaper copied library.
    struct FromCopy {};

    explicit Replica(int last = 1) : c(open_real_library(folder.file(""))), id(rid(replica_text(last))) { install(); }
    Replica(int last, FromCopy) : c(open_library_copy(folder.file(""))), id(rid(replica_text(last))) { install(); }

    void install() {
        auto installed = install_sync_replica(c, id);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used on the way through a
        // constructor.
        EXPECT_TRUE(installed) << installed.error().message();
        auto baseline = run_sync_baseline(c);
        EXPECT_TRUE(baseline) << baseline.error().message();
    }

    // Hands back the raw result, for tests that expect an error.
    SyncResult<ApplyOutcome> apply(const std::vector<Group>& groups) {
        return store::apply_sync_batch_to_library(c, groups);
    }

    ApplyOutcome apply_ok(const std::vector<Group>& groups) {
        auto r = apply(groups);
        EXPECT_TRUE(r) << r.error().message();
        // On failure the test is already marked failed, and an empty outcome lets it run on.
        return r ? *r : ApplyOutcome{};
    }

    // Every change this replica holds that the vector lacks, in one list.
    std::vector<Group> changes(const VersionVector& peer = {}) {
        return collect_all_changes(c, peer);
    }

    VersionVector vector() {
        auto v = load_sync_vector(c);
        EXPECT_TRUE(v);
        return v ? *v : VersionVector{};
    }

    // Sends what the other lacks and raises its vector when nothing stayed unresolved.
    void send_to(Replica& other) {
        const auto groups = changes(other.vector());
        // This is the sender's whole vector, so it also covers changes the sender received from
        // third replicas.
        const auto covers = vector();
        auto outcome = other.apply(groups);
        ASSERT_TRUE(outcome) << outcome.error().message();
        // With anything unresolved the other's vector stays as it was, so the next send_to
        // collects the same changes again. A failed ASSERT leaves only this method, not the
        // calling test.
        if (outcome->unresolved == 0) {
            auto merged = merge_into_sync_vector(other.c, covers);
            ASSERT_TRUE(merged) << merged.error().message();
        }
    }

    std::string text(const std::string& sql) {
        auto r = c.query_row(sql, [](const db::Row& row) -> db::DbResult<std::string> {
            // Read as optional so that an SQL NULL comes back as the text NULL instead of an
            // error.
            auto v = NT_TRY(row.get<std::optional<std::string>>(0));
            return v.value_or("NULL");
        });
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
        return r ? *r : "";
    }

    std::int64_t number(const std::string& sql) {
        auto r = c.query_row(sql, [](const db::Row& row) { return row.get<std::int64_t>(0); });
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
        return r ? *r : -1;
    }

    // The synced content by uid, references as uids; local ids and times left out.
    std::string content() {
        // In SQLite, joining text with NULL yields NULL, so nullable columns go through quote().
        // The left joins keep rows without a parent or collection, and sorting by uid makes the
        // dump independent of insertion order. A tag with uid U named work becomes t|U|work. Only
        // the columns listed here are compared.
        return rows_text(
            c,
            {"SELECT 'c|' || c.uid || '|' || c.name || '|' || quote(c.color) || '|' || "
             "quote(c.icon) || '|' || quote(c.position_key) || '|' || quote(p.uid) FROM "
             "collections c LEFT JOIN collections p ON p.id = c.parent_id ORDER BY c.uid",
             "SELECT 't|' || uid || '|' || name FROM tags ORDER BY uid",
             "SELECT 'b|' || b.uid || '|' || b.url || '|' || b.title || '|' || "
             "quote(b.description) || '|' || quote(b.notes) || '|' || b.is_favorite || '|' || "
             "quote(c.uid) || '|' || quote(b.deleted_at) || '|' || quote(b.source) || '|' || "
             "b.reading_progress || '|' || quote(b.site_name) || '|' || b.created_at FROM "
             "bookmarks b LEFT JOIN collections c ON c.id = b.collection_id ORDER BY b.uid",
             "SELECT 'l|' || b.uid || '|' || t.uid FROM bookmark_tags l JOIN bookmarks b ON "
             "b.id = l.bookmark_id JOIN tags t ON t.id = l.tag_id ORDER BY b.uid, t.uid",
             "SELECT 'f|' || uid || '|' || url || '|' || quote(title) || '|' || destination "
             "FROM feeds ORDER BY uid",
             "SELECT 'x|' || uid || '|' || kind || '|' || quote(merged_into) FROM tombstones "
             "ORDER BY uid"});
    }
};

inline Clock clock_of(std::uint64_t hlc, int replica_last, std::uint64_t counter = 1) {
    return Clock{hlc, rid(replica_text(replica_last)), counter};
}

inline FieldChange change(const std::string& field, nlohmann::json value, const Clock& clock) {
    return FieldChange{field, std::move(value), clock};
}

// Every field of a new bookmark, all under one clock; `overrides` replace single values.
inline Group bookmark_group(const std::string& uid, const std::string& url, const Clock& clock,
                            const std::map<std::string, nlohmann::json>& overrides = {}) {
    std::map<std::string, nlohmann::json> values = {
        {"url", url},          {"title", "Title of " + url},
        {"description", nullptr}, {"image_url", nullptr},
        {"favicon_url", nullptr}, {"notes", nullptr},
        {"is_favorite", false},   {"collection", nullptr},
        {"triaged_at", nullptr},  {"deleted_at", nullptr},
        {"source", "app"},        {"source_name", nullptr},
        {"created_at", "2026-01-01T00:00:00.000Z"},
        {"reading_at", nullptr},  {"reading_progress", 0.0},
        {"read_at", nullptr},     {"site_name", nullptr}};
    // An override of null still sends the field, with a JSON null; it does not leave it out.
    for (const auto& [k, v] : overrides)
        values[k] = v;
    Group g{EntityKind::bookmark, sid(uid), {}, std::nullopt};
    // Fields follow the order of the spec, not the map's alphabetical order. An override whose key
    // is not a wire name is dropped without notice.
    for (const auto name : k_bookmark_spec.wire_names) {
        auto it = values.find(std::string(name));
        if (it != values.end())
            g.fields.push_back(change(std::string(name), it->second, clock));
    }
    return g;
}

inline Group collection_group(const std::string& uid, const std::string& name, const Clock& clock,
                              nlohmann::json parent = nullptr) {
    // The parent is sent even when null, and each collection built here gets the same position, V.
    return Group{EntityKind::collection,
                 sid(uid),
                 {change("name", name, clock), change("color", nullptr, clock),
                  change("icon", nullptr, clock), change("position", "V", clock),
                  change("parent", std::move(parent), clock)},
                 std::nullopt};
}

inline Group tag_group(const std::string& uid, const std::string& name, const Clock& clock) {
    return Group{EntityKind::tag, sid(uid), {change("name", name, clock)}, std::nullopt};
}

inline Group feed_group(const std::string& uid, const std::string& url, const Clock& clock) {
    return Group{EntityKind::feed,
                 sid(uid),
                 {change("url", url, clock), change("title", "Feed " + url, clock),
                  change("destination", "feeds", clock)},
                 std::nullopt};
}

inline Group gone_group(EntityKind entity, const std::string& uid, const Clock& clock,
                        std::optional<std::string> merged_into = std::nullopt) {
    // A removal carries no fields; its clock sits in the Gone part, which the other builders leave
    // empty.
    Group g{entity, sid(uid), {}, Gone{clock, std::nullopt}};
    if (merged_into)
        g.gone->merged_into = sid(*merged_into);
    return g;
}

inline Group link_group(const std::string& bookmark_uid,
                        const std::vector<std::pair<std::string, nlohmann::json>>& tags,
                        const Clock& clock) {
    // The group bears the bookmark's uid, and the given tags serve as field names, so one group
    // can set several links, each with its own value but all under one clock.
    Group g{EntityKind::link, sid(bookmark_uid), {}, std::nullopt};
    for (const auto& [tag, value] : tags)
        g.fields.push_back(change(tag, value, clock));
    return g;
}

}  // namespace nt::sync::testing
