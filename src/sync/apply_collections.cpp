/*
 * Keeps the collection tree, the tag links and their clocks consistent when applied changes delete
 * a record, give it another uid or fold one collection into another. Rows refer to each other by
 * row id while other devices know them by uid, so a reference whose target took another uid gets a
 * new local clock. Field 4 of a collection is its parent and field 7 of a bookmark is its
 * collection. The functions share the caller's ApplyState and add touched bookmarks and removed
 * feed uids to it. The loop repair reads the whole tree at once, so a loop made by a later write
 * stays until the next run.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sync/apply_state.hpp"

namespace nt::sync::apply {

namespace {

constexpr auto db_err = SyncStoreError::database;

// The SQL must use ?2 exactly when `b` is given. The ids are gathered into a vector first, so a
// caller can update the same table while walking them.
SyncResult<std::vector<std::int64_t>> query_ids(db::Connection& connection, std::string_view sql,
                                                std::int64_t a, std::optional<std::int64_t> b) {
    auto st = NT_TRY_MAP(connection.cached(sql), db_err);
    if (b)
        NT_TRY_MAP(st->bind_all(a, *b), db_err);
    else
        NT_TRY_MAP(st->bind_all(a), db_err);
    return NT_TRY_MAP(st->query_all([](const db::Row& r) { return r.get<std::int64_t>(0); }),
                      db_err);
}

}  // namespace

SyncResult<void> delete_record_for_gone(ApplyState& state, const EntitySpec& spec,
                                        std::int64_t row) {
    // The uid is looked up by row id, so it has to be read while the row still exists.
    if (spec.entity == k_entity_feed) {
        if (auto uid = NT_TRY(find_uid_by_row_id(state.db(), spec, row)))
            state.removed_feed_uids.push_back(*uid);
    }
    // Children go to the top level first, so that none of them points at the row about to be
    // deleted.
    if (spec.entity == k_entity_collection) {
        auto st = NT_TRY_MAP(
            state.db().cached("UPDATE collections SET parent_id = NULL WHERE parent_id = ?1"),
            db_err);
        NT_TRY_MAP(st->bind_all(row), db_err);
        NT_TRY_MAP(st->execute(), db_err);
    }
    static const std::array<std::string, 5> sql = [] {
        std::array<std::string, 5> out;
        for (const EntitySpec* s : k_entity_specs)
            out[static_cast<std::size_t>(s->entity)] =
                "DELETE FROM " + std::string(s->table) + " WHERE id = ?1";
        return out;
    }();
    auto st = NT_TRY_MAP(state.db().cached(sql[static_cast<std::size_t>(spec.entity)]), db_err);
    NT_TRY_MAP(st->bind_all(row), db_err);
    NT_TRY_MAP(st->execute(), db_err);
    // This works after the delete because mark_record notes an id or sets flags and does not read
    // the row; a deleted bookmark's id still reaches the outcome.
    mark_record(state, spec, row);
    return {};
}

SyncResult<void> restamp_dependants(ApplyState& state, const EntitySpec& spec, std::int64_t row,
                                    const SyncId& previous_uid) {
    // Gathered in full before the loop below, which rewrites and deletes the very clock rows the
    // pairs come from.
    std::vector<std::pair<std::int64_t, std::int64_t>> links;
    switch (spec.entity) {
        case k_entity_collection: {
            NT_TRY(restamp_collection_bookmarks(state, row));
            const auto children = NT_TRY(query_ids(
                state.db(), "SELECT id FROM collections WHERE parent_id = ?1", row, std::nullopt));
            for (const auto child : children)
                NT_TRY(stamp_new_local_clock(state, k_entity_collection, child, 4));
            return {};
        }
        case k_entity_tag:
            for (const auto& [bookmark, clock] : NT_TRY(load_tag_link_clocks(state.db(), row)))
                links.emplace_back(bookmark, row);
            break;
        case k_entity_bookmark:
            // A link's clock is kept with the bookmark as its row and the tag as its field, so a
            // bookmark's link clocks come back keyed by tag.
            for (const auto& [tag, clock] : NT_TRY(load_record_clocks(state.db(), k_entity_link, row)))
                links.emplace_back(row, tag);
            break;
        case k_entity_feed:
            state.removed_feed_uids.push_back(previous_uid);
            return {};
        default:
            return std::unexpected(SyncStoreError::damaged("no merge for " + std::string(spec.kind)));
    }
    for (const auto& [bookmark, tag] : links) {
        if (NT_TRY(bookmark_tag_link_exists(state.db(), bookmark, tag))) {
            NT_TRY(stamp_new_local_clock(state, k_entity_link, bookmark, tag));
        } else {
            // The row only recorded when the pair was taken off, under the uid that is gone.
            auto st = NT_TRY_MAP(state.db().cached("DELETE FROM sync_clock WHERE entity = ?1 AND "
                                                   "row = ?2 AND field = ?3"),
                                 db_err);
            NT_TRY_MAP(st->bind_all(std::int64_t{k_entity_link}, bookmark, tag), db_err);
            NT_TRY_MAP(st->execute(), db_err);
        }
    }
    return {};
}

SyncResult<void> restamp_collection_bookmarks(ApplyState& state, std::int64_t collection) {
    const auto ids = NT_TRY(query_ids(state.db(), "SELECT id FROM bookmarks WHERE collection_id = ?1",
                                      collection, std::nullopt));
    for (const auto id : ids) {
        NT_TRY(stamp_new_local_clock(state, k_entity_bookmark, id, 7));
        state.touched_bookmarks.push_back(id);
    }
    return {};
}

SyncResult<void> move_collection_members(ApplyState& state, std::int64_t from, std::int64_t into) {
    // This has to come before the UPDATE: the bookmarks are found by their old collection, and
    // afterwards that query would find none.
    NT_TRY(restamp_collection_bookmarks(state, from));
    {
        auto st = NT_TRY_MAP(state.db().cached("UPDATE bookmarks SET collection_id = ?2, revision "
                                               "= revision + 1, updated_at = ?3\n                 "
                                               "    WHERE collection_id = ?1"),
                             db_err);
        NT_TRY_MAP(st->bind_all(from, into, state.now), db_err);
        NT_TRY_MAP(st->execute(), db_err);
    }
    // `into` may itself be a child of `from` and is left out, as it would otherwise become its own
    // parent. With from 3 and into 5, where 5 lies under 3, the other children move to 5 and 5
    // keeps parent 3 here.
    const auto children = NT_TRY(query_ids(
        state.db(), "SELECT id FROM collections WHERE parent_id = ?1 AND id <> ?2", from, into));
    for (const auto child : children) {
        if (NT_TRY(write_field_value(state, k_collection_spec, child, 4, ColumnValue(into))))
            NT_TRY(stamp_new_local_clock(state, k_entity_collection, child, 4));
    }
    return {};
}

SyncResult<void> repair_collection_loops(ApplyState& state) {
    std::map<std::int64_t, std::optional<std::int64_t>> parents;
    {
        auto st = NT_TRY_MAP(state.db().cached("SELECT id, parent_id FROM collections"), db_err);
        NT_TRY_MAP(st->for_each_row([&](const db::Row& r) -> db::DbResult<void> {
            parents[NT_TRY(r.get<std::int64_t>(0))] = NT_TRY(r.get<std::optional<std::int64_t>>(1));
            return {};
        }),
                   db_err);
    }
    // Collections whose chain has been walked to its end. A walk that reaches one of them stops,
    // so a loop is found and cut once, and `parents` needs no update after the cut.
    std::set<std::int64_t> settled;
    for (const auto& [start, ignored] : parents) {
        (void)ignored;
        std::vector<std::int64_t> path;
        std::optional<std::size_t> loop_start;
        std::int64_t current = start;
        for (;;) {
            if (settled.contains(current))
                break;
            if (auto it = std::find(path.begin(), path.end(), current); it != path.end()) {
                // With parents 1 to 2, 2 to 3 and 3 to 2, the walk from 1 gives the path 1, 2, 3
                // and meets 2 again at index 1. The loop is then 2 and 3; collection 1 merely
                // leads into it and keeps its parent.
                loop_start = static_cast<std::size_t>(it - path.begin());
                break;
            }
            path.push_back(current);
            const auto parent = parents.find(current);
            if (parent == parents.end() || !parent->second)
                break;
            current = *parent->second;
        }
        settled.insert(path.begin(), path.end());
        if (!loop_start)
            continue;
        // The member placed longest ago goes to the top level: the newest move keeps its
        // effect.
        using Key = std::tuple<std::uint64_t, ReplicaId, std::uint64_t, bool, SyncId, std::int64_t>;
        std::optional<Key> best;
        std::int64_t chosen = 0;
        for (std::size_t i = *loop_start; i < path.size(); ++i) {
            const std::int64_t member = path[i];
            // A member without a stored clock keeps this zero clock and so sorts among the oldest.
            // The key compares replica ids and uids before the local row id, which differs between
            // devices and decides only when the rest is equal.
            Clock clock{};
            if (const auto local = NT_TRY(load_field_clock(state.db(), k_entity_collection, member, 4)))
                clock = NT_TRY(wire_clock(state, *local));
            const auto uid = NT_TRY(find_uid_by_row_id(state.db(), k_collection_spec, member));
            const Key key{clock.hlc, clock.replica, clock.counter, uid.has_value(),
                          uid.value_or(SyncId{}), member};
            if (!best || key < *best) {
                best = key;
                chosen = member;
            }
        }
        // One cut is enough, since a collection has one parent and a chain can therefore run into
        // one loop at most.
        NT_TRY(write_field_value(state, k_collection_spec, chosen, 4, ColumnValue()));
        NT_TRY(stamp_new_local_clock(state, k_entity_collection, chosen, 4));
    }
    return {};
}

}  // namespace nt::sync::apply
