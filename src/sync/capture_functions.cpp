#include "sync/capture_functions.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/utf8.hpp"

namespace nt::sync {

namespace {

using db::FunctionContext;
using db::FunctionFlags;
using db::FunctionResult;
using db::SqlValue;
using db::ValueType;


std::unexpected<std::string> invalid_type(std::string_view function, int index, ValueType type) {
    return std::unexpected("invalid parameter type at index " + std::to_string(index) + " of " +
                           std::string(function) + ": " + std::string(db::value_type_name(type)));
}

// NULL (no stored value yet) or an integer; anything else fails the call.
std::expected<std::optional<std::int64_t>, std::string> stored_value_arg(
    const FunctionContext& ctx, std::string_view function) {
    const ValueType type = ctx.arg_type(0);
    if (type == ValueType::null)
        return std::optional<std::int64_t>();
    if (type == ValueType::integer)
        return ctx.arg_int64(0);
    return invalid_type(function, 0, type);
}

std::uint64_t non_negative(std::int64_t v) {
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// SQLite integers are signed; clock values travel as their bit pattern.
SqlValue as_sql(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}

std::uint64_t system_wall_ms() {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());
}

constexpr std::string_view k_control_sql = "SELECT nt_sync_control(?1, ?2)";

// The wall time plus the drift limit, shifted by 16 bits.
std::uint64_t bound_at(std::uint64_t wall) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max() >> 16;
    const std::uint64_t ms = wall > top - k_clock_drift_limit_ms ? top : wall + k_clock_drift_limit_ms;
    return ms << 16;
}

}  // namespace

// ---- CaptureState ----

std::uint64_t CaptureState::wall_locked() const {
    return values_.wall ? non_negative(*values_.wall) : system_wall_ms();
}

std::uint64_t CaptureState::bound_locked() const {
    return bound_at(wall_locked());
}

std::uint64_t CaptureState::hlc_bound() const {
    std::lock_guard lock(mutex_);
    return bound_locked();
}

void CaptureState::settle_locked(std::uint64_t bound) {
    if (values_.last_hlc <= bound)
        return;
    // The clocks past the bound were given while the wall ran ahead; every other device took
    // them under clocks of its own. Going on from the wall would put this device's next edits
    // below clocks it gave or took before, which its peers hold: they would refuse the edits
    // this device shows.
    values_.last_hlc = values_.leap_hlc != 0 ? std::min(values_.floor_hlc, bound) : 0;
    values_.floor_hlc = 0;
    values_.leap_hlc = 0;
    values_.dropped = true;
}

std::uint64_t CaptureState::next_hlc(std::optional<std::int64_t> stored) {
    std::lock_guard lock(mutex_);
    const std::uint64_t bound = bound_locked();
    settle_locked(bound);
    if (stored && non_negative(*stored) > values_.last_hlc && non_negative(*stored) <= bound)
        values_.last_hlc = non_negative(*stored);
    const std::uint64_t candidate = wall_locked() << 16;
    const std::uint64_t last = values_.last_hlc;
    const std::uint64_t next = candidate > last ? candidate : last + 1;
    constexpr std::uint64_t limit = k_clock_drift_limit_ms << 16;
    if (values_.leap_hlc == 0 && last != 0 && next - last > limit) {
        values_.floor_hlc = last;
        values_.leap_hlc = next;
    }
    values_.last_hlc = next;
    return next;
}

std::uint64_t CaptureState::next_counter(std::optional<std::int64_t> stored) {
    std::lock_guard lock(mutex_);
    std::uint64_t base = values_.counter;
    if (stored && non_negative(*stored) > base)
        base = non_negative(*stored);
    values_.counter = base + 1;
    return values_.counter;
}

std::uint64_t CaptureState::last_hlc() {
    std::lock_guard lock(mutex_);
    settle_locked(bound_locked());
    return values_.last_hlc;
}

bool CaptureState::dropped() {
    std::lock_guard lock(mutex_);
    settle_locked(bound_locked());
    return values_.dropped;
}

std::uint64_t CaptureState::last_counter() const {
    std::lock_guard lock(mutex_);
    return values_.counter;
}

std::int64_t CaptureState::origin() const {
    std::lock_guard lock(mutex_);
    return values_.origin;
}

bool CaptureState::capturing() const {
    std::lock_guard lock(mutex_);
    return values_.capture && values_.applying == 0;
}

std::optional<CaptureState::Control> CaptureState::control_from_name(std::string_view mode) {
    if (mode == "capture")
        return Control::capture;
    if (mode == "applying")
        return Control::applying;
    if (mode == "observe")
        return Control::observe;
    if (mode == "origin")
        return Control::origin;
    if (mode == "wall")
        return Control::wall;
    if (mode == "dropped")
        return Control::dropped;
    return std::nullopt;
}

void CaptureState::control(Control mode, std::int64_t value) {
    std::lock_guard lock(mutex_);
    switch (mode) {
        case Control::capture:
            values_.capture = value != 0;
            break;
        case Control::applying:
            if (value > 0) {
                if (values_.applying < std::numeric_limits<std::int32_t>::max())
                    ++values_.applying;
            } else if (values_.applying > 0) {
                --values_.applying;
            }
            break;
        case Control::observe: {
            const std::uint64_t bound = bound_locked();
            settle_locked(bound);
            const std::uint64_t seen = std::min(non_negative(value), bound);
            // A clock taken from below an open leap counts once the wall is back; one near
            // it (a peer whose wall ran ahead at the same time, or the wall was right to
            // jump after this device stood still) does not.
            if (values_.leap_hlc != 0 && seen > values_.floor_hlc &&
                seen + (k_clock_drift_limit_ms << 16) < values_.leap_hlc)
                values_.floor_hlc = seen;
            if (seen > values_.last_hlc)
                values_.last_hlc = seen;
            break;
        }
        case Control::origin:
            values_.origin = value;
            values_.counter = 0;
            break;
        case Control::wall:
            if (value >= 0) {
                values_.wall = value;
            } else {
                values_.wall.reset();
            }
            break;
        case Control::dropped:
            values_.dropped = value != 0;
            break;
    }
}

CaptureValues CaptureState::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// ---- registration ----

db::DbResult<void> register_sync_functions(db::Connection& connection, const CaptureValues& start) {
    connection.set_cache_capacity(k_sync_statement_cache_capacity);
    auto state = std::make_shared<CaptureState>(start);
    // Triggers call all of them, also when the schema is not trusted; none is deterministic,
    // so every stamped row gets its own call.
    const auto innocuous = FunctionFlags::innocuous;

    NT_TRY(connection.create_scalar_function(
        "nt_sync_capture", 0, innocuous, [state](FunctionContext&) -> FunctionResult {
            return SqlValue(std::int64_t{state->capturing() ? 1 : 0});
        }));
    NT_TRY(connection.create_scalar_function(
        "nt_sync_origin", 0, innocuous,
        [state](FunctionContext&) -> FunctionResult { return SqlValue(state->origin()); }));
    NT_TRY(connection.create_scalar_function(
        "nt_hlc", 1, innocuous, [state](FunctionContext& ctx) -> FunctionResult {
            auto stored = NT_TRY(stored_value_arg(ctx, "nt_hlc"));
            return as_sql(state->next_hlc(stored));
        }));
    NT_TRY(connection.create_scalar_function(
        "nt_hlc_last", 0, innocuous,
        [state](FunctionContext&) -> FunctionResult { return as_sql(state->last_hlc()); }));
    NT_TRY(connection.create_scalar_function(
        "nt_sync_counter", 1, innocuous, [state](FunctionContext& ctx) -> FunctionResult {
            auto stored = NT_TRY(stored_value_arg(ctx, "nt_sync_counter"));
            return as_sql(state->next_counter(stored));
        }));
    NT_TRY(connection.create_scalar_function(
        "nt_sync_counter_last", 0, innocuous,
        [state](FunctionContext&) -> FunctionResult { return as_sql(state->last_counter()); }));
    NT_TRY(connection.create_scalar_function(
        "nt_hlc_bound", 0, innocuous,
        [state](FunctionContext&) -> FunctionResult { return as_sql(state->hlc_bound()); }));
    NT_TRY(connection.create_scalar_function(
        "nt_hlc_dropped", 0, innocuous, [state](FunctionContext&) -> FunctionResult {
            return SqlValue(std::int64_t{state->dropped() ? 1 : 0});
        }));
    // Only the application itself may switch capture: a trigger or view that could would
    // let a crafted library file silence or forge the record of changes.
    return connection.create_scalar_function(
        "nt_sync_control", 2, FunctionFlags::direct_only,
        [state](FunctionContext& ctx) -> FunctionResult {
            const auto mode = ctx.arg_text(0);
            if (!mode)
                return invalid_type("nt_sync_control", 0, ctx.arg_type(0));
            if (!utf8::is_valid(*mode))
                return std::unexpected(
                    std::string("invalid UTF-8 text at index 0 of nt_sync_control"));
            const auto value = ctx.arg_int64(1);
            if (!value)
                return invalid_type("nt_sync_control", 1, ctx.arg_type(1));
            const auto control = CaptureState::control_from_name(*mode);
            if (!control)
                return std::unexpected("invalid parameter name: " + std::string(*mode));
            state->control(*control, *value);
            return SqlValue(*value);
        });
}

SyncResult<void> attach_sync_functions(db::Connection& connection) {
    auto origin = NT_TRY(find_own_origin_id(connection));
    CaptureValues start;
    if (origin) {
        start.origin = *origin;
        start.capture = true;
        // Last written while the wall ran ahead: the clock goes on from the greatest clock
        // held within the bound, and the records beyond it are stamped afresh at the next
        // apply.
        const std::uint64_t bound = bound_at(system_wall_ms());
        auto select = NT_TRY_MAP(connection.cached("SELECT value FROM sync_meta WHERE key = 'hlc'"),
                                 SyncStoreError::database);
        const auto kept = NT_TRY_MAP(
            select->query_optional([](const db::Row& row) { return row.get<std::int64_t>(0); }),
            SyncStoreError::database);
        if (kept && non_negative(*kept) > bound) {
            start.last_hlc = NT_TRY(greatest_stored_hlc_within(connection, bound));
            start.dropped = true;
        }
    }
    NT_TRY_MAP(register_sync_functions(connection, start), SyncStoreError::database);
    return {};
}

// ---- replica and origin ----

SyncResult<std::optional<ReplicaId>> read_sync_replica_id(db::Connection& connection) {
    // A library from before the sync tables were added has no replica.
    auto has_table =
        NT_TRY_MAP(connection.cached(
                       "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = "
                       "'sync_meta')"),
                   SyncStoreError::database);
    auto exists =
        NT_TRY_MAP(has_table->query_row([](const db::Row& row) { return row.get<bool>(0); }),
                   SyncStoreError::database);
    if (!exists)
        return std::optional<ReplicaId>();

    auto select = NT_TRY_MAP(connection.cached("SELECT value FROM sync_meta WHERE key = 'replica'"),
                             SyncStoreError::database);
    auto text = NT_TRY_MAP(
        select->query_optional([](const db::Row& row) { return row.get<std::string>(0); }),
        SyncStoreError::database);
    if (!text)
        return std::optional<ReplicaId>();
    auto id = NT_TRY_MAP(parse_replica_id(*text), SyncStoreError::damaged);
    return std::optional<ReplicaId>(id);
}

SyncResult<std::optional<std::int64_t>> find_own_origin_id(db::Connection& connection) {
    auto replica = NT_TRY(read_sync_replica_id(connection));
    if (!replica)
        return std::optional<std::int64_t>();
    auto select = NT_TRY_MAP(connection.cached("SELECT id FROM sync_origins WHERE origin = ?1"),
                             SyncStoreError::database);
    NT_TRY_MAP(select->bind_all(replica_id_text(*replica)), SyncStoreError::database);
    auto id = NT_TRY_MAP(
        select->query_optional([](const db::Row& row) { return row.get<std::int64_t>(0); }),
        SyncStoreError::database);
    return id;
}

// ---- control ----

SyncResult<void> run_sync_control(db::Connection& connection, std::string_view mode,
                                  std::int64_t value) {
    auto select = NT_TRY_MAP(connection.cached(k_control_sql), SyncStoreError::database);
    NT_TRY_MAP(select->bind_all(mode, value), SyncStoreError::database);
    NT_TRY_MAP(select->query_row([](const db::Row&) { return 0; }), SyncStoreError::database);
    return {};
}

SyncResult<void> set_sync_capture(db::Connection& connection, bool on) {
    return run_sync_control(connection, "capture", on ? 1 : 0);
}

SyncResult<void> observe_sync_hlc(db::Connection& connection, std::uint64_t hlc) {
    return run_sync_control(connection, "observe", static_cast<std::int64_t>(hlc));
}

SyncResult<SyncApplyingGuard> begin_sync_applying(db::Connection& connection) {
    if (auto raised = run_sync_control(connection, "applying", 1); !raised) {
        // The statement can fail after the count rose (an interrupt at its last step); no
        // guard would lower it again, so the state is registered afresh from the library.
        (void)attach_sync_functions(connection);
        return std::unexpected(std::move(raised.error()));
    }
    return SyncApplyingGuard(connection);
}

void end_sync_applying(db::Connection& connection) {
    // Runs from a destructor, possibly while an error unwinds: nothing may escape.
    try {
        if (run_sync_control(connection, "applying", -1))
            return;
        // The count stayed raised, so capture would stay quiet and later local edits would
        // go unrecorded: a fresh registration starts from the library's own state again.
        (void)attach_sync_functions(connection);
    } catch (...) {
    }
}

void SyncApplyingGuard::release() {
    if (auto* connection = std::exchange(connection_, nullptr))
        end_sync_applying(*connection);
}

SyncResult<void> save_sync_clock_state(db::Connection& connection) {
    for (const std::string_view sql : {
             "UPDATE sync_vector SET counter = max(counter, nt_sync_counter_last()) WHERE origin "
             "= nt_sync_origin()",
             // A stored value past the bound (kept by a version that followed every clock)
             // gives way, so that a restart goes on from a clock within it.
             "UPDATE sync_meta SET value = CASE WHEN value > nt_hlc_bound() THEN nt_hlc_last() "
             "ELSE max(value, nt_hlc_last()) END WHERE key = 'hlc'",
         }) {
        auto update = NT_TRY_MAP(connection.cached(sql), SyncStoreError::database);
        NT_TRY_MAP(update->execute(), SyncStoreError::database);
    }
    return {};
}

SyncResult<std::uint64_t> greatest_stored_hlc_within(db::Connection& connection, std::uint64_t bound) {
    auto select = NT_TRY_MAP(
        connection.cached("SELECT max(coalesce((SELECT max(hlc) FROM sync_clock WHERE hlc <= ?1), 0), "
                          "coalesce((SELECT max(hlc) FROM tombstones WHERE hlc <= ?1), 0))"),
        SyncStoreError::database);
    NT_TRY_MAP(select->bind_all(static_cast<std::int64_t>(bound)), SyncStoreError::database);
    const auto greatest = NT_TRY_MAP(select->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); }),
                                     SyncStoreError::database);
    return non_negative(greatest);
}

}  // namespace nt::sync
