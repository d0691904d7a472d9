#include "store/link_checks.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/url/domain.hpp"
#include "core/url/http_link.hpp"
#include "store/library_inspection.hpp"
#include "store/settings.hpp"
#include "store/url_key.hpp"

namespace nt::store {

namespace {

constexpr std::string_view k_outcomes[] = {"ok", "gone", "moved", "failed", "local"};
constexpr std::string_view k_reasons[] = {"timeout", "no_site", "network", "status", "redirects"};
constexpr std::string_view k_states[] = {"idle", "running", "stopped", "offline"};

// The shared FROM and WHERE of the links still to check since ?1.
constexpr std::string_view k_left_from =
    "FROM bookmarks b LEFT JOIN link_checks l ON l.bookmark_id = b.id "
    "WHERE b.deleted_at IS NULL AND NOT (l.bookmark_id IS NOT NULL "
    "AND (l.url = b.url OR (l.outcome = 'moved' AND l.target = b.url)) "
    "AND l.checked_at >= ?1)";

db::DbResult<std::optional<std::string>> read_optional_setting(db::Connection& connection,
                                                               std::string_view key) {
    auto value = read_app_setting_value(connection, key);
    if (value)
        return std::optional<std::string>(std::move(*value));
    if (value.error().kind == DbError::Kind::no_row)
        return std::optional<std::string>();
    return std::unexpected(std::move(value.error()));
}

}  // namespace

std::string_view link_outcome_text(LinkOutcome outcome) {
    return k_outcomes[static_cast<std::size_t>(outcome)];
}

std::string_view link_failure_reason_text(LinkFailureReason reason) {
    return k_reasons[static_cast<std::size_t>(reason)];
}

std::string_view link_check_state_text(LinkCheckState state) {
    return k_states[static_cast<std::size_t>(state)];
}

std::optional<LinkFailureReason> link_failure_reason_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(k_reasons); ++i)
        if (k_reasons[i] == text)
            return static_cast<LinkFailureReason>(i);
    return std::nullopt;
}

db::DbResult<void> write_link_check_batch(db::Connection& connection,
                                          std::span<const LinkCheckResult> results,
                                          std::string_view checked_at) {
    auto tx = NT_TRY(db::Transaction::begin(connection));
    auto st = NT_TRY(connection.cached(
        "INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, status, reason, target) "
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS (SELECT 1 FROM bookmarks WHERE id = ?1) "
        "ON CONFLICT (bookmark_id) DO UPDATE SET url = excluded.url, "
        "checked_at = excluded.checked_at, outcome = excluded.outcome, status = excluded.status, "
        "reason = excluded.reason, target = excluded.target"));
    for (const LinkCheckResult& r : results) {
        const std::optional<std::int64_t> status =
            r.status ? std::optional<std::int64_t>(*r.status) : std::nullopt;
        const std::optional<std::string_view> reason =
            r.reason ? std::optional<std::string_view>(link_failure_reason_text(*r.reason))
                     : std::nullopt;
        NT_TRY(st->bind_all(r.bookmark_id, r.url, checked_at, link_outcome_text(r.outcome), status,
                            reason, r.target));
        NT_TRY(st->execute());
    }
    NT_TRY(db::commit_library_transaction(std::move(tx)));
    return {};
}

db::DbResult<std::int64_t> count_links_left_to_check(db::Connection& connection,
                                                     std::string_view started) {
    auto st = NT_TRY(connection.cached("SELECT count(*) " + std::string(k_left_from)));
    NT_TRY(st->bind_all(started));
    return st->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); });
}

db::DbResult<std::vector<LinkToVisit>> links_left_to_check(db::Connection& connection,
                                                           std::string_view started) {
    auto st = NT_TRY(connection.cached("SELECT b.id, b.url " + std::string(k_left_from) +
                                       " ORDER BY l.checked_at IS NOT NULL, l.checked_at, b.id"));
    NT_TRY(st->bind_all(started));
    return st->query_all([](const db::Row& row) -> db::DbResult<LinkToVisit> {
        return LinkToVisit{NT_TRY(row.get<std::int64_t>(0)), NT_TRY(row.get<std::string>(1))};
    });
}

db::DbResult<std::vector<LinkToVisit>> links_by_ids(db::Connection& connection,
                                                    std::span<const std::int64_t> ids) {
    auto st = NT_TRY(connection.cached(
        "SELECT id, url FROM bookmarks WHERE id IN (SELECT value FROM json_each(?1)) "
        "AND deleted_at IS NULL ORDER BY id"));
    NT_TRY(st->bind_all(json::ids_to_json_array_text(ids)));
    return st->query_all([](const db::Row& row) -> db::DbResult<LinkToVisit> {
        return LinkToVisit{NT_TRY(row.get<std::int64_t>(0)), NT_TRY(row.get<std::string>(1))};
    });
}

db::DbResult<std::vector<url::Url>> recent_ok_addresses(db::Connection& connection) {
    auto st = NT_TRY(connection.cached(
        "SELECT b.url FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id\n"
        "WHERE l.outcome = 'ok' AND l.url = b.url AND b.deleted_at IS NULL\n"
        "GROUP BY b.domain ORDER BY max(l.checked_at) DESC LIMIT 3"));
    std::vector<url::Url> out;
    NT_TRY(st->for_each_row([&](const db::Row& row) {
        // A row that does not read or parse is passed over: fewer addresses still serve.
        auto text = row.get<std::string>(0);
        if (!text)
            return;
        if (auto parsed = url::parse_url(*text))
            out.push_back(std::move(*parsed));
    }));
    return out;
}

db::DbResult<std::vector<LinkCheckItem>> list_link_checks(db::Connection& connection,
                                                          LinkOutcome outcome) {
    struct Row {
        std::int64_t id;
        std::optional<std::uint16_t> status;
        std::optional<LinkFailureReason> reason;
        std::optional<std::string> target;
        bool conflict;
        std::string checked_at;
    };
    auto st = NT_TRY(connection.cached(
        "SELECT b.id, l.status, l.reason, l.target, "
        "l.target IS NOT NULL AND EXISTS (SELECT 1 FROM bookmarks t WHERE t.url = l.target), "
        "l.checked_at FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
        "WHERE b.deleted_at IS NULL AND l.url = b.url AND l.outcome = ?1 "
        "ORDER BY l.checked_at DESC, b.id"));
    NT_TRY(st->bind_all(link_outcome_text(outcome)));
    auto rows = NT_TRY(st->query_all([](const db::Row& row) -> db::DbResult<Row> {
        Row r;
        r.id = NT_TRY(row.get<std::int64_t>(0));
        const auto status = NT_TRY(row.get<std::optional<std::int64_t>>(1));
        if (status) {
            if (*status < 0 || *status > 65535)
                return std::unexpected(DbError::other(
                    "link check status " + std::to_string(*status) + " is out of range"));
            r.status = static_cast<std::uint16_t>(*status);
        }
        const auto reason = NT_TRY(row.get<std::optional<std::string>>(2));
        if (reason)
            r.reason = link_failure_reason_from_text(*reason);
        r.target = NT_TRY(row.get<std::optional<std::string>>(3));
        r.conflict = NT_TRY(row.get<std::int64_t>(4)) != 0;
        r.checked_at = NT_TRY(row.get<std::string>(5));
        return r;
    }));
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const Row& r : rows)
        ids.push_back(r.id);
    auto loaded = NT_TRY(load_bookmarks_by_ids(connection, ids));
    std::unordered_map<std::int64_t, std::size_t> at;
    at.reserve(loaded.size());
    for (std::size_t i = 0; i < loaded.size(); ++i)
        at.emplace(loaded[i].id, i);
    std::vector<LinkCheckItem> out;
    out.reserve(rows.size());
    for (Row& r : rows) {
        const auto found = at.find(r.id);
        if (found == at.end())
            continue;
        out.push_back(LinkCheckItem{std::move(loaded[found->second]), r.status, r.reason,
                                    std::move(r.target), r.conflict, std::move(r.checked_at)});
    }
    return out;
}

db::DbResult<LinkCheckStatus> summarize_link_checks(db::Connection& connection) {
    LinkCheckStatus status;
    auto st = NT_TRY(connection.cached(
        "SELECT (SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL), "
        "coalesce(sum((CASE WHEN l.url = b.url THEN l.outcome ELSE 'ok' END) = 'ok'), 0), "
        "coalesce(sum((CASE WHEN l.url = b.url THEN l.outcome ELSE 'ok' END) = 'local'), 0), "
        "count(*) FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
        "WHERE b.deleted_at IS NULL AND (l.url = b.url OR (l.outcome = 'moved' AND l.target = b.url))"));
    struct Figures {
        std::int64_t library, open, local, checked;
    };
    const auto f = NT_TRY(st->query_row([](const db::Row& row) -> db::DbResult<Figures> {
        return Figures{NT_TRY(row.get<std::int64_t>(0)), NT_TRY(row.get<std::int64_t>(1)),
                       NT_TRY(row.get<std::int64_t>(2)), NT_TRY(row.get<std::int64_t>(3))};
    }));
    const auto count = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
    const auto clamp32 = [](std::int64_t v) {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 0xFFFFFFFF));
    };
    status.library = count(f.library);
    status.open = count(f.open);
    status.local = count(f.local);
    status.unchecked = count(f.library - f.checked);
    const auto started = NT_TRY(read_optional_setting(connection, k_link_check_started));
    if (started) {
        const auto left = NT_TRY(count_links_left_to_check(connection, *started));
        status.total = clamp32(f.library);
        status.done = clamp32(f.library - left);
        status.state = LinkCheckState::stopped;
    }
    status.finished_at = NT_TRY(read_optional_setting(connection, k_link_check_finished));
    status.gone = NT_TRY(list_link_checks(connection, LinkOutcome::gone));
    status.moved = NT_TRY(list_link_checks(connection, LinkOutcome::moved));
    status.failed = NT_TRY(list_link_checks(connection, LinkOutcome::failed));
    return status;
}

db::DbResult<std::int64_t> count_broken_links(db::Connection& connection) {
    auto st = NT_TRY(connection.cached(
        "SELECT count(*) FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
        "WHERE b.deleted_at IS NULL AND l.url = b.url AND l.outcome IN ('gone','moved')"));
    return st->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); });
}

db::DbResult<ReplacedAddresses> replace_moved_addresses(db::Connection& connection,
                                                        std::span<const std::int64_t> ids) {
    auto tx = NT_TRY(db::Transaction::begin(connection));
    const std::string now = now_timestamp_text();
    ReplacedAddresses out;
    std::vector<std::int64_t> replaced;
    for (const std::int64_t id : ids) {
        auto target_st = NT_TRY(connection.cached(
            "SELECT l.target FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
            "WHERE b.id = ?1 AND b.deleted_at IS NULL AND l.url = b.url AND l.outcome = 'moved' "
            "AND NOT EXISTS (SELECT 1 FROM bookmarks t WHERE t.url = l.target)"));
        NT_TRY(target_st->bind_all(id));
        auto target = NT_TRY(target_st->query_optional(
            [](const db::Row& row) { return row.get<std::optional<std::string>>(0); }));
        if (!target || !*target) {
            ++out.unchanged;
            continue;
        }
        // The target is stored as the redirect gave it; only a web link may become a
        // bookmark's address, exactly as given, like every address the person adds.
        auto checked = url::check_http_link(**target);
        if (!checked || checked->text != **target) {
            ++out.unchanged;
            continue;
        }
        const std::string& url = **target;
        NT_TRY(connection.execute(
            "UPDATE bookmarks SET url = ?1, url_key = ?2, domain = ?3, updated_at = ?4, "
            "revision = revision + 1 WHERE id = ?5",
            url, compute_url_key(url), url::domain_of_url(url), now, id));
        replaced.push_back(id);
    }
    auto loaded = NT_TRY(load_bookmarks_by_ids(connection, replaced));
    // In the order the ids were replaced.
    for (const std::int64_t id : replaced) {
        auto it = std::find_if(loaded.begin(), loaded.end(),
                               [id](const Bookmark& b) { return b.id == id; });
        if (it != loaded.end())
            out.bookmarks.push_back(std::move(*it));
    }
    NT_TRY(db::commit_library_transaction(std::move(tx)));
    return out;
}

}  // namespace nt::store
