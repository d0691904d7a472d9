#include "sync/net_task.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/net_pacer.hpp"

namespace nt::sync {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t k_close_auth = 4001;
constexpr std::uint16_t k_close_revoked = 4003;
constexpr std::uint16_t k_close_update_needed = 4004;
constexpr std::uint16_t k_close_started_over = 4005;
constexpr std::uint16_t k_close_busy = 4008;
constexpr std::uint16_t k_close_replaced = 4009;

// Actions after which the person or the application expects the relay at once.
bool action_cuts_the_wait(const SessionAction& action) {
    return std::holds_alternative<action::PairWithHub>(action) ||
           std::holds_alternative<action::AskToBeHub>(action) ||
           std::holds_alternative<action::StartOver>(action) ||
           std::holds_alternative<action::JoinAgain>(action) ||
           std::holds_alternative<action::SyncNow>(action);
}

// A wait that ended and a command that is queued at the same moment: a coin decides, so that
// neither a stream of commands nor a short wait can starve the other.
bool coin_says_command(RandomSource random) {
    std::uint8_t byte = 0;
    fill_session_random(random, &byte, 1);
    return (byte & 1) != 0;
}

struct CloseOutcome {
    std::optional<StopReason> stop;
    // The wait may not be cut short by an action (the relay asked for room: 4008).
    bool floor = false;
};

class RelayTask {
  public:
    explicit RelayTask(RelayTaskParts parts)
        : parts_(std::move(parts)), clock_(*parts_.clock),
          pacer_(new_send_pacer(parts_.config, clock_)) {
        if (!parts_.tls)
            parts_.tls = build_relay_tls_config();
        if (!parts_.run_connection)
            parts_.run_connection = [](ConnectionParts connection) {
                return run_one_connection(std::move(connection));
            };
        reconnect_.next_backoff = parts_.config.initial_backoff;
        reconnect_.auth_retry_flag = false;
    }

    asio::awaitable<void> run() {
        const StopReason reason = co_await attempts();
        parts_.worker.send(ClientEvent(client_event::ClientStopped{reason}));
        parts_.commands.close();
    }

  private:
    asio::awaitable<StopReason> attempts() {
        for (;;) {
            this_backoff_ = reconnect_.next_backoff;
            auto connection = parts_.run_connection(connection_parts());
            ConnectionEnd end = co_await std::move(connection);
            if (std::holds_alternative<connection_end::Stop>(end))
                co_return StopReason::Shutdown;
            connection_end::Closed closed;
            if (auto* failed = std::get_if<connection_end::Failed>(&end))
                parts_.worker.send(connection_failed_event(std::move(failed->text)));
            else
                closed = std::get<connection_end::Closed>(std::move(end));
            parts_.worker.send(ClientEvent(client_event::ConnectionClosed{closed.code, closed.reason}));
            co_await tell_session_closed(closed);
            const CloseOutcome outcome = apply_close_code(closed);
            if (outcome.stop)
                co_return *outcome.stop;

            const auto wait = jittered_backoff(this_backoff_, parts_.random);
            reconnect_.next_backoff =
                std::min(reconnect_.next_backoff * 2, parts_.config.max_backoff);
            parts_.worker.send(ClientEvent(client_event::ReconnectScheduled{wait}));
            // After an attempt an action brought forward, this wait runs out whatever comes,
            // and so does the floor the relay asked for: an application that keeps sending
            // actions cannot make the client redial a failing relay in a loop.
            const bool cuttable = !outcome.floor && !early_attempt_;
            early_attempt_ = false;
            if (auto stop = co_await wait_before_next_attempt(clock_.now() + wait, cuttable))
                co_return *stop;
        }
    }

    ConnectionParts connection_parts() {
        return ConnectionParts{parts_.config, parts_.credentials, *parts_.session, *parts_.pool,
                               clock_,        parts_.commands,    parts_.worker,   parts_.tls,
                               pacer_,        reconnect_};
    }

    asio::awaitable<void> tell_session_closed(const connection_end::Closed& closed) {
        // Named, not a temporary: g++ 12 destroys a non-trivial temporary argument of a
        // coroutine call inside co_await twice.
        SessionStep step(SessionInput(
            input::Closed{closed.code.has_value(), closed.code.value_or(0), closed.reason}));
        auto result = co_await step_session(*parts_.session, *parts_.pool, std::move(step));
        forward_outputs_to_worker(std::move(result.outputs), parts_.worker);
    }

    // Bringing the wait down to the first back-off is allowed once until a connection that
    // was welcomed has lasted (which resets the back-off and the allowance): a relay that
    // refuses or closes every connection the same way is then redialled ever more slowly.
    void shorten_this_backoff() {
        if (reconnect_.short_retry_used)
            return;
        reconnect_.short_retry_used = true;
        this_backoff_ = parts_.config.initial_backoff;
    }

    CloseOutcome apply_close_code(const connection_end::Closed& closed) {
        CloseOutcome outcome;
        if (!closed.code)
            return outcome;
        switch (*closed.code) {
        case k_close_auth:
            if (reconnect_.auth_retry_flag) {
                outcome.stop = StopReason::Auth;
                break;
            }
            // The next attempt asks the credentials source for a renewed token.
            reconnect_.auth_retry_flag = true;
            shorten_this_backoff();
            break;
        case k_close_revoked:
            outcome.stop = StopReason::Revoked;
            break;
        case k_close_update_needed:
            outcome.stop = StopReason::UpdateNeeded;
            break;
        case k_close_started_over:
            shorten_this_backoff();
            break;
        case k_close_busy:
            if (closed.reason && *closed.reason == "device_limit") {
                outcome.stop = StopReason::DeviceLimit;
                break;
            }
            this_backoff_ = std::max(this_backoff_, parts_.config.busy_backoff);
            outcome.floor = true;
            break;
        case k_close_replaced:
            outcome.stop = StopReason::Replaced;
            break;
        default:
            break;
        }
        return outcome;
    }

    // Waits until the deadline while passing commands to the session. Gives the reason to
    // stop, or nothing when the next attempt is due.
    asio::awaitable<std::optional<StopReason>> wait_before_next_attempt(
        NetClock::time_point deadline, bool cuttable) {
        using namespace asio::experimental::awaitable_operators;
        Channel<SyncCommand>& channel = parts_.commands.channel();
        for (;;) {
            const bool wait_over = clock_.now() >= deadline;
            const bool command_ready = channel.size() > 0 || channel.closed();
            if (!wait_over && !command_ready) {
                co_await (clock_.sleep_until(deadline) || channel.wait_ready());
                continue;
            }
            if (wait_over && (!command_ready || !coin_says_command(parts_.random)))
                co_return std::nullopt;
            std::optional<SyncCommand> command = parts_.commands.try_receive();
            if (!command || std::holds_alternative<StopCommand>(*command))
                co_return StopReason::Shutdown;
            SessionStep step(std::get<SessionAction>(std::move(*command)));
            const bool cuts =
                cuttable && action_cuts_the_wait(std::get<SessionAction>(step));
            auto result = co_await step_session(*parts_.session, *parts_.pool, std::move(step));
            forward_outputs_to_worker(std::move(result.outputs), parts_.worker);
            if (cuts) {
                if (!reconnect_.short_retry_used) {
                    reconnect_.short_retry_used = true;
                    reconnect_.next_backoff = parts_.config.initial_backoff;
                }
                early_attempt_ = true;
                co_return std::nullopt;
            }
        }
    }

    RelayTaskParts parts_;
    NetClock& clock_;
    SendPacer pacer_;
    ReconnectState reconnect_;
    NetClock::duration this_backoff_{};
    bool early_attempt_ = false;
};

}  // namespace

NetClock::duration jittered_backoff(NetClock::duration base, RandomSource random) {
    std::array<std::uint8_t, 2> bytes{};
    fill_session_random(random, bytes.data(), bytes.size());
    const unsigned r = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
    // base * (65535 + r) / (2 * 65535), split so that no back-off can overflow: the
    // quotient part stays below the base and the remainder part below 2^35.
    constexpr std::int64_t k_whole = 2 * 65535;
    const std::int64_t ns = std::max<std::int64_t>(base.count(), 0);
    const std::int64_t share = 65535 + static_cast<std::int64_t>(r);
    return NetClock::duration(ns / k_whole * share + ns % k_whole * share / k_whole);
}

namespace {

asio::awaitable<void> run_task(RelayTaskParts parts) {
    RelayTask task(std::move(parts));
    co_await task.run();
}

}  // namespace

asio::awaitable<void> run_relay_connection(RelayTaskParts parts) {
    // The task races its waits against commands and the clock; the winner's completion cancels
    // the others, which must not be completing on another runtime thread at that moment. The
    // task and everything it waits on share one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, run_task(std::move(parts)), asio::use_awaitable);
}

}  // namespace nt::sync
