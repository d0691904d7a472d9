#include "sync/apply.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "sync/apply_state.hpp"
#include "sync/capture_functions.hpp"
#include "sync/schema.hpp"

namespace nt::sync {

namespace {

using namespace apply;

constexpr auto db_err = SyncStoreError::database;

bool is_entity(const Group& group, const EntitySpec& spec) {
    return static_cast<int>(group.entity) == spec.entity;
}

// A gone that can be taken: a usable clock.
bool usable_gone(const Group& group) {
    return group.gone && clock_is_usable(group.gone->clock);
}

// Whether the join target of a gone leads back to the record itself, or does not end: such
// a tombstone would damage every later resolution of the uid.
SyncResult<bool> join_target_is_broken(db::Connection& connection, const EntitySpec& spec,
                                       const SyncId& uid, const SyncId& target) {
    SyncId current = target;
    for (int step = 0; step < 64; ++step) {
        if (current == uid)
            return true;
        if (NT_TRY(find_row_id_by_uid(connection, spec, current)))
            return false;
        const auto tombstone = NT_TRY(load_sync_tombstone(connection, current));
        if (!tombstone || !tombstone->merged_into)
            return false;
        current = *tombstone->merged_into;
    }
    return true;
}

// Step 5: whether the incoming deletion replaces the local tombstone. A plain deletion
// always replaces a join, a join never replaces a plain deletion, and between two of the
// same kind the later clock wins.
SyncResult<bool> gone_replaces_local(ApplyState& state, const Gone& gone,
                                     const std::optional<StoredTombstone>& local) {
    if (!local)
        return true;
    const bool incoming_join = gone.merged_into.has_value();
    const bool local_join = local->merged_into.has_value();
    if (!incoming_join && local_join)
        return true;
    if (incoming_join && !local_join)
        return false;
    if (!local->clock)
        return true;
    return clock_wins(gone.clock, NT_TRY(wire_clock(state, *local->clock)));
}

SyncResult<void> decide_tombstones(ApplyState& state, const EntitySpec& spec,
                                   std::span<const Group> groups) {
    for (const auto& group : groups) {
        if (!is_entity(group, spec) || !usable_gone(group))
            continue;
        const Gone& gone = *group.gone;
        if (gone.merged_into &&
            NT_TRY(join_target_is_broken(state.db(), spec, group.uid, *gone.merged_into)))
            continue;
        const auto local = NT_TRY(load_sync_tombstone(state.db(), group.uid));
        if (!NT_TRY(gone_replaces_local(state, gone, local)))
            continue;
        NT_TRY(put_sync_tombstone(state.db(), spec, group.uid, NT_TRY(stored_clock(state, gone.clock)),
                                  gone.merged_into, state.now));
    }
    return {};
}

SyncResult<void> remove_gone_records(ApplyState& state, const EntitySpec& spec,
                                     std::span<const Group> groups) {
    for (const auto& group : groups) {
        if (!is_entity(group, spec) || !usable_gone(group))
            continue;
        const auto row = NT_TRY(find_row_id_by_uid(state.db(), spec, group.uid));
        if (!row)
            continue;
        const auto tombstone = NT_TRY(load_sync_tombstone(state.db(), group.uid));
        if (!tombstone)
            continue;
        if (!tombstone->merged_into) {
            NT_TRY(delete_record_for_gone(state, spec, *row));
            continue;
        }
        const auto target = NT_TRY(resolve_merged_uid(state.db(), spec, *tombstone->merged_into));
        switch (target.kind) {
            case ResolvedRecord::Kind::deleted:
                NT_TRY(delete_record_for_gone(state, spec, *row));
                break;
            case ResolvedRecord::Kind::unknown:
                ++state.unresolved;
                break;
            case ResolvedRecord::Kind::broken:
                break;
            case ResolvedRecord::Kind::found: {
                // A join back onto the record itself cannot be carried out; it was refused
                // when it arrived, so only a damaged stored tombstone gets here.
                if (target.row == *row)
                    break;
                auto key = NT_TRY(merge_record_into(state, spec, *row, target.row, false));
                NT_TRY(delete_record_for_gone(state, spec, *row));
                if (key)
                    NT_TRY(write_unique_key(state, spec, target.row,
                                            NT_TRY(new_local_clock(state.db())), *key));
                break;
            }
        }
    }
    return {};
}

SyncResult<void> apply_entity_changes(ApplyState& state, std::span<const Group> groups,
                                      const EntitySpec& spec) {
    const bool collections = spec.entity == k_entity_collection;
    state.parents_final = !collections;
    bool any = false;
    for (const auto& group : groups) {
        if (!is_entity(group, spec))
            continue;
        any = true;
        if (group.fields.empty())
            continue;
        const auto resolved = NT_TRY(resolve_merged_uid(state.db(), spec, group.uid));
        switch (resolved.kind) {
            case ResolvedRecord::Kind::found:
                NT_TRY(merge_fields_into_record(state, spec, resolved.row,
                                                resolved.final_uid == group.uid, group.fields));
                break;
            case ResolvedRecord::Kind::deleted:
            case ResolvedRecord::Kind::broken:
                break;
            case ResolvedRecord::Kind::unknown:
                if (resolved.final_uid == group.uid)
                    NT_TRY(create_record_from_group(state, spec, group.uid, group.fields));
                else
                    ++state.unresolved;
                break;
        }
    }
    state.parents_final = true;
    if (collections) {
        std::vector<FieldChange> parents;
        for (const auto& group : groups) {
            if (!is_entity(group, spec))
                continue;
            parents.clear();
            for (const auto& change : group.fields)
                if (change.field == "parent")
                    parents.push_back(change);
            if (parents.empty())
                continue;
            const auto resolved = NT_TRY(resolve_merged_uid(state.db(), spec, group.uid));
            if (resolved.kind == ResolvedRecord::Kind::found)
                NT_TRY(merge_fields_into_record(state, spec, resolved.row,
                                                resolved.final_uid == group.uid, parents));
        }
    }
    NT_TRY(decide_tombstones(state, spec, groups));
    NT_TRY(remove_gone_records(state, spec, groups));
    if (collections && any)
        NT_TRY(repair_collection_loops(state));
    return {};
}

SyncResult<void> apply_link_changes(ApplyState& state, std::span<const Group> groups) {
    // Tags neither come nor go while links are applied, so each tag uid is resolved once.
    std::unordered_map<SyncId, ResolvedRecord, SyncIdHash> tags;
    const auto resolve_tag = [&](const SyncId& uid) -> SyncResult<ResolvedRecord> {
        if (auto it = tags.find(uid); it != tags.end())
            return it->second;
        const auto resolved = NT_TRY(resolve_merged_uid(state.db(), k_tag_spec, uid));
        tags.emplace(uid, resolved);
        return resolved;
    };
    for (const auto& group : groups) {
        if (group.entity != EntityKind::link)
            continue;
        const auto bookmark = NT_TRY(resolve_merged_uid(state.db(), k_bookmark_spec, group.uid));
        if (bookmark.kind == ResolvedRecord::Kind::unknown)
            ++state.unresolved;
        if (bookmark.kind != ResolvedRecord::Kind::found)
            continue;
        for (const auto& change : group.fields) {
            if (!change.value.is_boolean() || !clock_is_usable(change.clock))
                continue;
            const auto tag_uid = parse_replica_id(change.field);
            if (!tag_uid)
                continue;
            const auto tag = NT_TRY(resolve_tag(*tag_uid));
            if (tag.kind == ResolvedRecord::Kind::unknown)
                ++state.unresolved;
            if (tag.kind != ResolvedRecord::Kind::found)
                continue;
            if (const auto local =
                    NT_TRY(load_field_clock(state.db(), k_entity_link, bookmark.row, tag.row))) {
                if (!clock_wins(change.clock, NT_TRY(wire_clock(state, *local))))
                    continue;
            }
            const bool wanted = change.value.boolean();
            const bool exists =
                NT_TRY(bookmark_tag_link_exists(state.db(), bookmark.row, tag.row));
            if (bookmark.final_uid == group.uid && tag.final_uid == *tag_uid) {
                if (exists != wanted) {
                    NT_TRY(set_bookmark_tag_link(state.db(), bookmark.row, tag.row, wanted));
                    state.touched_bookmarks.push_back(bookmark.row);
                }
                NT_TRY(put_field_clock(state.db(), k_entity_link, bookmark.row, tag.row,
                                       NT_TRY(stored_clock(state, change.clock))));
            } else if (exists != wanted) {
                // Redirected through a join: it travels on as a change of this device.
                NT_TRY(set_bookmark_tag_link(state.db(), bookmark.row, tag.row, wanted));
                state.touched_bookmarks.push_back(bookmark.row);
                NT_TRY(stamp_new_local_clock(state, k_entity_link, bookmark.row, tag.row));
            }
        }
    }
    return {};
}

SyncResult<std::int64_t> read_own_origin(db::Connection& connection) {
    return NT_TRY_MAP(connection.query_row("SELECT nt_sync_origin()",
                                           [](const db::Row& r) { return r.get<std::int64_t>(0); }),
                      db_err);
}

// Records stamped while this device's wall ran ahead lie beyond the bound once it is back.
// Every other device took those changes under clocks of its own, and this one may have
// refused their clocks meanwhile; stamped afresh here (above every clock held within the
// bound and every clock taken so far), the records travel on as changes of this device,
// and all devices end on the same clocks. Runs once after the clock dropped such a clock,
// or while the library's own clock lies beyond the bound; tells whether it ran.
SyncResult<bool> restamp_beyond_bound(db::Connection& connection, std::uint64_t bound) {
    const auto due = NT_TRY_MAP(
        connection.query_row("SELECT nt_hlc_dropped() OR coalesce((SELECT value FROM sync_meta WHERE key = "
                             "'hlc'), 0) > nt_hlc_bound()",
                             [](const db::Row& r) { return r.get<std::int64_t>(0); }),
        db_err);
    if (due == 0)
        return false;
    NT_TRY(observe_sync_hlc(connection, NT_TRY(greatest_stored_hlc_within(connection, bound))));
    const std::string stamp = "(hlc, origin, counter) = (" + std::string(sync_stamp_values_sql()) + ")";
    for (const char* table : {"sync_clock", "tombstones"})
        NT_TRY_MAP(connection.execute("UPDATE " + std::string(table) + " SET " + stamp + " WHERE hlc > ?1",
                                      static_cast<std::int64_t>(bound)),
                   db_err);
    return true;
}

SyncResult<ApplyOutcome> run_apply(db::Connection& connection, std::span<const Group> groups) {
    ApplyState state;
    state.connection = &connection;
    state.own_origin = NT_TRY(read_own_origin(connection));
    if (state.own_origin == 0)
        return std::unexpected(SyncStoreError::not_turned_on());
    state.now = NT_TRY_MAP(
        connection.query_row("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
                             [](const db::Row& r) { return r.get<std::string>(0); }),
        db_err);
    state.origins = NT_TRY(load_sync_origins(connection));
    state.hlc_bound = static_cast<std::uint64_t>(NT_TRY_MAP(
        connection.query_row("SELECT nt_hlc_bound()", [](const db::Row& r) { return r.get<std::int64_t>(0); }),
        db_err));
    const bool restamped_own = NT_TRY(restamp_beyond_bound(connection, state.hlc_bound));

    // A change stamped beyond the bound (made while its device's clock ran far ahead) is
    // taken as a change this device makes now, under a clock of its own: its value and its
    // deletion travel on, its clock neither wins for years nor drags this device's along.
    // Every device that takes it does the same, and the clocks they give it travel on like
    // any other, so the devices still agree.
    const auto beyond = [&](const Clock& clock) { return clock_is_usable(clock) && clock.hlc > state.hlc_bound; };
    std::vector<Group> restamped;
    const bool any_beyond = std::any_of(groups.begin(), groups.end(), [&](const Group& g) {
        return (g.gone && beyond(g.gone->clock)) ||
               std::any_of(g.fields.begin(), g.fields.end(), [&](const FieldChange& f) { return beyond(f.clock); });
    });
    if (any_beyond) {
        restamped.assign(groups.begin(), groups.end());
        for (auto& g : restamped) {
            for (auto& f : g.fields)
                if (beyond(f.clock))
                    f.clock = NT_TRY(wire_clock(state, NT_TRY(new_local_clock(connection))));
            if (g.gone && beyond(g.gone->clock))
                g.gone->clock = NT_TRY(wire_clock(state, NT_TRY(new_local_clock(connection))));
        }
        groups = restamped;
    }

    // Every clock given from here on is above every usable clock of the batch. A clock
    // that cannot be taken is not observed: it would push this replica's clocks past 2^62.
    std::optional<std::uint64_t> greatest;
    const auto observe = [&](const Clock& clock) {
        if (clock_is_usable(clock) && (!greatest || clock.hlc > *greatest))
            greatest = clock.hlc;
    };
    for (const auto& group : groups) {
        for (const auto& change : group.fields)
            observe(change.clock);
        if (group.gone)
            observe(group.gone->clock);
    }
    if (greatest)
        NT_TRY(observe_sync_hlc(connection, *greatest));

    NT_TRY(apply_entity_changes(state, groups, k_collection_spec));
    NT_TRY(apply_entity_changes(state, groups, k_tag_spec));
    NT_TRY(apply_entity_changes(state, groups, k_bookmark_spec));
    NT_TRY(apply_link_changes(state, groups));
    NT_TRY(apply_entity_changes(state, groups, k_feed_spec));
    NT_TRY(save_sync_clock_state(connection));
    if (restamped_own)
        NT_TRY(run_sync_control(connection, "dropped", 0));
    return finish_apply_outcome(std::move(state));
}

}  // namespace

SyncResult<ApplyOutcome> apply_sync_changes_in_savepoint(db::Connection& connection,
                                                         std::span<const Group> groups) {
    auto applying = NT_TRY(begin_sync_applying(connection));
    return run_apply(connection, groups);
}

SyncResult<ApplyOutcome> apply_sync_changes(db::Connection& connection,
                                            std::span<const Group> groups) {
    NT_TRY_MAP(connection.exec_batch("SAVEPOINT noral_sync_apply"), db_err);
    auto outcome = apply_sync_changes_in_savepoint(connection, groups);
    if (!outcome) {
        (void)connection.exec_batch("ROLLBACK TO noral_sync_apply; RELEASE noral_sync_apply");
        return outcome;
    }
    NT_TRY_MAP(connection.exec_batch("RELEASE noral_sync_apply"), db_err);
    return outcome;
}

}  // namespace nt::sync
