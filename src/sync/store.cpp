/*
 * Keeps the library's sync bookkeeping in SQLite and extracts from it the changes a peer lacks.
 * Replicas are stored as origin numbers that an OriginMap translates, and clocks are stored per
 * field, with field -1 standing for the record as a whole. An extraction takes a snapshot of the
 * version vector, lists the keys of changed records, links and tombstones, and turns them in key
 * order into batches of groups. The key list stays attached to the connection between calls, so a
 * call that resumes can go on in it while the database is unchanged.
 */
#include "sync/store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>

#include "sqlite3.h"

namespace nt::sync {

namespace {

// Handed to NT_TRY_MAP as the converter that turns a database error into this module's error type.
constexpr auto db_err = SyncStoreError::database;

// SQLite integers are signed 64-bit, while the clock times and counters here are unsigned. This
// cast and the one below keep the bits, so a value survives the round trip, but SQL itself
// compares the signed form: 2^63 is stored as the lowest negative number.
std::uint64_t as_u64(std::int64_t v) {
    return static_cast<std::uint64_t>(v);
}
std::int64_t as_i64(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}

SyncStoreError damaged_uid(std::string_view text, const std::string& reason) {
    return SyncStoreError::damaged("uid " + std::string(text) + ": " + reason);
}

// Expects three neighbouring columns in the order hlc, origin, counter, beginning at `first`. Each
// query that feeds it has to select them that way round.
db::DbResult<StoredClock> clock_from_row(const db::Row& row, int first) {
    return StoredClock{as_u64(NT_TRY(row.get<std::int64_t>(first))),
                       NT_TRY(row.get<std::int64_t>(first + 1)),
                       as_u64(NT_TRY(row.get<std::int64_t>(first + 2)))};
}

// Every entity number without its own case gets the feed spec, the link entity included, so a
// caller has to sort out links and unknown numbers beforehand, as fill_batch does.
const EntitySpec& spec_of_entity(int entity) {
    switch (entity) {
        case k_entity_collection:
            return k_collection_spec;
        case k_entity_tag:
            return k_tag_spec;
        case k_entity_bookmark:
            return k_bookmark_spec;
        default:
            return k_feed_spec;
    }
}

// One statement text per table entity, indexed by entity number; made once.
std::array<std::string, 5> per_entity_sql(std::string_view before, std::string_view after) {
    // An entity number that no spec carries leaves an empty text at its place, so the array may
    // only be indexed with the entity of a spec.
    std::array<std::string, 5> out;
    for (const EntitySpec* spec : k_entity_specs)
        out[static_cast<std::size_t>(spec->entity)] =
            std::string(before) + std::string(spec->table) + std::string(after);
    return out;
}

// Matches the kind text a tombstone row stores against the specs. A text that no spec knows gives
// nothing, and the extraction then leaves that tombstone out instead of failing.
std::optional<int> entity_of_tombstone_kind(std::string_view kind) {
    for (const EntitySpec* spec : k_entity_specs)
        if (spec->kind == kind)
            return spec->entity;
    return std::nullopt;
}

}  // namespace

// Folds the first 16 bytes of the id into one number. The halves are read in the machine's byte
// order, so the result is good for tables in memory and not for storing or sending. The
// multiplication keeps the two halves from simply cancelling out when they are equal.
std::size_t SyncIdHash::operator()(const SyncId& id) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
}

// Both directions are written together, since lookups go by replica when storing and by origin
// number when extracting. An entry added to only one of them would make the other lookup miss it.
void OriginMap::add(const ReplicaId& replica, std::int64_t origin) {
    origin_of[replica] = origin;
    replica_of[origin] = replica;
}

SyncResult<SyncId> parse_stored_uid(std::string_view text) {
    auto id = parse_replica_id(text);
    if (!id)
        return std::unexpected(damaged_uid(text, id.error()));
    return *id;
}

// Reads the whole table at once; callers then translate in memory. One unreadable replica text
// fails the whole load, so a map that is handed back has an entry for every row.
SyncResult<OriginMap> load_sync_origins(db::Connection& connection) {
    auto st = NT_TRY_MAP(connection.prepare("SELECT id, origin FROM sync_origins"), db_err);
    OriginMap map;
    // The row callback can only answer with a database error. The real reason is therefore put
    // aside here, the placeholder error \"stop\" ends the loop, and the converter at the end hands
    // out the reason that was kept.
    std::optional<SyncStoreError> bad;
    NT_TRY_MAP(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        const auto id = NT_TRY(row.get<std::int64_t>(0));
        const auto text = NT_TRY(row.get<std::string_view>(1));
        auto replica = parse_stored_uid(text);
        if (!replica) {
            bad = replica.error();
            return std::unexpected(DbError::other("stop"));
        }
        map.add(*replica, id);
        return {};
    }),
               [&](DbError e) { return bad ? *bad : SyncStoreError::database(std::move(e)); });
    return map;
}

// Gives the number of a replica and makes one on first sight. The map is updated along with the
// table, so a caller that passes the same map through a loop pays for the SQL once per replica.
SyncResult<std::int64_t> origin_id_for_replica(db::Connection& connection, OriginMap& origins,
                                               const ReplicaId& replica) {
    if (auto it = origins.origin_of.find(replica); it != origins.origin_of.end())
        return it->second;
    const std::string text = replica_id_text(replica);
    NT_TRY_MAP(connection.execute("INSERT OR IGNORE INTO sync_origins (origin) VALUES (?1)", text),
               db_err);
    // The id is read back by text instead of taken from the last insert, because an ignored insert
    // adds no row and would leave the number of some earlier insert there.
    const auto id = NT_TRY_MAP(
        connection.query_row("SELECT id FROM sync_origins WHERE origin = ?1",
                             [](const db::Row& row) { return row.get<std::int64_t>(0); }, text),
        db_err);
    origins.add(replica, id);
    return id;
}

// The join translates the origin numbers in SQL, so no OriginMap is needed here. An unreadable
// replica text is reported the same way as in load_sync_origins.
SyncResult<VersionVector> load_sync_vector(db::Connection& connection) {
    auto st = NT_TRY_MAP(connection.prepare("SELECT o.origin, v.counter FROM sync_vector v JOIN "
                                            "sync_origins o ON o.id = v.origin"),
                         db_err);
    VersionVector vector;
    std::optional<SyncStoreError> bad;
    NT_TRY_MAP(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        const auto text = NT_TRY(row.get<std::string_view>(0));
        const auto counter = NT_TRY(row.get<std::int64_t>(1));
        auto replica = parse_stored_uid(text);
        if (!replica) {
            bad = replica.error();
            return std::unexpected(DbError::other("stop"));
        }
        vector[*replica] = as_u64(counter);
        return {};
    }),
               [&](DbError e) { return bad ? *bad : SyncStoreError::database(std::move(e)); });
    return vector;
}

// Raises the stored counters to those given and never lowers one: with 7 stored, an incoming 5
// leaves 7 and an incoming 9 makes it 9. Replicas that are not mentioned keep their counters. No
// transaction is opened here, so after a failure the entries already written stay unless the
// caller rolls them back.
SyncResult<void> merge_into_sync_vector(db::Connection& connection, const VersionVector& vector) {
    auto origins = NT_TRY(load_sync_origins(connection));
    for (const auto& [replica, counter] : vector) {
        // An entry above the limit is passed over without an error and the others are still
        // merged. It is checked before origin_id_for_replica, so such an entry does not create a
        // row in sync_origins either.
        if (counter > k_max_vector_counter)
            continue;
        const auto origin = NT_TRY(origin_id_for_replica(connection, origins, replica));
        auto st = NT_TRY_MAP(connection.cached("INSERT INTO sync_vector (origin, counter) VALUES "
                                               "(?1, ?2)\nON CONFLICT DO UPDATE SET counter = "
                                               "max(counter, excluded.counter)"),
                             db_err);
        NT_TRY_MAP(st->bind_all(origin, as_i64(counter)), db_err);
        NT_TRY_MAP(st->execute(), db_err);
    }
    return {};
}

// Answers the clock that counts for one field. Field numbers from 0 up sort above -1, so with
// descending order the field's own row wins and the record's shared row is used only when the
// field has none. For links the row is the bookmark and the field is the tag's row id.
SyncResult<std::optional<StoredClock>> load_field_clock(db::Connection& connection,
                                                        std::int64_t entity, std::int64_t row,
                                                        std::int64_t field) {
    auto st = NT_TRY_MAP(connection.cached("SELECT hlc, origin, counter FROM sync_clock\nWHERE "
                                           "entity = ?1 AND row = ?2 AND field IN (?3, -1) ORDER "
                                           "BY field DESC LIMIT 1"),
                         db_err);
    NT_TRY_MAP(st->bind_all(entity, row, field), db_err);
    return NT_TRY_MAP(st->query_optional([](const db::Row& r) { return clock_from_row(r, 0); }),
                      db_err);
}

// Gives the rows as they are stored, the shared clock under key -1 among them. Unlike
// load_field_clock it fills nothing in: a field missing from the map has the clock under -1, if
// there is one, and the caller has to apply that itself.
SyncResult<RecordClocks> load_record_clocks(db::Connection& connection, std::int64_t entity,
                                            std::int64_t row) {
    auto st = NT_TRY_MAP(connection.cached("SELECT field, hlc, origin, counter FROM sync_clock "
                                           "WHERE entity = ?1 AND row = ?2"),
                         db_err);
    NT_TRY_MAP(st->bind_all(entity, row), db_err);
    RecordClocks clocks;
    NT_TRY_MAP(st->for_each_row([&](const db::Row& r) -> db::DbResult<void> {
        clocks[NT_TRY(r.get<std::int64_t>(0))] = NT_TRY(clock_from_row(r, 1));
        return {};
    }),
               db_err);
    return clocks;
}

// Overwrites whatever clock the field had, without comparing the two. Deciding that the new clock
// wins is the caller's part. Passing -1 as the field sets the shared clock, which also changes the
// answer for each field of the record that has no row of its own.
SyncResult<void> put_field_clock(db::Connection& connection, std::int64_t entity,
                                 std::int64_t row, std::int64_t field, const StoredClock& clock) {
    auto st = NT_TRY_MAP(
        connection.cached("INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\nON CONFLICT DO UPDATE SET hlc = "
                          "excluded.hlc, origin = excluded.origin, counter = excluded.counter"),
        db_err);
    NT_TRY_MAP(st->bind_all(entity, row, field, as_i64(clock.hlc), clock.origin,
                            as_i64(clock.counter)),
               db_err);
    NT_TRY_MAP(st->execute(), db_err);
    return {};
}

// Chooses the clock that most fields share, so that replace_record_clocks needs the fewest extra
// rows. For fields with the clocks A, A and B the answer is A. An empty list gives nothing.
std::optional<StoredClock> pick_record_clock(
    const std::vector<std::pair<std::int64_t, StoredClock>>& fields) {
    std::vector<std::pair<StoredClock, std::size_t>> counts;
    for (const auto& [field, clock] : fields) {
        (void)field;
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == clock; });
        if (it == counts.end())
            counts.emplace_back(clock, 1);
        else
            ++it->second;
    }
    if (counts.empty())
        return std::nullopt;
    // Equal counts are settled by the later hlc, then by the higher origin and counter, so the
    // choice depends on the clocks alone and not on the order in which the fields were listed.
    const auto key = [](const std::pair<StoredClock, std::size_t>& c) {
        return std::make_tuple(c.second, c.first.hlc, c.first.origin, c.first.counter);
    };
    return std::max_element(counts.begin(), counts.end(),
                            [&](const auto& a, const auto& b) { return key(a) < key(b); })
        ->first;
}

// Rewrites all clocks of a record in the compact form: one shared row under -1 and a row for each
// field that differs from it. Fields with A, A and B take two rows instead of three. The list has
// to be complete, because a field left out of it loses its old row and afterwards reads as having
// the shared clock.
SyncResult<void> replace_record_clocks(
    db::Connection& connection, std::int64_t entity, std::int64_t row,
    const std::vector<std::pair<std::int64_t, StoredClock>>& fields) {
    {
        // The old rows have to go first. A field that had its own clock and now agrees with the
        // shared one gets no new row below, and its stale row would otherwise go on overriding the
        // shared clock.
        auto st = NT_TRY_MAP(
            connection.cached("DELETE FROM sync_clock WHERE entity = ?1 AND row = ?2"), db_err);
        NT_TRY_MAP(st->bind_all(entity, row), db_err);
        NT_TRY_MAP(st->execute(), db_err);
    }
    // With no fields there is no shared clock to write, and the record ends up without any clock
    // rows.
    const auto record = pick_record_clock(fields);
    if (!record)
        return {};
    NT_TRY(put_field_clock(connection, entity, row, -1, *record));
    for (const auto& [field, clock] : fields)
        if (!(clock == *record))
            NT_TRY(put_field_clock(connection, entity, row, field, clock));
    return {};
}

// Writes the tombstone of a uid, or renews the clock and merge target of one that is there. On
// renewal the kind and both times keep their first values, since the update does not name them.
// The given clock replaces the stored one even if it is older, so the caller has to compare them
// beforehand.
SyncResult<void> put_sync_tombstone(db::Connection& connection, const EntitySpec& spec,
                                    const SyncId& uid, const StoredClock& clock,
                                    const std::optional<SyncId>& merged_into,
                                    std::string_view time_text) {
    auto st = NT_TRY_MAP(
        connection.cached(
            "INSERT INTO tombstones (uid, kind, deleted_at, purged_at, hlc, origin, counter, "
            "merged_into)\nVALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7)\nON CONFLICT (uid) DO UPDATE "
            "SET hlc = excluded.hlc, origin = excluded.origin,\ncounter = excluded.counter, "
            "merged_into = excluded.merged_into"),
        db_err);
    const std::optional<std::string> merged =
        merged_into ? std::optional<std::string>(replica_id_text(*merged_into)) : std::nullopt;
    NT_TRY_MAP(st->bind_all(replica_id_text(uid), spec.kind, time_text, as_i64(clock.hlc),
                            clock.origin, as_i64(clock.counter), merged),
               db_err);
    NT_TRY_MAP(st->execute(), db_err);
    return {};
}

// Tells three cases apart: nothing at all when the uid has no tombstone, a tombstone without a
// clock when any of the three clock columns is null, and one with its clock otherwise. A caller
// must look at the inner clock before using it.
SyncResult<std::optional<StoredTombstone>> load_sync_tombstone(db::Connection& connection,
                                                               const SyncId& uid) {
    auto st = NT_TRY_MAP(connection.cached("SELECT hlc, origin, counter, merged_into FROM "
                                           "tombstones WHERE uid = ?1"),
                         db_err);
    NT_TRY_MAP(st->bind_all(replica_id_text(uid)), db_err);
    struct Raw {
        std::optional<std::int64_t> hlc, origin, counter;
        std::optional<std::string> merged;
    };
    auto raw = NT_TRY_MAP(st->query_optional([](const db::Row& r) -> db::DbResult<Raw> {
        return Raw{NT_TRY(r.get<std::optional<std::int64_t>>(0)),
                   NT_TRY(r.get<std::optional<std::int64_t>>(1)),
                   NT_TRY(r.get<std::optional<std::int64_t>>(2)),
                   NT_TRY(r.get<std::optional<std::string>>(3))};
    }),
                          db_err);
    if (!raw)
        return std::optional<StoredTombstone>();
    StoredTombstone out;
    // A clock with a part missing cannot be ordered against others, so it counts as no clock
    // instead of being filled up with zeros.
    if (raw->hlc && raw->origin && raw->counter)
        out.clock = StoredClock{as_u64(*raw->hlc), *raw->origin, as_u64(*raw->counter)};
    if (raw->merged)
        out.merged_into = NT_TRY(parse_stored_uid(*raw->merged));
    return std::optional<StoredTombstone>(std::move(out));
}

SyncResult<std::optional<std::int64_t>> find_row_id_by_uid(db::Connection& connection,
                                                           const EntitySpec& spec,
                                                           const SyncId& uid) {
    // Made on the first call and kept for the life of the program, so later calls only pick the
    // text by entity number.
    static const auto sql = per_entity_sql("SELECT id FROM ", " WHERE uid = ?1");
    auto st = NT_TRY_MAP(connection.cached(sql[static_cast<std::size_t>(spec.entity)]), db_err);
    NT_TRY_MAP(st->bind_all(replica_id_text(uid)), db_err);
    return NT_TRY_MAP(
        st->query_optional([](const db::Row& r) { return r.get<std::int64_t>(0); }), db_err);
}

// The reverse of find_row_id_by_uid. A row that is gone gives nothing, whereas a row whose uid
// text does not parse is reported as damaged data; callers can thus treat the empty answer as an
// ordinary deletion.
SyncResult<std::optional<SyncId>> find_uid_by_row_id(db::Connection& connection,
                                                     const EntitySpec& spec, std::int64_t row) {
    static const auto sql = per_entity_sql("SELECT uid FROM ", " WHERE id = ?1");
    auto st = NT_TRY_MAP(connection.cached(sql[static_cast<std::size_t>(spec.entity)]), db_err);
    NT_TRY_MAP(st->bind_all(row), db_err);
    auto text = NT_TRY_MAP(
        st->query_optional([](const db::Row& r) { return r.get<std::string>(0); }), db_err);
    if (!text)
        return std::optional<SyncId>();
    return std::optional<SyncId>(NT_TRY(parse_stored_uid(*text)));
}

// EXISTS yields one row in either case, 0 or 1, which is why this can use query_row where the
// lookups above need query_optional.
SyncResult<bool> bookmark_tag_link_exists(db::Connection& connection, std::int64_t bookmark,
                                          std::int64_t tag) {
    auto st = NT_TRY_MAP(connection.cached("SELECT EXISTS (SELECT 1 FROM bookmark_tags WHERE "
                                           "bookmark_id = ?1 AND tag_id = ?2)"),
                         db_err);
    NT_TRY_MAP(st->bind_all(bookmark, tag), db_err);
    return NT_TRY_MAP(st->query_row([](const db::Row& r) { return r.get<bool>(0); }), db_err);
}

// Can be repeated without harm: inserting a link that exists and deleting one that does not both
// succeed. Only the link row changes here; its clock is stored separately through put_field_clock.
SyncResult<void> set_bookmark_tag_link(db::Connection& connection, std::int64_t bookmark,
                                       std::int64_t tag, bool present) {
    // Both texts number the bookmark as ?1 and the tag as ?2, so one bind below serves either of
    // them.
    auto st = NT_TRY_MAP(
        connection.cached(present ? "INSERT OR IGNORE INTO bookmark_tags (bookmark_id, tag_id) "
                                    "VALUES (?1, ?2)"
                                  : "DELETE FROM bookmark_tags WHERE bookmark_id = ?1 AND tag_id "
                                    "= ?2"),
        db_err);
    NT_TRY_MAP(st->bind_all(bookmark, tag), db_err);
    NT_TRY_MAP(st->execute(), db_err);
    return {};
}

// ---- Delta extraction -------------------------------------------------------------------

SyncResult<Clock> to_wire_clock(const OriginMap& origins, const StoredClock& clock) {
    // Origin numbers have a meaning only inside this database, so the replica id has to take their
    // place before a clock leaves it. A number without a replica means the tables disagree, and it
    // stops the extraction instead of sending a clock nobody could place.
    const auto it = origins.replica_of.find(clock.origin);
    if (it == origins.replica_of.end())
        return std::unexpected(SyncStoreError::damaged("no replica " + std::to_string(clock.origin)));
    return Clock{clock.hlc, it->second, clock.counter};
}

namespace {

// A statement read forward in key order from a lower bound, for keys that come ascending:
// a near key is reached by stepping on, a far one (or one behind) by a new range read. So a
// batch of consecutive records costs one pass over each table instead of one lookup per
// record, and a few scattered records cost a lookup each, as before.
//
// The statement reads "... WHERE <key> >= ?1 [AND <scope> = ?2] ORDER BY <key>, ..." with
// the key as column 0; rows that share a key come side by side.
class OrderedReader {
  public:
    // Nothing is prepared until the first seek. The text is held as a view, so it has to outlive
    // the reader; the callers pass constants and the texts of a static array.
    OrderedReader(db::Connection& connection, std::string_view sql)
        : connection_(&connection), sql_(sql) {}

    // Moves to the first row whose key is at least `key` (in `scope`); true when that row's
    // key is `key`.
    db::DbResult<bool> seek(std::int64_t key, std::int64_t scope = 0) {
        // Stepping on works only within the same scope and towards a higher key. Asking for the
        // same key again starts anew, because its rows may have been consumed. From a current row
        // 10, key 26 is reached by stepping and key 27, at distance 17, by a new range read. The
        // distance is taken unsigned since a signed difference of far apart keys could overflow.
        if (!statement_ || scope != scope_ || key <= target_ ||
            (has_row_ && key > current_ &&
             static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(current_) >
                 k_step_limit)) {
            NT_TRY(start(key, scope));
        } else {
            // No row lies between the last key asked for and the current row.
            while (has_row_ && current_ < key)
                NT_TRY(next());
        }
        // Remembered apart from current_, which may already be further on. After seeking 5 and
        // landing on row 9, a seek of 7 is answered with false without touching the database.
        target_ = key;
        return has_row_ && current_ == key;
    }
    // Whether the current row has this key (after a seek, for keys with several rows).
    bool on(std::int64_t key) const { return has_row_ && current_ == key; }
    // Needs a statement, so a seek has to come first. At the end of the rows current_ keeps its
    // old value and only has_row_ tells that it no longer counts; that is why the two are always
    // tested together.
    db::DbResult<void> next() {
        has_row_ = NT_TRY((*statement_)->step());
        if (has_row_)
            current_ = NT_TRY((*statement_)->column_int64(0));
        return {};
    }
    // Valid only while the reader stands on a row, that is after seek answered true or on() holds.
    db::Statement& row() { return **statement_; }
    // Ends the read; the next seek starts a new one.
    void finish() { statement_.reset(); }

  private:
    // Rows passed by stepping are this few at most; beyond it a new range read is cheaper.
    static constexpr std::uint64_t k_step_limit = 16;

    // Begins the range read at the key and loads its first row, so that seek can compare at once.
    db::DbResult<void> start(std::int64_t key, std::int64_t scope) {
        if (!statement_)
            statement_.emplace(NT_TRY(connection_->cached(sql_)));
        (*statement_)->reset();
        NT_TRY((*statement_)->bind_int64(1, key));
        // Only the clock text has a second parameter. The other readers are sought with the
        // default scope 0, which is not bound.
        if ((*statement_)->parameter_count() >= 2)
            NT_TRY((*statement_)->bind_int64(2, scope));
        scope_ = scope;
        return next();
    }

    db::Connection* connection_;
    std::string_view sql_;
    std::optional<db::CachedStatement> statement_;
    std::int64_t scope_ = 0;
    // The lowest number, so that it stands below the usual keys; what forces the first range read
    // is the missing statement.
    std::int64_t target_ = std::numeric_limits<std::int64_t>::min();
    std::int64_t current_ = 0;
    bool has_row_ = false;
};

// Fixes the column layout that record_group reads by position: id at 0, uid at 1 and the spec's
// column j at j + 2. A column added in front has to be matched by the offset there.
std::string record_range_sql(const EntitySpec& spec) {
    std::string sql = "SELECT id, uid";
    for (const auto column : spec.columns) {
        sql += ", ";
        sql += column;
    }
    sql += " FROM ";
    sql += spec.table;
    sql += " WHERE id >= ?1 ORDER BY id";
    return sql;
}

const std::array<std::string, 5>& record_range_sql_of_entity() {
    // Static because the readers keep views into these strings. A place without a spec keeps an
    // empty text, which does no harm as long as its reader is never sought.
    static const std::array<std::string, 5> sql = [] {
        std::array<std::string, 5> out;
        for (const EntitySpec* e : k_entity_specs)
            out[static_cast<std::size_t>(e->entity)] = record_range_sql(*e);
        return out;
    }();
    return sql;
}

// The row comes first in the selection because OrderedReader takes column 0 as its key. The order
// by field within a row is what lets record_group and link_group walk the clocks alongside columns
// and tags.
constexpr std::string_view k_clock_range_sql =
    "SELECT row, field, hlc, origin, counter FROM sync_clock WHERE row >= ?1 AND entity = ?2 "
    "ORDER BY row, field";
// Sorted by tag within a bookmark, the same order in which link_group receives the clocks.
constexpr std::string_view k_link_range_sql =
    "SELECT bookmark_id, tag_id FROM bookmark_tags WHERE bookmark_id >= ?1 "
    "ORDER BY bookmark_id, tag_id";
constexpr std::string_view k_bookmark_uid_range_sql =
    "SELECT id, uid FROM bookmarks WHERE id >= ?1 ORDER BY id";
// The rowid is the key, the same number list_change_keys puts into a tombstone's ChangeKey.
// tombstone_group reads the other columns by their position here.
constexpr std::string_view k_tombstone_range_sql =
    "SELECT rowid, uid, kind, hlc, origin, counter, merged_into FROM tombstones "
    "WHERE rowid >= ?1 ORDER BY rowid";

// The readers of one batch; they are finished before the batch's savepoint is released.
struct BatchReaders {
    // Five record readers, one per entity number, so each table keeps its own place while the keys
    // go through it. Constructing them costs no SQL, since a reader prepares its statement at the
    // first seek.
    explicit BatchReaders(db::Connection& c)
        : records{OrderedReader(c, record_range_sql_of_entity()[0]),
                  OrderedReader(c, record_range_sql_of_entity()[1]),
                  OrderedReader(c, record_range_sql_of_entity()[2]),
                  OrderedReader(c, record_range_sql_of_entity()[3]),
                  OrderedReader(c, record_range_sql_of_entity()[4])},
          clocks(c, k_clock_range_sql),
          links(c, k_link_range_sql),
          bookmark_uids(c, k_bookmark_uid_range_sql),
          tombstones(c, k_tombstone_range_sql) {}
    void finish() {
        for (auto& r : records)
            r.finish();
        clocks.finish();
        links.finish();
        bookmark_uids.finish();
        tombstones.finish();
    }
    std::array<OrderedReader, 5> records;
    OrderedReader clocks;
    OrderedReader links;
    OrderedReader bookmark_uids;
    OrderedReader tombstones;
};

// The key list of the connection's last call, kept while its extraction goes on. A first
// sync spans many calls; listing every remaining key again at each one made the whole
// extraction quadratic. The list is used again only when nothing in the database can have
// changed since it was read (this connection's change count, the file's data version and
// the schema version all as they were) and for the same peer vector; the keys after the
// new resume point are then exactly those a fresh listing would give.
struct ListingState {
    std::int64_t total_changes = 0;
    std::int64_t data_version = 0;
    std::int64_t schema_version = 0;
    friend bool operator==(const ListingState&, const ListingState&) = default;
};

// One extraction call's place in the key list. The list may reach back before this call's resume
// point, so positions count from `first`, and size() and key() hide that offset.
struct DeltaCursor {
    db::Connection* connection;
    // Shared with the connection's listing cache while the extraction goes on.
    std::shared_ptr<const std::vector<ChangeKey>> listed;
    std::size_t first = 0;  // index in `listed` of the first key of this call
    std::size_t position = 0;
    VersionVector peer;
    // The library's own vector as it was when the extraction began. It goes unchanged from call to
    // call through the resume point, and only the last batch may claim it.
    VersionVector snapshot;
    bool finished = false;
    // The database's state when the keys were listed or found kept (see ListingState).
    std::optional<ListingState> listed_in;

    std::size_t size() const { return listed->size() - first; }
    const ChangeKey& key(std::size_t i) const { return (*listed)[first + i]; }
};

// Above this many changes the peer may lack, the record keys are read in key order from the
// clock table's own key instead of by origin and counter: a first sync then reads only the
// clocks after the resume point, already in order and one row per key group, instead of
// every clock of every origin once per call.
std::atomic<std::uint64_t> g_ordered_listing_above{50'000};

// Adds a key for each clock the peer lacks, so a record with three such clocks appears three
// times, and the keys come grouped by origin. The caller has to sort them and drop the repeats.
SyncResult<void> list_record_keys_by_origin(db::Connection& connection, const VersionVector& peer,
                                            const OriginMap& origins,
                                            const std::optional<ChangeKey>& after,
                                            std::vector<ChangeKey>& keys) {
    auto clocks = NT_TRY_MAP(connection.prepare(
                                 "SELECT entity, row FROM sync_clock WHERE origin = ?1 AND counter > ?2"),
                             db_err);
    for (const auto& [origin, replica] : origins.replica_of) {
        NT_TRY_MAP(clocks.bind_all(origin, as_i64(vector_counter_of(peer, replica))), db_err);
        NT_TRY_MAP(clocks.for_each_row([&](const db::Row& r) -> db::DbResult<void> {
            // Records get the even kinds, twice their entity number, and tombstones the odd ones:
            // entity 2 gives kind 4 for a record and kind 5 for a tombstone.
            const ChangeKey key{static_cast<std::uint8_t>(NT_TRY(r.get<std::int64_t>(0)) * 2),
                                NT_TRY(r.get<std::int64_t>(1))};
            // Keys up to the resume point are dropped as they come, not after a sort of all.
            if (!after || *after < key)
                keys.push_back(key);
            return {};
        }),
                   db_err);
        // The statement is run again for the next origin, and SQLite takes new parameters only
        // after a reset.
        clocks.reset();
    }
    return {};
}

// Does the work of list_record_keys_by_origin in a single pass, with the keys already sorted and
// each listed once. The sorting and the dropping of repeats are therefore left out for them in
// list_change_keys.
SyncResult<void> list_record_keys_in_order(db::Connection& connection, const VersionVector& peer,
                                           const OriginMap& origins,
                                           const std::optional<ChangeKey>& after,
                                           std::vector<ChangeKey>& keys) {
    // The peer's counter per origin as one CASE; an origin outside sync_origins gives NULL
    // and so lists nothing, as in the listing by origin.
    std::string sql = "SELECT entity, row FROM sync_clock WHERE (entity, row) > (?1, ?2) AND "
                      "counter > CASE origin";
    // Parameters 1 and 2 are the resume point, so the pairs start at 3. Two origins take 3 and 4,
    // then 5 and 6. The binding loop below walks the same map in the same order and must count in
    // the same way.
    int parameter = 3;
    for (std::size_t i = 0; i < origins.replica_of.size(); ++i) {
        sql += " WHEN ?" + std::to_string(parameter) + " THEN ?" + std::to_string(parameter + 1);
        parameter += 2;
    }
    sql += " END ORDER BY entity, row";
    auto st = NT_TRY_MAP(connection.prepare(sql), db_err);
    // After a tombstone key (odd kind) every record of that entity is consumed.
    std::int64_t entity = std::numeric_limits<std::int64_t>::min();
    std::int64_t row = std::numeric_limits<std::int64_t>::min();
    if (after) {
        entity = after->kind / 2;
        // A resume point of kind 5 and row 9 gives the bound (2, highest), so the read goes on
        // with entity 3. Kind 4 and row 9 gives (2, 9), and the read goes on with row 10 of entity
        // 2.
        row = after->kind % 2 == 1 ? std::numeric_limits<std::int64_t>::max() : after->row;
    }
    NT_TRY_MAP(st.bind_int64(1, entity), db_err);
    NT_TRY_MAP(st.bind_int64(2, row), db_err);
    parameter = 3;
    for (const auto& [origin, replica] : origins.replica_of) {
        NT_TRY_MAP(st.bind_int64(parameter, origin), db_err);
        NT_TRY_MAP(st.bind_int64(parameter + 1, as_i64(vector_counter_of(peer, replica))), db_err);
        parameter += 2;
    }
    // The rows come in key order, the clocks of one record side by side: a key is kept once.
    NT_TRY_MAP(st.for_each_row([&](const db::Row& r) -> db::DbResult<void> {
        const ChangeKey key{static_cast<std::uint8_t>(NT_TRY(r.get<std::int64_t>(0)) * 2),
                            NT_TRY(r.get<std::int64_t>(1))};
        if (keys.empty() || keys.back() != key)
            keys.push_back(key);
        return {};
    }),
               db_err);
    return {};
}

// Lists what the peer may lack beyond the resume point, sorted by key and free of repeats;
// open_delta_cursor searches this list by halves and relies on that. A key is only a candidate:
// the group functions check each clock against the peer again and may find nothing to send.
SyncResult<std::vector<ChangeKey>> list_change_keys(db::Connection& connection,
                                                    const VersionVector& peer,
                                                    const VersionVector& snapshot,
                                                    const std::optional<ChangeKey>& after) {
    const auto origins = NT_TRY(load_sync_origins(connection));
    std::vector<ChangeKey> keys;
    // How many changes the peer can lack at most: the counters this library has beyond the
    // peer's, per origin.
    std::uint64_t lacking = 0;
    // With counters 900 and 50 here against 400 and 80 at the peer, the sum is 500. An origin
    // where the peer is ahead adds nothing, and the test also keeps the unsigned subtraction from
    // wrapping.
    for (const auto& [replica, counter] : snapshot) {
        const auto seen = vector_counter_of(peer, replica);
        if (counter > seen)
            lacking += counter - seen;
    }
    const bool in_order = lacking > g_ordered_listing_above.load(std::memory_order_relaxed);
    if (in_order)
        NT_TRY(list_record_keys_in_order(connection, peer, origins, after, keys));
    else
        NT_TRY(list_record_keys_by_origin(connection, peer, origins, after, keys));
    // Kept as a count and not as an iterator, because the tombstone keys appended below can move
    // the vector's storage.
    const std::size_t record_keys = keys.size();

    // Tombstones without an origin or counter do not match, since a comparison with NULL is not
    // true in SQL. Rows written without sync clocks thus stay out of the list.
    auto tombs = NT_TRY_MAP(
        connection.prepare("SELECT kind, rowid FROM tombstones WHERE origin = ?1 AND counter > ?2"),
        db_err);
    for (const auto& [origin, replica] : origins.replica_of) {
        NT_TRY_MAP(tombs.bind_all(origin, as_i64(vector_counter_of(peer, replica))), db_err);
        NT_TRY_MAP(tombs.for_each_row([&](const db::Row& r) -> db::DbResult<void> {
            const auto kind = NT_TRY(r.get<std::string_view>(0));
            if (auto entity = entity_of_tombstone_kind(kind)) {
                const ChangeKey key{static_cast<std::uint8_t>(*entity * 2 + 1),
                                    NT_TRY(r.get<std::int64_t>(1))};
                if (!after || *after < key)
                    keys.push_back(key);
            }
            return {};
        }),
                   db_err);
        tombs.reset();
    }
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(record_keys);
    if (in_order) {
        // Record keys are in order and unique already; tombstone keys (odd kinds) never
        // equal them.
        std::sort(middle, keys.end());
        // Both parts are sorted by now, so merging them gives the full order without sorting the
        // large record part again.
        std::inplace_merge(keys.begin(), middle, keys.end());
    } else {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    return keys;
}

// A key list together with all that has to agree before it may be used again: the database state,
// the peer vector and the point it starts after. The list is shared, so a cursor can go on reading
// it after the connection has let go of its own hold.
struct KeyListing {
    ListingState state;
    VersionVector peer;
    std::optional<ChangeKey> after;  // the list holds the keys after this one
    std::shared_ptr<const std::vector<ChangeKey>> keys;
};

// The name under which the listing is attached to the SQLite connection. Storing, finding and
// dropping it have to use the same one.
constexpr const char* k_listing_client_data = "noral_sync_delta_keys";

// Takes three numbers because each sees different writes: the change count covers rows written
// through this connection, the data version commits made by other connections, and the schema
// version changes to the tables themselves.
SyncResult<ListingState> read_listing_state(db::Connection& connection) {
    ListingState state;
    state.total_changes = sqlite3_total_changes64(connection.raw());
    // Statements, not the pager's counter: they read the database as it is now, while the
    // counter outside a transaction may not have seen another connection's commit yet.
    const auto number = [&](std::string_view sql) -> SyncResult<std::int64_t> {
        auto st = NT_TRY_MAP(connection.cached(sql), db_err);
        return NT_TRY_MAP(st->query_row([](const db::Row& r) { return r.get<std::int64_t>(0); }),
                          db_err);
    };
    state.data_version = NT_TRY(number("PRAGMA data_version"));
    state.schema_version = NT_TRY(number("PRAGMA schema_version"));
    return state;
}

// The connection still owns the listing. The pointer ends with the next store_listing or
// drop_listing, so nothing may hold on to it across those calls.
KeyListing* stored_listing(db::Connection& connection) {
    return static_cast<KeyListing*>(sqlite3_get_clientdata(connection.raw(), k_listing_client_data));
}

// Passes ownership to the connection. SQLite runs the given deleter when another value is set
// under the name and when the connection closes, so the caller has nothing to free.
void store_listing(db::Connection& connection, std::unique_ptr<KeyListing> listing) {
    sqlite3_set_clientdata(connection.raw(), k_listing_client_data, listing.release(),
                           [](void* p) { delete static_cast<KeyListing*>(p); });
}

void drop_listing(db::Connection& connection) {
    sqlite3_set_clientdata(connection.raw(), k_listing_client_data, nullptr, nullptr);
}

// Finds the keys for this call, either in the kept listing or by a fresh one. The state is read
// before the listing, so a write that comes in between shows up as a difference when
// collect_changes_since_vector compares the state at the end of the call.
SyncResult<DeltaCursor> open_delta_cursor(db::Connection& connection, const VersionVector& peer,
                                          VersionVector snapshot,
                                          const std::optional<ChangeKey>& after) {
    DeltaCursor cursor{&connection, {}, 0, 0, peer, std::move(snapshot), false, std::nullopt};
    const auto state = NT_TRY(read_listing_state(connection));
    cursor.listed_in = state;
    // The kept list serves only if it starts at or before the new resume point. One made after key
    // 40 can continue from 70 but not from 10, and not for a call without a resume point, because
    // the earlier keys are missing from it.
    if (const KeyListing* kept = stored_listing(connection);
        kept && cursor.listed_in && kept->state == state && kept->peer == peer &&
        (!kept->after || (after && *kept->after <= *after))) {
        cursor.listed = kept->keys;
        // The first key above the resume point: with the keys 10, 20, 30 and a resume point of 20
        // the index is 2. A resume point at or beyond the last key leaves the cursor with nothing
        // to read.
        if (after)
            cursor.first = static_cast<std::size_t>(
                std::upper_bound(cursor.listed->begin(), cursor.listed->end(), *after) -
                cursor.listed->begin());
        return cursor;
    }
    // Dropped before the new listing is made, so a failure there leaves no outdated list behind
    // and the two need not be in memory together.
    drop_listing(connection);
    cursor.listed = std::make_shared<const std::vector<ChangeKey>>(
        NT_TRY(list_change_keys(connection, peer, cursor.snapshot, after)));
    return cursor;
}

// Uids of collections and tags looked up in one batch; the batch reads one state of the
// library, so an answer stays true for the whole batch.
struct UidCache {
    std::unordered_map<std::int64_t, std::optional<SyncId>> collections;
    std::unordered_map<std::int64_t, std::optional<SyncId>> tags;
};

SyncResult<std::optional<SyncId>> cached_uid(db::Connection& connection,
                                             std::unordered_map<std::int64_t, std::optional<SyncId>>& cache,
                                             const EntitySpec& spec, std::int64_t row) {
    // A row without a uid is cached as well, as an empty answer, so a missing row is looked up
    // once in a batch and not for each reference to it.
    if (auto it = cache.find(row); it != cache.end())
        return it->second;
    auto uid = NT_TRY(find_uid_by_row_id(connection, spec, row));
    cache.emplace(row, uid);
    return uid;
}

// Turns one stored column into the value that is sent. The field numbers tested here are positions
// in the spec's column list, so a column moved there has to be moved here too. Null and blob
// columns both go out as the empty value.
SyncResult<SyncValue> field_value(db::Connection& connection, UidCache& uids,
                                       const EntitySpec& spec, std::size_t field,
                                       const db::Statement& row, int column) {
    const auto type = NT_TRY_MAP(row.column_type(column), db_err);
    switch (type) {
        case db::ValueType::integer: {
            const auto v = NT_TRY_MAP(row.column_int64(column), db_err);
            if (spec.entity == k_entity_bookmark && field == 6)
                return SyncValue(v != 0);
            // These columns hold the row id of a collection, a number that means nothing in
            // another database, so its uid text is sent. A reference to a row that is gone becomes
            // the empty value.
            if ((spec.entity == k_entity_bookmark && field == 7) ||
                (spec.entity == k_entity_collection && field == 4)) {
                auto uid = NT_TRY(cached_uid(connection, uids.collections, k_collection_spec, v));
                return uid ? SyncValue(replica_id_text(*uid)) : SyncValue();
            }
            // This field is a number with a fraction that may be stored as an integer. The
            // receiver gets a double either way, for 3 as for 3.5.
            if (spec.entity == k_entity_bookmark && field == 14)
                return SyncValue(static_cast<double>(v));
            return SyncValue(v);
        }
        case db::ValueType::real: {
            const auto v = NT_TRY_MAP(row.column_double(column), db_err);
            // Infinity is replaced by the empty value and does not reach the message.
            return std::isfinite(v) ? SyncValue(v) : SyncValue();
        }
        case db::ValueType::text:
            return SyncValue(NT_TRY_MAP(row.column_text_view(column), db_err));
        case db::ValueType::null:
        case db::ValueType::blob:
            break;
    }
    return SyncValue();
}

// The clock rows of the record the clock reader stands on, consumed: field -> clock, in
// field order.
SyncResult<void> take_clocks(OrderedReader& clocks, std::int64_t entity, std::int64_t row,
                             std::vector<std::pair<std::int64_t, StoredClock>>& out) {
    // Cleared before the seek, so that a record without clocks gives an empty list and not the
    // clocks of the record before it.
    out.clear();
    if (!NT_TRY_MAP(clocks.seek(row, entity), db_err))
        return {};
    while (clocks.on(row)) {
        auto& st = clocks.row();
        out.emplace_back(NT_TRY_MAP(st.column_int64(1), db_err),
                         StoredClock{as_u64(NT_TRY_MAP(st.column_int64(2), db_err)),
                                     NT_TRY_MAP(st.column_int64(3), db_err),
                                     as_u64(NT_TRY_MAP(st.column_int64(4), db_err))});
        NT_TRY_MAP(clocks.next(), db_err);
    }
    return {};
}

// What the group functions share during one batch: the cursor, the origin map, the readers and two
// lists that are used again for each key to spare allocations. It is filled by position in
// next_delta_batch, so the order of its members matters.
struct BatchContext {
    DeltaCursor& cursor;
    const OriginMap& origins;
    UidCache uids;
    BatchReaders readers;
    std::vector<std::pair<std::int64_t, StoredClock>> clocks;
    // A group's fields are gathered here and then moved into a list of their exact size: a
    // list grown one by one would keep up to twice the room, and a batch holds every group.
    std::vector<FieldChange> fields;
    // Most clocks of a batch name one or two origins: the last answer is kept.
    std::int64_t last_origin = 0;
    const ReplicaId* last_replica = nullptr;

    SyncResult<Clock> wire_clock(const StoredClock& stored) {
        // The pointer leads into the origin map, which is const here and does not change during
        // the batch. A null pointer marks that nothing is kept yet, because 0 in last_origin alone
        // could not tell.
        if (!last_replica || stored.origin != last_origin) {
            const auto it = origins.replica_of.find(stored.origin);
            if (it == origins.replica_of.end())
                return to_wire_clock(origins, stored);  // the damaged-data answer
            last_origin = stored.origin;
            last_replica = &it->second;
        }
        return Clock{stored.hlc, *last_replica, stored.counter};
    }
};

void take_fields(std::vector<FieldChange>& gathered, Group& group) {
    group.fields.reserve(gathered.size());
    std::move(gathered.begin(), gathered.end(), std::back_inserter(group.fields));
    // Clearing removes the moved-from elements but keeps the storage, so the next group gathers
    // into room that is already there.
    gathered.clear();
}

// Builds the group of one record with just those fields whose clocks the peer does not cover.
// Nothing comes back when the row is gone or no field is left to send; fill_batch then goes on
// with the next key.
SyncResult<std::optional<Group>> record_group(BatchContext& b, const EntitySpec& spec,
                                              std::int64_t row) {
    auto& reader = b.readers.records[static_cast<std::size_t>(spec.entity)];
    if (!NT_TRY_MAP(reader.seek(row), db_err))
        return std::optional<Group>();
    auto& st = reader.row();
    const auto uid_text = NT_TRY_MAP(st.column_text_view(1), db_err);
    Group group{static_cast<EntityKind>(spec.entity), NT_TRY(parse_stored_uid(uid_text)), {}, {}};
    NT_TRY(take_clocks(b.readers.clocks, spec.entity, row, b.clocks));
    b.fields.clear();
    // The clock rows come in field order, the creation clock (-1) first.
    const StoredClock* creation =
        !b.clocks.empty() && b.clocks.front().first == -1 ? &b.clocks.front().second : nullptr;
    // Columns and clocks are both in field order, so one forward walk pairs them. With clocks
    // under -1 and 2, fields 0, 1 and 3 take the shared clock and field 2 its own. A peer that
    // covers the shared clock but not the other is sent field 2 alone.
    auto next = b.clocks.begin();
    for (std::size_t j = 0; j < spec.columns.size(); ++j) {
        const auto field = static_cast<std::int64_t>(j);
        while (next != b.clocks.end() && next->first < field)
            ++next;
        const StoredClock* stored =
            next != b.clocks.end() && next->first == field ? &next->second : creation;
        // A field with neither its own clock nor a shared one has no time to be compared by and is
        // not sent.
        if (!stored)
            continue;
        const auto clock = NT_TRY(b.wire_clock(*stored));
        if (clock_is_covered(b.cursor.peer, clock))
            continue;
        auto value = NT_TRY(field_value(*b.cursor.connection, b.uids, spec, j, st,
                                        static_cast<int>(j + 2)));
        b.fields.push_back(FieldChange{std::string(spec.wire_names[j]), std::move(value), clock});
    }
    if (b.fields.empty())
        return std::optional<Group>();
    take_fields(b.fields, group);
    return std::optional<Group>(std::move(group));
}

// Gathers the tag links of one bookmark under the bookmark's uid, each field named by the tag's
// uid. The clocks lead and not the link rows, since a removed link has only its clock left and has
// to be sent as false.
SyncResult<std::optional<Group>> link_group(BatchContext& b, std::int64_t bookmark) {
    auto& bookmarks = b.readers.bookmark_uids;
    if (!NT_TRY_MAP(bookmarks.seek(bookmark), db_err))
        return std::optional<Group>();
    Group group{EntityKind::link,
                NT_TRY(parse_stored_uid(NT_TRY_MAP(bookmarks.row().column_text_view(1), db_err))),
                {},
                {}};
    NT_TRY(take_clocks(b.readers.clocks, k_entity_link, bookmark, b.clocks));
    b.fields.clear();
    // The links present now, read alongside in tag order.
    auto& links = b.readers.links;
    // The answer is not needed: if the bookmark has no links, on() is false for it below and each
    // of its clocks gives an absent link.
    NT_TRY_MAP(links.seek(bookmark), db_err);
    for (const auto& [tag, stored] : b.clocks) {
        const auto clock = NT_TRY(b.wire_clock(stored));
        if (clock_is_covered(b.cursor.peer, clock))
            continue;
        const auto tag_uid = NT_TRY(cached_uid(*b.cursor.connection, b.uids.tags, k_tag_spec, tag));
        // A tag that no longer has a row has no uid to name the field with, so its link is left
        // out.
        if (!tag_uid)
            continue;
        // Both sides ascend by tag, so the link reader only moves forward. With clocks for the
        // tags 3, 5 and 9 and links to 3 and 9, the values are true, false and true.
        while (links.on(bookmark) && NT_TRY_MAP(links.row().column_int64(1), db_err) < tag)
            NT_TRY_MAP(links.next(), db_err);
        const bool present =
            links.on(bookmark) && NT_TRY_MAP(links.row().column_int64(1), db_err) == tag;
        b.fields.push_back(FieldChange{replica_id_text(*tag_uid), present, clock});
    }
    if (b.fields.empty())
        return std::optional<Group>();
    take_fields(b.fields, group);
    return std::optional<Group>(std::move(group));
}

// Builds a group that has no fields but says that the record is gone, when, and into which other
// record it was merged, if any. A tombstone with an incomplete clock or an unknown kind, or one
// the peer already covers, gives nothing.
SyncResult<std::optional<Group>> tombstone_group(BatchContext& b, std::int64_t rowid) {
    auto& reader = b.readers.tombstones;
    if (!NT_TRY_MAP(reader.seek(rowid), db_err))
        return std::optional<Group>();
    auto& st = reader.row();
    const auto optional_int = [&](int column) -> SyncResult<std::optional<std::int64_t>> {
        if (NT_TRY_MAP(st.column_type(column), db_err) == db::ValueType::null)
            return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(NT_TRY_MAP(st.column_int64(column), db_err));
    };
    const auto hlc = NT_TRY(optional_int(3));
    const auto origin = NT_TRY(optional_int(4));
    const auto counter = NT_TRY(optional_int(5));
    if (!hlc || !origin || !counter)
        return std::optional<Group>();
    const auto entity = entity_of_tombstone_kind(NT_TRY_MAP(st.column_text_view(2), db_err));
    if (!entity)
        return std::optional<Group>();
    const auto clock = NT_TRY(b.wire_clock(StoredClock{as_u64(*hlc), *origin, as_u64(*counter)}));
    if (clock_is_covered(b.cursor.peer, clock))
        return std::optional<Group>();
    Gone gone{clock, std::nullopt};
    if (NT_TRY_MAP(st.column_type(6), db_err) != db::ValueType::null)
        gone.merged_into = NT_TRY(parse_stored_uid(NT_TRY_MAP(st.column_text_view(6), db_err)));
    Group group{static_cast<EntityKind>(*entity),
                NT_TRY(parse_stored_uid(NT_TRY_MAP(st.column_text_view(1), db_err))), {}, gone};
    return std::optional<Group>(std::move(group));
}

// Takes keys until the budget is reached or the list ends. The budget is tested before a key is
// read, so a batch can pass it by its last group: at 100, groups of 60 and 70 bytes both go in. At
// least one group is taken if there is any, even with a budget of 0, so the extraction always
// moves on.
SyncResult<void> fill_batch(BatchContext& b, std::uint64_t budget, std::vector<Group>& groups,
                            ChangeKey& last) {
    auto& cursor = b.cursor;
    std::uint64_t total = 0;
    std::string measure;
    measure.reserve(128);
    while (cursor.position < cursor.size() && !(total >= budget && !groups.empty())) {
        const ChangeKey key = cursor.key(cursor.position++);
        // Set for each key, also for one that gives no group. The resume point then lies behind
        // the keys already looked at, and they are not read again.
        last = key;
        std::optional<Group> group;
        if (key.kind % 2 == 1) {
            group = NT_TRY(tombstone_group(b, key.row));
        } else if (key.kind == 6) {
            group = NT_TRY(link_group(b, key.row));
        } else if (key.kind == 0 || key.kind == 2 || key.kind == 4 || key.kind == 8) {
            group = NT_TRY(record_group(b, spec_of_entity(key.kind / 2), key.row));
        } else {
            // An entity number outside the known ones can only come from the clock table's
            // content, so it is reported as damaged data.
            return std::unexpected(SyncStoreError::damaged("entity " + std::to_string(key.kind / 2)));
        }
        if (!group)
            continue;
        // The size counted is that of the serialized group. One buffer is cleared and filled again
        // for each, so measuring does not allocate anew every time.
        measure.clear();
        serialize_sync_group(*group, measure);
        total += measure.size();
        groups.push_back(std::move(*group));
    }
    return {};
}

// Makes the next batch, or nothing once the last one was given. If there are no keys at all, the
// first call still gives one batch without groups, marked as last, so the peer gets the snapshot's
// vector.
SyncResult<std::optional<DeltaBatch>> next_delta_batch(DeltaCursor& cursor, std::uint64_t budget) {
    if (cursor.finished)
        return std::optional<DeltaBatch>();
    auto& connection = *cursor.connection;
    // The savepoint holds the reads of the batch together, so records, clocks, links and
    // tombstones come from one state of the library.
    NT_TRY_MAP(connection.exec_batch("SAVEPOINT noral_sync_delta"), db_err);
    DeltaBatch batch;
    // fill_batch replaces this as soon as it takes a key, so the starting value remains only when
    // there was none to take.
    ChangeKey last = cursor.position == 0 ? k_before_first_change_key
                                          : cursor.key(cursor.position - 1);
    // A failure is kept here and not returned at once, because the savepoint has to be released
    // first. Left open, it would hold the connection in a transaction.
    SyncResult<void> filled;
    if (auto origins = load_sync_origins(connection); !origins) {
        filled = std::unexpected(std::move(origins.error()));
    } else {
        BatchContext context{cursor, *origins, {}, BatchReaders(connection), {}, {}, 0, nullptr};
        filled = fill_batch(context, budget, batch.groups, last);
        context.readers.finish();
    }
    NT_TRY_MAP(connection.exec_batch("RELEASE noral_sync_delta"), db_err);
    if (!filled)
        return std::unexpected(std::move(filled.error()));
    // Keys are ordered by entity and row, not by counter, so a batch in the middle cannot promise
    // that any counter is complete. Until the last batch the peer's own vector is all that is
    // claimed; only then is it raised to the snapshot.
    batch.covers = cursor.peer;
    batch.last = cursor.position >= cursor.size();
    if (batch.last) {
        merge_version_vector_max(batch.covers, cursor.snapshot);
        cursor.finished = true;
    }
    batch.resume = DeltaResume{cursor.snapshot, last};
    return std::optional<DeltaBatch>(std::move(batch));
}

}  // namespace

void set_ordered_key_listing_above_for_test(std::uint64_t lacking) {
    // The limit applies to the whole process, so it affects each connection until it is set again.
    // With 0, any lacking change at all selects the listing in key order.
    g_ordered_listing_above.store(lacking, std::memory_order_relaxed);
}

// Makes up to batch_limit batches and reports how much is left. The caller passes the resume point
// of the last batch it got to go on. A failure in any batch fails the whole call, and the batches
// made before it are not handed out.
SyncResult<DeltaResult> collect_changes_since_vector(db::Connection& connection,
                                                     const VersionVector& peer,
                                                     const std::optional<DeltaResume>& resume,
                                                     std::uint64_t byte_budget,
                                                     std::uint64_t batch_limit) {
    VersionVector snapshot;
    std::optional<ChangeKey> after;
    if (resume) {
        // The snapshot of the first call is kept and not read again. A change written since may
        // have a key before the resume point and be missed here; as the old snapshot does not
        // cover it, a later extraction still finds it.
        snapshot = resume->snapshot;
        after = resume->after;
    } else {
        // Read before the keys are listed. A change that comes in between may then be sent without
        // being claimed, and is sent once more later, but none is claimed without having been
        // listed.
        snapshot = NT_TRY(load_sync_vector(connection));
    }
    auto cursor = NT_TRY(open_delta_cursor(connection, peer, std::move(snapshot), after));
    const std::uint64_t limit = batch_limit == 0 ? 1 : batch_limit;
    DeltaResult result;
    // Run as a lambda so that an error inside leaves only the lambda, and the listing is still
    // dropped below before the error is returned.
    auto made = [&]() -> SyncResult<void> {
        while (result.batches.size() < limit) {
            auto batch = NT_TRY(next_delta_batch(cursor, byte_budget));
            if (!batch)
                break;
            const bool last = batch->last;
            result.batches.push_back(std::move(*batch));
            if (last)
                break;
        }
        return {};
    }();
    // After an error or the last batch no call will continue from this list, so its memory is
    // given back at once.
    if (!made || cursor.finished) {
        drop_listing(connection);
    } else {
        // Kept for the call that continues from this one's last batch, unless something
        // wrote meanwhile.
        auto state = read_listing_state(connection);
        if (!state || !cursor.listed_in || !(*state == *cursor.listed_in)) {
            drop_listing(connection);
        } else if (const KeyListing* kept = stored_listing(connection);
                   !kept || kept->keys != cursor.listed) {
            store_listing(connection, std::make_unique<KeyListing>(
                                          KeyListing{*state, peer, after, cursor.listed}));
        }
    }
    if (!made)
        return std::unexpected(std::move(made.error()));
    // Counts keys not yet looked at, not groups to come: some of them may turn out to have nothing
    // to send, so the number is an upper bound for progress.
    result.remaining = cursor.size() - cursor.position;
    return result;
}

}  // namespace nt::sync
