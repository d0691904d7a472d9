/*
 * Runs the SQL behind the `feeds` table and turns its rows into feed records. Queries that return
 * feeds share one column list and one row reader, and adding, editing or moving a feed ends by
 * reading the row back, so the caller gets what is stored. Some functions pass database errors
 * through as they are, while moving a feed and listing with state turn them into command errors.
 */
#include "feeds/feeds_table.hpp"

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "core/url/public_address.hpp"
#include "feeds/post_store.hpp"
#include "store/settings.hpp"

namespace nt::feeds {

namespace {

// The order matters: `row_of` reads these columns by position, so a change here needs the same
// change there.
constexpr std::string_view k_columns = "uid, url, title, destination";

db::DbResult<FeedRow> row_of(const db::Row& row) {
    FeedRow feed;
    feed.uid = NT_TRY(row.get<std::string>(0));
    feed.url = NT_TRY(row.get<std::string>(1));
    feed.title = NT_TRY(row.get<std::optional<std::string>>(2));
    const auto destination = NT_TRY(row.get<std::optional<std::string>>(3));
    // A NULL destination is passed on as empty text, which leaves the choice of value to the
    // converter.
    feed.destination = records::feed_destination_from_stored(destination.value_or(""));
    return feed;
}

// Absent and blank titles both become NULL, and " News " becomes "News". The listing relies on
// this, since COALESCE falls back to the address only for NULL, not for an empty title.
std::optional<std::string> normalised_title(std::optional<std::string_view> title) {
    if (!title)
        return std::nullopt;
    const std::string_view trimmed = trim_white_space(*title);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

db::DbResult<FeedRow> load_feed_by_url(db::Connection& c, std::string_view url) {
    return c.query_row("SELECT " + std::string(k_columns) + " FROM feeds WHERE url = ?1", row_of, url);
}

}  // namespace

std::expected<url::Url, CommandError> validate_feed_url(std::string_view text) {
    auto parsed = url::parse_url(trim_white_space(text));
    if (!parsed)
        return std::unexpected(invalid_request_error_with_reason(ErrorReason::invalid_url, "Not a valid link"));
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return std::unexpected(invalid_request_error_with_reason(ErrorReason::unsupported_url,
                                                                 "Only HTTP and HTTPS feeds are followed"));
    if (!url::is_fetchable_url(*parsed, url::is_public_address))
        return std::unexpected(invalid_request_error_with_reason(
            ErrorReason::unsupported_url, "Feeds on this computer or the local network are not followed"));
    return std::move(*parsed);
}

db::DbResult<FeedRow> insert_feed_row(db::Connection& c, std::string_view url, std::optional<std::string_view> title,
                                      FeedDestination destination) {
    const std::string now = now_timestamp_text();
    // The new uid is dropped when the address is already present. ?5 is bound once and used twice,
    // so both timestamps of a new row are equal.
    NT_TRY(c.execute("INSERT INTO feeds (uid, url, title, destination, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT (url) DO NOTHING",
                     new_uuid_text(), url, normalised_title(title), records::feed_destination_name(destination),
                     now));
    // Looked up by address, not by the new uid, because after a conflict that uid is not in the
    // table.
    return load_feed_by_url(c, url);
}

db::DbResult<FeedRow> load_feed_by_uid(db::Connection& c, std::string_view uid) {
    return c.query_row("SELECT " + std::string(k_columns) + " FROM feeds WHERE uid = ?1", row_of, uid);
}

db::DbResult<std::vector<FeedRow>> list_library_feeds(db::Connection& c) {
    // Titles and addresses share one order: "Zoo", "apple", then an untitled feed whose address
    // starts with "https". The id settles ties between equal titles.
    auto st = NT_TRY(c.cached("SELECT " + std::string(k_columns) + " FROM feeds ORDER BY COALESCE(title, url), id"));
    return st->query_all(row_of);
}

db::DbResult<FeedRow> update_feed_title_and_destination(db::Connection& c, std::string_view uid,
                                                        std::optional<std::string_view> title,
                                                        std::optional<FeedDestination> destination) {
    // An unknown uid ends the call here, before anything is written.
    const FeedRow current = NT_TRY(load_feed_by_uid(c, uid));
    // The test is on the argument, not on its normalised form: no argument keeps the current
    // title, while "  " normalises to none and clears it.
    const std::optional<std::string> new_title = title ? normalised_title(title) : current.title;
    // Left empty, this binds NULL, and COALESCE in the statement then falls back to the stored
    // destination.
    std::optional<std::string_view> destination_text;
    if (destination)
        destination_text = records::feed_destination_name(*destination);
    // IS NOT compares NULL like a value. With <>, going from no title to "News" would yield NULL
    // and the row would be skipped. When nothing differs, `updated_at` stays as it was.
    NT_TRY(c.execute("UPDATE feeds SET title = ?2, destination = COALESCE(?3, destination), updated_at = ?4 "
                     "WHERE uid = ?1 AND (title IS NOT ?2 OR destination IS NOT COALESCE(?3, destination))",
                     uid, new_title, destination_text, now_timestamp_text()));
    return load_feed_by_uid(c, uid);
}

std::expected<FeedRow, CommandError> move_feed_to_new_url(db::Connection& c, std::string_view uid,
                                                          std::string_view new_url) {
    auto parsed = validate_feed_url(new_url);
    if (!parsed)
        return std::unexpected(parsed.error());
    const std::string url = parsed->href();
    // The feed's own row is left out, so moving it to the address it already has is no conflict;
    // the update below then matches no row and keeps `updated_at`.
    auto taken = c.query_row("SELECT EXISTS (SELECT 1 FROM feeds WHERE url = ?1 AND uid <> ?2)",
                             [](const db::Row& row) { return row.get<std::int64_t>(0); }, url, uid);
    if (!taken)
        return std::unexpected(database_error_to_command_error(taken.error()));
    if (*taken)
        return std::unexpected(invalid_request_error("The new address is already followed"));
    if (auto moved = c.execute("UPDATE feeds SET url = ?2, updated_at = ?3 WHERE uid = ?1 AND url <> ?2", uid, url,
                               now_timestamp_text());
        !moved)
        return std::unexpected(database_error_to_command_error(moved.error()));
    // An update for an unknown uid changes no row and raises no error, so it is this read that
    // reports it.
    auto row = load_feed_by_uid(c, uid);
    if (!row)
        return std::unexpected(database_error_to_command_error(row.error()));
    return std::move(*row);
}

db::DbResult<void> unsubscribe_feed_in_library(db::Connection& c, std::string_view uid) {
    auto transaction = NT_TRY(db::Transaction::begin(c));
    const std::string now = now_timestamp_text();
    // The selected value is not used. The query makes an unknown uid fail before a tombstone is
    // written for it.
    NT_TRY(c.query_row("SELECT 1 FROM feeds WHERE uid = ?1", [](const db::Row& row) { return row.get<std::int64_t>(0); },
                       uid));
    NT_TRY(c.execute("INSERT OR REPLACE INTO tombstones (uid, kind, deleted_at, purged_at) VALUES (?1, 'feed', ?2, ?2)",
                     uid, now));
    NT_TRY(c.execute("DELETE FROM feeds WHERE uid = ?1", uid));
    return transaction.commit();
}

std::uint32_t read_feeds_refresh_minutes(db::Connection& c) {
    // The qualifier is needed: without it the name would resolve to this function, which would
    // call itself.
    return static_cast<std::uint32_t>(store::read_feeds_refresh_minutes(c));
}

std::expected<std::vector<FeedRow>, CommandError> list_feeds_with_state(PoisonableMutex<db::Connection>& library,
                                                                        FeedCache* cache, const FeedClock& clock) {
    // Declared outside the block so that the rows outlive the library guard, which is released at
    // the closing brace, before the cache lock is requested.
    std::vector<FeedRow> rows;
    {
        auto guard = library.lock();
        if (!guard)
            return std::unexpected(internal_error("the library lock"));
        auto listed = list_library_feeds(**guard);
        if (!listed)
            return std::unexpected(database_error_to_command_error(listed.error()));
        rows = std::move(*listed);
    }
    if (!cache)
        return rows;
    auto guard = cache->connection.lock();
    if (!guard)
        return std::unexpected(internal_error("the feed cache lock"));
    // Fills the rows in place. If it fails, the caller gets the error and not a list without
    // state.
    if (auto filled = load_feed_summaries(**guard, rows, clock.now_text()); !filled)
        return std::unexpected(database_error_to_command_error(filled.error()));
    return rows;
}

// Texts that do not parse are skipped silently, and spellings with the same normalised form end up
// as one entry. Scheme and host are not checked here, unlike in `validate_feed_url`.
void collect_normalized_list_urls(std::span<const std::string> texts, std::set<std::string>& into) {
    for (const auto& text : texts)
        if (auto parsed = url::parse_url(trim_white_space(text)))
            into.insert(parsed->href());
}

CommandError link_preview_error(int failure_kind) {
    if (failure_kind == 0)
        return invalid_request_error_with_reason(ErrorReason::unsupported_url,
                                                 "Pages on this computer or the local network are not requested");
    if (failure_kind == 1)
        return command_error_with_reason(ErrorCode::network, ErrorReason::service_failed,
                                         "The site did not answer in time");
    return command_error_with_reason(ErrorCode::network, ErrorReason::no_connection, "The page could not be read");
}

}  // namespace nt::feeds
