#pragma once

// Unix stream sockets between the programs of one user: the instance channel, the capture
// pipe and the relays. Only sockets with a path in the file system are used (never the
// abstract namespace, which has no permissions), and both ends check that the other end runs
// as the same user.
//
// Every descriptor is close-on-exec. Connected and accepted descriptors are non-blocking;
// reads and writes wait with poll up to a time-out.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nt::platform {

// Owns one file descriptor and closes it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

enum class SocketProblem : std::uint8_t {
    // No socket at the path, or a socket nobody listens on.
    nobody_listening,
    // The other end runs as another user.
    other_user,
    timed_out,
    // The other end closed the connection before the expected data came.
    closed,
    // A line longer than the reader accepts.
    too_long,
    failed,
};

struct SocketError {
    SocketProblem problem = SocketProblem::failed;
    std::string message;
};

template <typename T>
using SocketResult = std::expected<T, SocketError>;

// A negative time-out waits without end.
using Timeout = std::chrono::milliseconds;

// The uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd);

// Binds and listens on path. The socket file is made 0600. A socket file left behind by a
// process that ended is removed, but only once a connection attempt showed that nobody
// answers on it; any other kind of file at the path is left alone and refused. The listening
// descriptor is non-blocking.
SocketResult<UniqueFd> listen_local(const std::filesystem::path& path, int backlog = 16);

// Accepts one waiting connection (timed_out when none waits) and refuses (closes) it when
// the peer is another user.
SocketResult<UniqueFd> accept_local(int listen_fd);

// Waits until fd is readable (true) or wake_fd, when given, is readable (false).
SocketResult<bool> wait_readable(int fd, Timeout timeout, int wake_fd = -1);

// Connects to the socket at path and refuses the listener when it runs as another user.
SocketResult<UniqueFd> connect_local(const std::filesystem::path& path, Timeout timeout);

// Writes all of data.
SocketResult<void> send_all(int fd, std::string_view data, Timeout timeout);

// Reads newline-terminated lines from one connection.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its "\n". A line longer than max_bytes is too_long (the
    // connection should then be dropped); the end of the stream before a newline is
    // closed.
    SocketResult<std::string> read_line(std::size_t max_bytes, Timeout timeout);

  private:
    int fd_;
    std::string buffer_;
};

}  // namespace nt::platform
