#pragma once

// The sync log: what sync did, as plain lines, for the person to look at and to send in a
// report. Lines go to a ring of the newest 200 in memory and to sync.log in the data
// folder, written by a thread of its own ("sync-log") so that no caller waits for the disk;
// the file moves aside to sync.log.1 when it would pass 256 KiB.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "sync/values.hpp"

namespace nt::sync_service {

inline constexpr std::size_t k_sync_log_ring = 200;
inline constexpr std::size_t k_sync_log_channel = 1024;
inline constexpr std::uint64_t k_sync_log_limit = 262'144;
inline constexpr std::chrono::milliseconds k_sync_log_flush_wait{500};

// "%Y-%m-%dT%H:%M:%SZ" in UTC: whole seconds, a literal Z.
std::string format_log_time(std::chrono::system_clock::time_point at);
// The first 8 characters of the id's hyphenated lower-case text.
std::string short_device_id(const sync::DeviceId& id);

namespace detail {
// The writer's bounded channel: lines and flush requests.
struct LogFlush {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
};
using LogMessage = std::variant<std::string, std::shared_ptr<LogFlush>>;

class LogChannel {
  public:
    enum class Offer { queued, full, closed };
    Offer try_push(LogMessage message);
    // As try_push, running also(message) under the channel's lock first, whether the message
    // is then queued or not: what must change with each message then takes no lock of its own.
    template <class Also>
    Offer try_push(LogMessage message, Also&& also) {
        std::lock_guard hold(mutex_);
        also(static_cast<const LogMessage&>(message));
        if (closed_)
            return Offer::closed;
        if (items_.size() >= k_sync_log_channel)
            return Offer::full;
        items_.push_back(std::move(message));
        readable_.notify_one();
        return Offer::queued;
    }
    // Runs f under the channel's lock.
    template <class F>
    auto with_lock(F&& f) const {
        std::lock_guard hold(mutex_);
        return f();
    }
    // Waits at most until the deadline for room.
    Offer push_until(LogMessage message, std::chrono::steady_clock::time_point deadline);
    // The next message, waiting; none once closed and drained.
    std::optional<LogMessage> pop_wait();
    // Moves everything queued into `out` (left empty by the caller), waiting for at least one
    // message; false once closed and drained. One lock a batch, however long.
    bool pop_all_wait(std::deque<LogMessage>& out);
    void close();

  private:
    mutable std::mutex mutex_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    std::deque<LogMessage> items_;
    bool closed_ = false;
};

// What the writer thread keeps between batches.
struct LogFileState {
    std::filesystem::path path;
    std::uint64_t limit = k_sync_log_limit;
    std::optional<std::uint64_t> size;
};
// Appends one batch, moving the file to "<name>.1" first when it would pass the limit.
std::error_code append_log_file_batch(LogFileState& state, std::string_view bytes);
}  // namespace detail

class SyncLog {
  public:
    explicit SyncLog(std::filesystem::path path);
    SyncLog(const SyncLog&) = delete;
    SyncLog& operator=(const SyncLog&) = delete;
    // The application keeps its log for the whole run; a log dropped earlier (tests) lets
    // its writer finish the queued lines and waits for it.
    ~SyncLog();

    const std::filesystem::path& path() const { return path_; }

    // Never fails and never waits for the disk.
    void append(std::chrono::system_clock::time_point at, std::string_view text);
    // Asks the writer to write what is queued and waits at most `wait` for it (the send
    // included).
    void flush(std::chrono::milliseconds wait);
    // The newest `count` lines of sync.log.1 and sync.log (oldest first), or of the ring when
    // neither file reads.
    std::vector<std::string> tail(std::size_t count);
    // The ring, oldest first.
    std::vector<std::string> ring() const;
    // Lines lost for the file and not yet reported in it.
    std::uint64_t dropped() const { return dropped_->load(); }

  private:
    void start_writer();

    const std::filesystem::path path_;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // The writer's channel. Its lock also guards the ring, so that an append takes one lock;
    // it is closed when the writer cannot start or the log is dropped, and the ring goes on.
    const std::shared_ptr<detail::LogChannel> channel_ = std::make_shared<detail::LogChannel>();
    // The ring: k_sync_log_ring slots written in turn, each keeping its buffer, so that an
    // append copies into the oldest slot instead of allocating.
    std::vector<std::string> ring_ = std::vector<std::string>(k_sync_log_ring);
    std::size_t ring_next_ = 0;
    std::size_t ring_count_ = 0;
    std::mutex started_mutex_;
    bool started_ = false;
    // Set once the writer was started, so that later appends skip started_mutex_.
    std::atomic<bool> started_fast_{false};
    // Set while the writer thread runs.
    std::atomic<bool> writing_{false};
    std::thread thread_;
};

// The log for the data folder: sync.log in it. Touches no file and starts no thread.
std::shared_ptr<SyncLog> new_sync_log(const std::filesystem::path& data_folder);

void append_sync_log_line(SyncLog& log, std::chrono::system_clock::time_point at,
                          std::string_view text);
void flush_sync_log(SyncLog& log, std::chrono::milliseconds wait = k_sync_log_flush_wait);
std::vector<std::string> sync_log_tail(SyncLog& log, std::size_t count);

}  // namespace nt::sync_service
