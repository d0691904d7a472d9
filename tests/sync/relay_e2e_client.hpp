#pragma once

// A sync client for the end-to-end tests, put together as the application does: a session on
// a real library behind the session lock, the relay connection task (run_relay_connection) on
// the asynchronous runtime with session steps on the blocking pool and the system clock, and a
// recording worker that keeps every event the task sends it, in order.
//
// The test thread touches the library only through with_library (the replica: its connection,
// content and vector), under the session lock, which every session step holds too.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_asio.hpp"
#include "session_router.hpp"
#include "sync/net_clock.hpp"
#include "sync/net_task.hpp"
#include "sync/net_tls.hpp"
#include "sync/net_types.hpp"

namespace nt::sync::testing {

class RelayE2eClient {
  public:
    RelayE2eClient(std::uint8_t n, std::string relay_url, std::string token, std::string account,
                   RelayTlsConfig tls = {})
        : who_(make_identity(n)), url_(std::move(relay_url)), token_(std::move(token)), tls_(std::move(tls)) {
        shared_ = std::make_shared<SharedSession>();
        shared_->session = new_sync_session(
            new_sync_session_config(who_.id, who_.keys, account, "dev" + std::to_string(n), "1.0"));
        auto lib = std::make_unique<LibraryDevice>(n);
        lib_ = lib.get();
        shared_->env = std::move(lib);
    }
    ~RelayE2eClient() {
        stop();
        runtime_.stop_and_join();
    }
    RelayE2eClient(const RelayE2eClient&) = delete;
    RelayE2eClient& operator=(const RelayE2eClient&) = delete;

    const DeviceId& id() const { return who_.id; }

    void start() {
        auto [command_sender, command_receiver] = make_command_channel();
        auto [worker_sender, worker_receiver] = make_worker_channel();
        commands_ = command_sender;
        RelayTaskParts parts;
        parts.config.relay_url = url_;
        parts.credentials = [token = token_](bool)
            -> boost::asio::awaitable<std::expected<std::string, std::string>> { co_return token; };
        parts.session = shared_;
        parts.pool = &pool_;
        parts.clock = &clock_;
        parts.commands = std::move(command_receiver);
        parts.worker = std::move(worker_sender);
        parts.tls = tls_;
        task_ = spawn_future(runtime_, run_relay_connection(std::move(parts)));
        worker_ = std::thread([this, events = std::move(worker_receiver)]() mutable { record(events); });
    }
    void stop() {
        if (!worker_.joinable())
            return;
        send_sync_stop_command(commands_);
        if (task_.valid())
            task_.wait_for(std::chrono::seconds(20));
        worker_done_ = true;
        worker_.join();
    }

    template <typename F>
    auto with_library(F&& f) {
        std::lock_guard hold(shared_->mutex);
        return f(lib_->replica);
    }
    template <typename F>
    auto with_session(F&& f) {
        std::lock_guard hold(shared_->mutex);
        return f(*shared_->session);
    }

    void act(SessionAction a) { send_sync_command(commands_, std::move(a)); }

    std::vector<SessionOutput> events() {
        std::lock_guard hold(mutex_);
        return events_;
    }
    std::string phase() {
        std::lock_guard hold(mutex_);
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (std::holds_alternative<output::PhaseChanged>(*it))
                return describe(*it);
        return "none";
    }
    std::vector<std::optional<std::uint16_t>> close_codes() {
        std::lock_guard hold(mutex_);
        return close_codes_;
    }
    std::optional<StopReason> stopped() {
        std::lock_guard hold(mutex_);
        return stopped_;
    }

  private:
    Identity who_;
    std::string url_;
    std::string token_;
    RelayTlsConfig tls_;
    std::shared_ptr<SharedSession> shared_;
    LibraryDevice* lib_ = nullptr;

    SystemNetClock clock_;
    // The runtime outlives the pool, and the destructor stops it first: a job that outlasts
    // the stop posts its result into the stopped loop, never into a freed one.
    Runtime runtime_{2};
    BlockingPool pool_{2};
    CommandSender commands_;
    std::future<TaskResult<void>> task_;
    std::thread worker_;
    std::atomic<bool> worker_done_{false};

    std::mutex mutex_;
    std::vector<SessionOutput> events_;
    std::vector<std::optional<std::uint16_t>> close_codes_;
    std::optional<StopReason> stopped_;

    void record(WorkerReceiver& events) {
        while (true) {
            auto event = events.try_receive();
            if (!event) {
                if (worker_done_)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard hold(mutex_);
            if (auto* out = std::get_if<SessionOutput>(&*event))
                events_.push_back(std::move(*out));
            else if (auto* closed = std::get_if<client_event::ConnectionClosed>(&*event))
                close_codes_.push_back(closed->code);
            else if (auto* stop = std::get_if<client_event::ClientStopped>(&*event))
                stopped_ = stop->reason;
        }
    }
};

}  // namespace nt::sync::testing
