#pragma once

// The library's side of the link check: the one result row kept per bookmark, the batches
// the checker's writer stores, every read the link-check view and the sidebar make of those
// rows, and the repair of moved addresses. The caller holds the library lock.
//
// A row describes a bookmark's present address (a "current check") when its url is the
// bookmark's url, or when it says moved and its target is the bookmark's url (the address
// was since replaced by the new one, which then counts as working). Any other row is stale.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url/url.hpp"

#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"

namespace nt::store {

enum class LinkOutcome : std::uint8_t { ok, gone, moved, failed, local };
enum class LinkFailureReason : std::uint8_t { timeout, no_site, network, status, redirects };
enum class LinkCheckState : std::uint8_t { idle, running, stopped, offline };

std::string_view link_outcome_text(LinkOutcome outcome);
std::string_view link_failure_reason_text(LinkFailureReason reason);
std::string_view link_check_state_text(LinkCheckState state);
// Any other text is no reason.
std::optional<LinkFailureReason> link_failure_reason_from_text(std::string_view text);

struct LinkCheckResult {
    std::int64_t bookmark_id = 0;
    // The bookmark's url exactly as the run selected it, so that it compares with the
    // bookmark's url later.
    std::string url;
    LinkOutcome outcome = LinkOutcome::ok;
    std::optional<LinkFailureReason> reason;
    std::optional<std::uint16_t> status;
    std::optional<std::string> target;
    friend bool operator==(const LinkCheckResult&, const LinkCheckResult&) = default;
};

struct LinkCheckItem {
    Bookmark bookmark;
    std::optional<std::uint16_t> status;
    std::optional<LinkFailureReason> reason;
    std::optional<std::string> target;
    // Some bookmark, live or trashed, already has exactly the target address.
    bool conflict = false;
    std::string checked_at;
};

struct LinkCheckStatus {
    LinkCheckState state = LinkCheckState::idle;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    std::optional<std::uint32_t> eta_seconds;
    std::optional<std::string> finished_at;
    std::uint64_t library = 0;
    std::uint64_t open = 0;
    std::uint64_t local = 0;
    std::uint64_t unchecked = 0;
    std::vector<LinkCheckItem> gone;
    std::vector<LinkCheckItem> moved;
    std::vector<LinkCheckItem> failed;
};

// A link as a run takes it: bookmark id and the url text as stored.
struct LinkToVisit {
    std::int64_t bookmark_id = 0;
    std::string url;
    friend bool operator==(const LinkToVisit&, const LinkToVisit&) = default;
};

inline constexpr std::string_view k_link_check_started = "link_check_started";
inline constexpr std::string_view k_link_check_finished = "link_check_finished";

// One transaction; every row carries checked_at. A result whose bookmark is gone for good
// is passed over; on any failure no row of the batch stays.
db::DbResult<void> write_link_check_batch(db::Connection& connection,
                                          std::span<const LinkCheckResult> results,
                                          std::string_view checked_at);

db::DbResult<LinkCheckStatus> summarize_link_checks(db::Connection& connection);
// The entries for gone, moved or failed, newest check first, then by bookmark id.
db::DbResult<std::vector<LinkCheckItem>> list_link_checks(db::Connection& connection,
                                                          LinkOutcome outcome);

// Live bookmarks without a current check taken at or after `started`: never checked first,
// then the oldest check first, then by id.
db::DbResult<std::vector<LinkToVisit>> links_left_to_check(db::Connection& connection,
                                                           std::string_view started);
db::DbResult<std::int64_t> count_links_left_to_check(db::Connection& connection,
                                                     std::string_view started);
// The live bookmarks among the ids, duplicates collapsed, by ascending id.
db::DbResult<std::vector<LinkToVisit>> links_by_ids(db::Connection& connection,
                                                    std::span<const std::int64_t> ids);
// At most three addresses found working, one per domain, the most recent first.
db::DbResult<std::vector<url::Url>> recent_ok_addresses(db::Connection& connection);

// Live bookmarks whose check for their present address found them gone or moved.
db::DbResult<std::int64_t> count_broken_links(db::Connection& connection);

struct ReplacedAddresses {
    // Read back after the change.
    std::vector<Bookmark> bookmarks;
    // Listed ids left as they were.
    std::int64_t unchanged = 0;
};

// For each listed live bookmark whose present address was found moved to an address no
// bookmark has yet, the address becomes that target, in one transaction. A target that is
// not a web link is left alone: the check stores whatever the redirect named.
db::DbResult<ReplacedAddresses> replace_moved_addresses(db::Connection& connection,
                                                        std::span<const std::int64_t> ids);

}  // namespace nt::store
