#pragma once

// Turning a library into a sync replica, and the baseline that gives everything already in
// it a clock of that replica so that the first delta carries the whole library.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "sync/replica_id.hpp"
#include "sync/store_error.hpp"

namespace nt::sync {

// Makes the library the replica `id`: the replica and hlc rows, its origin and vector rows
// (each only when missing), then capture on this connection with that origin, registering
// the sync functions when the connection lacks them. Refuses a library without sync tables
// and a library that is another replica before it writes anything. Opens no transaction:
// the caller's keeps installation and baseline together.
SyncResult<void> install_sync_replica(db::Connection& connection, const ReplicaId& id);

// Stamps one creation clock on every record of every synced table (trashed bookmarks
// included), one on every bookmark-tag link and one on every tombstone without a clock, in
// that order; earlier clocks of records and links go. Runs in the savepoint
// "noral_sync_baseline" and leaves the clocks as they were when any step fails.
SyncResult<void> run_sync_baseline(db::Connection& connection);

// Records a write made all new, with capture kept quiet while it wrote them: the ids of
// its collections, tags and bookmarks (every link of those bookmarks is new too).
struct CreatedRecords {
    std::vector<std::int64_t> collections;
    std::vector<std::int64_t> tags;
    std::vector<std::int64_t> bookmarks;
};

// Stamps the creation clocks capture would have stamped on those records and links, set-based:
// the collections, tags and bookmarks each in id order, then the links, as the baseline orders
// them (what a record refers to gets the lower counter), and stores the last counter and clock.
// Refuses a library that is no replica; runs in the caller's transaction.
SyncResult<void> stamp_created_records(db::Connection& connection, const CreatedRecords& created);

// Empties the sync tables and takes the clocks off the tombstones: what a restored or
// replaced library starts from before it becomes a replica again (if ever).
inline constexpr std::string_view k_clear_sync_state_sql =
    "DELETE FROM sync_clock;"
    "DELETE FROM sync_vector;"
    "DELETE FROM sync_origins;"
    "DELETE FROM sync_meta;"
    "UPDATE tombstones SET hlc = NULL, origin = NULL, counter = NULL "
    "WHERE hlc IS NOT NULL OR origin IS NOT NULL;";

// A new random replica id (version 4) from the system random source.
ReplicaId new_random_replica_id();

}  // namespace nt::sync
