#include "web/net_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nt::web {

namespace asio = boost::asio;

namespace {

struct LookupAnswer {
    int code = 0;
    std::vector<IpAddress> addresses;
};

LookupAnswer look_up(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    LookupAnswer answer;
    answer.code = ::getaddrinfo(host.c_str(), "0", &hints, &list);
    if (answer.code != 0)
        return answer;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (const auto ip = url::ip_address_of(a->ai_addr)) {
            bool seen = false;
            for (const auto& have : answer.addresses)
                seen = seen || have == *ip;
            if (!seen)
                answer.addresses.push_back(*ip);
        }
    }
    ::freeaddrinfo(list);
    return answer;
}

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, LookupAnswer)>;

// Where a lookup thread hands its answer over. The channel belongs to the waiting call and
// lives on the runtime; the thread reaches it only through here, under the lock, and the
// call takes it out (Claim) before the channel goes. So the thread never holds the channel
// itself: had it held the last reference, the channel would have been destroyed on the
// thread, after the runtime and the channel's service might have ended.
struct Mailbox {
    std::mutex mutex;
    Channel* channel = nullptr;

    // Held by the waiting call for as long as its channel lives.
    struct Claim {
        std::shared_ptr<Mailbox> box;
        ~Claim() {
            std::lock_guard lock(box->mutex);
            box->channel = nullptr;
        }
    };
};

// The threads the system resolver blocks on. A lookup goes to an idle thread when there is
// one and to a new thread otherwise, so a resolver that hangs holds only its own lookups
// and never delays another; a thread left idle for a while ends. Starting a thread for every
// lookup cost more than the lookup itself, four times per page fetch.
class LookupThreads {
  public:
    void post(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() <= idle_) {
            lock.unlock();
            ready_.notify_one();
            return;
        }
        lock.unlock();
        std::thread([this] { serve(); }).detach();
    }

  private:
    static constexpr auto k_idle_end = std::chrono::seconds(10);
    static constexpr std::size_t k_most_idle = 8;

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                if (idle_ >= k_most_idle)
                    return;
                ++idle_;
                const bool woken =
                    ready_.wait_for(lock, k_idle_end, [this] { return !jobs_.empty(); });
                --idle_;
                if (!woken)
                    return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
};

// Never destroyed: its threads may still be waiting when the process ends.
LookupThreads& lookup_threads() {
    static auto* threads = new LookupThreads;
    return *threads;
}

}  // namespace

std::string address_text(const IpAddress& address, bool brackets) {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
    if (address.v6 && brackets)
        return "[" + std::string(buffer) + "]";
    return buffer;
}

asio::awaitable<std::expected<std::vector<IpAddress>, LookupError>> resolve_public_addresses(
    std::string host, AddressCheck check, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    Channel channel(executor, 1);
    const Mailbox::Claim claim{std::make_shared<Mailbox>()};
    claim.box->channel = &channel;
    // The system resolver blocks; threads of its own keep it off the runtime and off the
    // blocking pool. A lookup that outlives its limit finishes there unheard (a lookup may
    // end long after the runtime has).
    lookup_threads().post([box = claim.box, host] {
        auto answer = look_up(host);
        std::lock_guard lock(box->mutex);
        if (box->channel != nullptr)
            box->channel->try_send(boost::system::error_code{}, std::move(answer));
    });
    asio::steady_timer timer(executor, limit);
    auto first = co_await (channel.async_receive(asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
    channel.close();
    if (first.index() != 0)
        co_return std::unexpected(
            LookupError{LookupError::Kind::timed_out, "looking up " + host + " took too long", {}});
    const std::optional<LookupAnswer> answer = std::move(std::get<0>(first));
    if (answer->code != 0)
        co_return std::unexpected(LookupError{LookupError::Kind::failed,
                                              host + ": " + ::gai_strerror(answer->code), {},
                                              answer->code == EAI_AGAIN});
    std::vector<IpAddress> kept;
    for (const auto& ip : answer->addresses)
        if (check(ip))
            kept.push_back(ip);
    if (kept.empty())
        co_return std::unexpected(LookupError{LookupError::Kind::not_public,
                                              NotPublic{host}.message(), host});
    co_return kept;
}

}  // namespace nt::web
