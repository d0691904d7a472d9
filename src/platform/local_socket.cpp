#include "platform/local_socket.hpp"
#include "core/result.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nt::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<SocketError> fail(SocketProblem problem, std::string message) {
    return std::unexpected(SocketError{problem, std::move(message)});
}

std::unexpected<SocketError> fail_errno(std::string_view what, int error) {
    std::string m(what);
    m += ": ";
    m += std::strerror(error);
    return fail(SocketProblem::failed, std::move(m));
}

class Deadline {
  public:
    explicit Deadline(Timeout timeout)
        : endless_(timeout.count() < 0), end_(Clock::now() + std::max(timeout, Timeout(0))) {}

    // Milliseconds for poll: -1 without end, 0 once passed.
    int poll_ms() const {
        if (endless_)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }

  private:
    bool endless_;
    Clock::time_point end_;
};

SocketResult<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // An empty name would bind in the abstract namespace, which has no access control.
    if (text.empty() || text.find('\0') != std::string::npos)
        return fail(SocketProblem::failed, "the socket path is empty or holds a NUL");
    if (text.size() >= sizeof addr.sun_path)
        return fail(SocketProblem::failed, "the socket path " + text + " is too long (" +
                                               std::to_string(text.size()) + " bytes, at most " +
                                               std::to_string(sizeof addr.sun_path - 1) + ")");
    std::memcpy(addr.sun_path, text.data(), text.size());
    return addr;
}

SocketResult<UniqueFd> new_socket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail_errno("cannot create a socket", errno);
    return fd;
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Blocking connect bounded by SO_SNDTIMEO, which Linux applies to a connect that waits for
// room in the listener's backlog.
int connect_with_timeout(int fd, const sockaddr_un& addr, Timeout timeout) {
    if (timeout.count() >= 0) {
        timeval tv{};
        const auto ms = std::max<long long>(timeout.count(), 1);
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    const int error = rc == 0 ? 0 : errno;
    timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return error;
}

SocketResult<bool> wait_for(int fd, short events, const Deadline& deadline, int wake_fd) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    for (;;) {
        const int rc = ::poll(fds, count, deadline.poll_ms());
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno("waiting on a socket failed", errno);
        }
        if (rc == 0)
            return fail(SocketProblem::timed_out, "the other end did not answer in time");
        if (count == 2 && fds[1].revents != 0)
            return false;
        return true;
    }
}

std::string other_user_text(std::optional<uid_t> uid) {
    return uid ? "the other end runs as uid " + std::to_string(*uid) + ", not as this user"
               : std::string("the other end's user cannot be told");
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

SocketResult<UniqueFd> listen_local(const std::filesystem::path& path, int backlog) {
    const auto addr = NT_TRY(address_of(path));
    auto fd = NT_TRY(new_socket());
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    if (::bind(fd.get(), sa, sizeof addr) != 0) {
        if (errno != EADDRINUSE)
            return fail_errno("cannot bind the socket " + path.string(), errno);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return fail_errno("cannot bind the socket " + path.string(), errno);
        if (!S_ISSOCK(st.st_mode))
            return fail(SocketProblem::failed,
                        path.string() + " exists and is not a socket; it is left alone");
        // Only a socket nobody answers on is a leftover that may go.
        auto probe = NT_TRY(new_socket());
        const int error = connect_with_timeout(probe.get(), addr, Timeout(1000));
        if (error == 0)
            return fail(SocketProblem::failed,
                        "another process already listens on " + path.string());
        if (error != ECONNREFUSED)
            return fail_errno("cannot tell whether " + path.string() + " is in use", error);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail_errno("cannot remove the stale socket " + path.string(), errno);
        if (::bind(fd.get(), sa, sizeof addr) != 0)
            return fail_errno("cannot bind the socket " + path.string(), errno);
    }
    // The folder is private already; the mode keeps the socket so when the folder is not.
    if (::chmod(path.c_str(), 0600) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail_errno("cannot restrict the socket " + path.string(), error);
    }
    if (::listen(fd.get(), backlog) != 0 || !set_nonblocking(fd.get())) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail_errno("cannot listen on " + path.string(), error);
    }
    return fd;
}

SocketResult<UniqueFd> accept_local(int listen_fd) {
    int raw;
    do {
        raw = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
            return fail(SocketProblem::timed_out, "no connection is waiting");
        return fail_errno("cannot accept a connection", errno);
    }
    UniqueFd fd(raw);
    const auto uid = peer_uid(fd.get());
    if (!uid || *uid != ::geteuid())
        return fail(SocketProblem::other_user, other_user_text(uid));
    return fd;
}

SocketResult<bool> wait_readable(int fd, Timeout timeout, int wake_fd) {
    return wait_for(fd, POLLIN, Deadline(timeout), wake_fd);
}

SocketResult<UniqueFd> connect_local(const std::filesystem::path& path, Timeout timeout) {
    auto addr = NT_TRY(address_of(path));
    auto fd = NT_TRY(new_socket());
    const int error = connect_with_timeout(fd.get(), addr, timeout);
    if (error == ENOENT || error == ECONNREFUSED)
        return fail(SocketProblem::nobody_listening, "nobody listens on " + path.string());
    if (error == EAGAIN || error == EINPROGRESS)
        return fail(SocketProblem::timed_out, "the listener on " + path.string() + " is busy");
    if (error != 0)
        return fail_errno("cannot connect to " + path.string(), error);
    const auto uid = peer_uid(fd.get());
    if (!uid || *uid != ::geteuid())
        return fail(SocketProblem::other_user, other_user_text(uid));
    if (!set_nonblocking(fd.get()))
        return fail_errno("cannot set up the connection", errno);
    return fd;
}

SocketResult<void> send_all(int fd, std::string_view data, Timeout timeout) {
    const Deadline deadline(timeout);
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            NT_TRY(wait_for(fd, POLLOUT, deadline, -1));
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return fail(SocketProblem::closed, "the other end closed the connection");
        return fail_errno("cannot send on the socket", errno);
    }
    return {};
}

SocketResult<std::string> LineReader::read_line(std::size_t max_bytes, Timeout timeout) {
    const Deadline deadline(timeout);
    std::size_t searched = 0;
    for (;;) {
        const auto newline = buffer_.find('\n', searched);
        if (newline != std::string::npos) {
            if (newline > max_bytes)
                return fail(SocketProblem::too_long, "the line is too long");
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        searched = buffer_.size();
        if (buffer_.size() > max_bytes)
            return fail(SocketProblem::too_long, "the line is too long");
        char chunk[16384];
        const std::size_t room = std::min(sizeof chunk, max_bytes + 1 - buffer_.size());
        const ssize_t n = ::recv(fd_, chunk, room, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return fail(SocketProblem::closed, "the other end closed the connection");
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            NT_TRY(wait_for(fd_, POLLIN, deadline, -1));
            continue;
        }
        if (errno == ECONNRESET)
            return fail(SocketProblem::closed, "the other end closed the connection");
        return fail_errno("cannot read from the socket", errno);
    }
}

}  // namespace nt::platform
