#pragma once

// The shared pieces of one apply run: its state, the resolution of uids through the
// tombstones of joins, value conversion, field reads and writes, and the operations the
// record merge, the collection repairs and the key joins call on each other.

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "sync/apply.hpp"
#include "sync/protocol.hpp"
#include "sync/schema.hpp"
#include "sync/store.hpp"
#include "sync/store_error.hpp"

namespace nt::sync::apply {

// One SQLite value as bound to a column or read from it. Two values are equal only with the
// same type and the same content (a NaN equals nothing; a text never equals a number).
using ColumnValue = db::SqlValue;

struct ApplyState {
    std::string now;
    std::vector<SyncId> removed_feed_uids;
    db::Connection* connection = nullptr;
    OriginMap origins;
    std::vector<std::int64_t> touched_bookmarks;  // sorted and made unique at the end
    std::uint64_t unresolved = 0;
    std::int64_t own_origin = 0;
    bool structure_changed = false;
    bool feeds_changed = false;
    bool parents_final = true;
    // Clocks above this are beyond the drift limit (nt_hlc_bound): a stored one loses to
    // every change that comes.
    std::uint64_t hlc_bound = std::numeric_limits<std::uint64_t>::max();
    // Collections of this run whose group could never make the record (a required value
    // unusable, or refused by the library): a reference to one is refused with it, rather
    // than waited for, so the batch can still raise the vector.
    std::set<SyncId> refused_collections;

    db::Connection& db() const { return *connection; }
};

// What a uid stands for here.
struct ResolvedRecord {
    enum class Kind {
        found,    // a live record: row, reached under final_uid
        deleted,  // the chain ends at a plain deletion
        unknown,  // nothing here under final_uid
        broken,   // the chain returns or does not end within 64 steps
    };
    Kind kind = Kind::unknown;
    std::int64_t row = 0;
    SyncId final_uid{};
};

// Follows merged_into for at most 64 steps.
SyncResult<ResolvedRecord> resolve_merged_uid(db::Connection& connection, const EntitySpec& spec,
                                              const SyncId& uid);

// Whether a clock can be taken at all: hlc and counter below 2^62.
bool clock_is_usable(const Clock& clock);
// The strict clock order: greater hlc, else greater replica; equal clocks do not win.
bool clock_wins(const Clock& incoming, const Clock& local);

enum class Conversion { as_sent, remapped, parent_pending, unknown_target, invalid };
struct ConvertedValue {
    Conversion kind = Conversion::invalid;
    ColumnValue value;
};
SyncResult<ConvertedValue> convert_wire_value(db::Connection& connection, bool parents_final,
                                              const EntitySpec& spec, int field,
                                              const SyncValue& value,
                                              const std::set<SyncId>* refused_collections = nullptr);

SyncResult<ColumnValue> read_field_value(db::Connection& connection, const EntitySpec& spec,
                                         std::int64_t row, int field);
// Writes one field and marks the record. A value a constraint of the library refuses is
// not written: the answer is then false and nothing has changed.
SyncResult<bool> write_field_value(ApplyState& state, const EntitySpec& spec, std::int64_t row,
                                   int field, const ColumnValue& value);
// The next clock of this replica; NotTurnedOn when the library has none.
SyncResult<StoredClock> new_local_clock(db::Connection& connection);
SyncResult<void> stamp_new_local_clock(ApplyState& state, int entity, std::int64_t row,
                                       std::int64_t field);
SyncResult<Clock> wire_clock(const ApplyState& state, const StoredClock& clock);
SyncResult<StoredClock> stored_clock(ApplyState& state, const Clock& clock);

// Marks a written, created or deleted record in the run's outcome.
void mark_record(ApplyState& state, const EntitySpec& spec, std::int64_t row);

SyncResult<std::int64_t> merge_fields_into_record(ApplyState& state, const EntitySpec& spec,
                                                  std::int64_t row, bool same_uid,
                                                  std::span<const FieldChange> changes);
SyncResult<void> create_record_from_group(ApplyState& state, const EntitySpec& spec,
                                          const SyncId& uid, std::span<const FieldChange> changes);

// ---- Orphans and the collection tree ----

SyncResult<void> delete_record_for_gone(ApplyState& state, const EntitySpec& spec,
                                        std::int64_t row);
SyncResult<void> restamp_dependants(ApplyState& state, const EntitySpec& spec, std::int64_t row,
                                    const SyncId& previous_uid);
SyncResult<void> repair_collection_loops(ApplyState& state);
SyncResult<void> restamp_collection_bookmarks(ApplyState& state, std::int64_t collection);
// The bookmarks and child collections of `from` move to `into`.
SyncResult<void> move_collection_members(ApplyState& state, std::int64_t from, std::int64_t into);

// ---- Unique keys and joins ----

SyncResult<std::optional<std::int64_t>> find_unique_key_holder(db::Connection& connection,
                                                               const EntitySpec& spec,
                                                               const ColumnValue& value,
                                                               std::optional<std::int64_t> leave_out);
SyncResult<std::int64_t> write_unique_key(ApplyState& state, const EntitySpec& spec,
                                          std::int64_t row, const StoredClock& clock,
                                          const ColumnValue& value);
SyncResult<void> merge_duplicate_record(ApplyState& state, const EntitySpec& spec,
                                        std::int64_t goes, std::int64_t stays,
                                        const SyncId& goes_uid, const SyncId& stays_uid);
SyncResult<std::optional<ColumnValue>> merge_record_into(ApplyState& state,
                                                         const EntitySpec& spec,
                                                         std::int64_t goes, std::int64_t stays,
                                                         bool drop_key);
SyncResult<void> put_local_tombstone(ApplyState& state, const EntitySpec& spec, const SyncId& uid,
                                     const std::optional<SyncId>& merged_into);
SyncResult<SyncId> require_uid_by_row_id(db::Connection& connection, const EntitySpec& spec,
                                         std::int64_t row);
SyncResult<std::vector<std::pair<std::int64_t, StoredClock>>> load_tag_link_clocks(
    db::Connection& connection, std::int64_t tag);
SyncResult<void> move_tag_link(ApplyState& state, std::int64_t from_bookmark, std::int64_t from_tag,
                               std::int64_t to_bookmark, std::int64_t to_tag,
                               const StoredClock& source_clock);
SyncResult<bool> link_clock_wins(const ApplyState& state, const StoredClock& source,
                                 const std::optional<StoredClock>& target);

// The outcome of the run; consumes its state.
ApplyOutcome finish_apply_outcome(ApplyState&& state);

db::DbResult<void> bind_value(db::Statement& statement, int index, const ColumnValue& value);
db::DbResult<ColumnValue> column_value(const db::Statement& statement, int index);

// The record's uid must exist: "no {kind} {row}" otherwise.
SyncStoreError no_record_error(const EntitySpec& spec, std::int64_t row);

}  // namespace nt::sync::apply
