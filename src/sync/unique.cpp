/*
 * Stores a record's unique key and, when another record already holds that value, folds the two
 * into one. Field 0 of a spec is its key column. write_unique_key looks up a holder and, on a
 * clash, picks the survivor by uid. merge_duplicate_record then carries newer fields and links
 * across, deletes the loser and leaves a tombstone naming the survivor. All steps share the
 * connection in ApplyState, and the loser must be read before it is deleted.
 */
#include <array>
#include <string>

#include "store/collections.hpp"
#include "sync/apply_state.hpp"

namespace nt::sync::apply {

namespace {

constexpr auto db_err = SyncStoreError::database;

}  // namespace

// The lookup uses IS NOT rather than <> because leave_out may be empty: `id IS NOT NULL` holds for
// each row, whereas `id <> NULL` would match none.
SyncResult<std::optional<std::int64_t>> find_unique_key_holder(db::Connection& connection,
                                                               const EntitySpec& spec,
                                                               const ColumnValue& value,
                                                               std::optional<std::int64_t> leave_out) {
    // The library keeps collection names unique whatever their letter case ("Work" and
    // "work" are one name), so the key is found as its own name check finds it.
    if (spec.entity == k_entity_collection) {
        if (const auto* name = std::get_if<std::string>(&value)) {
            const std::string wanted = store::lower_collection_name(*name);
            // The lowering is done in C++, so the names are scanned here instead of being matched
            // in SQL.
            auto st = NT_TRY_MAP(connection.cached("SELECT id, name FROM collections WHERE id IS NOT ?1"), db_err);
            st->clear_bindings();
            NT_TRY_MAP(st->bind(1, leave_out), db_err);
            std::optional<std::int64_t> holder;
            NT_TRY_MAP(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
                           // The first match stands; later rows are passed over without being
                           // read.
                           if (holder)
                               return {};
                           const auto id = NT_TRY(row.get<std::int64_t>(0));
                           const auto stored = NT_TRY(row.get<std::string_view>(1));
                           if (store::lower_collection_name(stored) == wanted)
                               holder = id;
                           return {};
                       }),
                       db_err);
            return holder;
        }
    }
    // Built once, on the first call that gets here, and indexed by entity number. An entity
    // numbered 5 or higher would need a larger array.
    static const std::array<std::string, 5> sql = [] {
        std::array<std::string, 5> out;
        for (const EntitySpec* s : k_entity_specs)
            out[static_cast<std::size_t>(s->entity)] = "SELECT id FROM " + std::string(s->table) +
                                                       " WHERE " + std::string(s->columns[0]) +
                                                       " = ?1 AND id IS NOT ?2";
        return out;
    }();
    auto st = NT_TRY_MAP(connection.cached(sql[static_cast<std::size_t>(spec.entity)]), db_err);
    // A cached statement can still carry the values of its previous use.
    st->clear_bindings();
    NT_TRY_MAP(bind_value(*st, 1, value), db_err);
    NT_TRY_MAP(st->bind(2, leave_out), db_err);
    return NT_TRY_MAP(st->query_optional([](const db::Row& r) { return r.get<std::int64_t>(0); }),
                      db_err);
}

// Turns an absent uid into an error, since a merge cannot choose a survivor or write a tombstone
// without both uids.
SyncResult<SyncId> require_uid_by_row_id(db::Connection& connection, const EntitySpec& spec,
                                         std::int64_t row) {
    const auto uid = NT_TRY(find_uid_by_row_id(connection, spec, row));
    if (!uid)
        return std::unexpected(no_record_error(spec, row));
    return *uid;
}

// Returns the row that holds the value afterwards, which may not be the one passed in. If row 7
// has the greater uid and row 3 holds the value, row 7 is deleted and 3 is returned, so callers
// must go on with the result.
SyncResult<std::int64_t> write_unique_key(ApplyState& state, const EntitySpec& spec,
                                          std::int64_t row, const StoredClock& clock,
                                          const ColumnValue& value) {
    // An unchanged value needs only its clock stored; no holder is searched for.
    if (NT_TRY(read_field_value(state.db(), spec, row, 0)) == value) {
        NT_TRY(put_field_clock(state.db(), spec.entity, row, 0, clock));
        return row;
    }
    // The row itself is left out, so renaming a collection from "Work" to "work" does not clash
    // with itself.
    const auto holder = NT_TRY(find_unique_key_holder(state.db(), spec, value, row));
    if (!holder) {
        // The clock is stored only when the write reports true, so it does not vouch for a value
        // that was not written.
        if (NT_TRY(write_field_value(state, spec, row, 0, value)))
            NT_TRY(put_field_clock(state.db(), spec.entity, row, 0, clock));
        return row;
    }
    const auto own_uid = NT_TRY(require_uid_by_row_id(state.db(), spec, row));
    const auto holder_uid = NT_TRY(require_uid_by_row_id(state.db(), spec, *holder));
    // The smaller uid survives, whichever of the two rows the write arrived at. Row ids play no
    // part in the choice.
    if (own_uid > holder_uid) {
        // The holder keeps the value under its own clock.
        NT_TRY(merge_duplicate_record(state, spec, row, *holder, own_uid, holder_uid));
        return *holder;
    }
    // The holder has to be gone before the key is written, or the value would still be taken.
    NT_TRY(merge_duplicate_record(state, spec, *holder, row, holder_uid, own_uid));
    if (NT_TRY(write_field_value(state, spec, row, 0, value)))
        NT_TRY(put_field_clock(state.db(), spec.entity, row, 0, clock));
    return row;
}

SyncResult<void> merge_duplicate_record(ApplyState& state, const EntitySpec& spec,
                                        std::int64_t goes, std::int64_t stays,
                                        const SyncId& goes_uid, const SyncId& stays_uid) {
    NT_TRY(merge_record_into(state, spec, goes, stays, true));
    NT_TRY(delete_record_for_gone(state, spec, goes));
    return put_local_tombstone(state, spec, goes_uid, stays_uid);
}

// Merges field by field, the winning clock deciding. The result is the key value the survivor
// should take, for the caller to write once the other record is gone. It is empty when the key
// lost, was equal, or drop_key is set.
SyncResult<std::optional<ColumnValue>> merge_record_into(ApplyState& state,
                                                         const EntitySpec& spec,
                                                         std::int64_t goes, std::int64_t stays,
                                                         bool drop_key) {
    std::optional<ColumnValue> key;
    const int fields = static_cast<int>(spec.columns.size());
    for (int f = 0; f < fields; ++f) {
        const auto gone_clock = NT_TRY(load_field_clock(state.db(), spec.entity, goes, f));
        // A field without a clock on the losing side is not carried over, as there is nothing to
        // compare. One without a clock only on the surviving side gives way.
        if (!gone_clock)
            continue;
        const auto stay_clock = NT_TRY(load_field_clock(state.db(), spec.entity, stays, f));
        const auto gone_wire = NT_TRY(wire_clock(state, *gone_clock));
        if (stay_clock && !clock_wins(gone_wire, NT_TRY(wire_clock(state, *stay_clock))))
            continue;
        auto value = NT_TRY(read_field_value(state.db(), spec, goes, f));
        if (value == NT_TRY(read_field_value(state.db(), spec, stays, f)))
            continue;
        if (f == 0) {
            // The survivor cannot take the key while the other record still holds it.
            if (!drop_key)
                key = std::move(value);
            continue;
        }
        // The survivor's field gets a new local clock, not the clock the value had on the other
        // record.
        if (NT_TRY(write_field_value(state, spec, stays, f, value)))
            NT_TRY(stamp_new_local_clock(state, spec.entity, stays, f));
    }
    switch (spec.entity) {
        case k_entity_collection:
            NT_TRY(move_collection_members(state, goes, stays));
            break;
        case k_entity_tag:
            // The clocks are collected in full before the loop, so the moves can stamp link clocks
            // meanwhile.
            for (const auto& [bookmark, clock] : NT_TRY(load_tag_link_clocks(state.db(), goes)))
                NT_TRY(move_tag_link(state, bookmark, goes, bookmark, stays, clock));
            break;
        case k_entity_bookmark:
            for (const auto& [tag, clock] : NT_TRY(load_record_clocks(state.db(), k_entity_link, goes)))
                NT_TRY(move_tag_link(state, goes, tag, stays, tag, clock));
            break;
        case k_entity_feed:
            break;
        default:
            return std::unexpected(SyncStoreError::damaged("no merge for " + std::string(spec.kind)));
    }
    return key;
}

SyncResult<void> put_local_tombstone(ApplyState& state, const EntitySpec& spec, const SyncId& uid,
                                     const std::optional<SyncId>& merged_into) {
    const auto clock = NT_TRY(new_local_clock(state.db()));
    return put_sync_tombstone(state.db(), spec, uid, clock, merged_into, state.now);
}

// A link's clock is filed with the bookmark as row and the tag as field, so one tag's links are
// found by field.
SyncResult<std::vector<std::pair<std::int64_t, StoredClock>>> load_tag_link_clocks(
    db::Connection& connection, std::int64_t tag) {
    auto st = NT_TRY_MAP(connection.cached("SELECT row, hlc, origin, counter FROM sync_clock WHERE "
                                           "entity = ?1 AND field = ?2"),
                         db_err);
    NT_TRY_MAP(st->bind_all(std::int64_t{k_entity_link}, tag), db_err);
    return NT_TRY_MAP(
        st->query_all([](const db::Row& r) -> db::DbResult<std::pair<std::int64_t, StoredClock>> {
            // hlc and counter are stored as signed integers and cast back to unsigned; a stored -1
            // reads as 18446744073709551615.
            return std::pair<std::int64_t, StoredClock>{
                NT_TRY(r.get<std::int64_t>(0)),
                StoredClock{static_cast<std::uint64_t>(NT_TRY(r.get<std::int64_t>(1))),
                            NT_TRY(r.get<std::int64_t>(2)),
                            static_cast<std::uint64_t>(NT_TRY(r.get<std::int64_t>(3)))}};
        }),
        db_err);
}

// Adds the target link but leaves the source link in place. If tag 4 merges into tag 9, a bookmark
// with both stays as it is, and one with only 4 also gains 9, unless a later removal of 9 wins.
SyncResult<void> move_tag_link(ApplyState& state, std::int64_t from_bookmark, std::int64_t from_tag,
                               std::int64_t to_bookmark, std::int64_t to_tag,
                               const StoredClock& source_clock) {
    // A clock alone does not prove the link exists, so the pair itself is checked.
    if (!NT_TRY(bookmark_tag_link_exists(state.db(), from_bookmark, from_tag)))
        return {};
    if (NT_TRY(bookmark_tag_link_exists(state.db(), to_bookmark, to_tag)))
        return {};
    const auto target_clock = NT_TRY(load_field_clock(state.db(), k_entity_link, to_bookmark, to_tag));
    // The target pair taken off later than the source link was set stays off.
    if (!NT_TRY(link_clock_wins(state, source_clock, target_clock)))
        return {};
    NT_TRY(set_bookmark_tag_link(state.db(), to_bookmark, to_tag, true));
    NT_TRY(stamp_new_local_clock(state, k_entity_link, to_bookmark, to_tag));
    // One entry per link added, so a bookmark that gains several tags is listed several times.
    state.touched_bookmarks.push_back(to_bookmark);
    return {};
}

// A target pair without a clock has no recorded removal to respect, so the source wins.
SyncResult<bool> link_clock_wins(const ApplyState& state, const StoredClock& source,
                                 const std::optional<StoredClock>& target) {
    const auto source_wire = NT_TRY(wire_clock(state, source));
    if (!target)
        return true;
    return clock_wins(source_wire, NT_TRY(wire_clock(state, *target)));
}

}  // namespace nt::sync::apply
