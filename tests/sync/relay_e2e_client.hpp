#pragma once

// A sync client for the end-to-end tests: a session on a real library, carried over a real
// WebSocket to the test relay on its own thread, with a recording worker (every output but
// relay texts and frames is kept, in order). It reconnects after every ending until the
// relay's close code says to stop (4003, 4004, 4008 "device_limit", 4009, 4001 twice).
//
// The test thread touches the library only through with_library (the replica: its connection,
// content and vector), under the client's lock, which every session step holds too.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session_router.hpp"

namespace nt::sync::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class RelayE2eClient {
  public:
    RelayE2eClient(std::uint8_t n, int port, std::string token, std::string account)
        : who_(make_identity(n)), lib_(n), port_(port), token_(std::move(token)) {
        session_ = new_sync_session(
            new_sync_session_config(who_.id, who_.keys, account, "dev" + std::to_string(n), "1.0"));
    }
    ~RelayE2eClient() { stop(); }
    RelayE2eClient(const RelayE2eClient&) = delete;
    RelayE2eClient& operator=(const RelayE2eClient&) = delete;

    const DeviceId& id() const { return who_.id; }

    void start() {
        thread_ = std::thread([this] {
            asio::post(io_, [this] { dial(); });
            auto guard = asio::make_work_guard(io_);
            io_.run();
        });
    }
    void stop() {
        if (!thread_.joinable())
            return;
        asio::post(io_, [this] {
            stopping_ = true;
            if (ws_)
                beast::get_lowest_layer(*ws_).close();
            io_.stop();
        });
        thread_.join();
    }

    template <typename F>
    auto with_library(F&& f) {
        std::lock_guard hold(mutex_);
        return f(lib_.replica);
    }
    template <typename F>
    auto with_session(F&& f) {
        std::lock_guard hold(mutex_);
        return f(*session_);
    }

    void act(SessionAction a) {
        asio::post(io_, [this, a = std::move(a)] { step_action(a); });
    }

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
    // The close code that ended the client, once it stopped for good.
    std::optional<std::uint16_t> stopped_with() const {
        const int c = stop_code_.load();
        return c < 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(c));
    }
    int connections() const { return opened_.load(); }

  private:
    Identity who_;
    LibraryDevice lib_;
    int port_;
    std::string token_;
    std::unique_ptr<SyncSession> session_;
    std::mutex mutex_;
    std::vector<SessionOutput> events_;
    std::atomic<int> stop_code_{-1};
    std::atomic<int> opened_{0};

    asio::io_context io_;
    std::thread thread_;
    std::optional<websocket::stream<beast::tcp_stream>> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<bool, std::vector<std::uint8_t>>> out_;  // (text?, bytes)
    bool writing_ = false;
    bool open_ = false;
    bool stopping_ = false;
    bool auth_retry_ = false;
    bool pump_posted_ = false;
    std::uint64_t generation_ = 0;
    std::optional<asio::steady_timer> tick_;

    std::uint64_t now() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }

    void deliver(std::vector<SessionOutput> outs) {
        for (auto& o : outs) {
            if (auto* t = std::get_if<output::RelayText>(&o)) {
                if (open_)
                    out_.emplace_back(true, std::vector<std::uint8_t>(t->text.begin(), t->text.end()));
            } else if (auto* b = std::get_if<output::RelayBinary>(&o)) {
                if (open_)
                    out_.emplace_back(false, std::move(b->bytes));
            } else {
                std::lock_guard hold(mutex_);
                events_.push_back(std::move(o));
            }
        }
        write_next();
        bool busy = false;
        {
            std::lock_guard hold(mutex_);
            busy = session_peers_busy(*session_);
        }
        if (busy && open_ && !pump_posted_) {
            pump_posted_ = true;
            asio::post(io_, [this, g = generation_] {
                pump_posted_ = false;
                if (g == generation_ && open_)
                    step(input::Pump{});
            });
        }
    }

    void step(const SessionInput& in) {
        std::vector<SessionOutput> outs;
        {
            std::lock_guard hold(mutex_);
            outs = handle_session_input(*session_, lib_, now(), in);
        }
        deliver(std::move(outs));
    }
    void step_action(const SessionAction& a) {
        std::vector<SessionOutput> outs;
        {
            std::lock_guard hold(mutex_);
            outs = handle_session_user_action(*session_, lib_, now(), a);
        }
        deliver(std::move(outs));
    }

    void dial() {
        if (stopping_ || stop_code_.load() >= 0)
            return;
        const auto g = ++generation_;
        step(input::Connecting{});
        ws_.emplace(io_);
        ws_->read_message_max(1'048'640);
        ws_->set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
            req.set(beast::http::field::authorization, "Bearer " + token_);
            req.set("X-Noral-Proto", "2");
        }));
        auto& tcp = beast::get_lowest_layer(*ws_);
        tcp.expires_after(std::chrono::seconds(10));
        tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(port_)),
                          [this, g](beast::error_code ec) {
                              if (g != generation_)
                                  return;
                              if (ec)
                                  return ended(g, std::nullopt, std::nullopt);
                              beast::get_lowest_layer(*ws_).socket().set_option(
                                  asio::ip::tcp::no_delay(true));
                              ws_->async_handshake("127.0.0.1:" + std::to_string(port_), "/v1/sync",
                                                   [this, g](beast::error_code ec2) {
                                                       if (g != generation_)
                                                           return;
                                                       if (ec2)
                                                           return ended(g, std::nullopt, std::nullopt);
                                                       opened(g);
                                                   });
                          });
    }

    void opened(std::uint64_t g) {
        beast::get_lowest_layer(*ws_).expires_never();
        open_ = true;
        ++opened_;
        step(input::Connected{});
        read(g);
        tick_.emplace(io_);
        schedule_tick(g);
    }

    void schedule_tick(std::uint64_t g) {
        tick_->expires_after(std::chrono::milliseconds(500));
        tick_->async_wait([this, g](beast::error_code ec) {
            if (ec || g != generation_ || !open_)
                return;
            step(input::Tick{});
            schedule_tick(g);
        });
    }

    void read(std::uint64_t g) {
        ws_->async_read(buffer_, [this, g](beast::error_code ec, std::size_t) {
            if (g != generation_)
                return;
            if (ec) {
                if (ec == websocket::error::closed) {
                    const auto& r = ws_->reason();
                    return ended(g, static_cast<std::uint16_t>(r.code), std::string(r.reason.c_str()));
                }
                return ended(g, std::nullopt, std::nullopt);
            }
            const auto data = buffer_.cdata();
            const auto* p = static_cast<const std::uint8_t*>(data.data());
            if (ws_->got_text()) {
                const std::string text(reinterpret_cast<const char*>(p), data.size());
                buffer_.consume(buffer_.size());
                const bool welcome = is_relay_welcome(text);
                step(input::RelayText{text});
                if (welcome)
                    auth_retry_ = false;
            } else {
                const std::vector<std::uint8_t> bytes(p, p + data.size());
                buffer_.consume(buffer_.size());
                step(input::RelayBinary{bytes});
            }
            if (open_ && g == generation_)
                read(g);
        });
    }

    void write_next() {
        if (writing_ || out_.empty() || !open_)
            return;
        writing_ = true;
        const auto g = generation_;
        ws_->text(out_.front().first);
        ws_->async_write(asio::buffer(out_.front().second), [this, g](beast::error_code ec, std::size_t) {
            if (g != generation_)
                return;
            writing_ = false;
            if (ec) {
                beast::get_lowest_layer(*ws_).close();
                return;
            }
            out_.pop_front();
            write_next();
        });
    }

    void ended(std::uint64_t g, std::optional<std::uint16_t> code, std::optional<std::string> reason) {
        if (g != generation_)
            return;
        ++generation_;
        open_ = false;
        writing_ = false;
        out_.clear();
        if (tick_)
            tick_->cancel();
        if (ws_)
            beast::get_lowest_layer(*ws_).close();
        step(input::Closed{code.has_value(), code.value_or(0), reason});
        if (code) {
            const bool stop = *code == 4003 || *code == 4004 || *code == 4009 ||
                              (*code == 4008 && reason == "device_limit") || (*code == 4001 && auth_retry_);
            if (*code == 4001)
                auth_retry_ = true;
            if (stop) {
                stop_code_ = *code;
                return;
            }
        }
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
        timer->async_wait([this, timer](beast::error_code) { dial(); });
    }
};

}  // namespace nt::sync::testing
