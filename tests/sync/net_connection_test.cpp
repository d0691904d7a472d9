/*
 * Checks the client side of a relay connection, from single helpers up to whole connections. The
 * address, welcome and output-delivery helpers are called directly, mostly with tables of cases.
 * Whole connections run as a coroutine against a scripted relay, while ticks, keep-alives and
 * timeouts follow a manual clock. Client bundles what such a connection borrows; a test starts it,
 * moves the clock or has the relay act, then reads the relay, the worker channel or the
 * connection's end. Waiting until the loop sleeps again before the next advance is what keeps the
 * virtual timing exact.
 */
#include "sync/net_connection.hpp"

#include <atomic>
#include <fcntl.h>
#include <sys/socket.h>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime_asio.hpp"
#include "sync/control.hpp"
#include "sync/net_tls.hpp"
#include "sync/session_support.hpp"
#include "sync/net_test_relay.hpp"

namespace nt::sync {
namespace {

using namespace nt::sync::testing;
namespace asio = boost::asio;

// ---- The upgrade request -------------------------------------------------------------------

TEST(BuildRelayRequest, AddressesAndTokens) {
    // Refused rows stop at `ok`: the loop goes on to the next case before it reads the remaining
    // fields, so their defaults are not compared.
    struct Case {
        std::string url;
        std::string token;
        bool ok;
        bool secure = true;
        std::string host = {};
        std::string port = {};
        std::string target = {};
        std::string host_header = {};
    };
    const std::vector<Case> cases = {
        {"wss://relay.example.com/v1/sync", "tok", true, true, "relay.example.com", "443", "/v1/sync",
         "relay.example.com"},
        {"wss://relay.example.com:8443/v1/sync?x=1", "tok", true, true, "relay.example.com", "8443",
         "/v1/sync?x=1", "relay.example.com:8443"},
        {"ws://127.0.0.1:9000/v1/sync", "tok", true, false, "127.0.0.1", "9000", "/v1/sync",
         "127.0.0.1:9000"},
        {"ws://127.200.3.4/v1/sync", "tok", true, false, "127.200.3.4", "80", "/v1/sync", "127.200.3.4"},
        {"ws://[::1]:9000/v1/sync", "tok", true, false, "::1", "9000", "/v1/sync", "[::1]:9000"},
        {"ws://localhost:9000/", "tok", true, false, "localhost", "9000", "/", "localhost:9000"},
        {"wss://[2001:db8::1]/v1/sync", "tok", true, true, "2001:db8::1", "443", "/v1/sync",
         "[2001:db8::1]"},
        // The token would travel in the clear to another computer.
        {"ws://relay.example.com/v1/sync", "tok", false},
        {"ws://128.0.0.1/v1/sync", "tok", false},
        {"ws://192.168.1.2/v1/sync", "tok", false},
        {"ws://localhost.example.com/v1/sync", "tok", false},
        {"ws://[::2]/v1/sync", "tok", false},
        {"https://relay.example.com/v1/sync", "tok", false},
        {"not an address", "tok", false},
        {"wss://user:pw@relay.example.com/v1/sync", "tok", false},
        // Header text: tab is allowed, other control bytes and DEL are not.
        {"wss://relay.example.com/v1/sync", "a\tb", true, true, "relay.example.com", "443", "/v1/sync",
         "relay.example.com"},
        {"wss://relay.example.com/v1/sync", std::string("a\x01" "b"), false},
        {"wss://relay.example.com/v1/sync", "a\r\nX-Evil: 1", false},
        {"wss://relay.example.com/v1/sync", "a\x7f", false},
        {"wss://relay.example.com/v1/sync", std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " / " + c.token);
        auto request = build_relay_request(c.url, c.token);
        // Stops the whole test on a mismatch, since the lines below read either the error or the
        // request, depending on which one is expected.
        ASSERT_EQ(request.has_value(), c.ok) << (request ? "" : request.error());
        if (!request) {
            EXPECT_EQ(request.error().find(c.token), std::string::npos) << "the token leaked";
            continue;
        }
        EXPECT_EQ(request->secure, c.secure);
        EXPECT_EQ(request->host, c.host);
        EXPECT_EQ(request->port, c.port);
        EXPECT_EQ(request->target, c.target);
        EXPECT_EQ(request->host_header, c.host_header);
        // The headers are compared by position, so their order counts too. The token with a tab
        // has to arrive unchanged in the Bearer value.
        ASSERT_EQ(request->headers.size(), 2u);
        EXPECT_EQ(request->headers[0], (std::pair<std::string, std::string>("Authorization",
                                                                           "Bearer " + c.token)));
        EXPECT_EQ(request->headers[1], (std::pair<std::string, std::string>("X-Noral-Proto", "2")));
    }
}

TEST(WelcomeText, TheParseDecides) {
    control::Welcome welcome;
    welcome.status = DeviceStatus::active;
    const std::string real = serialize_control_message(welcome);
    control::Presence presence;
    const std::string presence_text = serialize_control_message(presence);
    control::Device device;
    // The device name puts the word into a message of another type, so a plain text search would
    // take it for a welcome. The ASSERT below makes sure that the word really ends up in the JSON.
    device.device.name = "welcome home";
    const std::string named = serialize_control_message(device);
    ASSERT_NE(named.find("welcome"), std::string::npos);
    EXPECT_TRUE(is_welcome_text(real));
    EXPECT_FALSE(is_welcome_text(presence_text));
    EXPECT_FALSE(is_welcome_text(named));
    // The closing brace is missing: the type could be picked out, but the text is no complete JSON
    // object and must not count.
    EXPECT_FALSE(is_welcome_text(R"({"t":"welcome")"));
    EXPECT_FALSE(is_welcome_text("welcome"));
    EXPECT_FALSE(is_welcome_text(""));
}

TEST(DeadConnectionDeadline, TwiceTheIntervalAndAtMostFiveSeconds) {
    ConnectionConfig config;
    // Both results fit twice the interval plus the interval once more, that last part capped at 5
    // s: 2 x 30 + 5 = 65 for the 30 s keep-alive seen in the connection tests, and 2 x 2 + 2 = 6
    // for an interval of 2 s.
    EXPECT_EQ(dead_connection_deadline(config), 65s);
    config.keepalive_interval = 2s;
    EXPECT_EQ(dead_connection_deadline(config), 6s);
}

// ---- Delivery ------------------------------------------------------------------------------

struct UnlimitedBudget final : SendBudget {
    // Costs in the order they were asked for, one entry per wait, so a test can tell which sends
    // were attempted.
    std::vector<std::uint64_t> costs;
    std::vector<std::uint64_t> counts;
    // Finishes without suspending, so no send is held back here and the tests see the order that
    // the delivery itself gives.
    asio::awaitable<void> wait_for_send_budget(std::uint64_t cost) override {
        costs.push_back(cost);
        co_return;
    }
    void set_device_count(std::uint64_t count) override { counts.push_back(count); }
};

struct RecordingSink final : OutputSink {
    int fail_at = -1;  // the send (counted from 0) that fails
    int sends = 0;
    std::vector<std::string> sent;
    asio::awaitable<bool> send_text(std::string_view text) override {
        co_return record("text:" + std::string(text));
    }
    asio::awaitable<bool> send_binary(std::span<const std::uint8_t> bytes) override {
        // The size is enough to tell the two binary outputs of mixed_outputs apart (5 and 7
        // bytes).
        co_return record("binary:" + std::to_string(bytes.size()));
    }
    bool record(std::string what) {
        // The count goes up whatever the outcome, so a failed send takes a number too. With
        // fail_at 1, the first call compares 0 and is recorded, the second compares 1 and fails
        // without a trace in `sent`; -1 never matches.
        if (sends++ == fail_at)
            return false;
        sent.push_back(std::move(what));
        return true;
    }
};

// Turns a worker event into a short word, so that whole sequences can be compared as lists of
// strings. Anything that is not a SessionOutput becomes "report". An error carries its text along,
// because tests tell errors apart by it, and the relay kinds have words of their own, so relay
// traffic that reached the worker would show in a failed comparison.
std::string kind_of(const ClientEvent& event) {
    const auto* out = std::get_if<SessionOutput>(&event);
    if (!out)
        return "report";
    return std::visit(
        [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            // T has the const and the reference stripped; with them, none of the plain types would
            // match. A type without a branch falls through to "other" instead of failing to
            // compile.
            if constexpr (std::is_same_v<T, output::PhaseChanged>) return "phase";
            else if constexpr (std::is_same_v<T, output::ChangesApplied>) return "applied";
            else if constexpr (std::is_same_v<T, output::KeyEpoch>) return "epoch";
            else if constexpr (std::is_same_v<T, output::UpdateFrom>) return "update";
            else if constexpr (std::is_same_v<T, output::Directory>) return "directory";
            else if constexpr (std::is_same_v<T, output::ClockOffset>) return "offset";
            else if constexpr (std::is_same_v<T, output::PeerSynced>) return "synced";
            else if constexpr (std::is_same_v<T, output::PeerHello>) return "hello";
            else if constexpr (std::is_same_v<T, output::FrameDropped>) return "dropped";
            else if constexpr (std::is_same_v<T, output::Error>) return "error:" + o.text;
            else if constexpr (std::is_same_v<T, PairingEvent>) return "pairing";
            else if constexpr (std::is_same_v<T, output::RelayText>) return "relay-text";
            else if constexpr (std::is_same_v<T, output::RelayBinary>) return "relay-binary";
            else return "other";
        },
        *out);
}

// Takes events out until the channel is empty and does not wait for more, so whatever a test wants
// to see has to be sent before the call. Events are consumed: a second call returns just the later
// ones.
std::vector<std::string> drain(WorkerReceiver& worker) {
    std::vector<std::string> kinds;
    while (auto event = worker.try_receive())
        kinds.push_back(kind_of(*event));
    return kinds;
}

// The four sends sit at positions 0 to 3 (t1, 5 bytes, t2, 7 bytes) with worker outputs between
// and after them, so each choice of failing send cuts the list at a different place.
std::vector<SessionOutput> mixed_outputs() {
    return {
        output::RelayText{"t1"},
        output::PhaseChanged{},
        output::RelayBinary{std::vector<std::uint8_t>(5)},
        output::PeerSynced{},
        output::RelayText{"t2"},
        output::ChangesApplied{},
        output::PeerHello{},
        output::KeyEpoch{true, 3},
        output::RelayBinary{std::vector<std::uint8_t>(7)},
        output::UpdateFrom{},
        output::Directory{},
        output::FrameDropped{},
        output::ClockOffset{5},
        output::Error{SessionErrorKind::LibraryFailed, "x"},
        PairingEvent{},
    };
}

TEST(DeliverStepOutputs, AFailedSendDropsLaterSendsButPassesReportedFacts) {
    struct Case {
        int fail_at;
        bool delivered;
        std::vector<std::string> sent;
        std::vector<std::string> worker;
    };
    // What the worker gets when no send fails: the eleven outputs that are not relay traffic, in
    // list order.
    const std::vector<std::string> all_worker = {"phase", "synced", "applied", "hello",
                                                 "epoch", "update", "directory", "dropped",
                                                 "offset", "error:x", "pairing"};
    // After a failed send, phase, applied, epoch, update, directory and offset still pass, while
    // synced, hello, dropped, error and pairing are held back. With fail_at 2, synced stands
    // before the failing t2 and gets through, but hello stands after it and does not; with fail_at
    // 3, hello comes before the failure and passes too.
    const std::vector<Case> cases = {
        {-1, true, {"text:t1", "binary:5", "text:t2", "binary:7"}, all_worker},
        // The first send fails: only the facts the session will not repeat, and the
        // committed changes, still reach the worker (the phase came after it).
        {0, false, {}, {"phase", "applied", "epoch", "update", "directory", "offset"}},
        // The second: what came before it was delivered in full.
        {1, false, {"text:t1"}, {"phase", "applied", "epoch", "update", "directory", "offset"}},
        {2, false, {"text:t1", "binary:5"},
         {"phase", "synced", "applied", "epoch", "update", "directory", "offset"}},
        {3, false, {"text:t1", "binary:5", "text:t2"},
         {"phase", "synced", "applied", "hello", "epoch", "update", "directory", "offset"}},
    };
    Runtime runtime(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_at);
        auto [sender, receiver] = make_worker_channel();
        RecordingSink sink;
        sink.fail_at = c.fail_at;
        UnlimitedBudget budget;
        // Getting the result at once waits for the coroutine to finish, so the sink, the budget
        // and the worker channel can be read below without a lock.
        auto delivered = spawn_future(runtime, deliver_step_outputs(mixed_outputs(), sink, budget, sender)).get();
        ASSERT_TRUE(delivered.has_value());
        EXPECT_EQ(*delivered, c.delivered);
        EXPECT_EQ(sink.sent, c.sent);
        EXPECT_EQ(drain(receiver), c.worker);
        // Every attempted send took its budget first, with its length as the cost.
        std::vector<std::uint64_t> costs = {2, 5, 2, 7};
        // The failing send has already paid, so its cost is included: fail_at 1 keeps two entries,
        // {2, 5}, and -1 keeps all four.
        costs.resize(std::min<std::size_t>(4, c.fail_at < 0 ? 4 : c.fail_at + 1));
        EXPECT_EQ(budget.costs, costs);
    }
}

TEST(ForwardOutputsToWorker, DropsRelayTrafficAndKeepsOrder) {
    auto [sender, receiver] = make_worker_channel();
    forward_outputs_to_worker(mixed_outputs(), sender);
    EXPECT_EQ(drain(receiver),
              (std::vector<std::string>{"phase", "synced", "applied", "hello", "epoch", "update",
                                        "directory", "dropped", "offset", "error:x", "pairing"}));
    receiver.close();
    forward_outputs_to_worker(mixed_outputs(), sender);  // a closed worker channel is no fault
}

// ---- One connection against a scripted relay --------------------------------------------------

// A client's parts around a real session with an in-memory library, on the manual clock.
struct Client {
    ConnectionConfig config;
    std::string token = "the-token";
    // Atomic because the connection's coroutine writes these while the test thread reads them.
    std::atomic<int> credential_calls{0};
    std::atomic<bool> last_refresh{false};
    CredentialsSource credentials;
    SharedSession session;
    // Goes up each time the session's clock is read. The tests take it as the number of session
    // steps, which relies on one read per step.
    std::atomic<int> steps{0};
    ManualNetClock clock;
    Runtime runtime{2};
    BlockingPool pool{2};
    CommandSender commands;
    CommandReceiver command_receiver;
    WorkerSender worker;
    WorkerReceiver worker_receiver;
    UnlimitedBudget budget;
    ReconnectState reconnect;
    RelayTlsConfig tls;
    std::mutex events_mutex;

    explicit Client(std::string url) {
        config.relay_url = std::move(url);
        // The coroutine reaches its capture through this stored lambda, and the Client through
        // that capture, so both have to stay in place while a connection runs.
        credentials = [this](bool refresh) -> asio::awaitable<std::expected<std::string, std::string>> {
            ++credential_calls;
            last_refresh = refresh;
            co_return token;
        };
        auto me = make_identity(1);
        session.session = new_sync_session(
            new_sync_session_config(me.id, me.keys, "acct", "me", "1.0"), &seeded_random);
        session.env = std::make_unique<FakeEnv>();
        // Gives the session the same virtual time as the connection's waits, so advancing one
        // clock moves both.
        session.clock = [this] {
            ++steps;
            return clock.wall_millis();
        };
        // The channel ends are members that already exist, so the new pairs are assigned into
        // them; structured bindings would create new locals instead.
        std::tie(commands, command_receiver) = make_command_channel();
        std::tie(worker, worker_receiver) = make_worker_channel();
        // Differs from the 1 s that a reset gives, so a test can see whether the reset has
        // happened.
        reconnect.next_backoff = 8s;
    }
    // Work on the runtime refers to the other members, and those declared after it would be
    // destroyed before it. Stopping it here comes ahead of every member's destruction, also when a
    // test returns early from a failed ASSERT.
    ~Client() { runtime.stop_and_join(); }

    // Hands over this Client's own members and returns without waiting. Tests call it directly
    // when the connection is expected to end or stall before its frames loop; the others go
    // through open().
    std::future<TaskResult<ConnectionEnd>> start() {
        ConnectionParts parts{config, credentials, session, pool,   clock,    command_receiver,
                              worker, tls,         budget,  reconnect};
        return spawn_future(runtime, run_one_connection(parts));
    }
    // Starts the connection and waits until its frames loop sleeps for the second tick (no
    // time passes while it opens).
    std::future<TaskResult<ConnectionEnd>> open() {
        // Read before the start, because the tests measure their limits from here. With the clock
        // standing still, the opening itself takes no virtual time.
        opened = clock.now();
        auto running = start();
        EXPECT_TRUE(clock.wait_for_sleeper_at(opened + 1s));
        return running;
    }
    // Lets the loop reach its next wait after something other than the clock woke it.
    void settle(std::uint64_t before) { ASSERT_TRUE(clock.wait_for_sleep_after(before)); }
    // The relay's welcome, handled.
    void welcome(TestRelay& relay) {
        control::Welcome message;
        message.status = DeviceStatus::active;
        // Has to be read before the send. Read afterwards, the count could already include the
        // sleep that follows the welcome, and settle would wait for a further one that does not
        // come.
        auto before = clock.sleeps_started();
        relay.send_text(serialize_control_message(message));
        settle(before);
    }
    std::vector<std::string> events() { return drain(worker_receiver); }
    NetClock::time_point opened{};
};

// Takes the result out of the future, so it can be called once per connection, and still_running
// must not be asked afterwards. The 20 s are real time, not the manual clock's. A task that gave
// no result becomes a Failed end with a text of its own, so the caller's comparison fails instead
// of reading an empty result.
ConnectionEnd end_of(std::future<TaskResult<ConnectionEnd>>& running) {
    EXPECT_EQ(running.wait_for(20s), std::future_status::ready);
    auto result = running.get();
    EXPECT_TRUE(result.has_value());
    return result ? *result : ConnectionEnd(connection_end::Failed{"task failed"});
}

// A wait of zero just polls and leaves the result in place for end_of.
bool still_running(std::future<TaskResult<ConnectionEnd>>& running) {
    return running.wait_for(0s) == std::future_status::timeout;
}

std::string relay_text(const Control& message) { return serialize_control_message(message); }

TEST(RunOneConnection, SendsBothHeadersAndTicksRightAfterConnected) {
    TestRelay relay(TestRelay::Mode::Accept);
    Client client(relay.url());
    auto running = client.open();
    ASSERT_TRUE(relay.wait_open());
    EXPECT_EQ(relay.header("Authorization"), "Bearer the-token");
    EXPECT_EQ(relay.header("X-Noral-Proto"), "2");
    EXPECT_EQ(client.credential_calls.load(), 1);
    EXPECT_FALSE(client.last_refresh.load());
    // Connecting, Connected and the first Tick, all before any time passed.
    EXPECT_EQ(client.steps.load(), 3);
    EXPECT_EQ(*client.clock.next_deadline(), client.clock.now() + 1s);
    auto before = client.clock.sleeps_started();
    client.clock.advance(1s);
    client.settle(before);
    EXPECT_EQ(client.steps.load(), 4);
    send_sync_stop_command(client.commands);
    EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Stop{}));
}

TEST(RunOneConnection, KeepAliveTextAfterThirtySecondsNotAtOnce) {
    TestRelay relay(TestRelay::Mode::Accept);
    Client client(relay.url());
    auto running = client.open();
    client.welcome(relay);
    // Moves one second at a time and lets the loop settle after each, so every tick is handled at
    // its own moment and the 29 s mark is reached with nothing overdue.
    for (int second = 1; second < 30; ++second) {
        auto before = client.clock.sleeps_started();
        client.clock.advance(1s);
        client.settle(before);
    }
    EXPECT_TRUE(relay.received().empty());
    auto before = client.clock.sleeps_started();
    client.clock.advance(1s);
    client.settle(before);
    auto got = relay.wait_received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].text);
    EXPECT_EQ(got[0].data, R"({"t":"ping"})");
    // 12 is the length of the ping text in bytes: the keep-alive asks for send budget as well.
    EXPECT_EQ(client.budget.costs.back(), 12u);
    send_sync_stop_command(client.commands);
    EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Stop{}));
}

// Advances the clock in steps of at most one second to `target` after the start, letting the
// loop handle every tick and keep-alive on time.
void run_until(Client& client, NetClock::time_point start, std::chrono::nanoseconds target,
               std::future<TaskResult<ConnectionEnd>>& running) {
    // A connection that has ended starts no more sleeps, so the loop also stops when the future is
    // ready.
    while (client.clock.now() - start < target && still_running(running)) {
        auto step = std::min<std::chrono::nanoseconds>(1s, target - (client.clock.now() - start));
        // The step also ends at the nearest deadline, so none is overshot. From 24 s with a target
        // of 24.999 s, the step is 999 ms and the tick at 25 s still lies ahead: nothing wakes,
        // and waiting for a new sleep would hang, hence the `continue`. The next call begins with
        // a step of 1 ms and lands on 25 s.
        auto next = client.clock.next_deadline();
        if (next && *next > client.clock.now())
            step = std::min<std::chrono::nanoseconds>(step, *next - client.clock.now());
        // Read ahead of the advance, since the loop may wake and sleep again before this thread
        // gets any further. The wait below goes in slices of 10 ms real time, so that a connection
        // which ends instead of sleeping is noticed.
        auto before = client.clock.sleeps_started();
        client.clock.advance(step);
        if (next && *next > client.clock.now())
            continue;  // nothing was due
        // The loop either waits again or the connection has ended.
        while (still_running(running) && !client.clock.wait_for_sleep_after(before, 10ms)) {
        }
    }
}

// Whether the connection ends without the clock moving (a close answered by the relay).
bool ends_by_itself(std::future<TaskResult<ConnectionEnd>>& running) {
    return running.wait_for(10s) == std::future_status::ready;
}

TEST(RunOneConnection, SilenceOfSixtyFiveSecondsIsAliveAndAMillisecondMoreIsDead) {
    struct Case {
        std::chrono::milliseconds last_heard;  // after the opening
        bool ping;                             // a relay ping instead of a text
        bool alive_at_90;
    };
    // The limit is 65 s with the default config. Last heard at 25 s, the connection has been
    // silent for exactly 65 s at 90 s and stays; last heard at 24.999 s, it is 1 ms past the limit
    // and closes. The surviving cases hear nothing more either, so by 120 s, after 95 s of
    // silence, they close as well.
    const std::vector<Case> cases = {
        {25'000ms, false, true},   // 65 s of silence at the check at 90 s: alive
        {24'999ms, false, false},  // 65.001 s: closed
        {25'000ms, true, true},    // a relay ping counts as received
        {24'999ms, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.last_heard.count()) + (c.ping ? " ping" : " text"));
        TestRelay relay(TestRelay::Mode::Accept);
        Client client(relay.url());
        auto running = client.open();
        const auto start = client.opened;
        client.welcome(relay);
        run_until(client, start, c.last_heard, running);
        if (c.ping) {
            // Answered from inside the client's read, after it noted the ping.
            relay.send_ping();
            ASSERT_TRUE(relay.wait_pongs(1));
        } else {
            // A text leads the loop into a new sleep, which shows that it was handled; for a ping,
            // the pong that the relay counts is that sign.
            auto before = client.clock.sleeps_started();
            relay.send_text(relay_text(control::Presence{}));
            client.settle(before);
        }
        run_until(client, start, 90s, running);
        if (c.alive_at_90) {
            EXPECT_TRUE(still_running(running));
            run_until(client, start, 120s, running);
        }
        EXPECT_TRUE(ends_by_itself(running));
        EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Closed{}));
        // Keep-alive texts went out at 30 s and 60 s, and at 90 s when still alive then.
        std::size_t pings = 0;
        for (const auto& r : relay.received())
            pings += r.data == R"({"t":"ping"})";
        // The closing adds no keep-alive of its own: a connection that outlives the check at 90 s
        // has sent three by then, and none goes out at 120 s.
        EXPECT_EQ(pings, c.alive_at_90 ? 3u : 2u);
        EXPECT_TRUE(relay.wait_ended());
    }
}

TEST(RunOneConnection, CloseFramesGiveTheirCodeAndReason) {
    struct Case {
        std::uint16_t code;
        std::string reason;
        ConnectionEnd end;
    };
    // A code without a reason keeps its code, as 4003 shows, while closing with 0 has to come out
    // equal to a default Closed.
    const std::vector<Case> cases = {
        {4003, "", connection_end::Closed{4003, ""}},
        {4008, "device_limit", connection_end::Closed{4008, "device_limit"}},
        {0, "", connection_end::Closed{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TestRelay relay(TestRelay::Mode::Accept);
        Client client(relay.url());
        auto running = client.open();
        relay.send_close(c.code, c.reason);
        EXPECT_EQ(end_of(running), c.end);
    }
}

TEST(RunOneConnection, MessageSizeLimitAndTextThatIsNotUtf8) {
    struct Case {
        std::string name;
        bool text;
        std::string data;
        bool survives;
    };
    // The limit of 1'048'640 bytes (1 MiB plus 64) is inclusive: that size is accepted and one
    // byte more ends the connection. The bytes 0xff and 0xfe occur in no valid UTF-8, which spoils
    // the third message although its quotes and braces are in order.
    const std::vector<Case> cases = {
        {"exactly the limit", false, std::string(1'048'640, 'x'), true},
        {"one byte more", false, std::string(1'048'641, 'x'), false},
        {"text not UTF-8", true, std::string("{\"t\":\"\xff\xfe\"}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay(TestRelay::Mode::Accept);
        Client client(relay.url());
        auto running = client.open();
        auto before = client.clock.sleeps_started();
        if (c.text)
            relay.send_text(c.data);
        else
            relay.send_binary(c.data);
        if (c.survives) {
            client.settle(before);
            EXPECT_TRUE(still_running(running));
            // A close with a code and reason shows that the surviving connection still reads: its
            // end carries both, while the two refused messages end in a plain Closed.
            relay.send_close(1000, "bye");
            EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Closed{1000, "bye"}));
        } else {
            EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Closed{}));
        }
    }
}

TEST(RunOneConnection, SocketItemsComeBeforeCommandsInOneRound) {
    TestRelay relay(TestRelay::Mode::Accept);
    Client client(relay.url());
    auto running = client.open();
    // Throws away what the opening put into the worker channel, so the list collected below starts
    // with this round.
    client.events();
    auto before = client.clock.sleeps_started();
    {
        // While the session is held by the step of one command, a second command and then a
        // relay text arrive: once it is let go, the text is stepped before the second command.
        std::unique_lock hold(client.session.mutex);
        send_sync_command(client.commands, action::Approve{dev(8)});
        // An empty channel means that the loop has taken the first command, whose step cannot
        // finish while the mutex is held. The second command is sent after that, so it competes
        // with the relay text for the next place.
        while (client.command_receiver.channel().size() != 0)
            std::this_thread::yield();
        send_sync_command(client.commands, action::Approve{dev(9)});
        relay.send_text(relay_text(control::Error{"first"}));
        // The text has to be read in before the session is let go.
        std::this_thread::sleep_for(100ms);
    }
    client.settle(before);
    std::vector<std::string> errors;
    for (const auto& e : client.events())
        if (e.starts_with("error:"))
            errors.push_back(e);
    // One error each from the first approval, the relay's text and the second approval. The
    // relay's error in the middle proves the order, since it was sent after the second command.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "error:no pairing with that device");
    EXPECT_EQ(errors[1], "error:first");
    send_sync_stop_command(client.commands);
    EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Stop{}));
}

TEST(RunOneConnection, RefusedUpgradeFailsWithItsStatus) {
    TestRelay relay(TestRelay::Mode::Refuse401);
    Client client(relay.url());
    // Uses start(), because a refused upgrade does not reach the frames loop and open() would wait
    // for a tick's sleep that does not come.
    auto running = client.start();
    auto end = end_of(running);
    ASSERT_TRUE(std::holds_alternative<connection_end::Failed>(end));
    const auto& text = std::get<connection_end::Failed>(end).text;
    EXPECT_TRUE(text.starts_with("HTTP error: 401")) << text;
    EXPECT_EQ(text.find("the-token"), std::string::npos);
}

TEST(RunOneConnection, PlainAddressOfAnotherComputerFailsBeforeAnyLookup) {
    Client client("ws://relay.invalid/v1/sync");
    auto running = client.start();
    auto end = end_of(running);
    ASSERT_TRUE(std::holds_alternative<connection_end::Failed>(end));
    EXPECT_NE(std::get<connection_end::Failed>(end).text.find("only allowed for this computer"),
              std::string::npos);
    // Not one timed wait was started, so the address was turned down before any stage with a time
    // limit began.
    EXPECT_EQ(client.clock.sleeps_started(), 0u);
}

TEST(RunOneConnection, CredentialFailureEndsBeforeTheSession) {
    Client client("ws://127.0.0.1:1/v1/sync");
    // Replaces the source set by the constructor. Its error becomes the text of the Failed end
    // word for word, and the step count of 0 shows that credentials are asked for before the
    // session hears of the connection.
    client.credentials = [](bool) -> asio::awaitable<std::expected<std::string, std::string>> {
        co_return std::unexpected(std::string("no account credentials"));
    };
    auto running = client.start();
    EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Failed{"no account credentials"}));
    EXPECT_EQ(client.steps.load(), 0);
}

// Run by CTest inside a network namespace of its own, so that no lookup leaves the machine.
TEST(RunOneConnection, AnAddressThatDoesNotResolve) {
    // Being set is enough: the variable's value is not looked at. Without it the test is skipped,
    // not failed.
    if (std::getenv("NT_NET_ISOLATED") == nullptr)
        GTEST_SKIP() << "needs a network namespace without network (sync.net_lookup)";
    Client client("wss://name.invalid/v1/sync");
    client.tls = build_relay_tls_config();
    auto running = client.start();
    auto end = end_of(running);
    ASSERT_TRUE(std::holds_alternative<connection_end::Failed>(end));
    EXPECT_NE(std::get<connection_end::Failed>(end).text.find("could not resolve to any address"),
              std::string::npos);
}

// A relay that goes silent at one stage of the opening: the attempt ends at its limit, and a
// stop during the wait ends it at once.
TEST(RunOneConnection, SilentRelayTimesOutAndStopEndsTheWait) {
    struct Case {
        std::string name;
        TestRelay::Mode mode;
        bool secure;
        std::chrono::seconds limit;
        std::string text;
    };
    // Both cases use the same silent relay, and the scheme of the address decides which stage
    // stalls. With wss the client is left waiting in the TLS handshake, with ws for the answer to
    // its upgrade request.
    const std::vector<Case> cases = {
        {"tls", TestRelay::Mode::SilentAfterTcp, true, 30s, "the secure handshake timed out"},
        {"upgrade", TestRelay::Mode::SilentAfterTcp, false, 30s, "the websocket upgrade timed out"},
    };
    for (const auto& c : cases) {
        for (bool stop : {false, true}) {
            SCOPED_TRACE(c.name + (stop ? " stopped" : " timed out"));
            TestRelay relay(c.mode);
            std::string url = relay.url();
            if (c.secure)
                url.replace(0, 2, "wss");
            Client client(url);
            client.tls = build_relay_tls_config();
            // The clock does not move before the advance below, so the stage's limit counts from
            // this moment even though the lookup and the TCP connect come first.
            const auto start = client.clock.now();
            auto running = client.start();
            ASSERT_TRUE(relay.wait_connected());
            // The lookup and TCP are done: the wait is now the stage's own.
            ASSERT_TRUE(client.clock.wait_for_sleeper_at(start + c.limit));
            if (stop) {
                send_sync_stop_command(client.commands);
                EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Stop{}));
                continue;
            }
            // One millisecond short of the limit the attempt still waits; the last millisecond
            // ends it with the text of the stage that stalled.
            client.clock.advance(c.limit - 1ms);
            EXPECT_TRUE(still_running(running));
            client.clock.advance(1ms);
            EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Failed{c.text}));
        }
    }
}

TEST(RunOneConnection, NoWelcomeWithinThirtySecondsCloses) {
    TestRelay relay(TestRelay::Mode::Accept);
    Client client(relay.url());
    auto running = client.open();
    const auto start = client.opened;
    // The upgrade succeeds but no welcome is ever sent, so ticks go on while the thirty seconds
    // run out. On the way to 31 s, run_until stops by itself once the connection has ended.
    run_until(client, start, 29s, running);
    EXPECT_TRUE(still_running(running));
    run_until(client, start, 31s, running);
    EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Closed{}));
    EXPECT_TRUE(relay.wait_ended());
}

TEST(RunOneConnection, StopWaitsAtMostOneSecondForTheCloseAnswer) {
    TestRelay relay(TestRelay::Mode::Accept);
    Client client(relay.url());
    auto running = client.open();
    client.welcome(relay);
    // The relay reads the keep-alive text at 30 s and then nothing more, so the client's
    // close frame is never answered.
    relay.stop_reading();
    run_until(client, client.opened, 30s, running);
    // Waits for the one text that the relay still reads. From here on it takes nothing more, so
    // the stop below meets a relay that does not react.
    ASSERT_EQ(relay.wait_received(1).size(), 1u);
    // The next tick may sleep until one second from now as well, so a sleeper at that time would
    // prove nothing by itself. The higher sleep count shows that a new wait has begun after the
    // stop.
    auto before = client.clock.sleeps_started();
    send_sync_stop_command(client.commands);
    ASSERT_TRUE(client.clock.wait_for_sleep_after(before));
    ASSERT_TRUE(client.clock.wait_for_sleeper_at(client.clock.now() + 1s));
    EXPECT_TRUE(still_running(running));
    client.clock.advance(1s);
    EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Stop{}));
}

TEST(RunOneConnection, WelcomeClearsTheAuthRetryAndResetsTheBackoffAfterThirtySeconds) {
    TestRelay relay(TestRelay::Mode::Accept);
    Client client(relay.url());
    // Both flags start set, so that their clearing can be seen. The first one also makes the
    // connection ask for refreshed credentials, which last_refresh shows below.
    client.reconnect.auth_retry_flag = true;
    client.reconnect.short_retry_used = true;
    auto running = client.open();
    EXPECT_TRUE(client.last_refresh.load());
    const auto start = client.opened;
    client.welcome(relay);
    EXPECT_FALSE(client.reconnect.auth_retry_flag);
    // The short first wait comes back only with the reset, once the connection lasted.
    EXPECT_TRUE(client.reconnect.short_retry_used);
    EXPECT_EQ(client.reconnect.next_backoff, 8s);
    // The welcome arrived with no virtual time gone since the opening, so 30 s after one is 30 s
    // after the other. At 29 s the backoff is still 8 s, and one second later it is back to 1 s.
    run_until(client, start, 29s, running);
    EXPECT_EQ(client.reconnect.next_backoff, 8s);
    EXPECT_TRUE(client.reconnect.short_retry_used);
    run_until(client, start, 30s, running);
    EXPECT_EQ(client.reconnect.next_backoff, 1s);
    EXPECT_FALSE(client.reconnect.short_retry_used);
    send_sync_stop_command(client.commands);
    EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Stop{}));
}

}  // namespace
}  // namespace nt::sync

namespace nt::sync {
namespace {

// A listener whose accept queue is full drops further SYNs, so a connect to it neither
// succeeds nor fails: the per-address limit has to end it.
TEST(RunOneConnection, TcpConnectThatNeverAnswersTimesOutAfterTenSeconds) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io);
    listener.open(asio::ip::tcp::v4());
    listener.bind({asio::ip::address_v4::loopback(), 0});
    listener.listen(0);
    // Binding to port 0 lets the system pick a free port, so the number can be read back only
    // after the bind.
    const auto port = listener.local_endpoint().port();
    // Fill the queue (never accepted) with non-blocking connects.
    std::vector<asio::ip::tcp::socket> fillers;
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    // The listener and these sockets stay in scope through both rounds below, and nothing accepts
    // in between, so the second Client meets the same full queue as the first.
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(io);
        fillers.back().open(asio::ip::tcp::v4());
        int fd = fillers.back().native_handle();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // On a non-blocking socket, connect returns at once even if the attempt is still in
        // progress, so its result is dropped. In blocking mode, a connect that finds the queue
        // full would hold up the test itself.
        static_cast<void>(::connect(fd, target.data(), static_cast<socklen_t>(target.size())));
    }
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "timed out");
        Client client("ws://127.0.0.1:" + std::to_string(port) + "/v1/sync");
        const auto start = client.clock.now();
        auto running = client.start();
        ASSERT_TRUE(client.clock.wait_for_sleeper_at(start + 10s));
        if (stop) {
            send_sync_stop_command(client.commands);
            EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Stop{}));
            continue;
        }
        // 9.999 s must leave the attempt waiting, and the full 10 s must end it. The expected text
        // names the address and port that were tried.
        client.clock.advance(10s - 1ms);
        EXPECT_TRUE(still_running(running));
        client.clock.advance(1ms);
        EXPECT_EQ(end_of(running),
                  ConnectionEnd(connection_end::Failed{"the connection to 127.0.0.1:" +
                                                       std::to_string(port) + " timed out"}));
    }
}

}  // namespace
}  // namespace nt::sync

namespace nt::sync {
namespace {

// At 30 s the tick and the keep-alive are both due: the tick is stepped first, and the
// keep-alive text leaves only once that step is done.
TEST(RunOneConnection, TickComesBeforeTheKeepAliveDueWithIt) {
    TestRelay relay(TestRelay::Mode::Accept);
    Client client(relay.url());
    auto running = client.open();
    client.welcome(relay);
    run_until(client, client.opened, 29s, running);
    const int steps_before = client.steps.load();
    {
        // Holding the session's mutex stalls the step of the tick. A keep-alive that did not wait
        // for this step would have the 100 ms of real time below to reach the relay and be seen.
        std::unique_lock hold(client.session.mutex);
        client.clock.advance(1s);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(relay.received().empty());
    }
    auto got = relay.wait_received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, R"({"t":"ping"})");
    // Exactly one more step, the tick at 30 s: sending the keep-alive text does not step the
    // session.
    EXPECT_EQ(client.steps.load(), steps_before + 1);
    send_sync_stop_command(client.commands);
    EXPECT_EQ(end_of(running), ConnectionEnd(connection_end::Stop{}));
}

}  // namespace
}  // namespace nt::sync

namespace nt::sync {
namespace {

// A library that throws from inside a step: the blocking job fails, and the step counts as
// one with no outputs, not busy, one device; the next step runs as usual.
struct ThrowingEnv final : FakeEnv {
    // Starts on, so load_state throws until the test switches it off. That happens between two
    // steps, when no job is running that could read it at the same time.
    bool throw_now = true;
    SyncResult<LibrarySyncState> load_state() override {
        if (throw_now)
            throw std::runtime_error("the library went away");
        return FakeEnv::load_state();
    }
};

TEST(StepSession, AFailedJobIsAStepWithNothing) {
    Runtime runtime(1);
    BlockingPool pool(1);
    SharedSession session;
    auto me = make_identity(1);
    session.session =
        new_sync_session(new_sync_session_config(me.id, me.keys, "acct", "me", "1.0"), &seeded_random);
    auto env = std::make_unique<ThrowingEnv>();
    // Ownership moves into the session on the next line. The raw pointer stays valid as long as
    // session.env holds the object, and it is how the test reaches throw_now afterwards.
    auto* throwing = env.get();
    session.env = std::move(env);
    auto failed = spawn_future(runtime, step_session(session, pool, input::Connected{})).get();
    // The exception must not come through as a failed task: the future holds a value, and that
    // value is the empty step.
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->outputs.empty());
    EXPECT_FALSE(failed->peers_busy);
    EXPECT_EQ(failed->device_count, 1u);
    throwing->throw_now = false;
    // Steps the same session on the same pool again, which shows that the failed job left neither
    // the session locked nor the pool unusable.
    auto next = spawn_future(runtime, step_session(session, pool, input::Connected{})).get();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->device_count, 1u);
    // Stops the runtime while the session and the pool still exist; declared after it, they would
    // otherwise be destroyed first.
    runtime.stop_and_join();
}

}  // namespace
}  // namespace nt::sync
