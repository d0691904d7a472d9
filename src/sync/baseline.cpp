/*
 * Gives a library its replica identity and puts first clocks on records that existed before sync
 * or were created outside capture. install_sync_replica comes first: it stores the identity, finds
 * the origin number and turns capture on. The two stamping entries refuse to run while that origin
 * reads as 0. run_sync_baseline rebuilds the clocks of records and links and fills unstamped
 * tombstones, while stamp_created_records adds clocks just for listed ids. Both draw their values
 * from the shared stamp SQL and finish by saving the clock state.
 */
#include "sync/baseline.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "sync/capture_functions.hpp"
#include "sync/schema.hpp"

namespace nt::sync {

namespace {

SyncResult<bool> table_exists(db::Connection& connection, std::string_view table) {
    auto select = NT_TRY_MAP(
        connection.cached(
            "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1)"),
        SyncStoreError::database);
    NT_TRY_MAP(select->bind_all(table), SyncStoreError::database);
    return NT_TRY_MAP(select->query_row([](const db::Row& row) { return row.get<bool>(0); }),
                      SyncStoreError::database);
}

// Asks through an SQL function, so a connection where it is not registered gives a database error,
// while a result of 0 is what callers turn into NotTurnedOn.
SyncResult<std::int64_t> current_origin(db::Connection& connection) {
    return NT_TRY_MAP(connection.query_row("SELECT nt_sync_origin()",
                                           [](const db::Row& row) { return row.get<std::int64_t>(0); }),
                      SyncStoreError::database);
}

SyncResult<void> exec(db::Connection& connection, const std::string& sql, std::int64_t entity) {
    auto st = NT_TRY_MAP(connection.prepare(sql), SyncStoreError::database);
    // The entity is bound only when the SQL has a parameter, so callers pass 0 with the stamp
    // statements, which have none.
    if (st.parameter_count() > 0)
        NT_TRY_MAP(st.bind_all(entity), SyncStoreError::database);
    NT_TRY_MAP(st.execute(), SyncStoreError::database);
    return {};
}

// One creation clock for each record of the table that `where` keeps, in id order.
std::string stamp_records_sql(const EntitySpec& spec, std::string_view where) {
    // Field -1 sets the record's own clock apart from clocks of single fields. The stamp SQL must
    // yield hlc, origin and counter in that order, and `where` must be empty or begin with a
    // space, as it is pasted right after the table name.
    return "INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) SELECT " +
           std::to_string(spec.entity) + ", id, -1, " + std::string(sync_stamp_values_sql()) +
           " FROM " + std::string(spec.table) + std::string(where) + " ORDER BY id";
}

// One clock for each link that `where` keeps, by bookmark and tag.
std::string stamp_links_sql(std::string_view where) {
    // A link has no id here: its bookmark goes into row and its tag into field, so bookmark 7 with
    // tag 12 is stored as (3, 7, 12). The literal 3 must stay equal to k_entity_link, by which the
    // baseline deletes these clocks.
    return "INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) SELECT 3, "
           "bookmark_id, tag_id, " +
           std::string(sync_stamp_values_sql()) + " FROM bookmark_tags" + std::string(where) +
           " ORDER BY bookmark_id, tag_id";
}

SyncResult<void> baseline_steps(db::Connection& connection) {
    const std::string stamp(sync_stamp_values_sql());
    for (const EntitySpec* spec : k_entity_specs) {
        if (!NT_TRY(table_exists(connection, spec->table)))
            continue;
        // Deletes by entity, so field clocks and clocks of vanished rows go too. Each record is
        // left with one fresh creation clock, and a repeated baseline does not add a second.
        NT_TRY(exec(connection, "DELETE FROM sync_clock WHERE entity = ?1", spec->entity));
        NT_TRY(exec(connection, stamp_records_sql(*spec, ""), 0));
    }
    NT_TRY(exec(connection, "DELETE FROM sync_clock WHERE entity = ?1", k_entity_link));
    NT_TRY(exec(connection, stamp_links_sql(""), 0));

    // The uids are collected first: the updates must not run under an open read of the
    // same table.
    auto select = NT_TRY_MAP(connection.prepare("SELECT uid FROM tombstones WHERE hlc IS NULL "
                                                "ORDER BY rowid"),
                             SyncStoreError::database);
    auto uids = NT_TRY_MAP(
        select.query_all([](const db::Row& row) { return row.get<std::string>(0); }),
        SyncStoreError::database);
    if (!uids.empty()) {
        // Tombstones that already have a clock are not selected and keep it. The stamp is queried
        // anew for each uid, so every tombstone gets its own values, in rowid order.
        auto stamp_row = NT_TRY_MAP(connection.prepare("SELECT " + stamp), SyncStoreError::database);
        auto update = NT_TRY_MAP(
            connection.prepare(
                "UPDATE tombstones SET hlc = ?1, origin = ?2, counter = ?3 WHERE uid = ?4"),
            SyncStoreError::database);
        for (const auto& uid : uids) {
            struct Stamp {
                std::int64_t hlc, origin, counter;
            };
            auto s = NT_TRY_MAP(stamp_row.query_row([](const db::Row& row) -> db::DbResult<Stamp> {
                return Stamp{NT_TRY(row.get<std::int64_t>(0)), NT_TRY(row.get<std::int64_t>(1)),
                             NT_TRY(row.get<std::int64_t>(2))};
            }),
                                SyncStoreError::database);
            stamp_row.reset();
            // Stops before an origin of 0 reaches a tombstone; the caller's savepoint then undoes
            // the clocks written so far.
            if (s.origin == 0)
                return std::unexpected(SyncStoreError::not_turned_on());
            NT_TRY_MAP(update.bind_all(s.hlc, s.origin, s.counter, uid), SyncStoreError::database);
            NT_TRY_MAP(update.execute(), SyncStoreError::database);
            update.reset();
        }
    }
    return save_sync_clock_state(connection);
}

}  // namespace

SyncResult<void> install_sync_replica(db::Connection& connection, const ReplicaId& id) {
    if (!NT_TRY(table_exists(connection, "sync_meta")))
        return std::unexpected(SyncStoreError::no_sync_tables());
    // A library keeps its first replica id. Another id is refused before anything is written,
    // while the same id may be installed again: the inserts below ignore existing rows, so a
    // stored hlc is not set back to 0.
    if (auto stored = NT_TRY(read_sync_replica_id(connection)); stored && *stored != id)
        return std::unexpected(SyncStoreError::wrong_replica(*stored, id));
    const std::string text = replica_id_text(id);
    NT_TRY_MAP(connection.execute(
                   "INSERT OR IGNORE INTO sync_meta (key, value) VALUES ('replica', ?1), ('hlc', 0)",
                   text),
               SyncStoreError::database);
    NT_TRY_MAP(connection.execute("INSERT OR IGNORE INTO sync_origins (origin) VALUES (?1)", text),
               SyncStoreError::database);
    // The number can be looked up only once the origin row above exists, and the vector row below
    // needs it.
    auto origin = NT_TRY(find_own_origin_id(connection));
    if (!origin)
        return std::unexpected(SyncStoreError::not_turned_on());
    NT_TRY_MAP(
        connection.execute("INSERT OR IGNORE INTO sync_vector (origin, counter) VALUES (?1, 0)",
                           *origin),
        SyncStoreError::database);
    if (run_sync_control(connection, "origin", *origin))
        return set_sync_capture(connection, true);
    // The connection has no sync functions (or they refused): register them with this
    // replica's state.
    CaptureValues start;
    start.origin = *origin;
    start.capture = true;
    NT_TRY_MAP(register_sync_functions(connection, start), SyncStoreError::database);
    return {};
}

SyncResult<void> run_sync_baseline(db::Connection& connection) {
    if (NT_TRY(current_origin(connection)) == 0)
        return std::unexpected(SyncStoreError::not_turned_on());
    NT_TRY_MAP(connection.exec_batch("SAVEPOINT noral_sync_baseline"), SyncStoreError::database);
    // The result is held rather than passed on at once, so the rollback can run first. ROLLBACK TO
    // undoes the changes but leaves the savepoint open, hence the RELEASE after it. Errors of that
    // cleanup are dropped in favour of the first one.
    auto done = baseline_steps(connection);
    if (!done) {
        (void)connection.exec_batch(
            "ROLLBACK TO noral_sync_baseline; RELEASE noral_sync_baseline");
        return done;
    }
    NT_TRY_MAP(connection.exec_batch("RELEASE noral_sync_baseline"), SyncStoreError::database);
    return {};
}

// Expects records without clocks, since nothing is deleted before the inserts. It opens no
// savepoint, so undoing a failure halfway is up to the caller's transaction.
SyncResult<void> stamp_created_records(db::Connection& connection, const CreatedRecords& created) {
    if (NT_TRY(current_origin(connection)) == 0)
        return std::unexpected(SyncStoreError::not_turned_on());
    // The ids travel as one JSON array in a single parameter: [4,9] matches rows 4 and 9. A
    // repeated id still gives one clock, and an id without a row gives none.
    constexpr std::string_view listed = " WHERE id IN (SELECT value FROM json_each(?1))";
    const std::pair<const EntitySpec*, const std::vector<std::int64_t>*> kinds[] = {
        {&k_collection_spec, &created.collections},
        {&k_tag_spec, &created.tags},
        {&k_bookmark_spec, &created.bookmarks}};
    for (const auto& [spec, ids] : kinds) {
        if (ids->empty())
            continue;
        auto st = NT_TRY_MAP(connection.prepare(stamp_records_sql(*spec, listed)),
                             SyncStoreError::database);
        NT_TRY_MAP(st.bind_all(db::ids_to_json_sql_param(*ids)), SyncStoreError::database);
        NT_TRY_MAP(st.execute(), SyncStoreError::database);
    }
    // Links are chosen by bookmark alone and stamped after the records they join.
    if (!created.bookmarks.empty()) {
        auto st = NT_TRY_MAP(
            connection.prepare(stamp_links_sql(
                " WHERE bookmark_id IN (SELECT value FROM json_each(?1))")),
            SyncStoreError::database);
        NT_TRY_MAP(st.bind_all(db::ids_to_json_sql_param(created.bookmarks)),
                   SyncStoreError::database);
        NT_TRY_MAP(st.execute(), SyncStoreError::database);
    }
    return save_sync_clock_state(connection);
}

ReplicaId new_random_replica_id() {
    // Dereferenced without a check, so parse_replica_id must accept the text form that
    // new_uuid_v4_text produces.
    return *parse_replica_id(new_uuid_v4_text());
}

}  // namespace nt::sync
