#include "store/reading_housekeeping.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "store/rfc3339.hpp"
#include "store/settings.hpp"

namespace nt::store {

namespace {

double clamp_progress(double progress) {
    if (std::isnan(progress) || progress < 0.0)
        return 0.0;
    return progress > 1.0 ? 1.0 : progress;
}

// The cut-off for keeping read bookmarks, none when it lies before every time a stored
// time stamp can hold (the keep time is then as good as for ever).
std::optional<std::string> reading_cutoff(Instant now, std::int64_t keep_days) {
    constexpr std::int64_t k_seconds_per_day = 86400;
    if (keep_days > std::numeric_limits<std::int64_t>::max() / k_seconds_per_day)
        return std::nullopt;
    const auto cutoff = instant_before(now, keep_days * k_seconds_per_day);
    if (!cutoff)
        return std::nullopt;
    return format_instant_timestamp(*cutoff);
}

}  // namespace

db::DbResult<std::optional<Bookmark>> set_bookmark_reading_progress(db::Connection& connection,
                                                                    std::int64_t id,
                                                                    double progress) {
    const double clamped = clamp_progress(progress);
    const bool mark_at_end = read_reading_mark_at_end(connection);
    const std::string now = now_timestamp_text();
    auto update = NT_TRY(connection.cached(
        "UPDATE bookmarks SET reading_progress = ?2, "
        "read_at = CASE WHEN ?2 >= 1 AND ?4 THEN COALESCE(read_at, ?3) ELSE read_at END, "
        "updated_at = ?3, revision = revision + 1 "
        "WHERE id = ?1 AND deleted_at IS NULL "
        "AND (reading_progress IS NOT ?2 OR (?2 >= 1 AND ?4 AND read_at IS NULL))"));
    NT_TRY(update->bind_all(id, clamped, now, mark_at_end));
    NT_TRY(update->execute());
    return load_bookmark_by_id(connection, id);
}

db::DbResult<std::vector<std::int64_t>> tidy_reading_list(
    db::Connection& connection, std::chrono::system_clock::time_point now) {
    const auto cutoff = reading_cutoff(instant_of(now), read_reading_keep_days(connection));
    if (!cutoff)
        return std::vector<std::int64_t>{};

    auto transaction = NT_TRY(db::Transaction::begin(connection));
    auto select = NT_TRY(connection.cached(
        "SELECT id FROM bookmarks WHERE reading_at IS NOT NULL AND deleted_at IS NULL "
        "AND read_at IS NOT NULL AND read_at <= ?1"));
    NT_TRY(select->bind_all(*cutoff));
    auto ids =
        NT_TRY(select->query_all([](const db::Row& row) { return row.get<std::int64_t>(0); }));

    auto update = NT_TRY(connection.cached(
        "UPDATE bookmarks SET reading_at = NULL, updated_at = ?2, revision = revision + 1 "
        "WHERE id IN (SELECT value FROM json_each(?1))"));
    NT_TRY(update->bind_all(db::ids_to_json_sql_param(ids), format_timestamp_text(now)));
    NT_TRY(update->execute());
    NT_TRY(db::commit_library_transaction(std::move(transaction)));
    return ids;
}

}  // namespace nt::store
