// The relay's side of one connection as bytes: the answer to the WebSocket upgrade and the
// frames after it, read by the relay connection (upgrade, Connected step, frames loop) over
// Beast's test stream, then the end of the stream. Every "{accept}" in the input becomes the
// accept key of the client's own upgrade request, so inputs get past the upgrade. The
// connection must end Failed (the upgrade did not succeed) or Closed (it did), never Stop,
// and what it holds of one message stays within the message limit.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "../sync/session_support.hpp"
#include "fuzz_target.hpp"
#include "sync/net_clock.hpp"
#include "sync/net_frames.hpp"

namespace {

using namespace nt::sync;
using namespace nt::sync::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Ws = beast::websocket::stream<beast::test::stream>;

class FreeBudget final : public SendBudget {
  public:
    asio::awaitable<void> wait_for_send_budget(std::uint64_t) override { co_return; }
    void set_device_count(std::uint64_t) override {}
};

const Identity& device() {
    static const Identity made = make_identity(1);
    return made;
}

nt::BlockingPool& pool() {
    static nt::BlockingPool made(1);
    return made;
}

// The accept key for the upgrade request the client wrote, or nothing.
std::string accept_key_for(std::string_view request) {
    constexpr std::string_view k_header = "Sec-WebSocket-Key: ";
    const auto at = request.find(k_header);
    if (at == std::string_view::npos)
        return {};
    const auto start = at + k_header.size();
    const auto end = request.find("\r\n", start);
    if (end == std::string_view::npos)
        return {};
    beast::websocket::detail::sec_ws_accept_type accept;
    beast::websocket::detail::make_sec_ws_accept(accept, request.substr(start, end - start));
    return std::string(accept.data(), accept.size());
}

std::string with_accept_key(std::string_view input, const std::string& key) {
    constexpr std::string_view k_mark = "{accept}";
    std::string out;
    out.reserve(input.size());
    for (;;) {
        const auto at = input.find(k_mark);
        if (at == std::string_view::npos) {
            out.append(input);
            return out;
        }
        out.append(input.substr(0, at));
        out.append(key);
        input.remove_prefix(at + k_mark.size());
    }
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    seed_session_random(1);
    const Identity& me = device();
    SharedSession session;
    session.session = new_sync_session(new_sync_session_config(me.id, me.keys, "acct", "me", "1.0"),
                                       &seeded_random);
    session.env = std::make_unique<FakeEnv>();
    ManualNetClock clock;
    session.clock = [&clock] { return clock.wall_millis(); };

    ConnectionConfig config;
    config.relay_url = "ws://127.0.0.1/v1/sync";
    const CredentialsSource credentials =
        [](bool) -> asio::awaitable<std::expected<std::string, std::string>> { co_return "token"; };
    auto [command_sender, commands] = make_command_channel();
    auto [worker, worker_events] = make_worker_channel();
    FreeBudget budget;
    ReconnectState reconnect;
    auto request = build_relay_request(config.relay_url, "token");
    NT_FUZZ_CHECK(request.has_value());

    asio::io_context io;
    auto state = std::make_shared<detail::SocketState<Ws>>(io);
    state->clock = &clock;
    beast::test::stream relay(io);
    state->ws.next_layer().connect(relay);
    detail::apply_relay_socket_settings(state);

    ConnectionParts parts{config,   credentials, session, pool(), clock,      commands,
                          worker,   nullptr,     budget,  reconnect};
    std::optional<ConnectionEnd> end;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            if (auto failed = co_await detail::upgrade_relay_socket(state, *request, parts)) {
                end = std::move(*failed);
                co_return;
            }
            end = co_await detail::run_opened_relay_socket(state, parts);
        },
        asio::detached);
    io.poll();  // the client writes its upgrade request
    const std::string answer =
        with_accept_key(nt::fuzz::as_text(data, size), accept_key_for(relay.str()));
    state->ws.next_layer().append(answer);
    relay.close();
    io.restart();
    io.run();

    NT_FUZZ_CHECK(end.has_value());
    NT_FUZZ_CHECK(!std::holds_alternative<connection_end::Stop>(*end));
    if (const auto* failed = std::get_if<connection_end::Failed>(&*end))
        NT_FUZZ_CHECK(!failed->text.empty());
    NT_FUZZ_CHECK(state->read_buffer.size() <= k_relay_message_limit);
    // Only a close frame gives a code, and a reason only with one.
    if (const auto* closed = std::get_if<connection_end::Closed>(&*end))
        NT_FUZZ_CHECK(closed->code.has_value() || !closed->reason.has_value());
    static_cast<void>(command_sender);
    while (worker_events.try_receive()) {
    }
}
