/*
 * Checks bookmark links in the background and stores what each check found. Checker::try_start
 * claims the single job slot, reads the links from the library and spawns a LinkCheckRun, whose
 * coroutine starts the checks, paces them per host and hears of their ends through one channel.
 * Results gather in batches that a ResultWriter thread stores, so the run itself does not wait for
 * the database while it is checking. LinkCheckStop joins the two sides: the Checker or a failing
 * writer sets it, and the run looks at it on every turn. At its end the run closes the channel,
 * lets the writer drain, publishes the last progress and only then frees the job slot through
 * finish_run.
 */
#include "web/linkcheck/checker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/json_write.hpp"
#include "core/runtime_asio.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "shell/library_writes.hpp"
#include "store/library_inspection.hpp"
#include "store/settings.hpp"

namespace nt::web {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using store::LinkCheckState;
using store::LinkToVisit;

std::string link_check_progress_json(const LinkCheckProgress& p) {
    json::JsonWriter w;
    w.begin_object();
    w.key("state").string(store::link_check_state_text(p.state));
    w.key("done").unsigned_integer(p.done);
    w.key("total").unsigned_integer(p.total);
    // The key is written even without an estimate, as null, so a reader finds the same set of keys
    // in every event.
    w.key("eta_seconds");
    if (p.eta_seconds)
        w.unsigned_integer(*p.eta_seconds);
    else
        w.null();
    w.key("written").boolean(p.written);
    w.key("error").optional_string(p.error);
    w.end_object();
    return w.take();
}

namespace {

// What wakes the run: a finished check, the stop signal, the end of the offline probe.
struct JobMessage {
    // finished carries a check's id and outcome, and probed carries the result of the offline
    // probe in online. wake carries nothing: it only makes the run take another turn and look at
    // its state again.
    enum class Kind : std::uint8_t { finished, wake, probed };
    Kind kind = Kind::wake;
    std::uint64_t check = 0;
    // Absent when the check itself failed (no outcome of its own).
    std::optional<CheckOutcome> outcome;
    bool online = false;
};

using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, JobMessage)>;

}  // namespace

// The stop signal shared by the Checker, the writer thread and the run. The flag is what counts,
// and the message only shortens the wait. The channel is held weakly, so a signal that outlives
// its run does not keep the run's channel alive.
class LinkCheckStop {
  public:
    void set() {
        // The flag goes up before the channel is looked up. A stop set before watch() finds no
        // channel to wake, but the run's first turn still sees the flag.
        value_.store(true, std::memory_order_release);
        std::lock_guard lock(mutex_);
        // try_send fails when the channel's buffer is full. Nothing is lost then, because the
        // buffered messages wake the run anyway and its next turn reads the flag.
        if (auto channel = channel_.lock())
            channel->try_send(boost::system::error_code{}, JobMessage{});
    }
    bool is_set() const { return value_.load(std::memory_order_acquire); }
    void watch(const std::shared_ptr<Channel>& channel) {
        std::lock_guard lock(mutex_);
        channel_ = channel;
    }

  private:
    std::atomic<bool> value_{false};
    std::mutex mutex_;
    std::weak_ptr<Channel> channel_;
};

namespace {

constexpr std::size_t k_batch_size = 50;
constexpr auto k_batch_interval = std::chrono::seconds(1);
constexpr auto k_event_interval = std::chrono::milliseconds(250);
constexpr std::string_view k_writer_stopped = "the writer of results stopped";

// The thread that stores result batches. The run only hands batches over and never waits
// for the database.
class ResultWriter {
  public:
    ResultWriter(std::shared_ptr<shell::DbState> db, std::shared_ptr<Checker> checker,
                 std::shared_ptr<LinkCheckStop> stop)
        : db_(std::move(db)), checker_(std::move(checker)), stop_(std::move(stop)) {
        // Started in the body, once the other members are initialised, because the new thread uses
        // them at once.
        thread_ = std::thread([this] { run(); });
    }
    ~ResultWriter() {
        // close() must come before the join: without it the thread would wait on an empty queue
        // for ever. Both steps are harmless when end_phase has already done them.
        close();
        if (thread_.joinable())
            thread_.join();
    }

    // False when the writer has gone: the batch is dropped.
    bool send(std::vector<store::LinkCheckResult> batch) {
        std::lock_guard lock(mutex_);
        if (ended_)
            return false;
        queue_.push_back(std::move(batch));
        changed_.notify_one();
        return true;
    }
    // Ends the intake without dropping anything: the thread first stores the batches still queued,
    // then leaves. Call it before join().
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_one();
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
    // After join: the failure text, if any.
    std::optional<std::string> failure() const {
        // Read without a lock, which is sound only after the join, since the thread writes both
        // fields without one.
        if (abnormal_)
            return std::string(k_writer_stopped);
        return error_;
    }

  private:
    void run() {
        try {
            // An exception leaving a thread's function would end the whole process, so it becomes
            // a flag that failure() later turns into text.
            loop();
        } catch (...) {
            abnormal_ = true;
        }
        std::lock_guard lock(mutex_);
        // Set on every way out, including a failed write, so that later send() calls return false
        // rather than fill a queue that is no longer read.
        ended_ = true;
    }

    void loop() {
        for (;;) {
            std::vector<store::LinkCheckResult> batch;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
                // The wait also ends on close(), so an empty queue here means closed and drained.
                // With two batches queued at close(), the loop stores both before it returns here.
                if (queue_.empty())
                    return;
                // The batch is taken out and the mutex released before the library lock is
                // requested, so send() is not held up while this thread waits for the database.
                batch = std::move(queue_.front());
                queue_.pop_front();
            }
            // This thread of its own waits out a bookmark import's transaction, holding no
            // lock, rather than failing after the busy timeout and stopping the run.
            auto connection = shell::lock_library_for_writing(*db_);
            if (!connection) {
                error_ = std::string(k_poisoned_lock_message);
                // A failed write stops the run too, as further checks would yield results that can
                // no longer be stored.
                stop_->set();
                return;
            }
            // Read under the library lock: a batch is either stored before a reset takes
            // effect or dropped.
            if (checker_->discarded())
                continue;
            auto stored = store::write_link_check_batch(**connection, batch, now_timestamp_text());
            if (!stored) {
                error_ = stored.error().message;
                stop_->set();
                return;
            }
            // Counts batches, not links. The run compares the number with the last one it saw to
            // tell whether new results have reached the library.
            written_.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    std::shared_ptr<shell::DbState> db_;
    std::shared_ptr<Checker> checker_;
    std::shared_ptr<LinkCheckStop> stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<store::LinkCheckResult>> queue_;
    bool closed_ = false;
    bool ended_ = false;
    bool abnormal_ = false;
    std::optional<std::string> error_;
    std::atomic<std::uint64_t> written_{0};
    std::thread thread_;
};

// A link waiting for its check, with its parsed address and the lowercased host that keys its
// queue.
struct QueuedLink {
    LinkToVisit link;
    url::Url address;
    std::string host;
};

using Slot = std::tuple<Clock::time_point, std::uint64_t, std::string>;

// Links grouped by host, with a heap of the times at which hosts may be asked next. A host has at
// most one slot in ready, and none while its check is in flight, which keeps it to one check at a
// time. std::greater puts the earliest time on top, and sequence settles equal times in order of
// entry: of two slots for the same instant, number 4 goes before number 5.
struct HostQueues {
    std::unordered_map<std::string, std::deque<QueuedLink>> queues;
    std::priority_queue<Slot, std::vector<Slot>, std::greater<>> ready;
    std::uint64_t sequence = 0;
};

// Call it only for a host with no check in flight, as is so at the start of the run and of the
// retry pass; otherwise the new slot would allow a second check of that host beside the first.
void enqueue_link_for_host(HostQueues& hq, std::string host, QueuedLink link, Clock::time_point at) {
    auto& queue = hq.queues[host];
    // Tested before the push: only the first link of an empty queue adds a slot. Three links of
    // one host thus give one slot, and finished() adds the next one after each check.
    if (queue.empty())
        hq.ready.emplace(at, ++hq.sequence, host);
    queue.push_back(std::move(link));
}

// Names a site as host and port, filling in the scheme's default port. An https link to host a
// without a port gives a:443 and an http link gives a:80, so the two count as different sites.
// Other schemes without a port get 0.
std::string site_of(const QueuedLink& link) {
    const url::Url& u = link.address;
    std::uint16_t port = 0;
    if (u.port())
        port = *u.port();
    else if (u.scheme() == "https")
        port = 443;
    else if (u.scheme() == "http")
        port = 80;
    return link.host + ":" + std::to_string(port);
}

// Why the main loop ended; none keeps it going. end_phase turns the reason into the published
// state.
enum class EndReason : std::uint8_t { none, finished, stopped, offline, error };

// What try_start prepares for a run. base is the number of links already done before it, so
// progress reads base plus the links handled now, out of total. whole_library decides whether a
// finished run updates the library's marks.
struct RunInput {
    shell::AppHandle app;
    std::shared_ptr<shell::DbState> db;
    std::shared_ptr<Checker> checker;
    std::shared_ptr<LinkCheckStop> stop;
    std::vector<LinkToVisit> links;
    std::uint32_t base = 0;
    std::uint32_t total = 0;
    std::vector<url::Url> known_good;
    bool whole_library = false;
};

// One run from start to end. Its members are changed only by its own coroutine, and the spawned
// checks and the probe reach it only through the channel, which is why nothing here is locked.
class LinkCheckRun {
  public:
    explicit LinkCheckRun(RunInput input) : in_(std::move(input)) {}

    asio::awaitable<void> run() {
        const auto executor = co_await asio::this_coro::executor;
        channel_ = std::make_shared<Channel>(executor, 64);
        // Watched before any check starts, so that a stop can break the first wait.
        in_.stop->watch(channel_);
        started_ = Clock::now();
        last_batch_ = started_;
        last_event_ = started_;
        const LinkCheckSettings& settings = in_.checker->settings();

        publish_and_emit(LinkCheckProgress{LinkCheckState::running, in_.base, in_.total,
                                           std::nullopt, false, std::nullopt});
        // Must exist before the links are walked: links without a usable host are reported from
        // that loop, and reporting sends batches to the writer.
        writer_ = std::make_unique<ResultWriter>(in_.db, in_.checker, in_.stop);

        const auto instant = Clock::now();
        for (LinkToVisit& link : in_.links) {
            auto parsed = url::parse_url(trim_white_space(link.url));
            // A link that does not parse or has no host cannot be asked over the network. It gets
            // its local outcome at once, counts as handled and never enters a queue.
            if (!parsed || !parsed->has_host() || parsed->host().empty()) {
                ++handled_;
                CheckOutcome local;
                local.kind = CheckOutcome::Kind::local;
                report_link_progress(make_link_check_result(link, local));
                continue;
            }
            std::string host = ascii_lowercase(parsed->host());
            enqueue_link_for_host(hosts_, host, QueuedLink{std::move(link), std::move(*parsed), host},
                                  instant);
            ++pending_;
        }

        // A probe supplied by the checker replaces the real client. Otherwise one client is built
        // and shared by all checks, and the lambda's shared_ptr keeps it alive for checks that
        // outlast the run. If the client cannot be built, the loop below is skipped and end_phase
        // reports the text.
        probe_ = in_.checker->probe();
        if (!probe_) {
            auto client = build_link_check_client(settings);
            if (!client) {
                reason_ = EndReason::error;
                reason_text_ = client.error();
            } else {
                auto shared = std::make_shared<const HttpClient>(std::move(*client));
                probe_ = [shared, settings](url::Url address) {
                    return check_one_link(std::move(address), settings, *shared);
                };
            }
        }

        while (reason_ == EndReason::none)
            co_await turn(settings);

        co_await end_phase();
    }

  private:
    // One step of the run: start what may start, then wait for one message and handle it. It
    // returns after each message, so the stop flag and the free places are looked at afresh every
    // time.
    asio::awaitable<void> turn(const LinkCheckSettings& settings) {
        using namespace asio::experimental::awaitable_operators;
        if (in_.stop->is_set()) {
            reason_ = EndReason::stopped;
            co_return;
        }
        auto now = Clock::now();
        while (in_flight_.size() < settings.max_checks_in_flight && !hosts_.ready.empty() &&
               std::get<0>(hosts_.ready.top()) <= now) {
            // Copied, because pop() destroys the slot that top() refers to.
            const std::string host = std::get<2>(hosts_.ready.top());
            hosts_.ready.pop();
            // The queue has at least one link here: a slot is added only when a link is being
            // queued or when links are left after a check.
            auto& queue = hosts_.queues[host];
            QueuedLink link = std::move(queue.front());
            queue.pop_front();
            --pending_;
            start_check(std::move(link));
        }
        // A wake time matters only while a place is free. With every place taken, just a finished
        // check can move the run on, so no timer is armed.
        std::optional<Clock::time_point> wake;
        if (in_flight_.size() < settings.max_checks_in_flight && !hosts_.ready.empty())
            wake = std::get<0>(hosts_.ready.top());

        // Nothing waits and nothing runs. After the first pass this leads to the retry pass if
        // links were held back; after the retry pass, or with none held, the run is finished.
        if (in_flight_.empty() && pending_ == 0) {
            if (retry_pass_ || deferred_.empty()) {
                reason_ = EndReason::finished;
                co_return;
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, settings.hold_wait);
            // Wake messages may still arrive from an earlier timer or a stop, so the receive is
            // repeated until the pause itself has run out. Racing the two is harmless here: no
            // check is in flight whose message could be lost.
            for (;;) {
                auto first = co_await (channel_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                       pause.async_wait(asio::as_tuple(asio::use_awaitable)));
                if (in_.stop->is_set()) {
                    reason_ = EndReason::stopped;
                    co_return;
                }
                if (first.index() == 1)
                    break;
            }
            // Set before the links are queued again, so their second outcome is final: it is
            // stored whatever it is, and deferred_ is not filled a second time.
            retry_pass_ = true;
            const auto instant = Clock::now();
            for (QueuedLink& link : deferred_) {
                std::string host = link.host;
                enqueue_link_for_host(hosts_, std::move(host), std::move(link), instant);
                ++pending_;
            }
            deferred_.clear();
            co_return;
        }

        JobMessage message;
        // Checks that finished during an offline probe were set aside in held_ and come first.
        // They have already left the channel, so waiting for them there would never end.
        if (!held_.empty()) {
            message = std::move(held_.front());
            held_.pop_front();
        } else if (wake) {
            // The timer wakes the run through the channel. Racing a receive against the
            // timer would drop a finished check whose message arrives just as the timer
            // fires, and the run would then wait for it for ever.
            arm_wake(*wake);
            auto [error, received] =
                co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
            if (error) {
                reason_ = EndReason::stopped;
                co_return;
            }
            message = std::move(received);
        } else {
            // Without a wake time at least one check is in flight, and its message, or that of a
            // stop, ends this wait.
            auto [error, received] =
                co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
            if (error) {
                reason_ = EndReason::stopped;
                co_return;
            }
            message = std::move(received);
        }
        // A wake needs no handling of its own: the next turn sees the stop flag or the host whose
        // time has come.
        if (message.kind != JobMessage::Kind::finished)
            co_return;
        co_await finished(settings, std::move(message));
    }

    // Re-armed on every turn that waits for a host; the handler touches nothing of the run,
    // which may have ended by the time it runs.
    void arm_wake(Clock::time_point at) {
        if (!wake_timer_)
            wake_timer_ = std::make_unique<asio::steady_timer>(channel_->get_executor());
        // Setting a new time cancels the earlier wait. Its handler then gets an error and returns,
        // so only the newest time wakes the run.
        wake_timer_->expires_at(at);
        wake_timer_->async_wait(
            [channel = std::weak_ptr<Channel>(channel_)](const boost::system::error_code& error) {
                if (error)
                    return;
                if (auto open = channel.lock())
                    open->try_send(boost::system::error_code{}, JobMessage{});
            });
    }

    void start_check(QueuedLink link) {
        // Links are found again by this number, not by address, so two links to the same address
        // stay apart.
        const std::uint64_t id = ++check_counter_;
        url::Url address = link.address;
        in_flight_.emplace(id, std::move(link));
        // The coroutine takes what it needs as parameters, which live in its frame. Captures would
        // belong to the lambda object, which is gone once this statement ends, while the check
        // still runs.
        asio::co_spawn(
            channel_->get_executor(),
            [](LinkProbe probe, url::Url target, std::uint64_t check,
               std::shared_ptr<Channel> channel) -> asio::awaitable<void> {
                JobMessage message;
                message.kind = JobMessage::Kind::finished;
                message.check = check;
                try {
                    // A check that throws must still send its message, or its place in in_flight_
                    // would stay taken and the run would not end.
                    message.outcome = co_await probe(std::move(target));
                } catch (...) {
                    message.outcome.reset();
                }
                // Closed once the run has ended: the check is abandoned.
                co_await channel->async_send(boost::system::error_code{}, std::move(message),
                                             asio::as_tuple(asio::use_awaitable));
            }(probe_, std::move(address), id, channel_),
            asio::detached);
    }

    // Outcomes that a lost connection of our own could also cause. They feed the failure streak
    // and hold the link back for the retry pass.
    static bool offline_kind(CheckOutcome::Kind kind) {
        return kind == CheckOutcome::Kind::no_site || kind == CheckOutcome::Kind::timeout ||
               kind == CheckOutcome::Kind::network;
    }

    // Takes a finished check out of flight, frees its host, watches for signs of being offline and
    // then stores the result or holds the link back.
    asio::awaitable<void> finished(const LinkCheckSettings& settings, JobMessage message) {
        auto found = in_flight_.find(message.check);
        if (found == in_flight_.end())
            co_return;
        QueuedLink link = std::move(found->second);
        in_flight_.erase(found);
        const auto now = Clock::now();
        // The gap runs from the end of the check, not from its start: with a gap of 2 seconds, a
        // check that ends at second 10 lets the host's next one begin at second 12. This comes
        // before the outcome is examined, so a broken check does not strand the host's other
        // links.
        if (auto q = hosts_.queues.find(link.host); q != hosts_.queues.end() && !q->second.empty())
            hosts_.ready.emplace(now + settings.host_gap, ++hosts_.sequence, link.host);

        if (!message.outcome) {
            // The check broke without an outcome: counted, nothing stored.
            if (!retry_pass_) {
                ++handled_;
                report_link_progress(std::nullopt);
            }
            co_return;
        }
        const CheckOutcome& outcome = *message.outcome;
        if (offline_kind(outcome.kind)) {
            ++streak_;
            if (outcome.kind == CheckOutcome::Kind::no_site)
                ++no_site_;
            failed_sites_.insert(site_of(link));
            // Three different sites are required as well as a long enough streak. Ten failures in
            // a row on one dead host therefore start no probe, since they say little about the
            // network.
            if (streak_ >= settings.failures_before_probe && failed_sites_.size() >= 3) {
                const bool online = co_await offline_test();
                // A stop that came during the probe has set the reason already, and must not be
                // overwritten as offline.
                if (reason_ != EndReason::none)
                    co_return;
                // The link at hand is neither counted nor stored here, as its failure says nothing
                // about the site itself.
                if (!online) {
                    reason_ = EndReason::offline;
                    co_return;
                }
                // The network works, so the failures belong to the sites. Starting from zero means
                // a full new streak is needed before the next probe.
                streak_ = 0;
                no_site_ = 0;
                failed_sites_.clear();
            }
        } else {
            streak_ = 0;
            no_site_ = 0;
            failed_sites_.clear();
            if (outcome.kind == CheckOutcome::Kind::answer) {
                const std::string text = link.address.href();
                const bool known = std::any_of(known_good().begin(), known_good().end(),
                                               [&](const url::Url& u) { return u.href() == text; });
                if (!known) {
                    // The newest answering address goes to the front and at most three are kept,
                    // so an offline probe asks recently answering addresses first.
                    in_.known_good.insert(in_.known_good.begin(), link.address);
                    if (in_.known_good.size() > 3)
                        in_.known_good.erase(in_.known_good.begin() + 3, in_.known_good.end());
                }
            }
        }
        // Links are counted in the first pass only. One that is held back counts as done at once,
        // so the retry pass stores its result without raising handled_ and the progress cannot
        // exceed the total.
        if (!retry_pass_) {
            ++handled_;
            // Failures that may pass get a second try: a 429 or a 503 is held back, while a 404 is
            // stored at once.
            const bool hold = offline_kind(outcome.kind) ||
                              (outcome.kind == CheckOutcome::Kind::answer &&
                               (outcome.status == 429 || (outcome.status >= 500 && outcome.status <= 599)));
            if (hold) {
                deferred_.push_back(std::move(link));
                report_link_progress(std::nullopt);
            } else {
                report_link_progress(make_link_check_result(link.link, outcome));
            }
        } else {
            report_link_progress(make_link_check_result(link.link, outcome));
        }
    }

    const std::vector<url::Url>& known_good() const { return in_.known_good; }

    // True when the network answers. Finished checks that arrive meanwhile wait their turn.
    asio::awaitable<bool> offline_test() {
        if (in_.known_good.empty())
            co_return no_site_ == streak_;
        asio::co_spawn(
            channel_->get_executor(),
            [](LinkProbe probe, std::vector<url::Url> addresses,
               std::shared_ptr<Channel> channel) -> asio::awaitable<void> {
                JobMessage message;
                message.kind = JobMessage::Kind::probed;
                for (url::Url& address : addresses) {
                    // An address whose probe throws counts as no answer, and the next one is
                    // tried. The probed message is sent in either case, since the loop below waits
                    // for it.
                    try {
                        const CheckOutcome outcome = co_await probe(std::move(address));
                        if (outcome.kind == CheckOutcome::Kind::answer) {
                            message.online = true;
                            break;
                        }
                    } catch (...) {
                    }
                }
                co_await channel->async_send(boost::system::error_code{}, std::move(message),
                                             asio::as_tuple(asio::use_awaitable));
            }(probe_, in_.known_good, channel_),
            asio::detached);
        for (;;) {
            auto [error, message] =
                co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
            if (error || in_.stop->is_set()) {
                reason_ = EndReason::stopped;
                co_return false;
            }
            if (message.kind == JobMessage::Kind::probed)
                co_return message.online;
            if (message.kind == JobMessage::Kind::finished)
                held_.push_back(std::move(message));
        }
    }

    void send_batch() {
        if (batch_.empty())
            return;
        // A false return is not needed here: the writer has then ended, and end_phase learns why
        // from failure().
        writer_->send(std::move(batch_));
        batch_.clear();
        last_batch_ = Clock::now();
    }

    // Called once for each handled link, with a result if there is one to store. It also decides
    // when a batch goes out and when an event is due.
    void report_link_progress(std::optional<store::LinkCheckResult> result) {
        const std::uint32_t done = in_.base + handled_;
        if (result)
            batch_.push_back(std::move(*result));
        const auto now = Clock::now();
        // A batch leaves at 50 results or once more than a second has passed since the last one.
        // The time is looked at only when a link is reported, so end_phase sends whatever remains.
        if (batch_.size() >= k_batch_size || (!batch_.empty() && now - last_batch_ > k_batch_interval))
            send_batch();
        // Events are at least 250 ms apart however fast the checks finish. The skipped ones need
        // no replacement, as each event carries the full counts.
        if (now - last_event_ <= k_event_interval)
            return;
        last_event_ = now;
        const std::uint64_t written = writer_->written();
        const bool fresh = written != written_seen_;
        written_seen_ = written;
        std::optional<std::uint32_t> eta;
        // An estimate waits until more than ten links are done in this run. It scales the time so
        // far: with base 100, total 300, 150 done and 25 seconds gone, 150 links remain and 50
        // took 25 seconds, which gives 75 seconds.
        if (done > in_.base + 10 && done < in_.total) {
            const double elapsed = std::chrono::duration<double>(now - started_).count();
            const double left = std::ceil(static_cast<double>(in_.total - done) * elapsed /
                                          static_cast<double>(done - in_.base));
            eta = static_cast<std::uint32_t>(std::clamp(left, 0.0, 4294967295.0));
        }
        publish_and_emit(
            LinkCheckProgress{LinkCheckState::running, done, in_.total, eta, fresh, std::nullopt});
    }

    void publish_and_emit(const LinkCheckProgress& progress) {
        in_.checker->publish(progress);
        in_.app.emit("link-check", link_check_progress_json(progress));
    }

    // Winds the run down in a fixed order: no more messages, the last batch, the writer's end, the
    // marks, the final state, and the job slot last.
    asio::awaitable<void> end_phase() {
        // Checks still in flight are abandoned: their answers find the channel closed.
        channel_->close();
        if (wake_timer_)
            wake_timer_->cancel();
        in_flight_.clear();
        hosts_ = HostQueues{};
        deferred_.clear();
        held_.clear();
        // Must come before close(), which lets the writer thread leave as soon as its queue is
        // empty.
        send_batch();
        writer_->close();
        // Joining can take as long as the database does, so it moves to the blocking pool where
        // there is one and leaves the executor free. The writer's error may be read only after
        // this.
        if (BlockingPool* pool = in_.app.services().blocking_pool()) {
            auto joined = co_await run_blocking(*pool, [w = writer_.get()] { w->join(); });
            if (!joined)
                writer_failed_to_join_ = true;
        } else {
            writer_->join();
        }
        std::optional<std::string> error;
        bool writer_error = writer_failed_to_join_;
        if (writer_failed_to_join_) {
            error = std::string(k_writer_stopped);
        } else if (auto failure = writer_->failure()) {
            error = std::move(failure);
            writer_error = true;
        } else if (reason_ == EndReason::error) {
            error = reason_text_;
        }
        const bool discarded = in_.checker->discarded();
        // Only a complete pass over the library, with everything stored, earns the finished mark.
        // Removing the started mark makes a later resume begin a new pass instead of continuing
        // this one.
        if (in_.whole_library && reason_ == EndReason::finished && !writer_error && !discarded) {
            // Failures here only mean the next resume checks again what is stored.
            auto mark_finished = [db = in_.db] {
                if (auto connection = shell::lock_library_for_writing(*db)) {
                    static_cast<void>(store::upsert_app_setting(**connection, store::k_link_check_finished,
                                                                now_timestamp_text()));
                    static_cast<void>((*connection)->execute("DELETE FROM app_settings WHERE key = ?1",
                                                             store::k_link_check_started));
                }
            };
            if (BlockingPool* pool = in_.app.services().blocking_pool()) {
                co_await shell::wait_for_beside_writers(in_.db);
                static_cast<void>(co_await run_blocking(*pool, std::move(mark_finished)));
            } else {
                mark_finished();
            }
        }
        LinkCheckState state = LinkCheckState::stopped;
        // A writer error outweighs the run's own reason: even a run that went through all its
        // links ends as stopped, with the error text, because results are missing from the
        // library.
        if (!writer_error) {
            if (reason_ == EndReason::finished)
                state = LinkCheckState::idle;
            else if (reason_ == EndReason::offline)
                state = LinkCheckState::offline;
        }
        if (discarded)
            state = LinkCheckState::idle;
        const LinkCheckProgress last{state, in_.base + handled_, in_.total, std::nullopt, true, error};
        // After a reset the cleared progress stays cleared. The closing event is still emitted
        // below, so that listeners see the run end.
        if (!discarded)
            in_.checker->publish(last);
        // Frees the job slot, so it follows the join and the last publish; a new run could
        // otherwise start while this one still writes. The chosen ids are forgotten only when the
        // run finished.
        in_.checker->finish_run(in_.stop, state == LinkCheckState::idle && !discarded &&
                                              reason_ == EndReason::finished);
        in_.app.emit("link-check", link_check_progress_json(last));
    }

    RunInput in_;
    std::shared_ptr<Channel> channel_;
    std::unique_ptr<asio::steady_timer> wake_timer_;
    LinkProbe probe_;
    std::unique_ptr<ResultWriter> writer_;
    HostQueues hosts_;
    std::map<std::uint64_t, QueuedLink> in_flight_;
    std::vector<QueuedLink> deferred_;
    std::deque<JobMessage> held_;
    std::uint64_t check_counter_ = 0;
    std::uint64_t pending_ = 0;
    // Links dealt with in the first pass; with in_.base it gives the done count.
    std::uint32_t handled_ = 0;
    std::uint64_t streak_ = 0;
    std::uint64_t no_site_ = 0;
    std::set<std::string> failed_sites_;
    // False during the first pass. Once true, links are no longer counted or held back.
    bool retry_pass_ = false;
    EndReason reason_ = EndReason::none;
    std::string reason_text_;
    std::vector<store::LinkCheckResult> batch_;
    Clock::time_point started_;
    Clock::time_point last_batch_;
    Clock::time_point last_event_;
    std::uint64_t written_seen_ = 0;
    bool writer_failed_to_join_ = false;
};

std::uint32_t clamp_u32(std::int64_t v) {
    // Negative values become 0 and larger ones the greatest 32-bit value, where a plain cast would
    // wrap around.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 0xFFFFFFFF));
}

}  // namespace

std::expected<void, std::string> Checker::start(const shell::AppHandle& app,
                                                std::shared_ptr<shell::DbState> db,
                                                std::optional<std::vector<std::int64_t>> ids,
                                                bool resume) {
    // The bool is dropped on purpose: a check that is already running counts as success here, and
    // only real errors are passed on.
    NT_TRY(try_start(app, std::move(db), std::move(ids), resume));
    return {};
}

// Returns false when another run holds the slot, and true once a run has been spawned. The slot is
// claimed first, so every failure after that has to go through unregister, or no later check could
// start.
std::expected<bool, std::string> Checker::try_start(const shell::AppHandle& app,
                                                    std::shared_ptr<shell::DbState> db,
                                                    std::optional<std::vector<std::int64_t>> ids,
                                                    bool resume) {
    auto stop = std::make_shared<LinkCheckStop>();
    {
        auto job = job_.lock();
        if (!job)
            return std::unexpected(std::string(k_poisoned_lock_message));
        if (**job)
            return false;
        **job = stop;
        stop_requested_.store(false, std::memory_order_release);
    }
    const auto unregister = [&](std::string error) -> std::expected<bool, std::string> {
        // Clears the slot only if it still holds this run's own signal.
        if (auto job = job_.lock(); job && **job == stop)
            (*job)->reset();
        return std::unexpected(std::move(error));
    };
    std::optional<std::vector<std::int64_t>> run_ids;
    {
        auto stored = ids_.lock();
        if (!stored)
            return unregister(std::string(k_poisoned_lock_message));
        // Given ids replace the stored ones. Without ids, a fresh start clears them and so covers
        // the whole library, while a resume keeps them and repeats the selection of the run
        // before.
        if (ids)
            **stored = std::move(ids);
        else if (!resume)
            (*stored)->reset();
        run_ids = **stored;
    }
    RunInput input{app, db, shared_from_this(), stop, {}, 0, 0, {}, !run_ids.has_value()};
    {
        // The start of a whole-library run writes its mark; a run of chosen ids only reads.
        auto connection = run_ids ? db->connection.lock() : shell::lock_library_for_writing(*db);
        if (!connection)
            return unregister(std::string(k_poisoned_lock_message));
        db::Connection& c = **connection;
        // Gathers the steps in one lambda so that a database error in any of them leaves by the
        // same way, through unregister.
        const auto prepared = [&]() -> db::DbResult<void> {
            input.known_good = NT_TRY(store::recent_ok_addresses(c));
            if (run_ids) {
                input.links = NT_TRY(store::links_by_ids(c, *run_ids));
                input.total = clamp_u32(static_cast<std::int64_t>(input.links.size()));
                return {};
            }
            std::string started = now_timestamp_text();
            // A resume takes over the saved start time, so that links checked since then are not
            // asked again. With no saved time it uses the present moment, as a fresh start does;
            // other read errors end the attempt.
            if (resume) {
                auto saved = store::read_app_setting_value(c, store::k_link_check_started);
                if (saved)
                    started = std::move(*saved);
                else if (saved.error().kind != DbError::Kind::no_row)
                    return std::unexpected(std::move(saved.error()));
            }
            NT_TRY(store::upsert_app_setting(c, store::k_link_check_started, started));
            const std::int64_t live = NT_TRY(store::count_live_bookmarks_i64(c));
            input.links = NT_TRY(store::links_left_to_check(c, started));
            const auto left = static_cast<std::int64_t>(input.links.size());
            // The total is never below the number of links left, which keeps base from going
            // negative. With 1000 live bookmarks and 300 left, total is 1000 and base 700, so the
            // progress begins at 700 of 1000.
            input.total = clamp_u32(std::max(live, left));
            input.base = clamp_u32(static_cast<std::int64_t>(input.total) - left);
            return {};
        }();
        if (!prepared)
            return unregister(prepared.error().message);
    }
    auto run = std::make_shared<LinkCheckRun>(std::move(input));
    // The coroutine holds its own shared_ptr to the run, which keeps the run alive after this
    // function returns.
    spawn(app.runtime(), [](std::shared_ptr<LinkCheckRun> r) -> asio::awaitable<void> {
        co_await r->run();
    }(run), [](TaskResult<void> result) {
        if (!result)
            report_unhandled_task_error(result.error());
    });
    return true;
}

// Only signals. The slot stays taken until the run has wound down, so is_running() remains true
// for a while after this.
void Checker::request_stop() {
    auto job = job_.lock();
    if (job && **job)
        (**job)->set();
}

void Checker::reset() {
    // Raised before the stop signal, so it is already up when the run wakes. It stays up until the
    // next try_start lowers it.
    stop_requested_.store(true, std::memory_order_release);
    request_stop();
    if (auto progress = progress_.lock())
        (*progress)->reset();
    if (auto ids = ids_.lock())
        (*ids)->reset();
}

db::DbResult<store::LinkCheckStatus> Checker::report(db::Connection& connection) {
    auto summary = NT_TRY(store::summarize_link_checks(connection));
    std::optional<LinkCheckProgress> live;
    {
        // The progress is copied out and its lock released before is_running() takes the job lock,
        // so the two are not held together.
        auto progress = progress_.lock();
        if (!progress || !**progress)
            return summary;
        live = **progress;
    }
    // Live figures replace the stored summary while a run goes on or after it ended early. Once it
    // is idle and the slot is free, the library's own figures stand.
    if (live->state != LinkCheckState::idle || is_running()) {
        summary.state = live->state;
        summary.done = live->done;
        summary.total = live->total;
        summary.eta_seconds = live->eta_seconds;
    }
    return summary;
}

void Checker::publish(const LinkCheckProgress& progress) {
    if (auto stored = progress_.lock())
        **stored = progress;
}

bool Checker::is_running() {
    auto job = job_.lock();
    return job && **job != nullptr;
}

void Checker::finish_run(const std::shared_ptr<LinkCheckStop>& stop, bool completed) {
    if (completed)
        if (auto ids = ids_.lock())
            (*ids)->reset();
    // The comparison keeps a run from clearing a slot that holds another run's signal.
    if (auto job = job_.lock(); job && **job == stop)
        (*job)->reset();
}

// Waits until no check is running, looking again after each interval, and then starts one for the
// given ids. Returns once that check has started, not once it has finished.
asio::awaitable<std::expected<void, std::string>> check_links_after_refresh(
    shell::AppHandle app, std::shared_ptr<Checker> checker, std::shared_ptr<shell::DbState> db,
    std::vector<std::int64_t> ids, std::chrono::milliseconds every) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        while (checker->is_running()) {
            asio::steady_timer timer(executor, every);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        BlockingPool* pool = app.services().blocking_pool();
        // The ids are copied into each attempt, because a lost race for the slot needs them again
        // on the next round. The references it captures stay valid, as the attempt is awaited
        // before the round ends.
        const auto attempt = [&] { return checker->try_start(app, db, ids, false); };
        std::expected<bool, std::string> started;
        if (pool) {
            auto ran = co_await run_blocking(*pool, attempt);
            if (!ran)
                co_return std::unexpected(ran.error().message);
            started = std::move(*ran);
        } else {
            started = attempt();
        }
        if (!started)
            co_return std::unexpected(std::move(started.error()));
        // Another check began since the look: the ids wait for it too.
        if (*started)
            co_return std::expected<void, std::string>();
    }
}

}  // namespace nt::web
