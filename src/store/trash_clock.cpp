#include "store/trash_clock.hpp"

#include <limits>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/time.hpp"
#include "store/rfc3339.hpp"
#include "store/settings.hpp"
#include "store/trash.hpp"

namespace nt::store {

namespace {

struct ClockStep {
    bool due = false;
    std::int64_t wait_ms = k_trash_clock_wait_ms;
};

ClockStep advance(std::optional<Instant> looked, std::int64_t wait_ms, Instant now) {
    if (!looked)
        return {};
    // A clock set back gives a negative gap: still running time, but nothing elapsed.
    const Instant latest{looked->seconds + k_trash_clock_max_gap_seconds, looked->nanos};
    if (now > latest)
        return {};
    const std::int64_t gap_ms = whole_milliseconds_between(now, *looked);
    const std::int64_t elapsed = gap_ms < 0 ? 0 : gap_ms;
    // The wait may be any stored number; keep the subtraction inside the range.
    const std::int64_t remaining = wait_ms < std::numeric_limits<std::int64_t>::min() + elapsed
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : wait_ms - elapsed;
    return {remaining <= 0, remaining < 0 ? 0 : remaining};
}

}  // namespace

db::DbResult<std::vector<std::int64_t>> run_trash_clock(
    db::Connection& connection, std::chrono::system_clock::time_point now,
    const std::function<void()>& wake_picture_cleanup) {
    const Instant at = instant_of(now);
    std::optional<Instant> looked;
    if (auto text = read_app_setting_value(connection, k_trash_clock_looked_key))
        looked = parse_rfc3339(*text);
    std::int64_t wait_ms = 0;
    if (auto text = read_app_setting_value(connection, k_trash_clock_wait_key))
        wait_ms = parse_setting_integer(*text).value_or(0);

    const ClockStep step = advance(looked, wait_ms, at);
    NT_TRY(upsert_app_setting(connection, k_trash_clock_looked_key, format_timestamp_text(now)));
    NT_TRY(upsert_app_setting(connection, k_trash_clock_wait_key, std::to_string(step.wait_ms)));
    if (!step.due)
        return std::vector<std::int64_t>{};

    const std::string cutoff =
        format_timestamp_text(now - std::chrono::seconds(k_trash_keep_seconds));
    auto purged = NT_TRY(
        purge_trashed_bookmarks(connection, PurgeTrashedBefore{cutoff}, wake_picture_cleanup));
    std::vector<std::int64_t> ids;
    ids.reserve(purged.size());
    for (const auto& p : purged)
        ids.push_back(p.id);
    return ids;
}

}  // namespace nt::store
