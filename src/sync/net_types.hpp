#pragma once

// What a sync client's relay connection, its reconnect task and its worker share: the
// connection settings, how a connection ended, why the task stopped, the events the worker
// receives, and the two channels between the application, the task and the worker.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/session_types.hpp"

namespace nt::sync {

using namespace std::chrono_literals;

struct ConnectionConfig {
    std::string relay_url;
    std::chrono::nanoseconds initial_backoff = 1s;
    std::chrono::nanoseconds max_backoff = 300s;
    std::chrono::nanoseconds busy_backoff = 30s;
    std::chrono::nanoseconds keepalive_interval = 30s;
    std::chrono::nanoseconds tick_interval = 1s;
    double message_rate = 15.0;
    double message_burst = 15.0;
    double bytes_per_minute = 25'165'824.0;
    double byte_burst = 8'388'608.0;
};

// Limits of one attempt, so that a relay or network that stops answering can neither hang
// the client nor keep it from stopping.
inline constexpr std::chrono::seconds k_lookup_time_limit{30};
inline constexpr std::chrono::seconds k_tcp_connect_time_limit{10};  // per address
inline constexpr std::chrono::seconds k_tls_time_limit{30};
inline constexpr std::chrono::seconds k_upgrade_time_limit{30};
// An opened socket on which the relay never says welcome is given up.
inline constexpr std::chrono::seconds k_welcome_time_limit{30};
// How long a closing send may take before the socket is simply dropped.
inline constexpr std::chrono::seconds k_close_send_limit{1};

// Incoming message and frame limit: a relay frame (1 MiB) and its envelope, with room.
inline constexpr std::size_t k_relay_message_limit = 1'048'640;
inline constexpr std::size_t k_relay_socket_buffer = 131'072;

namespace connection_end {
// A stop command arrived, or the command channel closed.
struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
};
// The attempt failed before the socket opened.
struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
};
// The socket had opened and is gone; code and reason only from the relay's close frame.
struct Closed {
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
    friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace connection_end
using ConnectionEnd =
    std::variant<connection_end::Stop, connection_end::Failed, connection_end::Closed>;

enum class StopReason : std::uint8_t { Shutdown, Auth, Revoked, UpdateNeeded, DeviceLimit, Replaced };

// The connection task's own reports to the worker. An attempt that failed before opening is
// told as the session's relay Error output with the failure text (connection_failed_event).
namespace client_event {
struct ConnectionClosed {
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
    friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
};
struct ReconnectScheduled {
    std::chrono::nanoseconds wait{};
    friend bool operator==(const ReconnectScheduled&, const ReconnectScheduled&) = default;
};
struct ClientStopped {
    StopReason reason = StopReason::Shutdown;
    friend bool operator==(const ClientStopped&, const ClientStopped&) = default;
};
}  // namespace client_event
using ClientEvent = std::variant<SessionOutput, client_event::ConnectionClosed,
                                 client_event::ReconnectScheduled, client_event::ClientStopped>;

inline ClientEvent connection_failed_event(std::string text) {
    return SessionOutput(output::Error{.kind = SessionErrorKind::RelayError, .text = std::move(text)});
}

// ---- Channels -------------------------------------------------------------------------------

// An unbounded first-in first-out channel fed from any thread and read by one task. It closes
// when its receiver closes it or goes, or when its last sender goes; items already queued are
// still received after the last sender went.
template <typename T>
class Channel {
  public:
    bool push(T item) {
        std::unique_lock hold(mutex_);
        if (closed_)
            return false;
        items_.push_back(std::move(item));
        notify(hold);
        return true;
    }
    void close() {
        std::unique_lock hold(mutex_);
        if (closed_)
            return;
        closed_ = true;
        notify(hold);
    }
    bool closed() const {
        std::lock_guard hold(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard hold(mutex_);
        return items_.size();
    }
    std::optional<T> try_pop() {
        std::lock_guard hold(mutex_);
        if (items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // Resumes once some queued item satisfies the test, or the channel is closed; takes
    // nothing. It honours the awaiting coroutine's cancellation (throws operation_aborted).
    template <typename Pred>
    boost::asio::awaitable<void> wait_until_any(Pred pred) {
        namespace asio = boost::asio;
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(boost::system::error_code)>(
            [this, pred = std::move(pred)](auto handler) mutable {
                auto executor = asio::get_associated_executor(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto waiter = std::make_shared<Waiter>();
                waiter->test = [pred = std::move(pred)](const std::deque<T>& items) {
                    for (const T& item : items)
                        if (pred(item))
                            return true;
                    return false;
                };
                waiter->complete = [handler = std::move(handler),
                                    executor](boost::system::error_code ec) mutable {
                    asio::post(executor, [handler = std::move(handler), ec]() mutable {
                        std::move(handler)(ec);
                    });
                };
                std::unique_lock hold(mutex_);
                if (closed_ || waiter->test(items_)) {
                    waiter->waiting = false;
                    auto complete = std::move(waiter->complete);
                    hold.unlock();
                    complete({});
                    return;
                }
                waiters_.push_back(waiter);
                if (slot.is_connected()) {
                    slot.assign([this, waiter](asio::cancellation_type) {
                        std::unique_lock inner(mutex_);
                        if (!waiter->waiting)
                            return;
                        waiter->waiting = false;
                        std::erase(waiters_, waiter);
                        auto complete = std::move(waiter->complete);
                        inner.unlock();
                        complete(asio::error::operation_aborted);
                    });
                }
            },
            asio::use_awaitable);
    }
    // Resumes once an item is queued or the channel is closed.
    boost::asio::awaitable<void> wait_ready() {
        return wait_until_any([](const T&) { return true; });
    }
    // The next item, or nothing once the channel is closed and empty.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto item = try_pop())
                co_return item;
            if (closed())
                co_return std::nullopt;
            co_await wait_ready();
        }
    }

  private:
    struct Waiter {
        std::function<bool(const std::deque<T>&)> test;
        std::move_only_function<void(boost::system::error_code)> complete;
        bool waiting = true;
    };
    void notify(std::unique_lock<std::mutex>& hold) {
        std::vector<std::move_only_function<void(boost::system::error_code)>> ready;
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (closed_ || (*it)->test(items_)) {
                (*it)->waiting = false;
                ready.push_back(std::move((*it)->complete));
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
        hold.unlock();
        for (auto& complete : ready)
            complete({});
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The sending side; copies share one count, and the channel closes when the last goes.
template <typename T>
class ChannelSender {
  public:
    ChannelSender() = default;
    explicit ChannelSender(std::shared_ptr<Channel<T>> channel)
        : channel_(channel), token_(std::shared_ptr<void>(nullptr, [channel](void*) {
              channel->close();
          })) {}
    bool send(T item) const { return channel_ && channel_->push(std::move(item)); }
    bool closed() const { return !channel_ || channel_->closed(); }
    explicit operator bool() const { return channel_ != nullptr; }

  private:
    std::shared_ptr<Channel<T>> channel_;
    std::shared_ptr<void> token_;
};

// The receiving side, for one task; the channel closes when it goes.
template <typename T>
class ChannelReceiver {
  public:
    ChannelReceiver() = default;
    explicit ChannelReceiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            if (channel_)
                channel_->close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~ChannelReceiver() {
        if (channel_)
            channel_->close();
    }
    Channel<T>& channel() { return *channel_; }
    std::optional<T> try_receive() { return channel_->try_pop(); }
    boost::asio::awaitable<std::optional<T>> receive() { return channel_->receive(); }
    void close() { channel_->close(); }
    bool closed() const { return channel_->closed(); }

  private:
    std::shared_ptr<Channel<T>> channel_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
    auto channel = std::make_shared<Channel<T>>();
    return {ChannelSender<T>(channel), ChannelReceiver<T>(channel)};
}

// The stop command: ends the connection task.
struct StopCommand {
    friend bool operator==(const StopCommand&, const StopCommand&) = default;
};
using SyncCommand = std::variant<SessionAction, StopCommand>;
using CommandSender = ChannelSender<SyncCommand>;
using CommandReceiver = ChannelReceiver<SyncCommand>;
using WorkerSender = ChannelSender<ClientEvent>;
using WorkerReceiver = ChannelReceiver<ClientEvent>;

inline std::pair<CommandSender, CommandReceiver> make_command_channel() {
    return make_channel<SyncCommand>();
}
inline std::pair<WorkerSender, WorkerReceiver> make_worker_channel() {
    return make_channel<ClientEvent>();
}

// Queues the action for the connection task; false when that task has ended (the action is
// dropped).
inline bool send_sync_command(const CommandSender& sender, SessionAction action) {
    return sender.send(SyncCommand(std::move(action)));
}
// Asks the connection task to stop, unless it has already ended.
inline void send_sync_stop_command(const CommandSender& sender) {
    static_cast<void>(sender.send(SyncCommand(StopCommand{})));
}

// ---- What a connection is lent by its task --------------------------------------------------

// The account token for the relay, or an error text; `refresh` asks for a renewed one.
using CredentialsSource =
    std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(bool refresh)>;

// The send budget every socket send waits on (the task's pacer).
class SendBudget {
  public:
    virtual ~SendBudget() = default;
    // Returns once one message and `byte_cost` bytes may be sent.
    virtual boost::asio::awaitable<void> wait_for_send_budget(std::uint64_t byte_cost) = 0;
    // The device count of the latest session step (this device and the online others).
    virtual void set_device_count(std::uint64_t count) = 0;
};

}  // namespace nt::sync
