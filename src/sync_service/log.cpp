/*
 * Stamps lines with the UTC time, keeps the newest in a ring and passes them through a bounded
 * channel to one background thread, which appends them to the log file in batches. Ring and queue
 * change under the channel's one lock, so both hold the lines in the same order. The first append
 * starts the thread. A flush request travels down the same queue as the lines, so its answer comes
 * after the lines queued before it were handed to the file. Reading the log back flushes first,
 * then reads the files, or the ring when neither can be read.
 */
#include "sync_service/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/time.hpp"
#include "core/utf8.hpp"

namespace nt::sync_service {

namespace fs = std::filesystem;

std::string format_log_time(std::chrono::system_clock::time_point at) {
    return format_datetime_utc(std::chrono::floor<std::chrono::seconds>(at));
}

std::string short_device_id(const sync::DeviceId& id) { return sync::uuid_text(id).substr(0, 8); }

namespace detail {

LogChannel::Offer LogChannel::try_push(LogMessage message) {
    return try_push(std::move(message), [](const LogMessage&) {});
}

LogChannel::Offer LogChannel::push_until(LogMessage message,
                                         std::chrono::steady_clock::time_point deadline) {
    std::unique_lock hold(mutex_);
    // False means the deadline passed with the queue still full and the channel open. A close ends
    // the wait too, so closed_ has to be looked at before the push.
    if (!writable_.wait_until(hold, deadline,
                              [&] { return closed_ || items_.size() < k_sync_log_channel; }))
        return Offer::full;
    if (closed_)
        return Offer::closed;
    items_.push_back(std::move(message));
    readable_.notify_one();
    return Offer::queued;
}

std::optional<LogMessage> LogChannel::pop_wait() {
    std::unique_lock hold(mutex_);
    readable_.wait(hold, [&] { return closed_ || !items_.empty(); });
    if (items_.empty())
        return std::nullopt;
    LogMessage out = std::move(items_.front());
    items_.pop_front();
    writable_.notify_one();
    return out;
}

bool LogChannel::pop_all_wait(std::deque<LogMessage>& out) {
    std::unique_lock hold(mutex_);
    readable_.wait(hold, [&] { return closed_ || !items_.empty(); });
    if (items_.empty())
        return false;
    // The swap puts the caller's deque in the queue's place, so a message left in it would be
    // queued a second time. The whole capacity comes free at once, hence every waiting sender is
    // woken and not just one.
    items_.swap(out);
    writable_.notify_all();
    return true;
}

// Messages already queued stay and can still be taken; only new ones are refused. Readers and
// senders are both woken, since each of their waits also ends on closed_.
void LogChannel::close() {
    std::lock_guard hold(mutex_);
    closed_ = true;
    readable_.notify_all();
    writable_.notify_all();
}

// The remembered size saves measuring the file for each batch. It is set only after a batch was
// written and closed without error; each failure clears it, so that the next call measures the
// file again instead of relying on a count that a partial write made wrong.
std::error_code append_log_file_batch(LogFileState& state, std::string_view bytes) {
    std::error_code ec;
    std::uint64_t size = 0;
    if (state.size) {
        size = *state.size;
    } else {
        const auto length = fs::file_size(state.path, ec);
        // A file that cannot be measured, such as one not created yet, counts as empty.
        size = ec ? 0 : length;
        ec.clear();
    }
    // With a limit of 262144 and 262000 bytes in the file, a batch of 144 still fits and one of
    // 145 moves the file aside first. An empty file is never moved, so a batch larger than the
    // limit goes into it whole.
    if (size > 0 && size + bytes.size() > state.limit) {
        fs::path older = state.path;
        older += ".1";
        // rename replaces an earlier ".1" file, so one older file is kept at most.
        if (::rename(state.path.c_str(), older.c_str()) != 0) {
            state.size.reset();
            return std::error_code(errno, std::generic_category());
        }
        size = 0;
    }
    if (state.path.has_parent_path()) {
        fs::create_directories(state.path.parent_path(), ec);
        if (ec) {
            state.size.reset();
            return ec;
        }
    }
    // Opened anew for each batch: after a rename, O_CREAT starts the fresh file. The mode counts
    // only when the file is created.
    const int fd = ::open(state.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.size.reset();
        return std::error_code(errno, std::generic_category());
    }
    std::size_t written = 0;
    // write may take fewer bytes than asked, or be interrupted before it takes any; the loop goes
    // on from what was written.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Kept before close, which may set errno itself.
            const int error = errno;
            ::close(fd);
            state.size.reset();
            return std::error_code(error, std::generic_category());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        state.size.reset();
        return std::error_code(errno, std::generic_category());
    }
    state.size = size + bytes.size();
    return {};
}

namespace {

// The flag changes under the mutex its waiter checks it under, so the wake cannot fall between
// check and sleep. The shared pointer keeps the request alive even when the waiter has timed out
// and gone.
void release(const std::shared_ptr<LogFlush>& flush) {
    std::lock_guard hold(flush->mutex);
    flush->done = true;
    flush->done_changed.notify_all();
}

void run_sync_log_writer(fs::path path, std::shared_ptr<LogChannel> channel,
                         std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
    LogFileState state{std::move(path), k_sync_log_limit, std::nullopt};
    std::deque<LogMessage> taken;
    while (channel->pop_all_wait(taken)) {
        std::string batch;
        std::vector<std::shared_ptr<LogFlush>> replies;
        auto take = [&](LogMessage& message) {
            if (auto* flush = std::get_if<std::shared_ptr<LogFlush>>(&message)) {
                replies.push_back(std::move(*flush));
                return;
            }
            // Read first: an exchange for every line would take the counter's cache line from
            // the appending threads each time.
            const std::uint64_t lost =
                dropped->load(std::memory_order_relaxed) > 0 ? dropped->exchange(0) : 0;
            // The exchange takes the whole count and sets it to zero, so each lost line is counted
            // in one notice. The notice stands before the next line taken.
            if (lost > 0) {
                batch += format_log_time(std::chrono::system_clock::now());
                batch += ' ';
                batch += std::to_string(lost);
                batch += " lines dropped: the log fell behind\n";
            }
            batch += std::get<std::string>(message);
            batch += '\n';
        };
        for (auto& message : taken)
            take(message);
        taken.clear();
        // The result is not looked at: a failed batch is not tried again, and the flushes below
        // are answered all the same. An answer thus means that the write was tried, not that it
        // succeeded.
        if (!batch.empty())
            static_cast<void>(append_log_file_batch(state, batch));
        for (const auto& reply : replies)
            release(reply);
    }
}

// A file read as text, ill-formed UTF-8 replaced; none when it cannot be read.
std::optional<std::string> read_log_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return utf8::to_valid(bytes);
}

// Splits at '\n' and drops one '\r' before it: "a\r\nb" gives "a" and "b". A final newline adds no
// empty line, while an empty line in the middle is kept. Text after the last newline is taken as
// it stands.
void split_lines(const std::string& text, std::vector<std::string>& out) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const bool last = end == std::string::npos;
        if (last)
            end = text.size();
        std::size_t stop = end;
        if (!last && stop > at && text[stop - 1] == '\r')
            --stop;
        out.push_back(text.substr(at, stop - at));
        at = last ? end : end + 1;
    }
}

}  // namespace
}  // namespace detail

SyncLog::SyncLog(fs::path path) : path_(std::move(path)) {}

SyncLog::~SyncLog() {
    // The close must come before the join: the writer leaves its loop only when the channel is
    // closed and drained.
    channel_->close();
    if (thread_.joinable())
        thread_.join();
}

void SyncLog::start_writer() {
    try {
        // The thread gets copies of the path and the shared pointers, so it never touches the
        // SyncLog itself.
        thread_ = std::thread([path = path_, channel = channel_, dropped = dropped_] {
            pthread_setname_np(pthread_self(), "sync-log");
            detail::run_sync_log_writer(path, channel, dropped);
        });
    } catch (const std::system_error&) {
        // Lines then stay in the ring only, for the rest of the run.
        channel_->close();
        return;
    }
    writing_.store(true, std::memory_order_release);
}

void SyncLog::append(std::chrono::system_clock::time_point at, std::string_view text) {
    // The time's text changes once a second: each thread keeps the last one it wrote.
    thread_local std::chrono::system_clock::time_point last_second{};
    thread_local std::array<char, 32> last_time{};
    thread_local std::size_t last_time_size = 0;
    const auto second = std::chrono::floor<std::chrono::seconds>(at);
    // The size is 0 only before a thread's first line; after that the text is made again only when
    // the second differs, in either direction.
    if (last_time_size == 0 || second != last_second) {
        const std::string formatted = format_log_time(at);
        last_time_size = std::min(formatted.size(), last_time.size());
        std::memcpy(last_time.data(), formatted.data(), last_time_size);
        last_second = second;
    }
    const std::size_t head = last_time_size + 1;
    const std::size_t size = head + text.size();
    std::string line;
    // The size handed to the callback can be the capacity (libstdc++ 12): it answers its own.
    line.resize_and_overwrite(size, [&](char* out, std::size_t) {
        std::memcpy(out, last_time.data(), last_time_size);
        out[last_time_size] = ' ';
        char* body = out + head;
        // Line breaks inside the text become spaces, so that one append is one line in the file
        // and split_lines gives it back as one.
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            body[i] = (c == '\r' || c == '\n') ? ' ' : c;
        }
        return size;
    });
    // Threads that append first at the same time meet at the mutex, and one of them starts the
    // writer. The fast flag is set even when the start failed, so it is not tried again.
    if (!started_fast_.load(std::memory_order_acquire)) {
        std::lock_guard started(started_mutex_);
        if (!started_) {
            started_ = true;
            start_writer();
        }
        started_fast_.store(true, std::memory_order_release);
    }
    // Runs under the channel's lock for every line, also when the channel is full or closed: the
    // ring then still has a line that the file will miss.
    const auto keep = [&](const detail::LogMessage& message) {
        ring_[ring_next_].assign(std::get<std::string>(message));
        ring_next_ = (ring_next_ + 1) % k_sync_log_ring;
        if (ring_count_ < k_sync_log_ring)
            ++ring_count_;
    };
    // Only a full channel counts as a loss; a closed one has no writer that could report the
    // number.
    if (channel_->try_push(std::move(line), keep) == detail::LogChannel::Offer::full)
        dropped_->fetch_add(1);
}

void SyncLog::flush(std::chrono::milliseconds wait) {
    if (!writing_.load(std::memory_order_acquire))
        return;
    // One deadline for the send and the answer: a writer stuck on a slow disk with a full
    // channel must not hold the caller longer than it asked for.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Shared with the writer, which may answer after this call has timed out and returned.
    auto request = std::make_shared<detail::LogFlush>();
    if (channel_->push_until(request, deadline) != detail::LogChannel::Offer::queued)
        return;
    std::unique_lock hold(request->mutex);
    request->done_changed.wait_until(hold, deadline, [&] { return request->done; });
}

std::vector<std::string> SyncLog::ring() const {
    return channel_->with_lock([&] {
        std::vector<std::string> lines;
        lines.reserve(ring_count_);
        // With 3 lines and the next slot 3, the oldest is (3 + 200 - 3) % 200 = 0. With a full
        // ring and the next slot 5 it is 5, the slot to be overwritten next. Adding the ring's
        // size first keeps the unsigned subtraction from wrapping.
        const std::size_t oldest = (ring_next_ + k_sync_log_ring - ring_count_) % k_sync_log_ring;
        for (std::size_t i = 0; i < ring_count_; ++i)
            lines.push_back(ring_[(oldest + i) % k_sync_log_ring]);
        return lines;
    });
}

std::vector<std::string> SyncLog::tail(std::size_t count) {
    flush(k_sync_log_flush_wait);
    fs::path older = path_;
    older += ".1";
    const auto current = detail::read_log_file(path_);
    const auto previous = detail::read_log_file(older);
    std::vector<std::string> lines;
    // The older file goes first, to keep the lines in order of age. The ring serves only when
    // neither file can be read; a readable but empty file gives no lines.
    if (current) {
        if (previous)
            detail::split_lines(*previous, lines);
        detail::split_lines(*current, lines);
    } else if (previous) {
        detail::split_lines(*previous, lines);
    } else {
        lines = ring();
    }
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

std::shared_ptr<SyncLog> new_sync_log(const fs::path& data_folder) {
    return std::make_shared<SyncLog>(data_folder / "sync.log");
}

void append_sync_log_line(SyncLog& log, std::chrono::system_clock::time_point at,
                          std::string_view text) {
    log.append(at, text);
}

void flush_sync_log(SyncLog& log, std::chrono::milliseconds wait) { log.flush(wait); }

std::vector<std::string> sync_log_tail(SyncLog& log, std::size_t count) { return log.tail(count); }

}  // namespace nt::sync_service
