#pragma once

// The clock and capture functions the sync triggers call, and the operations that drive
// them. Every connection that writes to the library carries them, sync on or off.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/sqlite.hpp"
#include "sync/replica_id.hpp"
#include "sync/store_error.hpp"

namespace nt::sync {

// The prepared-statement cache size a library connection gets with the sync functions.
inline constexpr std::size_t k_sync_statement_cache_capacity = 128;

// One connection's clock and capture state, shared by its seven functions.
struct CaptureValues {
    std::optional<std::int64_t> wall;  // replaces the system clock (milliseconds) when set
    std::int64_t origin = 0;           // own id in sync_origins, 0 when none
    std::uint64_t last_hlc = 0;        // greatest clock value given or observed
    std::uint64_t counter = 0;         // last change counter given for origin
    std::int32_t applying = 0;         // running apply or restore passes
    bool capture = false;              // whether changes are recorded at all
    // A leap: this device gave a clock more than the drift limit past every clock it had
    // given or taken (its wall jumped ahead). While one is open (leap_hlc, its first clock,
    // not 0), floor_hlc is the greatest clock given or taken outside it: the clock goes on
    // from there once the wall is back.
    std::uint64_t floor_hlc = 0;
    std::uint64_t leap_hlc = 0;
    // A clock beyond the bound was dropped: the records stamped with such clocks are to be
    // stamped afresh (nt_hlc_dropped, and "dropped" with 0 once done).
    bool dropped = false;
};

// How far ahead of this device's wall time a clock is taken. A change stamped further ahead
// (made while a computer's clock ran years fast) would otherwise win over every later edit
// and drag the clock of every device it reaches along: no clock this device gives or takes
// from what it receives goes past the wall time plus this much. Two days: a wall set a day
// wrong still lies well within it, so the clocks this device gave before go on counting.
inline constexpr std::uint64_t k_clock_drift_limit_ms = 2 * 24 * 3'600'000;

class CaptureState {
  public:
    explicit CaptureState(const CaptureValues& start) : values_(start) {}

    // The next clock value: above everything given or observed and above the stored value
    // (NULL is none; negative counts as 0), and at least the wall time shifted by 16 bits.
    // A value beyond the bound is not followed, and the clock never falls below the greatest
    // one given or taken within it: once the wall is back from a leap, the clock goes on from
    // the greatest clock given or taken outside the leap. Past clocks the state no longer
    // knows (the library was opened while the wall ran ahead) are found in the library by
    // the apply driver; until then the clock goes on from the wall.
    std::uint64_t next_hlc(std::optional<std::int64_t> stored);
    // The wall time plus the drift limit, shifted by 16 bits.
    std::uint64_t hlc_bound() const;
    // The next change counter, above the last one and above the stored value.
    std::uint64_t next_counter(std::optional<std::int64_t> stored);
    // The last clock value given or observed (one beyond the bound dropped as in next_hlc).
    std::uint64_t last_hlc();
    std::uint64_t last_counter() const;
    std::int64_t origin() const;
    // Capture is effectively on while no apply pass runs.
    bool capturing() const;

    // Whether a clock beyond the bound was dropped since the last "dropped" 0.
    bool dropped();

    enum class Control { capture, applying, observe, origin, wall, dropped };
    static std::optional<Control> control_from_name(std::string_view mode);
    void control(Control mode, std::int64_t value);

    CaptureValues snapshot() const;

  private:
    std::uint64_t wall_locked() const;
    std::uint64_t bound_locked() const;
    // Drops a last clock beyond the bound (see next_hlc).
    void settle_locked(std::uint64_t bound);
    mutable std::mutex mutex_;
    CaptureValues values_;
};

// Registers nt_sync_capture, nt_sync_origin, nt_hlc, nt_hlc_last, nt_sync_counter,
// nt_sync_counter_last, nt_sync_control, nt_hlc_bound (no arguments: the bound of
// next_hlc) and nt_hlc_dropped (no arguments: 1 when a clock beyond the bound was dropped
// and the records stamped with it wait to be stamped afresh) on the connection with one
// fresh state, and sets
// the connection's statement cache to 128 statements. Registering again replaces all seven
// and their state. Stops at the first registration that fails.
db::DbResult<void> register_sync_functions(db::Connection& connection, const CaptureValues& start);

// Registers the functions for the library's own state: capture on with the own origin when
// the library is a replica, otherwise everything off. When the library's clock lies beyond
// the bound (the wall was ahead when it was last written), the clock starts from the
// greatest clock the library holds within it, and the records beyond wait to be stamped
// afresh. Nothing is registered when the lookup
// fails. Works on a library that has no sync tables yet.
SyncResult<void> attach_sync_functions(db::Connection& connection);

// The library's replica id from sync_meta; none before the sync tables exist or before sync
// was installed. A stored id that is no UUID is damaged sync data.
SyncResult<std::optional<ReplicaId>> read_sync_replica_id(db::Connection& connection);

// The id in sync_origins of the library's own replica, or none.
SyncResult<std::optional<std::int64_t>> find_own_origin_id(db::Connection& connection);

// "SELECT nt_sync_control(mode, value)".
SyncResult<void> run_sync_control(db::Connection& connection, std::string_view mode,
                                  std::int64_t value);
SyncResult<void> set_sync_capture(db::Connection& connection, bool on);
// Raises the last clock value this connection has seen, so later clocks are above it.
SyncResult<void> observe_sync_hlc(db::Connection& connection, std::uint64_t hlc);

// Keeps capture quiet while it lives; releasing it lowers the apply count again on every
// path. When the count cannot be lowered, the functions are registered afresh from the
// library's state, so capture does not stay quiet; errors are ignored.
class SyncApplyingGuard {
  public:
    SyncApplyingGuard(SyncApplyingGuard&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)) {}
    SyncApplyingGuard& operator=(SyncApplyingGuard&&) = delete;
    SyncApplyingGuard(const SyncApplyingGuard&) = delete;
    SyncApplyingGuard& operator=(const SyncApplyingGuard&) = delete;
    ~SyncApplyingGuard() { release(); }

    void release();

  private:
    friend SyncResult<SyncApplyingGuard> begin_sync_applying(db::Connection& connection);
    explicit SyncApplyingGuard(db::Connection& connection) : connection_(&connection) {}
    db::Connection* connection_;
};

SyncResult<SyncApplyingGuard> begin_sync_applying(db::Connection& connection);
// Lowers the apply count (registering the functions afresh when that fails); errors are
// ignored.
void end_sync_applying(db::Connection& connection);

// Writes the connection's last counter and clock value back to sync_vector and sync_meta
// (a stored clock value beyond the bound gives way), for code that stamped clocks itself
// instead of through the triggers.
SyncResult<void> save_sync_clock_state(db::Connection& connection);

// The greatest clock value of a field or tombstone in the library that is not above
// `bound` (0 when none). Reads every clock: for the rare start after a leap.
SyncResult<std::uint64_t> greatest_stored_hlc_within(db::Connection& connection, std::uint64_t bound);

}  // namespace nt::sync
