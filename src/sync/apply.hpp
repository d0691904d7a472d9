#pragma once

// Applying the changes other replicas made: one batch of change groups written into the
// library inside the savepoint "noral_sync_apply", with field merges by clock, tombstones,
// joins of records that share a unique key and repairs of the collection tree.

#include <cstdint>
#include <span>
#include <vector>

#include "core/sqlite.hpp"
#include "sync/protocol.hpp"
#include "sync/store_error.hpp"

namespace nt::sync {

// What one applied batch touched.
struct ApplyOutcome {
    std::vector<std::int64_t> bookmark_ids;  // ascending, without repeats
    std::vector<SyncId> removed_feed_uids;   // ascending by their bytes, without repeats
    // Changes left unapplied because this library lacks what they name; a batch whose
    // count is not 0 must not raise the version vector.
    std::uint64_t unresolved = 0;
    bool structure_changed = false;  // a collection, tag or feed was written
    bool feeds_changed = false;      // a feed was written
    friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

// Clocks from here up (an hlc past the year 4200, or such a counter) are refused: SQLite
// keeps them signed, and from 2^63 on they would read back negative and lose to every real
// clock.
inline constexpr std::uint64_t k_max_applied_clock_value = (std::uint64_t{1} << 62) - 1;

// Writes the batch into the library on the caller's connection, inside whatever
// transaction the caller holds. Capture is quiet meanwhile; every clock the batch leaves is
// written here. A failure leaves the library as it was.
SyncResult<ApplyOutcome> apply_sync_changes(db::Connection& connection,
                                            std::span<const Group> groups);

// The same apply for a caller that has opened the savepoint "noral_sync_apply" itself, to do
// work of its own inside it; the caller rolls the savepoint back when this fails. Opened
// with no transaction around it, the savepoint is the transaction, and SQLite then keeps no
// sub-journal of every page the batch first touches (which each statement journal of the
// batch's triggered writes would otherwise walk to its end when it closes).
SyncResult<ApplyOutcome> apply_sync_changes_in_savepoint(db::Connection& connection,
                                                         std::span<const Group> groups);

}  // namespace nt::sync
