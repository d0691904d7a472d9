#pragma once

// The preview refresh: fetches picture, icon, site name and, where missing, description and
// title again for many bookmarks in one background run, and stores what changed. One
// Refresher for the application holds the published status, the registration of the run
// and the flag a library replacement sets; the run itself (site queues, three fetches at
// once, one per site, the offline test, the hand-over of failed links to the link checker)
// is in refresher.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/lock.hpp"
#include "core/sqlite.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "store/bookmark_rows.hpp"
#include "updates/shell_records.hpp"
#include "web/metadata.hpp"
#include "web/page_fetch.hpp"

namespace nt::web {

enum class RefreshState : std::uint8_t { idle, running, done, stopped, offline };

std::string_view refresh_state_text(RefreshState state);

// The answer of start_preview_refresh and get_preview_refresh, and the payload of
// "preview-refresh".
struct RefreshStatus {
    std::optional<std::string> started_at;
    RefreshState state = RefreshState::idle;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    std::uint32_t updated = 0;
    std::uint32_t unchanged = 0;
    std::uint32_t failed = 0;
    // Only in the final status of a run that ended done: the ids whose page failed.
    std::vector<std::int64_t> check_ids;
    friend bool operator==(const RefreshStatus&, const RefreshStatus&) = default;
};

std::string refresh_status_json(const RefreshStatus& status);

struct PreviewCounts {
    std::uint32_t missing = 0;
    std::uint32_t all = 0;
    friend bool operator==(const PreviewCounts&, const PreviewCounts&) = default;
};

std::string preview_counts_json(const PreviewCounts& counts);

struct RefreshTarget {
    std::int64_t id = 0;
    std::string url;
    friend bool operator==(const RefreshTarget&, const RefreshTarget&) = default;
};

// A scope ("missing" or "all") or chosen bookmark ids.
using RefreshRequest = std::variant<updates::Scope, std::vector<std::int64_t>>;

// Targets grouped by site: the groups take turns along `order`.
struct RefreshQueue {
    std::deque<std::string> order;
    std::unordered_map<std::string, std::deque<RefreshTarget>> groups;
    std::unordered_set<std::int64_t> seen;
};

// The host without any leading "www.", lowercased; "#" and the id for an address that is
// no absolute URL with a host, so that each such target is a site of its own.
std::string refresh_group_key(const RefreshTarget& target);

// Queues the targets not queued before in this run; gives how many were queued.
std::uint32_t add_refresh_targets(RefreshQueue& queue, std::vector<RefreshTarget> targets);

// Newest first for a scope; for ids, the live ones in the order asked, each once.
db::DbResult<std::vector<RefreshTarget>> select_refresh_targets(db::Connection& connection,
                                                                const RefreshRequest& request);
// The same under the library lock. A long list of ids (the new bookmarks of an import) is
// read a slice at a time, the lock let go in between, so that the commands' reads answer
// meanwhile; the slices keep the order asked and each id once.
std::expected<std::vector<RefreshTarget>, std::string> select_refresh_targets(shell::DbState& db,
                                                                            const RefreshRequest& request);

// Applies fetched metadata to a live bookmark that still has the fetched address. None when
// the bookmark is gone or nothing changed (then neither revision nor updated_at moves).
db::DbResult<std::optional<store::Bookmark>> store_refreshed_preview(db::Connection& connection,
                                                                     std::int64_t id,
                                                                     std::string_view url,
                                                                     const PageMetadata& metadata);

db::DbResult<PreviewCounts> count_bookmarks_missing_preview(db::Connection& connection);

// The fetch of one target's page; the application's refresher uses fetch_page_metadata.
using PreviewFetch = std::function<boost::asio::awaitable<FetchedMetadata>(std::string)>;

// Limits of one run; tests shorten the wait for the link checker.
struct RefreshLimits {
    std::size_t max_running = 3;
    std::uint32_t offline_streak = 5;
    std::size_t offline_sites = 3;
    std::chrono::milliseconds link_check_wait{2000};
};

class RefreshInbox;

class Refresher : public std::enable_shared_from_this<Refresher> {
  public:
    Refresher() = default;
    // Another fetch and other limits, for tests.
    Refresher(PreviewFetch fetch, RefreshLimits limits)
        : fetch_(std::move(fetch)), limits_(limits) {}
    Refresher(const Refresher&) = delete;
    Refresher& operator=(const Refresher&) = delete;

    // Blocking (the pool). While a run goes on nothing second starts: with `append` the
    // request's targets join the running run, and the answer is the running status. The
    // error is the database error's message or the poisoned-lock text.
    std::expected<RefreshStatus, std::string> start(const shell::AppHandle& app,
                                                    std::shared_ptr<shell::DbState> db,
                                                    const RefreshRequest& request, bool append);
    RefreshStatus status();
    void request_stop();
    // The library was restored or replaced: the running run stores, publishes and starts
    // nothing more. Safe under the library lock.
    void reset();
    void publish(const RefreshStatus& status);
    bool is_running();
    // Whether a reset said that nothing more is stored; read under the library lock.
    bool discarded() const { return stop_requested_.load(std::memory_order_acquire); }

    const PreviewFetch& fetch() const { return fetch_; }
    const RefreshLimits& limits() const { return limits_; }

    // The run's end, in one hold of the registration: unregisters `inbox` (when it is still
    // the registered one), closes it, runs `last` (the final publication) and gives the ids
    // of the targets still waiting in it, in order.
    std::vector<std::int64_t> finish_run(const std::shared_ptr<RefreshInbox>& inbox,
                                         const std::function<void()>& last);

  private:
    PreviewFetch fetch_;
    RefreshLimits limits_;
    PoisonableMutex<RefreshStatus> status_;
    PoisonableMutex<std::shared_ptr<RefreshInbox>> job_;
    std::atomic<bool> stop_requested_{false};
};

// The start routine that the command, the bookmark imports and a run with late ids use:
// the application's Refresher with `merge` as Refresher::start's `append`.
std::expected<RefreshStatus, std::string> start_preview_refresh_job(
    const shell::AppHandle& app, std::shared_ptr<shell::DbState> db, const RefreshRequest& request,
    bool merge);

}  // namespace nt::web
