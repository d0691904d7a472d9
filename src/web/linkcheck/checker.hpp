#pragma once

// The link checker: one instance for the application. It starts a check run over the whole
// library or over chosen bookmarks, stops it, resets it when the library is replaced, and
// reports what the library and the running check say. The run itself (host queues, the
// writer thread, batches, the offline test, the "link-check" events) is in checker.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/lock.hpp"
#include "core/sqlite.hpp"
#include "core/url/url.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "store/link_checks.hpp"
#include "web/linkcheck/link_probe.hpp"

namespace nt::web {

// The payload of "link-check".
struct LinkCheckProgress {
    store::LinkCheckState state = store::LinkCheckState::idle;
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    std::optional<std::uint32_t> eta_seconds;
    bool written = false;
    std::optional<std::string> error;
    friend bool operator==(const LinkCheckProgress&, const LinkCheckProgress&) = default;
};

std::string link_check_progress_json(const LinkCheckProgress& progress);

// The stop signal of one run: set by a stop, a reset or a failed write; the run watches it.
class LinkCheckStop;

// How a run checks one address. The application's checker uses check_one_link with the
// run's client; a test may put in its own.
using LinkProbe = std::function<boost::asio::awaitable<CheckOutcome>(url::Url)>;

class Checker : public std::enable_shared_from_this<Checker> {
  public:
    Checker() = default;
    // Other limits and probe, for tests: a probe given here replaces the client.
    Checker(LinkCheckSettings settings, LinkProbe probe)
        : settings_(settings), probe_(std::move(probe)) {}
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    // Blocking (the pool). A second start while a run is registered does nothing. The error
    // is the database error's message or the poisoned-lock text.
    std::expected<void, std::string> start(const shell::AppHandle& app,
                                           std::shared_ptr<shell::DbState> db,
                                           std::optional<std::vector<std::int64_t>> ids,
                                           bool resume);
    // As start; false when a run was registered already and nothing started.
    std::expected<bool, std::string> try_start(const shell::AppHandle& app,
                                               std::shared_ptr<shell::DbState> db,
                                               std::optional<std::vector<std::int64_t>> ids,
                                               bool resume);
    void request_stop();
    // The library was restored or replaced: nothing more of the running check is stored.
    void reset();
    // Under the library lock.
    db::DbResult<store::LinkCheckStatus> report(db::Connection& connection);
    void publish(const LinkCheckProgress& progress);
    bool is_running();

    // Whether a reset said to drop every batch from now on.
    bool discarded() const { return stop_requested_.load(std::memory_order_acquire); }
    const LinkCheckSettings& settings() const { return settings_; }
    const LinkProbe& probe() const { return probe_; }

    // The run's end: unregisters `stop` (when it is still the registered one) and clears
    // the ids after a completed run.
    void finish_run(const std::shared_ptr<LinkCheckStop>& stop, bool completed);

  private:
    LinkCheckSettings settings_ = LINK_CHECK_SETTINGS;
    LinkProbe probe_;
    PoisonableMutex<std::optional<std::vector<std::int64_t>>> ids_;
    PoisonableMutex<std::shared_ptr<LinkCheckStop>> job_;
    PoisonableMutex<std::optional<LinkCheckProgress>> progress_;
    std::atomic<bool> stop_requested_{false};
};

// Hands ids to the checker once no check runs any more, looking every `every`: a check
// that is running would otherwise drop them.
boost::asio::awaitable<std::expected<void, std::string>> check_links_after_refresh(
    shell::AppHandle app, std::shared_ptr<Checker> checker, std::shared_ptr<shell::DbState> db,
    std::vector<std::int64_t> ids, std::chrono::milliseconds every = std::chrono::seconds(2));

}  // namespace nt::web
