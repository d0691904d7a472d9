#pragma once

// The change store: typed reads and writes of the sync tables (origins, the version vector,
// field clocks, tombstone clocks, bookmark-tag links), and the extraction of the changes a
// peer has not seen. Every operation runs on the library connection inside whatever
// transaction its caller holds.

#include <compare>
#include <limits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"
#include "sync/protocol.hpp"
#include "sync/schema.hpp"
#include "sync/store_error.hpp"

namespace nt::sync {

// A clock as the library keeps it: the replica named by its local origin id.
struct StoredClock {
    std::uint64_t hlc = 0;
    std::int64_t origin = 0;
    std::uint64_t counter = 0;
    friend bool operator==(const StoredClock&, const StoredClock&) = default;
};

struct SyncIdHash {
    std::size_t operator()(const SyncId& id) const noexcept;
};

// Replica id <-> origin id, kept in step; a cache for one run on one connection.
struct OriginMap {
    std::unordered_map<ReplicaId, std::int64_t, SyncIdHash> origin_of;
    std::unordered_map<std::int64_t, ReplicaId> replica_of;
    void add(const ReplicaId& replica, std::int64_t origin);
};

// Field number -> clock of one (entity, row); field -1 is the record's creation clock.
using RecordClocks = std::map<std::int64_t, StoredClock>;

struct StoredTombstone {
    std::optional<StoredClock> clock;  // only when hlc, origin and counter are all set
    std::optional<SyncId> merged_into;
};

// Counters from here up are refused into the stored vector: SQLite keeps them as signed
// 64-bit values, and one from 2^63 up would read back negative, then above every real
// counter once reinterpreted, and claim changes this library never received.
inline constexpr std::uint64_t k_max_vector_counter = (std::uint64_t{1} << 62) - 1;

SyncResult<OriginMap> load_sync_origins(db::Connection& connection);
SyncResult<std::int64_t> origin_id_for_replica(db::Connection& connection, OriginMap& origins,
                                               const ReplicaId& replica);
SyncResult<VersionVector> load_sync_vector(db::Connection& connection);
// Raises the stored vector to at least the given one; counters above k_max_vector_counter
// are left out.
SyncResult<void> merge_into_sync_vector(db::Connection& connection, const VersionVector& vector);

// The field's own clock, else the record's creation clock, else none.
SyncResult<std::optional<StoredClock>> load_field_clock(db::Connection& connection,
                                                        std::int64_t entity, std::int64_t row,
                                                        std::int64_t field);
SyncResult<RecordClocks> load_record_clocks(db::Connection& connection, std::int64_t entity,
                                            std::int64_t row);
// Overwrites unconditionally; whether the clock wins is the caller's decision.
SyncResult<void> put_field_clock(db::Connection& connection, std::int64_t entity,
                                 std::int64_t row, std::int64_t field, const StoredClock& clock);

// The most common clock of the list, ties going to the greatest (hlc, origin, counter);
// none for an empty list.
std::optional<StoredClock> pick_record_clock(
    const std::vector<std::pair<std::int64_t, StoredClock>>& fields);
// Deletes every clock of the record, then writes the most common clock as field -1 and a
// row for each field whose clock differs from it.
SyncResult<void> replace_record_clocks(db::Connection& connection, std::int64_t entity,
                                       std::int64_t row,
                                       const std::vector<std::pair<std::int64_t, StoredClock>>& fields);

// Writes the tombstone, or replaces the clock and merged_into of an existing one (its kind
// and dates stay).
SyncResult<void> put_sync_tombstone(db::Connection& connection, const EntitySpec& spec,
                                    const SyncId& uid, const StoredClock& clock,
                                    const std::optional<SyncId>& merged_into,
                                    std::string_view time_text);
SyncResult<std::optional<StoredTombstone>> load_sync_tombstone(db::Connection& connection,
                                                               const SyncId& uid);

SyncResult<std::optional<std::int64_t>> find_row_id_by_uid(db::Connection& connection,
                                                           const EntitySpec& spec,
                                                           const SyncId& uid);
SyncResult<std::optional<SyncId>> find_uid_by_row_id(db::Connection& connection,
                                                     const EntitySpec& spec, std::int64_t row);
// A stored uid text; one that is no UUID is damaged sync data naming it.
SyncResult<SyncId> parse_stored_uid(std::string_view text);

SyncResult<bool> bookmark_tag_link_exists(db::Connection& connection, std::int64_t bookmark,
                                          std::int64_t tag);
SyncResult<void> set_bookmark_tag_link(db::Connection& connection, std::int64_t bookmark,
                                       std::int64_t tag, bool present);

// ---- Delta extraction -------------------------------------------------------------------

// One entry of the extraction's work list: records (entity * 2) and tombstones (entity * 2
// + 1), ordered by kind, then row.
struct ChangeKey {
    std::uint8_t kind = 0;
    std::int64_t row = 0;
    friend auto operator<=>(const ChangeKey&, const ChangeKey&) = default;
};

// Before every real key.
inline constexpr ChangeKey k_before_first_change_key{0, std::numeric_limits<std::int64_t>::min()};

// What a caller keeps to continue an extraction after the batch that gave it.
struct DeltaResume {
    VersionVector snapshot;
    ChangeKey after = k_before_first_change_key;
    friend bool operator==(const DeltaResume&, const DeltaResume&) = default;
};

struct DeltaBatch {
    std::vector<Group> groups;
    VersionVector covers;
    DeltaResume resume;
    bool last = false;
};

struct DeltaResult {
    std::vector<DeltaBatch> batches;
    std::uint64_t remaining = 0;
};

// The changes the peer's vector does not cover, cut into at most `batch_limit` batches (0
// counts as 1) of about `byte_budget` bytes of group text each. Only the last batch of an
// extraction raises `covers` to this library's vector as it was when the extraction began.
SyncResult<DeltaResult> collect_changes_since_vector(db::Connection& connection,
                                                     const VersionVector& peer,
                                                     const std::optional<DeltaResume>& resume,
                                                     std::uint64_t byte_budget,
                                                     std::uint64_t batch_limit);

// Tests reach both ways of listing the keys (by origin and counter, or in key order) with
// small libraries by lowering the point where the second takes over.
void set_ordered_key_listing_above_for_test(std::uint64_t lacking);

// The wire form of a stored clock; an origin the map does not know is damaged sync data.
SyncResult<Clock> to_wire_clock(const OriginMap& origins, const StoredClock& clock);

}  // namespace nt::sync
