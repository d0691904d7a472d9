#pragma once

// Fetching the pictures the cache serves: one job per (source address, icon flag) however
// many ask, admitted by a process-wide queue (8 downloads at once, 2 per host, pictures
// someone waits for first), a pause after repeated failures, and preparation on two
// threads of its own so that decoding never holds the pool that serves the database.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "web/thumbs/picture_store.hpp"

namespace nt {
class BlockingPool;
}

namespace nt::web::thumbs {

// ---- Pause ---------------------------------------------------------------------------------

inline constexpr std::uint32_t k_failures_before_pause = 5;
inline constexpr std::chrono::seconds k_pause_length{60};

bool picture_fetch_paused(PictureStore& store);
void record_picture_fetch_result(PictureStore& store, bool success);

// ---- Scheduler -----------------------------------------------------------------------------

using StartSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using SharedPriority = std::shared_ptr<std::atomic<std::uint64_t>>;

struct PictureJob {
    std::string host;
    SharedPriority priority;
    std::uint64_t sequence = 0;
    std::shared_ptr<StartSignal> wake_up;
};

struct PictureSchedulerState {
    std::vector<PictureJob> queue;
    std::unordered_map<std::string, std::uint32_t> host_counts;
    std::uint32_t running = 0;
    std::uint64_t sequence = 0;
    std::uint32_t total_limit = 8;
    std::uint32_t per_host_limit = 2;
};

struct PictureScheduler {
    std::mutex mutex;
    PictureSchedulerState state;
};

// The process's scheduler, made on first use.
PictureScheduler& picture_scheduler();

// All with the scheduler's lock held by the caller.
void start_queued_picture_jobs(PictureSchedulerState& state);
// The index of the best eligible job in the queue (largest priority, then the later
// sequence), or none.
std::optional<std::size_t> pick_next_picture_fetch(const PictureSchedulerState& state);
void mark_picture_fetch_running(PictureSchedulerState& state, const std::string& host);
void unmark_picture_fetch_running(PictureSchedulerState& state, const std::string& host);

// Releases its slot however the download ends.
class PictureFetchClaim {
  public:
    PictureFetchClaim(PictureScheduler& scheduler, std::string host)
        : scheduler_(&scheduler), host_(std::move(host)) {}
    PictureFetchClaim(PictureFetchClaim&& other) noexcept
        : scheduler_(std::exchange(other.scheduler_, nullptr)), host_(std::move(other.host_)) {}
    PictureFetchClaim& operator=(PictureFetchClaim&&) = delete;
    PictureFetchClaim(const PictureFetchClaim&) = delete;
    PictureFetchClaim& operator=(const PictureFetchClaim&) = delete;
    ~PictureFetchClaim() { release(); }
    void release();

  private:
    PictureScheduler* scheduler_;
    std::string host_;
};

void release_picture_fetch_claim(PictureScheduler& scheduler, const std::string& host);

// ---- Requests and jobs ----------------------------------------------------------------------

struct OutcomeQueued {};
struct OutcomeRunning {};
struct OutcomeStored {
    fs::path path;
    PictureKind kind;
};
struct OutcomeRefused {};
struct OutcomeFailed {};
using PictureOutcome =
    std::variant<OutcomeQueued, OutcomeRunning, OutcomeStored, OutcomeRefused, OutcomeFailed>;

bool is_final_outcome(const PictureOutcome& outcome);

inline constexpr std::uint64_t k_waiting_boost = 1ull << 62;
inline constexpr std::chrono::seconds k_waiting_patience{30};
inline constexpr std::chrono::seconds k_background_patience{600};
inline constexpr std::chrono::seconds k_answer_wait{3};

// Asks for a picture. With a wait, gives up after it only while the job has not started;
// a started job is waited for to its end. Without one, starts the job and answers failed
// at once. The store's blocking pool runs its file work.
boost::asio::awaitable<PictureOutcome> request_picture(std::shared_ptr<PictureStore> store,
                                                       std::string source, bool icon,
                                                       std::optional<std::chrono::milliseconds> wait);

// Fetches a saved bookmark's pictures ahead of their first display, one after the other,
// without waiting for each job.
boost::asio::awaitable<void> prefetch_bookmark_pictures(
    std::shared_ptr<PictureStore> store, std::vector<std::pair<std::string, bool>> sources);

// How many jobs are in flight now (tests).
std::size_t picture_jobs_in_flight();

}  // namespace nt::web::thumbs
