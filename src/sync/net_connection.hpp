#pragma once

// One connection of a sync client to the relay: from asking for the account token to the end
// of the socket. Everything that happens on the socket, the application's commands and the
// two timers become session inputs; each session step runs on the blocking pool, and its
// outputs go onto the socket (relay texts and device frames, within the send budget) or to
// the sync worker (everything else).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "sync/net_clock.hpp"
#include "sync/net_types.hpp"
#include "sync/session_types.hpp"

namespace boost::asio::ssl {
class context;
}

namespace nt::sync {

// What a connection may change of its task's reconnect state: a welcome clears the
// authentication retry at once and resets the back-off once the connection has lasted
// k_welcome_reset_after (a relay that welcomes and then closes is not redialled at once).
struct ReconnectState {
    std::chrono::nanoseconds next_backoff{};
    bool auth_retry_flag = false;
    // Set by the task when a close (4001, 4005) or an action brought the wait down to the
    // first back-off; cleared with the back-off reset, so a relay that welcomes and closes
    // every connection the same way cannot keep the waits short.
    bool short_retry_used = false;
};
inline constexpr std::chrono::seconds k_welcome_reset_after{30};

// Everything a connection is lent by its task.
struct ConnectionParts {
    const ConnectionConfig& config;
    const CredentialsSource& credentials;
    SharedSession& session;
    BlockingPool& pool;
    NetClock& clock;
    CommandReceiver& commands;
    const WorkerSender& worker;
    // The TLS client configuration of the task; wss:// needs it.
    std::shared_ptr<boost::asio::ssl::context> tls;
    SendBudget& pacer;
    ReconnectState& reconnect;
};

// The parsed relay address and the upgrade request's own headers.
struct RelayRequest {
    bool secure = true;
    std::string host;    // as the address names it (IPv6 without brackets)
    std::string port;    // decimal
    std::string target;  // path and query
    std::string host_header;
    std::vector<std::pair<std::string, std::string>> headers;  // in sending order
};

// Plain ws:// sends the account token in the clear, so it is only for this computer.
bool is_loopback_relay_host(std::string_view host);

std::expected<RelayRequest, std::string> build_relay_request(std::string_view relay_url,
                                                             std::string_view token);

struct StepResult {
    std::vector<SessionOutput> outputs;
    bool peers_busy = false;
    std::uint64_t device_count = 1;
};

using SessionStep = std::variant<SessionInput, SessionAction>;

// One session step on the blocking pool. A step that fails there counts as one with no
// outputs, not busy, one device.
boost::asio::awaitable<StepResult> step_session(SharedSession& session, BlockingPool& pool,
                                                SessionStep step);

// While no socket is open: relay texts and frames are dropped, the rest goes to the worker.
void forward_outputs_to_worker(std::vector<SessionOutput> outputs, const WorkerSender& worker);

// Whether a relay text is its welcome; the substring test only spares parsing.
bool is_welcome_text(std::string_view text);

// Twice the keep-alive interval plus the smaller of that interval and 5 s.
std::chrono::nanoseconds dead_connection_deadline(const ConnectionConfig& config);

// Where delivered outputs go: the socket (within the budget) and the worker.
class OutputSink {
  public:
    virtual ~OutputSink() = default;
    // false when the send failed.
    virtual boost::asio::awaitable<bool> send_text(std::string_view text) = 0;
    virtual boost::asio::awaitable<bool> send_binary(std::span<const std::uint8_t> bytes) = 0;
};

// Whether an output, left undelivered by a failed send, still goes to the worker: facts
// the session counts as reported, or changes already committed to the library.
bool output_survives_failed_send(const SessionOutput& output);

// Delivers a step's outputs in order. When a socket send fails the remaining socket sends
// are dropped, and of the remaining outputs for the worker only the surviving ones above
// are passed on; answers false then.
boost::asio::awaitable<bool> deliver_step_outputs(std::vector<SessionOutput> outputs,
                                                  OutputSink& socket, SendBudget& pacer,
                                                  const WorkerSender& worker);

boost::asio::awaitable<ConnectionEnd> run_one_connection(ConnectionParts parts);

}  // namespace nt::sync
