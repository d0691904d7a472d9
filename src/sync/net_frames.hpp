#pragma once

// The part of a relay connection that works over any WebSocket stream: the upgrade with its
// time limit, the opened socket's first step and the frames loop. The connection runs it over
// TCP (and TLS); the fuzz target runs it over Beast's test stream.
//
// Every asynchronous socket operation is started with a completion that holds the shared
// connection state, so that an operation given up on (its time ran out, or a stop came) may
// finish later without touching anything freed; giving up closes the lowest layer, which makes
// those operations end promptly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "sync/net_connection.hpp"

namespace nt::sync::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

// The outcome of one socket operation raced against its time limit and the stop command.
enum class Race : std::uint8_t { Done, TimedOut, Stopped };

inline bool is_stop_command(const SyncCommand& command) {
    return std::holds_alternative<StopCommand>(command);
}

// Waits for the first of: the operation's completion, the deadline, a stop (or closed command
// channel). The operation keeps running when it lost; the caller then closes its socket.
template <typename T>
asio::awaitable<Race> race_operation(Channel<T>& done, NetClock& clock, NetClock::time_point deadline,
                                     CommandReceiver& commands) {
    using namespace asio::experimental::awaitable_operators;
    if (done.size() > 0)
        co_return Race::Done;
    auto stop = commands.channel().wait_until_any(&is_stop_command);
    auto timer = clock.sleep_until(deadline);
    auto finished = done.wait_ready();
    auto first = co_await (std::move(finished) || std::move(timer) || std::move(stop));
    if (first.index() == 0)
        co_return Race::Done;
    co_return first.index() == 1 ? Race::TimedOut : Race::Stopped;
}

// The socket state one connection shares with its pending completions.
template <typename Ws>
struct SocketState {
    template <typename... Args>
    explicit SocketState(Args&&... args) : ws(std::forward<Args>(args)...) {}

    Ws ws;
    beast::flat_buffer read_buffer;
    // One completed read at a time; the next read starts only once the loop took it.
    struct ReadDone {
        error_code ec;
        bool text = false;
    };
    Channel<ReadDone> reads;
    bool read_pending = false;
    NetClock::time_point last_received{};
    NetClock* clock = nullptr;
};

template <typename Ws>
void close_lowest_layer(SocketState<Ws>& state) {
    error_code ignored;
    auto& lowest = beast::get_lowest_layer(state.ws);
    if constexpr (requires { lowest.socket(); }) {
        lowest.socket().shutdown(asio::socket_base::shutdown_both, ignored);
        lowest.socket().close(ignored);
    } else {
        lowest.close();
    }
}

// The WebSocket settings of every relay connection, the counting control callback included.
template <typename Ws>
void apply_relay_socket_settings(std::shared_ptr<SocketState<Ws>> const& state) {
    auto& ws = state->ws;
    ws.read_message_max(k_relay_message_limit);
    ws.write_buffer_bytes(k_relay_socket_buffer);
    ws.auto_fragment(false);
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws.set_option(none);
    SocketState<Ws>* raw = state.get();
    // Pings and pongs from the relay count as received (Beast answers pings by itself).
    ws.control_callback([raw](websocket::frame_type, beast::string_view) {
        raw->last_received = raw->clock->now();
    });
}

// The upgrade, within its time limit. Gives nothing when the socket opened, else the ending.
template <typename Ws>
asio::awaitable<std::optional<ConnectionEnd>> upgrade_relay_socket(
    std::shared_ptr<SocketState<Ws>> state, const RelayRequest& request, ConnectionParts& parts) {
    auto headers = request.headers;
    state->ws.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers)](websocket::request_type& message) {
            for (const auto& [name, value] : headers)
                message.set(name, value);
        }));
    auto response = std::make_shared<websocket::response_type>();
    auto done = std::make_shared<Channel<error_code>>();
    state->ws.async_handshake(*response, request.host_header, request.target,
                              [state, response, done](error_code ec) { done->push(ec); });
    auto race = co_await race_operation(*done, parts.clock, parts.clock.now() + k_upgrade_time_limit,
                                        parts.commands);
    if (race != Race::Done) {
        close_lowest_layer(*state);
        if (race == Race::Stopped)
            co_return ConnectionEnd(connection_end::Stop{});
        co_return ConnectionEnd(connection_end::Failed{"the websocket upgrade timed out"});
    }
    error_code ec = *done->try_pop();
    if (!ec)
        co_return std::nullopt;
    close_lowest_layer(*state);
    auto status = response->result_int();
    if (ec == websocket::error::upgrade_declined && status != 0) {
        std::string reason(response->reason());
        std::string text = "HTTP error: " + std::to_string(status);
        if (!reason.empty())
            text += " " + reason;
        text += " (the relay refused the websocket upgrade)";
        co_return ConnectionEnd(connection_end::Failed{std::move(text)});
    }
    co_return ConnectionEnd(connection_end::Failed{"the websocket upgrade failed: " + ec.message()});
}

template <typename Ws>
void start_relay_read(const std::shared_ptr<SocketState<Ws>>& state) {
    state->read_buffer.clear();
    state->read_pending = true;
    state->ws.async_read(state->read_buffer, [state](error_code ec, std::size_t) {
        state->read_pending = false;
        state->reads.push({ec, state->ws.got_text()});
    });
}

template <typename Ws>
class SocketOutputSink final : public OutputSink {
  public:
    explicit SocketOutputSink(std::shared_ptr<SocketState<Ws>> state) : state_(std::move(state)) {}
    asio::awaitable<bool> send_text(std::string_view text) override {
        state_->ws.text(true);
        co_return co_await write(asio::buffer(text.data(), text.size()));
    }
    asio::awaitable<bool> send_binary(std::span<const std::uint8_t> bytes) override {
        state_->ws.binary(true);
        co_return co_await write(asio::buffer(bytes.data(), bytes.size()));
    }

  private:
    asio::awaitable<bool> write(asio::const_buffer buffer) {
        error_code ec;
        co_await state_->ws.async_write(buffer, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }
    std::shared_ptr<SocketState<Ws>> state_;
};

// Sends a close frame without code, waits at most k_close_send_limit for it, then drops the
// socket.
template <typename Ws>
asio::awaitable<void> close_relay_socket(std::shared_ptr<SocketState<Ws>> state, NetClock& clock) {
    using namespace asio::experimental::awaitable_operators;
    auto done = std::make_shared<Channel<error_code>>();
    state->ws.async_close(websocket::close_reason{},
                          [state, done](error_code ec) { done->push(ec); });
    auto finished = done->wait_ready();
    auto timer = clock.sleep_until(clock.now() + k_close_send_limit);
    co_await (std::move(finished) || std::move(timer));
    close_lowest_layer(*state);
}

// What a step of the frames loop reports back to the loop.
struct StepOutcome {
    bool delivered = true;
};

// Steps 5 to 7 of a connection: the Connected step and the frames loop, on an opened socket.
template <typename Ws>
asio::awaitable<ConnectionEnd> run_opened_relay_socket(std::shared_ptr<SocketState<Ws>> state,
                                                       ConnectionParts& parts) {
    using namespace asio::experimental::awaitable_operators;
    NetClock& clock = parts.clock;
    const ConnectionConfig& config = parts.config;
    SocketOutputSink<Ws> sink(state);
    const auto opened = clock.now();
    const auto dead_after = dead_connection_deadline(config);

    bool peers_busy = false;
    bool welcomed = false;
    bool backoff_reset = false;

    // After every step: busy flag, device count, delivery; a welcome clears the
    // authentication retry at once and resets the back-off once the connection lasted.
    auto finish_step = [&](StepResult result, bool welcome) -> asio::awaitable<bool> {
        peers_busy = result.peers_busy;
        parts.pacer.set_device_count(result.device_count);
        bool delivered = co_await deliver_step_outputs(std::move(result.outputs), sink, parts.pacer,
                                                       parts.worker);
        if (delivered && welcome) {
            welcomed = true;
            parts.reconnect.auth_retry_flag = false;
        }
        co_return delivered;
    };
    auto closed_without_code = []() { return ConnectionEnd(connection_end::Closed{}); };

    {
        auto connected = co_await step_session(parts.session, parts.pool, input::Connected{});
        state->last_received = clock.now();
        bool delivered = co_await finish_step(std::move(connected), false);
        if (!delivered) {
            close_lowest_layer(*state);
            co_return closed_without_code();
        }
    }
    auto next_tick = clock.now();
    auto next_keepalive = opened + config.keepalive_interval;
    const auto welcome_deadline = opened + k_welcome_time_limit;
    start_relay_read(state);

    for (;;) {
        if (welcomed && !backoff_reset && clock.now() - opened >= k_welcome_reset_after) {
            parts.reconnect.next_backoff = config.initial_backoff;
            parts.reconnect.short_retry_used = false;
            backoff_reset = true;
        }
        // 1. The socket.
        if (auto read = state->reads.try_pop()) {
            if (read->ec) {
                if (read->ec == websocket::error::closed) {
                    const auto& reason = state->ws.reason();
                    connection_end::Closed end;
                    if (reason.code != websocket::close_code::none) {
                        end.code = static_cast<std::uint16_t>(reason.code);
                        end.reason = std::string(reason.reason.data(), reason.reason.size());
                    }
                    close_lowest_layer(*state);
                    co_return ConnectionEnd(std::move(end));
                }
                close_lowest_layer(*state);
                co_return closed_without_code();
            }
            state->last_received = clock.now();
            auto data = state->read_buffer.cdata();
            bool delivered = true;
            if (read->text) {
                std::string_view text(static_cast<const char*>(data.data()), data.size());
                bool welcome = is_welcome_text(text);
                auto result = co_await step_session(parts.session, parts.pool,
                                                    input::RelayText{text});
                delivered = co_await finish_step(std::move(result), welcome);
            } else {
                std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                                    data.size());
                auto result = co_await step_session(parts.session, parts.pool,
                                                    input::RelayBinary{bytes});
                delivered = co_await finish_step(std::move(result), false);
            }
            if (!delivered) {
                close_lowest_layer(*state);
                co_return closed_without_code();
            }
            start_relay_read(state);
            continue;
        }
        // 2. The command channel.
        if (auto command = parts.commands.try_receive()) {
            if (is_stop_command(*command)) {
                co_await close_relay_socket(state, clock);
                co_return ConnectionEnd(connection_end::Stop{});
            }
            auto result = co_await step_session(parts.session, parts.pool,
                                                std::get<SessionAction>(std::move(*command)));
            if (!co_await finish_step(std::move(result), false)) {
                close_lowest_layer(*state);
                co_return closed_without_code();
            }
            continue;
        }
        if (parts.commands.closed()) {
            co_await close_relay_socket(state, clock);
            co_return ConnectionEnd(connection_end::Stop{});
        }
        const auto now = clock.now();
        // 3. The tick.
        if (now >= next_tick) {
            next_tick += config.tick_interval;
            auto result = co_await step_session(parts.session, parts.pool, input::Tick{});
            if (!co_await finish_step(std::move(result), false)) {
                close_lowest_layer(*state);
                co_return closed_without_code();
            }
            continue;
        }
        // 4. The keep-alive, and the relay that never welcomed.
        if (now >= next_keepalive) {
            next_keepalive += config.keepalive_interval;
            if (now - state->last_received > dead_after) {
                co_await close_relay_socket(state, clock);
                co_return closed_without_code();
            }
            static constexpr std::string_view k_ping = R"({"t":"ping"})";
            co_await parts.pacer.wait_for_send_budget(k_ping.size());
            if (!co_await sink.send_text(k_ping)) {
                close_lowest_layer(*state);
                co_return closed_without_code();
            }
            continue;
        }
        if (!welcomed && now >= welcome_deadline) {
            co_await close_relay_socket(state, clock);
            co_return closed_without_code();
        }
        // 5. The pump, while peers are busy.
        if (peers_busy) {
            auto result = co_await step_session(parts.session, parts.pool, input::Pump{});
            if (!co_await finish_step(std::move(result), false)) {
                close_lowest_layer(*state);
                co_return closed_without_code();
            }
            continue;
        }
        // Nothing ready: wait for the first source to become so.
        auto wake_at = std::min(next_tick, next_keepalive);
        if (!welcomed)
            wake_at = std::min(wake_at, welcome_deadline);
        if (welcomed && !backoff_reset)
            wake_at = std::min(wake_at, opened + k_welcome_reset_after);
        auto socket_ready = state->reads.wait_ready();
        auto command_ready = parts.commands.channel().wait_ready();
        auto timer = clock.sleep_until(wake_at);
        co_await (std::move(socket_ready) || std::move(command_ready) || std::move(timer));
    }
}

}  // namespace nt::sync::detail
