#pragma once

// The relay connection task of a sync client: connections one after another for as long as
// the client lives, with the close code deciding whether to give up and a randomised, growing
// wait between attempts, during which the application's commands still reach the session.
// It ends only with a StopReason, which is its last report to the worker.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "sync/crypto.hpp"
#include "sync/net_clock.hpp"
#include "sync/net_connection.hpp"
#include "sync/net_tls.hpp"
#include "sync/net_types.hpp"
#include "sync/session_types.hpp"

namespace nt::sync {

// Runs one connection. The task's own is run_one_connection; tests put a scripted relay here.
using ConnectionRunner = std::function<boost::asio::awaitable<ConnectionEnd>(ConnectionParts)>;

// What the sync client hands the task; the task owns all of it until it ends.
struct RelayTaskParts {
    ConnectionConfig config;
    CredentialsSource credentials;
    std::shared_ptr<SharedSession> session;
    BlockingPool* pool = nullptr;
    NetClock* clock = nullptr;
    CommandReceiver commands;
    WorkerSender worker;
    // The reconnect jitter and the choice between a wait that ended and a command that came
    // at the same moment.
    RandomSource random = &system_random_bytes;
    // Empty: the built-in authorities only (build_relay_tls_config()).
    RelayTlsConfig tls;
    // Empty: run_one_connection.
    ConnectionRunner run_connection;
};

// The duration times 0.5 + 0.5 * r / 65535, r read big-endian from two random bytes: between
// half of it and all of it, to the nanosecond.
NetClock::duration jittered_backoff(NetClock::duration base, RandomSource random = &system_random_bytes);

// Connects, reports, backs off and reconnects until a stop command, the command channel's
// end or a close code that ends the client; then reports client_stopped and closes the
// command channel.
boost::asio::awaitable<void> run_relay_connection(RelayTaskParts parts);

}  // namespace nt::sync
