#include "store/link_checks.hpp"

#include <algorithm>
#include <utility>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/url/domain.hpp"
#include "core/url/http_link.hpp"
#include "store/url_key.hpp"

namespace nt::store {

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
