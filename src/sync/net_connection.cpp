/*
 * Carries one relay connection from fetching the token to its ending. run_one_connection builds
 * the request and spawns connect_and_run on a strand, which goes through lookup, TCP, TLS for wss,
 * the WebSocket upgrade and the message loop; a stage that fails or is stopped hands back a
 * ConnectionEnd. Lookup, connect and TLS handshake each race a time limit on the connection's
 * clock and the command channel. Session steps run on the blocking pool, and deliver_step_outputs
 * shares their results between the socket and the worker.
 */
#include "sync/net_connection.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/runtime_asio.hpp"
#include "core/url/url.hpp"
#include "sync/control.hpp"
#include "sync/net_frames.hpp"
#include "sync/net_tls.hpp"

namespace nt::sync {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

bool is_loopback_relay_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    // The URL parser writes IPv4 hosts in dotted decimal.
    if (!host.starts_with("127."))
        return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

namespace {

bool is_header_text(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        // char may be signed, and a byte above 127 would then compare as negative and be refused
        // as a control character.
        auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t') || byte == 127;
    });
}

}  // namespace

std::expected<RelayRequest, std::string> build_relay_request(std::string_view relay_url,
                                                             std::string_view token) {
    auto url = url::parse_url(relay_url);
    if (!url)
        return std::unexpected("the relay address is not a valid address");
    RelayRequest request;
    if (url->scheme() == "wss") {
        request.secure = true;
    } else if (url->scheme() == "ws") {
        request.secure = false;
    } else {
        return std::unexpected("the relay address is not a ws:// or wss:// address");
    }
    if (url->host_kind() == url::HostKind::none || url->host_kind() == url::HostKind::empty)
        return std::unexpected("the relay address names no host");
    // The token is the only credential sent, so a user name or password in the address is refused
    // and not silently dropped.
    if (!url->username().empty() || !url->password().empty())
        return std::unexpected("the relay address may not carry a user name or password");
    std::string_view host = url->host();
    // The token travels in the request: without TLS only this computer may see it.
    if (!request.secure && !is_loopback_relay_host(host))
        return std::unexpected("a plain ws:// relay address is only allowed for this computer, not " +
                               std::string(host));
    // The lookup and the TLS preparation get the bare address, while the Host header keeps the
    // brackets. For host [::1] with port 8080, host is "::1", port is "8080" and host_header is
    // "[::1]:8080".
    request.host = host.starts_with('[') ? std::string(host.substr(1, host.size() - 2))
                                         : std::string(host);
    std::uint16_t port = url->port().value_or(request.secure ? 443 : 80);
    request.port = std::to_string(port);
    request.host_header = std::string(host);
    // The header names a port only when the parsed address has one; the default of 443 or 80 goes
    // into request.port alone.
    if (url->port())
        request.host_header += ":" + request.port;
    request.target = std::string(url->path());
    if (request.target.empty())
        request.target = "/";
    if (auto query = url->query())
        request.target += "?" + std::string(*query);
    std::string authorization = "Bearer " + std::string(token);
    // A line break in the token would end the header early and start another, so control
    // characters other than tab are refused.
    if (!is_header_text(authorization))
        return std::unexpected("the account token is not valid header text");
    request.headers.emplace_back("Authorization", std::move(authorization));
    request.headers.emplace_back("X-Noral-Proto", "2");
    return request;
}

// Runs one session step on the blocking pool, so that the coroutine's thread stays free meanwhile.
// The job refers to the session and does not copy it, so the session must outlive the step.
asio::awaitable<StepResult> step_session(SharedSession& session, BlockingPool& pool,
                                         SessionStep step) {
    // The job is named: g++ 12 destroys a temporary with a non-trivial member (a step's
    // text) that is an argument inside co_await twice.
    auto job = [&session, step = std::move(step)]() { return run_session_step(session, step); };
    auto done = co_await run_blocking(pool, std::move(job));
    // Without a result from the pool the caller gets an empty StepResult: no outputs, and no error
    // to handle.
    if (!done)
        co_return StepResult{};
    co_return StepResult{.outputs = std::move(done->outputs),
                         .peers_busy = done->peers_busy,
                         .device_count = done->device_count};
}

// Passes on what the worker should hear and drops relay messages for good; run_one_connection uses
// it before a socket exists.
void forward_outputs_to_worker(std::vector<SessionOutput> outputs, const WorkerSender& worker) {
    for (auto& output : outputs) {
        if (std::holds_alternative<output::RelayText>(output) ||
            std::holds_alternative<output::RelayBinary>(output))
            continue;
        static_cast<void>(worker.send(ClientEvent(std::move(output))));
    }
}

bool is_welcome_text(std::string_view text) { return is_relay_welcome(text); }

std::chrono::nanoseconds dead_connection_deadline(const ConnectionConfig& config) {
    // Two whole intervals plus a grace of one more, capped at 5 s: an interval of 30 s gives 65 s,
    // and one of 2 s gives 6 s.
    return 2 * config.keepalive_interval +
           std::min<std::chrono::nanoseconds>(config.keepalive_interval, 5s);
}

// Decides what the worker still hears after the socket has failed. An output type not listed here
// is dropped in that case, so a new type that must get through has to be added.
bool output_survives_failed_send(const SessionOutput& output) {
    return std::holds_alternative<output::ChangesApplied>(output) ||
           std::holds_alternative<output::PhaseChanged>(output) ||
           std::holds_alternative<output::KeyEpoch>(output) ||
           std::holds_alternative<output::UpdateFrom>(output) ||
           std::holds_alternative<output::Directory>(output) ||
           std::holds_alternative<output::ClockOffset>(output);
}

// Handles the outputs in order and returns false once a send has failed. The loop still runs to
// its end, so that later outputs which survive a failure reach the worker. If a RelayText fails
// and is followed by ChangesApplied and a RelayBinary, the worker gets ChangesApplied and the
// binary is never sent.
asio::awaitable<bool> deliver_step_outputs(std::vector<SessionOutput> outputs, OutputSink& socket,
                                           SendBudget& pacer, const WorkerSender& worker) {
    bool failed = false;
    for (auto& output : outputs) {
        if (auto* text = std::get_if<output::RelayText>(&output)) {
            if (failed)
                continue;
            // The budget is awaited before the send and by message size, so a large message may
            // hold back the outputs behind it.
            co_await pacer.wait_for_send_budget(text->text.size());
            failed = !co_await socket.send_text(text->text);
            continue;
        }
        if (auto* frame = std::get_if<output::RelayBinary>(&output)) {
            if (failed)
                continue;
            co_await pacer.wait_for_send_budget(frame->bytes.size());
            failed = !co_await socket.send_binary(frame->bytes);
            continue;
        }
        // Outputs that came before the failure have already gone to the worker, whatever their
        // type.
        if (failed && !output_survives_failed_send(output))
            continue;
        static_cast<void>(worker.send(ClientEvent(std::move(output))));
    }
    co_return !failed;
}

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string endpoint_text(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    // IPv6 text contains colons itself, so brackets set it apart from the port.
    std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return text + ":" + std::to_string(endpoint.port());
}

struct Resolved {
    error_code ec;
    tcp::resolver::results_type results;
};

// Lookup and TCP: the lowest layer open, or the ending.
asio::awaitable<std::optional<ConnectionEnd>> open_tcp(beast::tcp_stream& stream,
                                                       const RelayRequest& request,
                                                       ConnectionParts& parts) {
    // Resolver and channel are shared with the completion handler, which may run after this
    // coroutine has returned on a stop or a time-out.
    auto resolver = std::make_shared<tcp::resolver>(stream.get_executor());
    auto resolved = std::make_shared<Channel<Resolved>>();
    resolver->async_resolve(request.host, request.port,
                            [resolver, resolved](error_code ec, tcp::resolver::results_type results) {
                                resolved->push({ec, std::move(results)});
                            });
    auto race = co_await detail::race_operation(
        *resolved, parts.clock, parts.clock.now() + k_lookup_time_limit, parts.commands);
    if (race != detail::Race::Done) {
        resolver->cancel();
        if (race == detail::Race::Stopped)
            co_return ConnectionEnd(connection_end::Stop{});
        co_return ConnectionEnd(
            connection_end::Failed{"the lookup of " + request.host + " timed out"});
    }
    // Relies on Race::Done meaning that a result is waiting in the channel.
    auto lookup = *resolved->try_pop();
    if (lookup.ec || lookup.results.empty()) {
        std::string text = request.host + " could not resolve to any address";
        if (lookup.ec)
            text += ": " + lookup.ec.message();
        co_return ConnectionEnd(connection_end::Failed{std::move(text)});
    }
    // Addresses are tried one after another, and only the failure of the last one is reported.
    std::string last_failure;
    for (const auto& entry : lookup.results) {
        auto endpoint = entry.endpoint();
        // A new channel for each attempt: the late completion of an attempt that timed out lands
        // in its own channel and can't be taken for the next one's result.
        auto connected = std::make_shared<Channel<error_code>>();
        auto& socket = stream.socket();
        error_code ignored;
        // async_connect opens a closed socket for the endpoint's own protocol. Closing first lets
        // an IPv4 address follow a failed IPv6 one.
        socket.close(ignored);
        socket.async_connect(endpoint, [connected](error_code ec) { connected->push(ec); });
        // The limit starts anew for each address, so three silent addresses take three times as
        // long.
        race = co_await detail::race_operation(
            *connected, parts.clock, parts.clock.now() + k_tcp_connect_time_limit, parts.commands);
        if (race == detail::Race::Stopped) {
            socket.close(ignored);
            co_return ConnectionEnd(connection_end::Stop{});
        }
        if (race == detail::Race::TimedOut) {
            // Closing also aborts the pending connect before the next address is tried.
            socket.close(ignored);
            last_failure = "the connection to " + endpoint_text(endpoint) + " timed out";
            continue;
        }
        auto ec = *connected->try_pop();
        if (ec) {
            last_failure = "the connection to " + endpoint_text(endpoint) + " failed: " + ec.message();
            continue;
        }
        // Best effort: without this option small messages may be delayed, but the connection still
        // works.
        socket.set_option(tcp::no_delay(true), ignored);
        co_return std::nullopt;
    }
    co_return ConnectionEnd(connection_end::Failed{std::move(last_failure)});
}

// Takes both arguments by value, so the coroutine frame owns them for as long as the connection
// lasts. An empty optional from open_tcp or the upgrade means carry on; a filled one is the final
// result.
asio::awaitable<ConnectionEnd> connect_and_run(ConnectionParts parts, RelayRequest request) {
    auto executor = co_await asio::this_coro::executor;
    if (!request.secure) {
        // Shared so that completion handlers can keep the stream alive after this coroutine has
        // returned.
        auto state = std::make_shared<detail::SocketState<PlainWs>>(executor);
        state->clock = &parts.clock;
        if (auto end = co_await open_tcp(state->ws.next_layer(), request, parts))
            co_return std::move(*end);
        detail::apply_relay_socket_settings(state);
        if (auto end = co_await detail::upgrade_relay_socket(state, request, parts))
            co_return std::move(*end);
        co_return co_await detail::run_opened_relay_socket(state, parts);
    }
    // Checked only on this path, so a plain loopback relay works without a TLS configuration.
    if (!parts.tls)
        co_return ConnectionEnd(connection_end::Failed{"no tls configuration for a wss:// relay"});
    auto state = std::make_shared<detail::SocketState<SecureWs>>(executor, *parts.tls);
    state->clock = &parts.clock;
    // Here the layer below the WebSocket is the TLS stream, so the TCP stream has to be fetched
    // from the bottom.
    if (auto end = co_await open_tcp(beast::get_lowest_layer(state->ws), request, parts))
        co_return std::move(*end);
    auto& tls_stream = state->ws.next_layer();
    // Done between connect and handshake, because the handshake uses what is set on the handle. By
    // now the socket is open, so a failure has to close it.
    if (auto prepared = prepare_relay_tls_stream(tls_stream.native_handle(), request.host);
        !prepared) {
        detail::close_lowest_layer(*state);
        co_return ConnectionEnd(connection_end::Failed{prepared.error().message});
    }
    auto shaken = std::make_shared<Channel<error_code>>();
    // The handler holds state, so the stream outlives a handshake that is abandoned below.
    tls_stream.async_handshake(asio::ssl::stream_base::client,
                               [state, shaken](error_code ec) { shaken->push(ec); });
    auto race = co_await detail::race_operation(
        *shaken, parts.clock, parts.clock.now() + k_tls_time_limit, parts.commands);
    if (race != detail::Race::Done) {
        // Closing the TCP layer makes the pending handshake complete with an error, which nobody
        // reads.
        detail::close_lowest_layer(*state);
        if (race == detail::Race::Stopped)
            co_return ConnectionEnd(connection_end::Stop{});
        // Worded without "tls" so that the failure is shown as a time-out, not a TLS fault.
        co_return ConnectionEnd(connection_end::Failed{"the secure handshake timed out"});
    }
    if (auto ec = *shaken->try_pop()) {
        // Only the TCP layer is closed; state still owns the TLS handle that the failure text is
        // drawn from.
        detail::close_lowest_layer(*state);
        co_return ConnectionEnd(
            connection_end::Failed{relay_tls_failure_text(ec, tls_stream.native_handle())});
    }
    detail::apply_relay_socket_settings(state);
    if (auto end = co_await detail::upgrade_relay_socket(state, request, parts))
        co_return std::move(*end);
    co_return co_await detail::run_opened_relay_socket(state, parts);
}

}  // namespace

// The order shows in what the worker sees. Without a token the attempt ends before Connecting is
// announced, while an unusable relay address is reported only after it.
asio::awaitable<ConnectionEnd> run_one_connection(ConnectionParts parts) {
    auto token = co_await parts.credentials(parts.reconnect.auth_retry_flag);
    if (!token)
        co_return ConnectionEnd(connection_end::Failed{std::move(token.error())});
    {
        // The inner scope frees the step's result before the connection starts, instead of keeping
        // it for the whole connection.
        auto announced = co_await step_session(parts.session, parts.pool, input::Connecting{});
        forward_outputs_to_worker(std::move(announced.outputs), parts.worker);
    }
    auto request = build_relay_request(parts.config.relay_url, *token);
    if (!request)
        co_return ConnectionEnd(connection_end::Failed{std::move(request.error())});
    // The socket, its completions and the loop share one strand, whatever threads the
    // runtime has.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // This coroutine stays on its own executor and waits here until the connection has ended.
    co_return co_await asio::co_spawn(strand, connect_and_run(parts, std::move(*request)),
                                      asio::use_awaitable);
}

}  // namespace nt::sync
