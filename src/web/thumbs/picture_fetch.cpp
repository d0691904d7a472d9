/*
 * Turns a picture's source address into a cached file or a miss marker, with one coroutine job per
 * folder, address and icon flag that several requesters can watch. A request passes the pause
 * check, joins or spawns a job in the in-flight map, and waits on that job's watch. The job takes
 * a slot from the process-wide scheduler, looks in the cache, downloads, gives the slot back,
 * prepares the picture on the decode threads and writes the result on the store's pool. The pause,
 * the scheduler, the in-flight map and the watches each have a mutex, none of which is held across
 * a suspension.
 */
#include "web/thumbs/picture_fetch.hpp"

#include <algorithm>
#include <charconv>

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime_asio.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"
#include "web/page_fetch.hpp"

namespace nt::web::thumbs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// ---- Pause ---------------------------------------------------------------------------------

bool picture_fetch_paused(PictureStore& store) {
    std::lock_guard lock(store.pause.mutex);
    if (!store.pause.until) return false;
    // An elapsed pause is cleared by the first question after its end, so no timer is needed. A
    // pause begun at second 100 is over for a question at exactly second 160.
    if (store.monotonic_now() >= *store.pause.until) {
        store.pause.until.reset();
        return false;
    }
    return true;
}

// Counts failures in a row: one success sets the count back to zero but leaves a pause that has
// begun in place. Four failures, a success and four more failures start no pause.
void record_picture_fetch_result(PictureStore& store, bool success) {
    std::lock_guard lock(store.pause.mutex);
    if (success) {
        store.pause.failures = 0;
        return;
    }
    ++store.pause.failures;
    if (store.pause.failures >= k_failures_before_pause) {
        // The count starts over with the pause, so five new failures are needed for the next one.
        // Jobs already running can still report here during a pause, and five failures among them
        // move its end further out.
        store.pause.failures = 0;
        store.pause.until = store.monotonic_now() + k_pause_length;
    }
}

// ---- Scheduler -----------------------------------------------------------------------------

PictureScheduler& picture_scheduler() {
    static PictureScheduler scheduler;
    return scheduler;
}

namespace {

// Looks the host up without adding it; a host that is not in the map has nothing running.
std::uint32_t running_for(const PictureSchedulerState& state, const std::string& host) {
    const auto it = state.host_counts.find(host);
    return it == state.host_counts.end() ? 0 : it->second;
}

}  // namespace

// Scans the whole queue, because removal moves entries about and their order means nothing. The
// scheduler's lock does not cover the priorities, which raise_priority can change at the same
// time, so each is read once into the rank that is compared.
std::optional<std::size_t> pick_next_picture_fetch(const PictureSchedulerState& state) {
    std::optional<std::size_t> best;
    std::pair<std::uint64_t, std::uint64_t> best_rank{0, 0};
    for (std::size_t i = 0; i < state.queue.size(); ++i) {
        const PictureJob& job = state.queue[i];
        // A host at its limit is passed over and does not block the queue: with two downloads
        // running for one host, a lower-ranked job for another host is chosen.
        if (running_for(state, job.host) >= state.per_host_limit) continue;
        // Pairs compare by priority first, then by sequence: {7, 5} beats {7, 3}, and {8, 1} beats
        // both.
        const std::pair<std::uint64_t, std::uint64_t> rank{job.priority->load(), job.sequence};
        // Largest priority first; on a tie the later request, so the pictures someone is
        // looking at now go before those scrolled past.
        if (!best || rank > best_rank) {
            best = i;
            best_rank = rank;
        }
    }
    return best;
}

void mark_picture_fetch_running(PictureSchedulerState& state, const std::string& host) {
    ++state.running;
    ++state.host_counts[host];
}

// To be called once for each mark. The last one for a host erases its entry, so the map does not
// keep hosts with nothing running, and neither count can wrap below zero.
void unmark_picture_fetch_running(PictureSchedulerState& state, const std::string& host) {
    if (state.running > 0) --state.running;
    const auto it = state.host_counts.find(host);
    if (it == state.host_counts.end()) return;
    if (it->second <= 1)
        state.host_counts.erase(it);
    else
        --it->second;
}

// Hands out slots until the queue is empty, the total limit is reached or every queued host is at
// its own limit. It must run after a slot is freed or a job is queued, since nothing else looks at
// the queue on its own.
void start_queued_picture_jobs(PictureSchedulerState& state) {
    while (!state.queue.empty() && state.running < state.total_limit) {
        const auto chosen = pick_next_picture_fetch(state);
        if (!chosen) return;
        PictureJob job = std::move(state.queue[*chosen]);
        // The last entry fills the gap, so nothing has to shift. When the chosen entry is itself
        // the last, the move is skipped, as it would be a move onto itself.
        if (*chosen + 1 != state.queue.size()) state.queue[*chosen] = std::move(state.queue.back());
        state.queue.pop_back();
        // The slot is counted before the signal goes out, so the woken job owns it already and
        // must not mark it again.
        mark_picture_fetch_running(state, job.host);
        // A waiter that has gone away closed its signal: its slot goes back at once.
        if (!job.wake_up->try_send(boost::system::error_code{}))
            unmark_picture_fetch_running(state, job.host);
    }
}

// Frees the slot and hands it on under one lock, so a newcomer cannot slip in between. The mutex
// is not recursive: the caller must not hold it.
void release_picture_fetch_claim(PictureScheduler& scheduler, const std::string& host) {
    std::lock_guard lock(scheduler.mutex);
    unmark_picture_fetch_running(scheduler.state, host);
    start_queued_picture_jobs(scheduler.state);
}

void PictureFetchClaim::release() {
    // A moved-from or already released claim has a null scheduler, so an early release followed by
    // the destructor frees the slot only once.
    if (scheduler_ == nullptr) return;
    release_picture_fetch_claim(*std::exchange(scheduler_, nullptr), host_);
}

// ---- Outcomes ------------------------------------------------------------------------------

bool is_final_outcome(const PictureOutcome& outcome) {
    // Queued and running are the two outcomes from which a job still moves on.
    return std::holds_alternative<OutcomeStored>(outcome) ||
           std::holds_alternative<OutcomeRefused>(outcome) ||
           std::holds_alternative<OutcomeFailed>(outcome);
}

namespace {

// Waits for one notification until the deadline; false on time-out or a closed channel.
asio::awaitable<bool> receive_until(StartSignal& signal, std::optional<Clock::time_point> deadline) {
    // Without a deadline, only a message or the closing of the channel ends the wait. The as_tuple
    // token delivers a closed channel as an error code, not as an exception.
    if (!deadline) {
        auto [ec] = co_await signal.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, *deadline);
    // Named, not temporaries of the co_await expression: g++ 12 can destroy those twice.
    auto either = signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The first operation to finish cancels the other; index 0 is the receive. A message can
    // arrive just as the timer wins, so false does not prove that none was sent, and the callers
    // look again under their own lock.
    auto result = co_await std::move(either);
    if (result.index() == 0) {
        auto [ec] = std::get<0>(result);
        co_return !ec;
    }
    co_return false;
}

// The latest outcome of one job, read by any number of waiters.
class OutcomeWatch {
  public:
    // Each woken waiter judges the new value for itself, so one that wants a final outcome goes
    // back to sleep when it sees running.
    void publish(PictureOutcome value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        wake_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        wake_all();
    }

    // The outcome once `wanted` holds for it; none when the job ended without one (the
    // channel closed) or the deadline passed first.
    template <typename Wanted>
    asio::awaitable<std::optional<PictureOutcome>> wait(Wanted wanted,
                                                        std::optional<Clock::time_point> deadline) {
        const auto executor = co_await asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<StartSignal> signal;
            {
                std::lock_guard lock(mutex_);
                // The value is tested before the closed flag, so a late caller still gets the
                // final outcome of a finished job. Testing and joining waiters_ share one lock;
                // otherwise a publish in between would wake nobody and be missed.
                if (wanted(value_)) co_return value_;
                if (closed_) co_return std::nullopt;
                // Each round needs a new signal, because wake_all drops the old one from the list.
                // Its buffer of one lets the sender succeed before the receive has begun.
                signal = std::make_shared<StartSignal>(executor, 1);
                waiters_.push_back(signal);
            }
            if (!co_await receive_until(*signal, deadline)) {
                std::lock_guard lock(mutex_);
                // A publish may have come just as the deadline passed, so the value gets one last
                // look.
                if (wanted(value_)) co_return value_;
                co_return std::nullopt;
            }
        }
    }

  private:
    // Called with mutex_ held. Each signal gets one message and is then forgotten, so a signal
    // left behind by a timed-out waiter goes at the next wake-up.
    void wake_all() {
        for (const auto& w : waiters_) w->try_send(boost::system::error_code{});
        waiters_.clear();
    }

    std::mutex mutex_;
    PictureOutcome value_ = OutcomeQueued{};
    bool closed_ = false;
    std::vector<std::shared_ptr<StartSignal>> waiters_;
};

// The priority is the same atomic that the queued PictureJob holds, so a later request can raise
// the job's rank while it waits in the queue.
struct InFlightJob {
    std::shared_ptr<OutcomeWatch> watch;
    SharedPriority priority;
};

// Holds a job from its creation until just before its final outcome is published. The mutex guards
// the map only; each watch guards itself.
struct InFlight {
    std::mutex mutex;
    std::unordered_map<std::string, InFlightJob> jobs;
};

InFlight& in_flight() {
    static InFlight jobs;
    return jobs;
}

// Numbers requests in order of arrival. As the base of the priority, it puts a newer request
// before an older one of the same sort.
std::atomic<std::uint64_t>& request_sequence() {
    static std::atomic<std::uint64_t> next{1};
    return next;
}

// Preparation runs here: two threads of its own, which are also the two decode permits.
BlockingPool& decode_threads() {
    static BlockingPool threads(2);
    return threads;
}

// Only raises: with 9 stored, a wanted 4 changes nothing. A failed exchange loads the value it
// found into current, so the loop also ends when another thread has stored something at least as
// large.
void raise_priority(std::atomic<std::uint64_t>& priority, std::uint64_t wanted) {
    std::uint64_t current = priority.load();
    while (current < wanted && !priority.compare_exchange_weak(current, wanted)) {
    }
}

// The whole header value must be a decimal number that fits 64 bits: "120" gives 120, while "120
// bytes", an empty value or an overflowing one gives none. None means an unknown length, not a
// refusal.
std::optional<std::uint64_t> content_length(const Response& response) {
    const auto value = response.header("Content-Length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

// Holds either the bytes or the reason there are none; the reason means nothing once bytes is set.
struct Download {
    std::optional<std::string> bytes;
    MissReason reason = MissReason::no_marker;
};

// `looked_up`: the addresses the host check found, which the request connects to.
asio::awaitable<Download> download_picture(PictureStore& store, const url::Url& address,
                                           const std::vector<IpAddress>& looked_up) {
    Download out;
    const std::vector<std::string> no_headers;
    auto sent = co_await send_request(store.client, address, no_headers, &looked_up);
    if (!sent) {
        const ClientError& error = sent.error();
        // Too many redirects is recognised by the client's message text, so rewording that message
        // would send the case to the switch below.
        if (error.local_redirect || error.message == "too many redirects") {
            out.reason = MissReason::empty;
        } else {
            switch (classify_fetch_error(error)) {
                case FetchFailure::refused: out.reason = MissReason::refused; break;
                // A host that never took the connection is a connection failure, tried
                // again on the next request; only a time-out after connecting is kept.
                case FetchFailure::timeout:
                    out.reason = error.connect_timed_out ? MissReason::no_marker : MissReason::timeout;
                    break;
                case FetchFailure::failed: out.reason = MissReason::no_marker; break;
            }
        }
        co_return out;
    }
    Response& response = *sent;
    const std::uint16_t status = response.status;
    if (status >= 300 && status <= 399) {
        out.reason = MissReason::empty;
        co_return out;
    }
    if (status >= 400 && status <= 499) {
        // 408 and 429 describe a passing state, so they get no_marker as a 5xx does. Other 4xx
        // answers, such as 404, are settled answers without a picture.
        out.reason = (status == 408 || status == 429) ? MissReason::no_marker : MissReason::empty;
        co_return out;
    }
    if (status < 200 || status > 299) {
        out.reason = MissReason::no_marker;
        co_return out;
    }
    const std::uint64_t limit = store.settings.max_bytes;
    // A declared length over the limit ends the fetch before the body is read. A missing or
    // understated length is caught by the loop below, which counts the bytes that really arrive.
    if (const auto length = content_length(response); length && *length > limit) {
        out.reason = MissReason::empty;
        co_return out;
    }
    std::string body;
    for (;;) {
        if (!response.exchange) break;
        auto piece = co_await response.exchange->next_piece();
        if (piece.end) {
            if (piece.error) {
                out.reason = piece.error->code == CURLE_OPERATION_TIMEDOUT ? MissReason::timeout
                                                                            : MissReason::no_marker;
                co_return out;
            }
            break;
        }
        body += piece.bytes;
        // A body of exactly the limit is kept. The test follows each append, so the body exceeds
        // the limit by no more than one piece.
        if (body.size() > limit) {
            // The rest is dropped unread.
            out.reason = MissReason::empty;
            co_return out;
        }
    }
    out.bytes = std::move(body);
    co_return out;
}

// The work of one job, from the queue to the stored result. The claim is a local, so an early
// return or an exception also gives the slot back.
asio::awaitable<PictureOutcome> run_job_steps(std::string key, url::Url address,
                                              Clock::duration patience,
                                              std::shared_ptr<PictureStore> store,
                                              SharedPriority priority,
                                              std::shared_ptr<OutcomeWatch> watch, bool icon) {
    PictureScheduler& scheduler = picture_scheduler();
    const std::string host = ascii_lowercase(address.host());
    const auto executor = co_await asio::this_coro::executor;
    std::optional<PictureFetchClaim> claim;
    {
        std::shared_ptr<StartSignal> signal;
        std::uint64_t sequence = 0;
        {
            std::lock_guard lock(scheduler.mutex);
            PictureSchedulerState& s = scheduler.state;
            // The short way is open only while nobody is queued, so a newcomer does not overtake a
            // better-ranked job. Otherwise it joins the queue and may still be picked at once: if
            // the queue holds only jobs for a host at its limit, a job for another host starts
            // right away.
            if (s.running < s.total_limit && running_for(s, host) < s.per_host_limit && s.queue.empty()) {
                mark_picture_fetch_running(s, host);
                claim.emplace(scheduler, host);
            } else {
                sequence = ++s.sequence;
                signal = std::make_shared<StartSignal>(executor, 1);
                s.queue.push_back(PictureJob{host, priority, sequence, signal});
                start_queued_picture_jobs(s);
            }
        }
        if (!claim) {
            // A job granted during the call above finds its message in the signal's buffer and
            // goes on at once.
            const bool started = co_await receive_until(*signal, Clock::now() + patience);
            if (started) {
                claim.emplace(scheduler, host);
            } else {
                // Timing out and being granted can cross, so the queue decides under the lock: an
                // entry still listed was given no slot. The search goes by the unique sequence,
                // since positions change when other entries leave.
                std::lock_guard lock(scheduler.mutex);
                auto& queue = scheduler.state.queue;
                const auto it = std::find_if(queue.begin(), queue.end(), [&](const PictureJob& j) {
                    return j.sequence == sequence;
                });
                if (it != queue.end()) {
                    if (it + 1 != queue.end()) *it = std::move(queue.back());
                    queue.pop_back();
                } else {
                    // Granted at the last moment after all: the slot goes back at once.
                    unmark_picture_fetch_running(scheduler.state, host);
                    start_queued_picture_jobs(scheduler.state);
                }
                signal->close();
                co_return OutcomeFailed{};
            }
        }
    }
    // This ends the requesters' first wait, so their time limit no longer applies from here on.
    watch->publish(OutcomeRunning{});

    BlockingPool& pool = *store->pool;
    // The lookup is part of the job, so a request that follows a finished job can be answered from
    // its file or marker. A lookup that fails or finds neither goes on to the download.
    auto look = [folder = store->folder, key, icon] {
        return find_cached_picture_file(folder, key, icon, std::chrono::system_clock::now());
    };
    const auto cached = co_await run_blocking(pool, std::move(look));
    if (cached) {
        if (const auto* found = std::get_if<Found>(&*cached)) co_return OutcomeStored{found->path, found->kind};
        if (const auto* missed = std::get_if<Missed>(&*cached)) {
            if (missed->reason == MissReason::refused) co_return OutcomeRefused{};
            co_return OutcomeFailed{};
        }
    }

    Download download;
    const auto checked = co_await check_url_host(address, store->settings);
    if (!checked) {
        download.reason = checked.error() == FetchFailure::refused ? MissReason::refused : MissReason::no_marker;
    } else {
        download = co_await download_picture(*store, address, *checked);
    }
    // Preparation needs no download slot, so the next queued job can start now.
    claim.reset();
    // For the pause, a refused address or a settled answer without a picture counts as success:
    // five 404 answers in a row start no pause, five 503 answers do.
    const bool success = download.bytes.has_value() || download.reason == MissReason::refused ||
                         download.reason == MissReason::empty;
    record_picture_fetch_result(*store, success);

    FetchOutcome result = FetchFailed{download.reason};
    if (download.bytes) {
        auto prepare = [bytes = std::move(*download.bytes), icon] {
            return prepare_picture_for_cache(bytes, icon);
        };
        auto prepared = co_await run_blocking(decode_threads(), std::move(prepare));
        // The outer test is for run_blocking, the inner one for the picture itself; failing either
        // gives an empty miss.
        if (prepared && *prepared)
            result = std::move(**prepared);
        else
            result = FetchFailed{MissReason::empty};
    }
    // The result is either a prepared picture or a failure with its reason. Both kinds go through
    // write_picture_miss_marker, and its answer decides the outcome.
    auto store_result = [folder = store->folder, key, icon, result = std::move(result)] {
        return write_picture_miss_marker(folder, key, icon, result);
    };
    const auto stored = co_await run_blocking(pool, std::move(store_result));
    if (!stored) co_return OutcomeFailed{};
    if (const auto* s = std::get_if<Stored>(&*stored)) co_return OutcomeStored{s->path, s->kind};
    if (std::holds_alternative<StoreRefused>(*stored)) co_return OutcomeRefused{};
    co_return OutcomeFailed{};
}

// Runs detached, so nobody would receive an exception: a throw from the steps becomes a failed
// outcome. The closing publish is what releases requesters in their second wait, which has no
// deadline.
asio::awaitable<void> run_picture_job(std::string key, url::Url address, std::string claim_key,
                                      Clock::duration patience, std::shared_ptr<PictureStore> store,
                                      SharedPriority priority, std::shared_ptr<OutcomeWatch> watch,
                                      bool icon) {
    PictureOutcome outcome = OutcomeFailed{};
    try {
        std::shared_ptr<PictureStore> job_store = store;
        std::shared_ptr<OutcomeWatch> job_watch = watch;
        outcome = co_await run_job_steps(std::move(key), std::move(address), patience,
                                         std::move(job_store), std::move(priority),
                                         std::move(job_watch), icon);
    } catch (...) {
        outcome = OutcomeFailed{};
    }
    // Removed first, so a request that comes after starts a new job, which then finds the
    // stored file or the marker.
    {
        std::lock_guard lock(in_flight().mutex);
        in_flight().jobs.erase(claim_key);
    }
    watch->publish(std::move(outcome));
    watch->close();
}

}  // namespace

asio::awaitable<PictureOutcome> request_picture(std::shared_ptr<PictureStore> store, std::string source,
                                                bool icon, std::optional<std::chrono::milliseconds> wait) {
    // During a pause the answer comes without a job, a cache lookup or a marker.
    if (picture_fetch_paused(*store)) co_return OutcomeFailed{};
    // The key hashes the source exactly as given, while the address is parsed from the trimmed
    // text. prefetch_bookmark_pictures hashes the same way; the two must agree, or its lookup
    // would ask for another entry.
    const std::string key = sha256_hex(source);
    const auto address = url::parse_url(trim_white_space(source));
    if (!address || (address->scheme() != "http" && address->scheme() != "https") ||
        address->host().empty()) {
        auto refuse = [folder = store->folder, key, icon] {
            return write_picture_miss_marker(folder, key, icon, FetchFailed{MissReason::refused});
        };
        const auto written = co_await run_blocking(*store->pool, std::move(refuse));
        static_cast<void>(written);
        co_return OutcomeRefused{};
    }
    // The in-flight map is shared by the whole process, so the folder keeps jobs of different
    // stores apart.
    const std::string claim_key = store->folder.string() + "|" + key + "|" + (icon ? "true" : "false");
    std::uint64_t priority_value = request_sequence().fetch_add(1);
    // The boost puts a request someone waits for before the background ones: number 5 becomes 2^62
    // + 5 and beats background number 900. Among boosted requests the newer still wins.
    if (wait) priority_value += k_waiting_boost;
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<OutcomeWatch> watch;
    {
        // Finding and adding share one lock, so two requests for the same picture cannot both
        // start a job.
        std::lock_guard lock(in_flight().mutex);
        auto& jobs = in_flight().jobs;
        if (const auto it = jobs.find(claim_key); it != jobs.end()) {
            // Joining can lift the job's place in the queue but not its patience: a job begun
            // without a wait keeps its 600 seconds.
            raise_priority(*it->second.priority, priority_value);
            watch = it->second.watch;
        } else {
            watch = std::make_shared<OutcomeWatch>();
            auto priority = std::make_shared<std::atomic<std::uint64_t>>(priority_value);
            jobs.emplace(claim_key, InFlightJob{watch, priority});
            const Clock::duration patience = wait ? Clock::duration(k_waiting_patience)
                                                  : Clock::duration(k_background_patience);
            asio::co_spawn(executor,
                           run_picture_job(key, *address, claim_key, patience, store, priority, watch, icon),
                           asio::detached);
        }
    }
    if (!wait) co_return OutcomeFailed{};
    auto has_started = [](const PictureOutcome& o) { return !std::holds_alternative<OutcomeQueued>(o); };
    // Ends on the first outcome other than queued, which may already be the final one. A time-out
    // here abandons only the wait; the job goes on.
    const auto started = co_await watch->wait(has_started, Clock::now() + *wait);
    if (!started) co_return OutcomeFailed{};
    const auto final_outcome = co_await watch->wait(&is_final_outcome, std::nullopt);
    if (!final_outcome) co_return OutcomeFailed{};
    co_return *final_outcome;
}

asio::awaitable<void> prefetch_bookmark_pictures(std::shared_ptr<PictureStore> store,
                                                 std::vector<std::pair<std::string, bool>> sources) {
    for (auto& [source, icon] : sources) {
        const std::string key = sha256_hex(source);
        auto look = [folder = store->folder, key, icon = icon] {
            return find_cached_picture_file(folder, key, icon, std::chrono::system_clock::now());
        };
        const auto cached = co_await run_blocking(*store->pool, std::move(look));
        // A stored picture or a recorded miss needs no request, and a lookup that failed is
        // skipped as well.
        if (!cached || !std::holds_alternative<Absent>(*cached)) continue;
        std::shared_ptr<PictureStore> requester = store;
        std::string address = source;
        // With no wait, request_picture returns without waiting for the download, so a slow host
        // does not hold up the loop.
        const std::optional<std::chrono::milliseconds> no_wait;
        co_await request_picture(std::move(requester), std::move(address), icon, no_wait);
    }
}

// A job leaves the map before its outcome is published, so zero can be seen while its waiters have
// yet to wake.
std::size_t picture_jobs_in_flight() {
    std::lock_guard lock(in_flight().mutex);
    return in_flight().jobs.size();
}

}  // namespace nt::web::thumbs
