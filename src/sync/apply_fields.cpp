/*
 * Turns the field changes of one group into column values and clocks, either merged into a record
 * that exists or used to make a new one. Both ways convert the sent values with
 * convert_wire_value, which resolves collection uids to rows, and compare clocks in wire form,
 * where the origin is a replica id and not a local number. Field 0 is the unique key; a merge
 * holds it back until the other fields are written, because writing it may join two records.
 * ApplyState gathers touched ids, flags and the unresolved count along the way, and
 * finish_apply_outcome turns them into the result.
 */
#include <algorithm>
#include <array>
#include <sqlite3.h>
#include <string>
#include <variant>

#include "core/utf8.hpp"
#include "sync/apply_state.hpp"

namespace nt::sync::apply {

namespace {

constexpr auto db_err = SyncStoreError::database;

std::size_t index_of(const EntitySpec& spec) {
    return static_cast<std::size_t>(spec.entity);
}

// One statement text per (entity, field), made once from the fixed entity descriptions.
using FieldSql = std::array<std::vector<std::string>, 5>;

// The outer index is the entity number, which must stay below 5, and the inner one is the field
// number, meaning the column's position in the entity's description.
FieldSql make_field_sql(std::string (*make)(const EntitySpec&, std::size_t)) {
    FieldSql out;
    for (const EntitySpec* spec : k_entity_specs)
        for (std::size_t f = 0; f < spec->columns.size(); ++f)
            out[index_of(*spec)].push_back(make(*spec, f));
    return out;
}

std::string read_sql(const EntitySpec& spec, std::size_t f) {
    return "SELECT " + std::string(spec.columns[f]) + " FROM " + std::string(spec.table) +
           " WHERE id = ?1";
}

// The value is ?1, the row ?2 and the time ?3. Only bookmark and feed texts contain ?3, so a
// caller may bind it for these two alone: SQLite refuses an index the statement does not have.
std::string write_sql(const EntitySpec& spec, std::size_t f) {
    const std::string column(spec.columns[f]);
    if (spec.entity == k_entity_bookmark) {
        // The domain and the key are derived from the url and have to change in the same
        // statement, or they would describe the former address.
        if (f == 0)
            return "UPDATE bookmarks SET url = ?1, domain = nt_domain(?1), url_key = "
                   "nt_url_key(?1),\n                    revision = revision + 1, updated_at = "
                   "?3 WHERE id = ?2";
        return "UPDATE bookmarks SET " + column +
               " = ?1, revision = revision + 1, updated_at = ?3 WHERE id = ?2";
    }
    if (spec.entity == k_entity_feed)
        return "UPDATE feeds SET " + column + " = ?1, updated_at = ?3 WHERE id = ?2";
    return "UPDATE " + std::string(spec.table) + " SET " + column + " = ?1 WHERE id = ?2";
}

// The uid is ?1, the fields follow from ?2 and the time comes last. With three columns, the fields
// take ?2 to ?4 and the time ?5. Field 0 is thus ?2, which is why a bookmark's domain and key are
// computed from that parameter.
std::string insert_sql(const EntitySpec& spec) {
    std::string columns = "uid";
    std::string values = "?1";
    int n = 1;
    for (const auto column : spec.columns) {
        columns += ", ";
        columns += column;
        values += ", ?" + std::to_string(++n);
    }
    const std::string now = "?" + std::to_string(n + 1);
    if (spec.entity == k_entity_bookmark) {
        columns += ", domain, url_key, updated_at";
        values += ", nt_domain(?2), nt_url_key(?2), " + now;
    } else if (spec.entity == k_entity_feed) {
        columns += ", created_at, updated_at";
        values += ", " + now + ", " + now;
    } else {
        columns += ", created_at";
        values += ", " + now;
    }
    return "INSERT INTO " + std::string(spec.table) + " (" + columns + ") VALUES (" + values + ")";
}

bool is_required(const EntitySpec& spec, int field) {
    return std::find(spec.required.begin(), spec.required.end(), field) != spec.required.end();
}

// The position found among the wire names is also used as an index into the columns, so the two
// lists must keep the same order. An unknown name gives -1, and the callers skip such a change.
int field_number(const EntitySpec& spec, std::string_view name) {
    for (std::size_t i = 0; i < spec.wire_names.size(); ++i)
        if (spec.wire_names[i] == name)
            return static_cast<int>(i);
    return -1;
}

// These two fields hold a collection's row id in the table but travel as its uid, so they need
// resolving on the way in.
bool is_reference(const EntitySpec& spec, int field) {
    return (spec.entity == k_entity_bookmark && field == 7) ||
           (spec.entity == k_entity_collection && field == 4);
}

// Comparing the primary code covers the whole family of constraint failures, such as unique, not
// null and check. Other database errors do not match and make the batch fail.
bool is_constraint_failure(const SyncStoreError& error) {
    const auto* database = std::get_if<SyncStoreError::Database>(&error.value);
    return database && database->error.kind == DbError::Kind::sqlite &&
           database->error.primary_code == SQLITE_CONSTRAINT;
}

}  // namespace

db::DbResult<void> bind_value(db::Statement& statement, int index, const ColumnValue& value) {
    return std::visit([&](const auto& v) { return statement.bind(index, v); }, value);
}

// SQLite types the stored value and not the column, so the type is asked for each row. NULL comes
// back as an empty ColumnValue, the same form in which a cleared field is written.
db::DbResult<ColumnValue> column_value(const db::Statement& statement, int index) {
    switch (NT_TRY(statement.column_type(index))) {
        case db::ValueType::integer:
            return ColumnValue(NT_TRY(statement.column_int64(index)));
        case db::ValueType::real:
            return ColumnValue(NT_TRY(statement.column_double(index)));
        case db::ValueType::text:
            return ColumnValue(NT_TRY(statement.column_text(index)));
        case db::ValueType::blob:
            return ColumnValue(NT_TRY(statement.column_blob(index)));
        case db::ValueType::null:
            break;
    }
    return ColumnValue();
}

SyncStoreError no_record_error(const EntitySpec& spec, std::int64_t row) {
    return SyncStoreError::damaged("no " + std::string(spec.kind) + " " + std::to_string(row));
}

bool clock_is_usable(const Clock& clock) {
    return clock.hlc <= k_max_applied_clock_value && clock.counter <= k_max_applied_clock_value;
}

bool clock_wins(const Clock& incoming, const Clock& local) {
    return clock_is_greater(incoming, local);
}

// Replaces the local origin number by the replica id, so that the result can be compared with a
// clock that came in. The bound changes this copy alone: with a bound of 1000, a stored hlc of
// 1500 is compared as 0 while the database still holds 1500.
SyncResult<Clock> wire_clock(const ApplyState& state, const StoredClock& clock) {
    auto wire = NT_TRY(to_wire_clock(state.origins, clock));
    // A clock stored here beyond the bound (a change this device made while its clock ran
    // far ahead, or took before the bound held) loses to whatever comes: the other devices
    // took that change under clocks of their own, which now come back.
    if (wire.hlc > state.hlc_bound)
        wire.hlc = 0;
    return wire;
}

// Goes the other way, from a replica id to the local origin number under which clocks are kept in
// this library.
SyncResult<StoredClock> stored_clock(ApplyState& state, const Clock& clock) {
    const auto origin = NT_TRY(origin_id_for_replica(state.db(), state.origins, clock.replica));
    return StoredClock{clock.hlc, origin, clock.counter};
}

// Bookmarks are reported by id, the other entities by flags; a feed sets both flags. The ids may
// repeat here, as finish_apply_outcome removes the repeats.
void mark_record(ApplyState& state, const EntitySpec& spec, std::int64_t row) {
    if (spec.entity == k_entity_bookmark) {
        state.touched_bookmarks.push_back(row);
        return;
    }
    state.structure_changed = true;
    if (spec.entity == k_entity_feed)
        state.feeds_changed = true;
}

// Follows tombstones from a uid to the record it was joined into. If A was merged into B and B
// into C, which is live, the answer for A is C's row with C as final_uid. A live row is looked for
// before a tombstone at each step. A chain that ends without a live row gives row 0, with the kind
// telling whether its last uid was deleted or is not known here.
SyncResult<ResolvedRecord> resolve_merged_uid(db::Connection& connection, const EntitySpec& spec,
                                              const SyncId& uid) {
    SyncId current = uid;
    // The limit ends a walk through tombstones that point at each other in a circle; such a chain
    // is reported as broken.
    for (int step = 0; step < 64; ++step) {
        if (auto row = NT_TRY(find_row_id_by_uid(connection, spec, current)))
            return ResolvedRecord{ResolvedRecord::Kind::found, *row, current};
        const auto tombstone = NT_TRY(load_sync_tombstone(connection, current));
        if (!tombstone)
            return ResolvedRecord{ResolvedRecord::Kind::unknown, 0, current};
        if (!tombstone->merged_into)
            return ResolvedRecord{ResolvedRecord::Kind::deleted, 0, current};
        current = *tombstone->merged_into;
    }
    return ResolvedRecord{ResolvedRecord::Kind::broken, 0, current};
}

// Checks a sent value against its field and gives it the form the column stores. `as_sent` means
// that it still says what the sender said, `remapped` that a reference now names the survivor of a
// join. Callers keep the sender's clock for the first and use a local one for the second.
SyncResult<ConvertedValue> convert_wire_value(db::Connection& connection, bool parents_final,
                                              const EntitySpec& spec, int field,
                                              const SyncValue& value,
                                              const std::set<SyncId>* refused_collections) {
    const ConvertedValue invalid{Conversion::invalid, {}};
    if (value.is_null()) {
        if (is_required(spec, field))
            return invalid;
        return ConvertedValue{Conversion::as_sent, ColumnValue()};
    }
    if (spec.entity == k_entity_bookmark && field == 6) {
        if (!value.is_boolean())
            return invalid;
        return ConvertedValue{Conversion::as_sent, ColumnValue(std::int64_t{value.boolean() ? 1 : 0})};
    }
    if (spec.entity == k_entity_bookmark && field == 14) {
        if (!value.is_number())
            return invalid;
        const double d = value.number();
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // as well.
        if (!(d >= 0.0 && d <= 1.0))
            return invalid;
        return ConvertedValue{Conversion::as_sent, ColumnValue(d)};
    }
    if (!value.is_string())
        return invalid;
    const std::string_view text = value.text();
    // The library's own functions refuse text that is not UTF-8, which would fail the batch
    // at every retry.
    if (!utf8::is_valid(text))
        return invalid;
    if (!is_reference(spec, field))
        return ConvertedValue{Conversion::as_sent, ColumnValue(std::string(text))};
    // Uids and replica ids share one text form, so the replica id parser reads both.
    const auto uid = parse_replica_id(text);
    if (!uid)
        return invalid;
    const auto resolved = NT_TRY(resolve_merged_uid(connection, k_collection_spec, *uid));
    // A deleted target empties the reference and still counts as sent, so the change's own clock
    // can stay with the empty value. An unknown target is invalid if its collection was refused in
    // this run, since waiting for it would be pointless. Otherwise an unknown parent is pending
    // until parents_final is set, and what remains is reported as an unknown target.
    switch (resolved.kind) {
        case ResolvedRecord::Kind::found:
            return ConvertedValue{resolved.final_uid == *uid ? Conversion::as_sent : Conversion::remapped,
                                  ColumnValue(resolved.row)};
        case ResolvedRecord::Kind::deleted:
            return ConvertedValue{Conversion::as_sent, ColumnValue()};
        case ResolvedRecord::Kind::unknown:
            if (refused_collections && refused_collections->contains(*uid))
                return invalid;
            if (spec.entity == k_entity_collection && !parents_final)
                return ConvertedValue{Conversion::parent_pending, {}};
            return ConvertedValue{Conversion::unknown_target, {}};
        case ResolvedRecord::Kind::broken:
            break;
    }
    return invalid;
}

// The row must exist; a missing one is an error and not an empty value.
SyncResult<ColumnValue> read_field_value(db::Connection& connection, const EntitySpec& spec,
                                         std::int64_t row, int field) {
    static const FieldSql sql = make_field_sql(read_sql);
    auto st = NT_TRY_MAP(connection.cached(sql[index_of(spec)][static_cast<std::size_t>(field)]),
                         db_err);
    NT_TRY_MAP(st->bind_all(row), db_err);
    if (!NT_TRY_MAP(st->step(), db_err))
        return std::unexpected(SyncStoreError::database(DbError::no_row()));
    auto value = NT_TRY_MAP(column_value(*st, 0), db_err);
    // The value has been taken out by now. The reset ends the read, which a cached statement left
    // in mid-step would keep open.
    st->reset();
    return value;
}

// Answers false when a constraint refused the value. The column is then as before, so the caller
// must not store the change's clock for it.
SyncResult<bool> write_field_value(ApplyState& state, const EntitySpec& spec, std::int64_t row,
                                   int field, const ColumnValue& value) {
    static const FieldSql sql = make_field_sql(write_sql);
    auto st = NT_TRY_MAP(
        state.db().cached(sql[index_of(spec)][static_cast<std::size_t>(field)]), db_err);
    // SQLite keeps bindings across a reset, so a cached statement would otherwise start with the
    // values of its last use.
    st->clear_bindings();
    NT_TRY_MAP(bind_value(*st, 1, value), db_err);
    NT_TRY_MAP(st->bind(2, row), db_err);
    if (spec.entity == k_entity_bookmark || spec.entity == k_entity_feed)
        NT_TRY_MAP(st->bind(3, state.now), db_err);
    if (auto done = st->execute(); !done) {
        // A value the library's constraints refuse would fail the batch at every retry; it
        // is dropped as an unusable change instead (SQLite has undone the one statement).
        auto error = SyncStoreError::database(std::move(done.error()));
        if (is_constraint_failure(error))
            return false;
        return std::unexpected(std::move(error));
    }
    mark_record(state, spec, row);
    return true;
}

SyncResult<StoredClock> new_local_clock(db::Connection& connection) {
    // A subquery that finds no row gives NULL, so both functions are called even when nothing is
    // stored yet under the key or the origin.
    auto st = NT_TRY_MAP(
        connection.prepare("SELECT nt_hlc((SELECT value FROM sync_meta WHERE key = 'hlc')), "
                           "nt_sync_origin(),\n            nt_sync_counter((SELECT counter FROM "
                           "sync_vector WHERE origin = nt_sync_origin()))"),
        db_err);
    struct Raw {
        std::int64_t hlc;
        std::optional<std::int64_t> origin;
        std::int64_t counter;
    };
    const auto raw = NT_TRY_MAP(st.query_row([](const db::Row& r) -> db::DbResult<Raw> {
        return Raw{NT_TRY(r.get<std::int64_t>(0)), NT_TRY(r.get<std::optional<std::int64_t>>(1)),
                   NT_TRY(r.get<std::int64_t>(2))};
    }),
                                db_err);
    // No origin, or origin 0, means this library has no replica identity to stamp a change with,
    // so nothing may be stamped.
    if (!raw.origin || *raw.origin == 0)
        return std::unexpected(SyncStoreError::not_turned_on());
    return StoredClock{static_cast<std::uint64_t>(raw.hlc), *raw.origin,
                       static_cast<std::uint64_t>(raw.counter)};
}

// Records the field as changed by this device. The column itself is not touched, so a caller that
// also changes the value writes it separately.
SyncResult<void> stamp_new_local_clock(ApplyState& state, int entity, std::int64_t row,
                                       std::int64_t field) {
    const auto clock = NT_TRY(new_local_clock(state.db()));
    return put_field_clock(state.db(), entity, row, field, clock);
}

namespace {

// The change to the unique key, held back until the other fields are done. Its clock is used only
// if keeps_clock is set; otherwise the write gets a new local clock.
struct PendingKey {
    ColumnValue value;
    Clock clock;
    bool keeps_clock;
};

// A change that beats the local clock of its field, with the value it gives the column.
struct WinningChange {
    int field;
    ColumnValue value;
    bool keeps_clock;  // the value is as sent for the same record: the change's clock is kept
};

// The change's field and value when it is to be merged; none when it is dropped: an unknown
// field, an unusable or losing clock, a value that is not valid or waits for its parent, or
// one whose target is unknown, which is counted in `unresolved`. local_clock(field) gives the
// field's stored clock, if any.
template <class LocalClock>
SyncResult<std::optional<WinningChange>> winning_change(ApplyState& state, const EntitySpec& spec,
                                                        const FieldChange& change, bool same_uid,
                                                        const LocalClock& local_clock,
                                                        std::uint64_t& unresolved) {
    const int f = field_number(spec, change.field);
    if (f < 0 || !clock_is_usable(change.clock))
        return std::nullopt;
    // A field without a stored clock yields to a usable change. The clocks are compared before the
    // value is converted, so a losing change whose target is unknown does not count as unresolved.
    if (const auto local = NT_TRY(local_clock(f))) {
        if (!clock_wins(change.clock, NT_TRY(wire_clock(state, *local))))
            return std::nullopt;
    }
    auto converted = NT_TRY(convert_wire_value(state.db(), state.parents_final, spec, f, change.value,
                                               &state.refused_collections));
    if (converted.kind == Conversion::invalid || converted.kind == Conversion::parent_pending)
        return std::nullopt;
    if (converted.kind == Conversion::unknown_target) {
        ++unresolved;
        return std::nullopt;
    }
    // A remapped value, or one sent for another uid, is not what the sender wrote under this
    // clock. Keeping the clock would let one clock stand for two different values.
    return WinningChange{f, std::move(converted.value), converted.kind == Conversion::as_sent && same_uid};
}

// The unique key (field 0) is written last, through the joins it may cause.
SyncResult<std::int64_t> merge_key_field(ApplyState& state, const EntitySpec& spec,
                                         std::int64_t row, const std::optional<PendingKey>& first) {
    if (!first)
        return row;
    if (first->keeps_clock)
        return write_unique_key(state, spec, row, NT_TRY(stored_clock(state, first->clock)),
                                first->value);
    // The key already has this value and the sent clock is not to be kept, so there is nothing to
    // write. A new stamp would only announce a change that changes nothing.
    if (NT_TRY(read_field_value(state.db(), spec, row, 0)) == first->value)
        return row;
    return write_unique_key(state, spec, row, NT_TRY(new_local_clock(state.db())), first->value);
}

// Reads the stored clock anew for each change, so a second change to a field other than the key is
// measured against the clock the first one left. A value that a constraint refuses drops that
// field alone, and the rest of the group goes on.
SyncResult<std::int64_t> merge_fields_one_by_one(ApplyState& state, const EntitySpec& spec,
                                                 std::int64_t row, bool same_uid,
                                                 std::span<const FieldChange> changes) {
    std::optional<PendingKey> first;
    const auto local_clock = [&](int f) { return load_field_clock(state.db(), spec.entity, row, f); };
    for (const auto& change : changes) {
        auto won = NT_TRY(winning_change(state, spec, change, same_uid, local_clock, state.unresolved));
        if (!won)
            continue;
        const int f = won->field;
        const bool keeps_clock = won->keeps_clock;
        if (f == 0) {
            first = PendingKey{std::move(won->value), change.clock, keeps_clock};
            continue;
        }
        const auto current = NT_TRY(read_field_value(state.db(), spec, row, f));
        const bool differs = !(current == won->value);
        if (differs && !NT_TRY(write_field_value(state, spec, row, f, won->value)))
            continue;
        // The clock is stored even when the value is the same. If the field has clock 10 and the
        // same value comes with 20, then 20 is kept, and a different value that arrives later with
        // 15 loses.
        if (keeps_clock) {
            NT_TRY(put_field_clock(state.db(), spec.entity, row, f,
                                   NT_TRY(stored_clock(state, change.clock))));
        } else if (differs || is_reference(spec, f)) {
            // A reference reached through a join names the survivor from now on: the stamp
            // sends its uid on.
            NT_TRY(stamp_new_local_clock(state, spec.entity, row, f));
        }
    }
    return merge_key_field(state, spec, row, first);
}

// Result column i is field i, which is how the merge below fills `current`.
std::string row_read_sql(const EntitySpec& spec) {
    std::string columns;
    for (const auto column : spec.columns) {
        if (!columns.empty())
            columns += ", ";
        columns += column;
    }
    return "SELECT " + columns + " FROM " + std::string(spec.table) + " WHERE id = ?1";
}

// One UPDATE of the given fields (ascending, never the key): the values are ?1 to ?n, the
// row ?n+1 and the time ?n+2. A bookmark's revision goes up once for each field, as it does
// when they are written one at a time.
std::string fields_write_sql(const EntitySpec& spec, const std::vector<int>& fields) {
    std::string s = "UPDATE " + std::string(spec.table) + " SET ";
    int n = 0;
    for (const int f : fields) {
        if (n)
            s += ", ";
        s += spec.columns[static_cast<std::size_t>(f)];
        s += " = ?" + std::to_string(++n);
    }
    // For a bookmark with fields 2 and 5, the values are ?1 and ?2, the row is ?3, the time is ?4
    // and the revision goes up by 2.
    const std::string row = "?" + std::to_string(n + 1);
    const std::string now = "?" + std::to_string(n + 2);
    if (spec.entity == k_entity_bookmark)
        s += ", revision = revision + " + std::to_string(n) + ", updated_at = " + now;
    else if (spec.entity == k_entity_feed)
        s += ", updated_at = " + now;
    return s + " WHERE id = " + row;
}

// The merge of a group of several fields with every read done up front and the changed
// fields written by one statement. The same outcome as merge_fields_one_by_one, which the
// caller runs instead when this answers none: a field named twice (the second change must
// see the first one's clock), or a combined write that a constraint refuses (one at a time,
// only the refused field is dropped). Before answering none it has written nothing.
SyncResult<std::optional<std::int64_t>> merge_fields_in_one_write(
    ApplyState& state, const EntitySpec& spec, std::int64_t row, bool same_uid,
    std::span<const FieldChange> changes) {
    const std::size_t n = spec.columns.size();
    std::vector<bool> seen(n, false);
    for (const auto& change : changes) {
        const int f = field_number(spec, change.field);
        if (f < 0)
            continue;
        if (seen[static_cast<std::size_t>(f)])
            return std::nullopt;
        seen[static_cast<std::size_t>(f)] = true;
    }
    const auto clocks = NT_TRY(load_record_clocks(state.db(), spec.entity, row));
    const auto local_clock = [&](int f) -> SyncResult<std::optional<StoredClock>> {
        if (auto it = clocks.find(f); it != clocks.end())
            return it->second;
        // The entry under -1 stands for the fields that have no clock of their own. With entries
        // for -1 and 3, field 3 uses its own clock and field 4 uses the one under -1.
        if (auto it = clocks.find(-1); it != clocks.end())
            return it->second;
        return std::nullopt;
    };
    static const std::array<std::string, 5> read_sql = [] {
        std::array<std::string, 5> out;
        for (const EntitySpec* s : k_entity_specs)
            out[index_of(*s)] = row_read_sql(*s);
        return out;
    }();
    std::vector<ColumnValue> current;
    current.reserve(n);
    {
        auto st = NT_TRY_MAP(state.db().cached(read_sql[index_of(spec)]), db_err);
        NT_TRY_MAP(st->bind_all(row), db_err);
        if (!NT_TRY_MAP(st->step(), db_err))
            return std::unexpected(SyncStoreError::database(DbError::no_row()));
        for (std::size_t i = 0; i < n; ++i)
            current.push_back(NT_TRY_MAP(column_value(*st, static_cast<int>(i)), db_err));
        st->reset();
    }

    // What is left to do for a change once the UPDATE has gone through. Clocks are not written
    // during the scan, because a refused UPDATE must leave nothing behind for the one-by-one merge
    // to trip over.
    struct Taken {
        int field;
        Clock clock;
        bool keeps_clock;
        bool differs;
    };
    std::vector<Taken> taken;
    std::vector<std::optional<ColumnValue>> writes(n);
    std::optional<PendingKey> first;
    // Counted apart from the state until the write has succeeded. If one target is unknown and the
    // UPDATE is refused, the one-by-one merge counts that target again, and adding it here at once
    // would give 2 instead of 1.
    std::uint64_t unresolved = 0;
    for (const auto& change : changes) {
        auto won = NT_TRY(winning_change(state, spec, change, same_uid, local_clock, unresolved));
        if (!won)
            continue;
        const int f = won->field;
        const bool keeps_clock = won->keeps_clock;
        if (f == 0) {
            first = PendingKey{std::move(won->value), change.clock, keeps_clock};
            continue;
        }
        const auto slot = static_cast<std::size_t>(f);
        // Compared with the value read up front, which is still current because a field is named
        // once at most and nothing has been written yet.
        const bool differs = !(current[slot] == won->value);
        if (differs)
            writes[slot] = std::move(won->value);
        taken.push_back(Taken{f, change.clock, keeps_clock, differs});
    }

    // Collected by position and not in the order of the changes, so the same set of fields gives
    // the same statement text to the cache.
    std::vector<int> fields;
    for (std::size_t i = 0; i < n; ++i)
        if (writes[i])
            fields.push_back(static_cast<int>(i));
    // When the winning values equal what is stored, the UPDATE is left out and a bookmark's
    // revision stays as it is; the clocks further down are still written.
    if (!fields.empty()) {
        auto st = NT_TRY_MAP(state.db().cached(fields_write_sql(spec, fields)), db_err);
        st->clear_bindings();
        int index = 0;
        for (const int f : fields)
            NT_TRY_MAP(bind_value(*st, ++index, *writes[static_cast<std::size_t>(f)]), db_err);
        NT_TRY_MAP(st->bind(index + 1, row), db_err);
        // The texts for collections and tags have no time parameter, so binding one would fail.
        if (spec.entity == k_entity_bookmark || spec.entity == k_entity_feed)
            NT_TRY_MAP(st->bind(index + 2, state.now), db_err);
        if (auto done = st->execute(); !done) {
            // SQLite has undone the one statement.
            auto error = SyncStoreError::database(std::move(done.error()));
            if (is_constraint_failure(error))
                return std::nullopt;
            return std::unexpected(std::move(error));
        }
        mark_record(state, spec, row);
    }
    state.unresolved += unresolved;
    // The clocks in the order of the changes, as one at a time: the local stamps then take
    // the same counters.
    for (const auto& t : taken) {
        if (t.keeps_clock) {
            NT_TRY(put_field_clock(state.db(), spec.entity, row, t.field,
                                   NT_TRY(stored_clock(state, t.clock))));
        } else if (t.differs || is_reference(spec, t.field)) {
            // A reference reached through a join names the survivor from now on: the stamp
            // sends its uid on.
            NT_TRY(stamp_new_local_clock(state, spec.entity, row, t.field));
        }
    }
    return NT_TRY(merge_key_field(state, spec, row, first));
}

}  // namespace

// Merges the changes into a live record and returns the row that write_unique_key answers, or
// `row` if the key was not written. Pass same_uid as false when the changes were sent for another
// uid that is being joined into this record: the values that differ then get local clocks instead
// of the sent ones. A single change goes straight to the one-by-one merge, where a combined write
// would gain nothing.
SyncResult<std::int64_t> merge_fields_into_record(ApplyState& state, const EntitySpec& spec,
                                                  std::int64_t row, bool same_uid,
                                                  std::span<const FieldChange> changes) {
    if (changes.size() > 1) {
        if (const auto merged =
                NT_TRY(merge_fields_in_one_write(state, spec, row, same_uid, changes)))
            return *merged;
    }
    return merge_fields_one_by_one(state, spec, row, same_uid, changes);
}

// Makes a record from a group, or joins the group with the live record that holds the same unique
// key. The changes are first sorted into one slot for each column, and nothing is written to the
// record's table until every slot is filled. A group that leaves a slot empty is counted as
// unresolved, unless a required value was unusable; then it is dropped without being counted.
SyncResult<void> create_record_from_group(ApplyState& state, const EntitySpec& spec,
                                          const SyncId& uid, std::span<const FieldChange> changes) {
    struct Slot {
        ColumnValue value;
        Clock clock;
    };
    const std::size_t n = spec.columns.size();
    // An empty slot means that nothing usable came for the column. That differs from a slot
    // holding an empty value, which is a real answer.
    std::vector<std::optional<Slot>> slots(n);
    std::vector<bool> refused(n, false);  // an unusable value came for a required field
    std::optional<ReplicaId> own_replica;
    // Looked up on first use, as only the placeholder clocks with hlc 0 need this device's replica
    // id.
    const auto own = [&]() -> SyncResult<ReplicaId> {
        if (!own_replica) {
            const auto it = state.origins.replica_of.find(state.own_origin);
            if (it == state.origins.replica_of.end())
                return std::unexpected(
                    SyncStoreError::damaged("no replica " + std::to_string(state.own_origin)));
            own_replica = it->second;
        }
        return *own_replica;
    };
    for (const auto& change : changes) {
        const int f = field_number(spec, change.field);
        if (f < 0)
            continue;
        const auto slot = static_cast<std::size_t>(f);
        ConvertedValue converted;
        if (clock_is_usable(change.clock))
            converted =
                NT_TRY(convert_wire_value(state.db(), state.parents_final, spec, f, change.value,
                                          &state.refused_collections));
        switch (converted.kind) {
            case Conversion::as_sent:
                slots[slot] = Slot{std::move(converted.value), change.clock};
                break;
            // The slots hold wire clocks, so the new local clock is converted here and turned back
            // into its stored form when it is written.
            case Conversion::remapped:
                slots[slot] = Slot{std::move(converted.value),
                                   NT_TRY(wire_clock(state, NT_TRY(new_local_clock(state.db()))))};
                break;
            case Conversion::parent_pending:
                // Loses to every real clock, so the parent sent later in the run replaces it.
                slots[slot] = Slot{ColumnValue(), Clock{0, NT_TRY(own()), 0}};
                break;
            case Conversion::unknown_target:
                // The slot stays as it is. If nothing else fills it, the group as a whole is
                // counted once below, however many of its targets are unknown.
                break;
            case Conversion::invalid:
                // An unusable optional value leaves the field empty under a clock that any
                // real change beats; the record itself is still made, so the group does not
                // stay unapplied for ever.
                if (is_required(spec, f))
                    refused[slot] = true;
                else if (!slots[slot])
                    slots[slot] = Slot{ColumnValue(), Clock{0, NT_TRY(own()), 0}};
                break;
        }
    }
    // Acted on only after the loop, because a refused field further on takes precedence. If field
    // 1 is missing and field 3 is refused, the loop passes field 1, returns at field 3 and the
    // group is not counted.
    bool missing = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (slots[i])
            continue;
        // A required value that can never be used: the group can never make the record,
        // so it does not count as waiting for something, and neither do its dependants.
        if (refused[i]) {
            if (spec.entity == k_entity_collection)
                state.refused_collections.insert(uid);
            return {};
        }
        missing = true;
    }
    if (missing) {
        ++state.unresolved;
        return {};
    }

    // Every slot is filled from here on, which is what allows them to be dereferenced without a
    // check.
    const auto holder = NT_TRY(find_unique_key_holder(state.db(), spec, slots[0]->value, std::nullopt));
    if (!holder) {
        static const std::array<std::string, 5> sql = [] {
            std::array<std::string, 5> out;
            for (const EntitySpec* s : k_entity_specs)
                out[index_of(*s)] = insert_sql(*s);
            return out;
        }();
        auto st = NT_TRY_MAP(state.db().cached(sql[index_of(spec)]), db_err);
        st->clear_bindings();
        NT_TRY_MAP(st->bind(1, replica_id_text(uid)), db_err);
        // Parameter 1 is the uid, so the first field goes to ?2 and the time follows the last
        // field, in the order insert_sql lays out.
        int index = 1;
        for (const auto& slot : slots)
            NT_TRY_MAP(bind_value(*st, ++index, slot->value), db_err);
        NT_TRY_MAP(st->bind(index + 1, state.now), db_err);
        if (auto done = st->execute(); !done) {
            auto error = SyncStoreError::database(std::move(done.error()));
            // A record the library's constraints refuse is not made and not waited for.
            if (is_constraint_failure(error)) {
                // Remembering the uid makes references to this collection invalid instead of
                // unknown, so the records that name it do not hold up the batch either.
                if (spec.entity == k_entity_collection)
                    state.refused_collections.insert(uid);
                return {};
            }
            return std::unexpected(std::move(error));
        }
        // Has to be read straight after the INSERT, since a later insert on the same connection
        // would replace it.
        const std::int64_t row = state.db().last_insert_rowid();
        std::vector<std::pair<std::int64_t, StoredClock>> clocks;
        clocks.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            clocks.emplace_back(static_cast<std::int64_t>(i), NT_TRY(stored_clock(state, slots[i]->clock)));
        NT_TRY(replace_record_clocks(state.db(), spec.entity, row, clocks));
        mark_record(state, spec, row);
        return {};
    }

    // Another live record holds the key: the two become one, under the smaller uid.
    const std::int64_t live = *holder;
    const auto live_uid = NT_TRY(find_uid_by_row_id(state.db(), spec, live));
    if (!live_uid)
        return std::unexpected(no_record_error(spec, live));
    // The smaller uid survives whichever record was here first. If A sorts before B, then B
    // arriving at a live A is merged into it, while A arriving at a live B gives its uid to B's
    // row; both end as A with a tombstone from B.
    if (uid > *live_uid) {
        NT_TRY(merge_fields_into_record(state, spec, live, false, changes));
        return put_local_tombstone(state, spec, uid, *live_uid);
    }
    static const std::array<std::string, 5> uid_sql = [] {
        std::array<std::string, 5> out;
        for (const EntitySpec* s : k_entity_specs)
            out[index_of(*s)] = "UPDATE " + std::string(s->table) + " SET uid = ?1 WHERE id = ?2";
        return out;
    }();
    {
        // The row keeps its id, so bookmarks, links and children that refer to it locally stay
        // attached; only the name known to other devices changes.
        auto st = NT_TRY_MAP(state.db().cached(uid_sql[index_of(spec)]), db_err);
        NT_TRY_MAP(st->bind_all(replica_id_text(uid), live), db_err);
        NT_TRY_MAP(st->execute(), db_err);
    }
    std::vector<std::pair<std::int64_t, StoredClock>> clocks;
    clocks.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int f = static_cast<int>(i);
        const auto local = NT_TRY(load_field_clock(state.db(), spec.entity, live, f));
        const auto current = NT_TRY(read_field_value(state.db(), spec, live, f));
        const Slot& slot = *slots[i];
        // An equal value takes the sent clock even if the local one is greater, because the record
        // with this uid already has that value under that clock.
        bool take_slot = current == slot.value;
        if (!take_slot) {
            // The clocks decide when the values differ. Against a local clock of 10, a sent value
            // with clock 20 is written and keeps 20; against 30 the local value stays. A value
            // that stays, or whose replacement a constraint refused, gets a new local clock, since
            // it now belongs to a different uid and has to be sent out under it.
            take_slot = !local || clock_wins(slot.clock, NT_TRY(wire_clock(state, *local)));
            if (take_slot && !NT_TRY(write_field_value(state, spec, live, f, slot.value)))
                take_slot = false;
        }
        if (take_slot)
            clocks.emplace_back(f, NT_TRY(stored_clock(state, slot.clock)));
        else
            clocks.emplace_back(f, NT_TRY(new_local_clock(state.db())));
    }
    // The old clocks were needed for the comparisons in the loop, so they are replaced in one go
    // after it.
    NT_TRY(replace_record_clocks(state.db(), spec.entity, live, clocks));
    // Comes after the uid has changed, so the fresh stamps on the dependants go with the surviving
    // uid. The former uid is passed along for the feed case, which reports it as removed.
    NT_TRY(restamp_dependants(state, spec, live, *live_uid));
    mark_record(state, spec, live);
    return put_local_tombstone(state, spec, *live_uid, uid);
}

// Consumes the state: its two lists are moved into the result. Sorting comes first because
// std::unique drops only neighbouring repeats, so 7, 3, 7 becomes 3, 7, 7 and then 3, 7.
ApplyOutcome finish_apply_outcome(ApplyState&& state) {
    ApplyOutcome out;
    std::sort(state.touched_bookmarks.begin(), state.touched_bookmarks.end());
    state.touched_bookmarks.erase(
        std::unique(state.touched_bookmarks.begin(), state.touched_bookmarks.end()),
        state.touched_bookmarks.end());
    out.bookmark_ids = std::move(state.touched_bookmarks);
    std::sort(state.removed_feed_uids.begin(), state.removed_feed_uids.end());
    state.removed_feed_uids.erase(
        std::unique(state.removed_feed_uids.begin(), state.removed_feed_uids.end()),
        state.removed_feed_uids.end());
    out.removed_feed_uids = std::move(state.removed_feed_uids);
    out.unresolved = state.unresolved;
    out.structure_changed = state.structure_changed;
    out.feeds_changed = state.feeds_changed;
    return out;
}

}  // namespace nt::sync::apply
