#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace nt::test {

// A loopback server answering each request path (the query left out) with canned bytes,
// one connection at a time; a path it has no reply for is closed unanswered.
class CannedServer {
  public:
    using Reply = std::function<void(int fd)>;
    explicit CannedServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

    static Reply text(std::string bytes) {
        return [bytes](int fd) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
    }

  private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            ++requests_;
            const auto sp = request.find(' ');
            std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            path = path.substr(0, path.find('?'));
            const auto it = replies_.find(path);
            if (it != replies_.end())
                it->second(c);
            ::close(c);
        }
    }

    std::map<std::string, Reply> replies_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
};

}  // namespace nt::test
