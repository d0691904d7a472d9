// Sync between two clients over the loopback test relay (tests/sync/relay.py, wss with a test
// CA), each a session over a real library driven by the relay connection, beside the same
// sync through the in-memory relay of the session tests in the same run:
//  1. the first sync of N bookmarks (default 100,000) with pacing lifted, and the process's
//     resident memory rise while the receiver takes them in;
//  2. the same first sync with the application's send budget, beside the time that budget
//     allows for the bytes and messages the sender sent;
//  3. one edit, from LocalChanges on one device to ChangesApplied on the other (median).
// Usage: sync_relay_bench [N] [paced N] [edits] [description bytes per bookmark]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/runtime_asio.hpp"
#include "support/https_server.hpp"
#include "sync/net_clock.hpp"
#include "sync/net_connection.hpp"
#include "sync/net_pacer.hpp"
#include "sync/net_tls.hpp"
#include "sync/session_router.hpp"
#include "sync/tls_listener_support.hpp"

namespace {

using namespace nt::sync;
using namespace nt::sync::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nt::bench::Clock;
using nt::bench::die;
using nt::bench::ms_since;

double rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The send budget of a client: the application's pacer, or none at all; counts what it let
// through either way.
class CountingBudget final : public SendBudget {
  public:
    explicit CountingBudget(std::optional<SendPacer> pacer) : pacer_(std::move(pacer)) {}
    asio::awaitable<void> wait_for_send_budget(std::uint64_t cost) override {
        messages += 1;
        bytes += cost;
        if (pacer_)
            co_await pacer_->wait_for_send_budget(cost);
    }
    void set_device_count(std::uint64_t count) override {
        if (pacer_)
            pacer_->set_device_count(count);
    }
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> bytes{0};

  private:
    std::optional<SendPacer> pacer_;
};

class Relay {
  public:
    Relay(const fs::path& work, const nt::test::ServerCertificate& cert) {
        const fs::path config = work / "relay-config.json";
        nt::test::write_file(config, R"({"tokens":{"the-token":"acct"}})");
        static int runs = 0;
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(NT_SOURCE_DIR) + "/tests/sync/relay.py",
                                         "--state", (work / ("state-" + std::to_string(++runs) + ".json")).string(),
                                         "--config", config.string(), "--cert", cert.cert.string(),
                                         "--key", cert.key.string()};
        int fds[2];
        if (::pipe(fds) != 0)
            die("pipe");
        pid_ = nt::test::spawn_program(argv, fds[1], work / "relay.log");
        ::close(fds[1]);
        FILE* in = ::fdopen(fds[0], "r");
        char line[256] = {};
        if (!in || !std::fgets(line, sizeof line, in))
            die("the relay did not start (see " + (work / "relay.log").string() + ")");
        std::fclose(in);
        port_ = nlohmann::json::parse(line).value("port", 0);
    }
    ~Relay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Entries at counter 0 claim nothing; an origin a library only heard of may carry one.
VersionVector claimed(VersionVector v) {
    std::erase_if(v, [](const auto& e) { return e.second == 0; });
    return v;
}

// One device: a session over a real library, its relay connection and a worker that approves
// pairings (on the hub) and notes every ChangesApplied.
struct Client {
    Client(std::uint8_t n, const std::string& url, RelayTlsConfig tls_config, bool paced)
        : tls(std::move(tls_config)) {
        config.relay_url = url;
        budget = std::make_unique<CountingBudget>(
            paced ? std::optional<SendPacer>(new_send_pacer(config, clock)) : std::nullopt);
        who = make_identity(n);
        auto lib = std::make_unique<LibraryDevice>(n);
        library = lib.get();
        session.env = std::move(lib);
        session.session = new_sync_session(
            new_sync_session_config(who.id, who.keys, "acct", "dev" + std::to_string(n), "1.0"));
        std::tie(command_sender, commands) = make_command_channel();
        std::tie(worker, worker_events) = make_worker_channel();
        credentials = [](bool) -> asio::awaitable<std::expected<std::string, std::string>> {
            co_return std::string("the-token");
        };
    }

    void start(nt::Runtime& runtime, nt::BlockingPool& pool) {
        ended = nt::spawn_future(runtime, run_one_connection(ConnectionParts{
                                              config, credentials, session, pool, clock, commands,
                                              worker, tls, *budget, reconnect}));
        nt::spawn(runtime, work(), [](auto) {});
    }
    void stop() {
        send_sync_stop_command(command_sender);
        if (ended.valid() && ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            die("a client did not stop");
    }

    asio::awaitable<void> work() {
        for (;;) {
            auto event = co_await worker_events.receive();
            if (!event)
                co_return;
            const auto* out = std::get_if<SessionOutput>(&*event);
            if (!out)
                continue;
            if (const auto* p = std::get_if<PairingEvent>(out)) {
                if (p->kind == PairingEvent::Kind::CodeShown && p->role == PairingRole::Hub)
                    send_sync_command(command_sender, action::Approve{p->device});
            } else if (std::holds_alternative<output::ChangesApplied>(*out)) {
                std::lock_guard hold(mutex);
                applied += 1;
                last_applied = Clock::now();
                changed.notify_all();
            } else if (const auto* e = std::get_if<output::Error>(out)) {
                std::fprintf(stderr, "dev%d: %s\n", int(who.id[0]), e->text.c_str());
            }
        }
    }

    // Under the session lock, as the steps use the library.
    std::int64_t count(const std::string& sql) {
        std::lock_guard hold(session.mutex);
        return library->replica.number(sql);
    }
    std::pair<std::string, VersionVector> contents() {
        std::lock_guard hold(session.mutex);
        return {library->replica.content(), claimed(library->replica.vector())};
    }

    Identity who;
    ConnectionConfig config;
    SystemNetClock clock;
    RelayTlsConfig tls;
    std::unique_ptr<CountingBudget> budget;
    SharedSession session;
    LibraryDevice* library = nullptr;
    CredentialsSource credentials;
    CommandSender command_sender;
    CommandReceiver commands;
    WorkerSender worker;
    WorkerReceiver worker_events;
    ReconnectState reconnect;
    std::future<nt::TaskResult<ConnectionEnd>> ended;

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t applied = 0;
    Clock::time_point last_applied{};
};

// After a first sync: the receiver holds exactly the sender's n bookmarks, the same content
// and the same vector; a figure for a sync that lost or doubled anything would mean nothing.
void check_counts(const std::string& what, std::int64_t sent, std::int64_t received, int n,
                  const std::pair<std::string, VersionVector>& a,
                  const std::pair<std::string, VersionVector>& b) {
    if (sent != n || received != n)
        die(what + ": the receiver holds " + std::to_string(received) + " of " + std::to_string(sent) +
            " bookmarks (" + std::to_string(n) + " made)");
    if (a.first != b.first)
        die(what + ": the receiver's library differs from the sender's");
    if (a.second != b.second)
        die(what + ": the receiver's vector differs from the sender's");
}

// Bytes of description per bookmark, text that hardly compresses, so that a first sync can
// outgrow the byte bucket and the byte budget sets its pace.
int g_padding = 0;

void fill(nt::db::Connection& c, int n) {
    static constexpr char k_letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint64_t state = 12345;
    run(c, "BEGIN");
    for (int i = 1; i <= n; ++i) {
        const auto id = add_bookmark(c, i);
        if (g_padding > 0) {
            std::string text(static_cast<std::size_t>(g_padding), ' ');
            for (char& ch : text) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                ch = k_letters[(state >> 33) % 64];
            }
            if (!c.execute("UPDATE bookmarks SET description = ?1 WHERE id = ?2", text, id))
                die("padding");
        }
    }
    run(c, "COMMIT");
}

struct FirstSync {
    double ms = 0;
    double rss_rise = 0;
    std::uint64_t sent_bytes = 0;
    std::uint64_t sent_messages = 0;
};

// a (the hub, holding n bookmarks) and b (new) over the relay; timed from b's start until b
// holds all of them. Leaves both running for the edits when asked.
FirstSync relay_first_sync(const fs::path& work, const nt::test::ServerCertificate& cert,
                           const RelayTlsConfig& tls, int n, bool paced, int edits,
                           std::vector<double>* edit_ms) {
    Relay relay(work, cert);
    const std::string url = "wss://localhost:" + std::to_string(relay.port()) + "/v1/sync";
    nt::Runtime runtime(2);
    nt::BlockingPool pool(2);
    Client a(1, url, tls, paced), b(2, url, tls, paced);
    fill(a.library->replica.c, n);
    a.start(runtime, pool);
    // The first device the relay welcomes is the hub.
    const auto hub_until = Clock::now() + std::chrono::seconds(60);
    auto hub_ready = [&a] {
        std::lock_guard hold(a.session.mutex);
        return a.session.session->phase == SessionPhase::Ready;
    };
    while (!hub_ready()) {
        if (Clock::now() > hub_until)
            die("the hub was not welcomed");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double rss_before = rss_mib();
    double rss_peak = rss_before;
    const auto start = Clock::now();
    b.start(runtime, pool);
    const auto until = start + std::chrono::minutes(30);
    while (b.count("SELECT count(*) FROM bookmarks") < n) {
        if (Clock::now() > until)
            die("the first sync did not finish");
        rss_peak = std::max(rss_peak, rss_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FirstSync out;
    out.ms = ms_since(start);
    out.rss_rise = std::max(rss_peak, rss_mib()) - rss_before;
    // The counts once the receiver has also merged what the round covers.
    const auto settled_until = Clock::now() + std::chrono::seconds(60);
    while (b.contents().second != a.contents().second && Clock::now() < settled_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    check_counts(paced ? "paced relay" : "relay", a.count("SELECT count(*) FROM bookmarks"),
                 b.count("SELECT count(*) FROM bookmarks"), n, a.contents(), b.contents());
    out.sent_bytes = a.budget->bytes;
    out.sent_messages = a.budget->messages;

    // The peers need a moment to settle their acknowledgements before edits are timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int e = 1; e <= edits && edit_ms; ++e) {
        {
            std::lock_guard hold(a.session.mutex);
            run(a.library->replica.c,
                "UPDATE bookmarks SET title = 'Edited " + std::to_string(e) + "' WHERE id = " +
                    std::to_string(e));
        }
        std::uint64_t seen = 0;
        {
            std::lock_guard hold(b.mutex);
            seen = b.applied;
        }
        const auto t0 = Clock::now();
        send_sync_command(a.command_sender, action::LocalChanges{});
        std::unique_lock hold(b.mutex);
        if (!b.changed.wait_for(hold, std::chrono::seconds(30), [&] { return b.applied > seen; }))
            die("an edit did not arrive");
        edit_ms->push_back(std::chrono::duration<double, std::milli>(b.last_applied - t0).count());
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    b.stop();
    a.stop();
    runtime.stop_and_join();
    return out;
}

// The same through the in-memory relay: b connects to a hub holding n bookmarks.
double router_first_sync(int n, int edits, std::vector<double>* edit_ms) {
    Router r(7);
    const auto a = r.add(1), b = r.add(2);
    fill(r.devices[a]->lib->replica.c, n);
    r.connect(a);
    r.settle();
    const auto start = Clock::now();
    r.connect(b);
    r.settle();
    const double ms = ms_since(start);
    auto& from = r.devices[a]->lib->replica;
    auto& to = r.devices[b]->lib->replica;
    check_counts("in-memory router", from.number("SELECT count(*) FROM bookmarks"),
                 to.number("SELECT count(*) FROM bookmarks"), n, {from.content(), claimed(from.vector())},
                 {to.content(), claimed(to.vector())});
    for (int e = 1; e <= edits && edit_ms; ++e) {
        run(r.devices[a]->lib->replica.c,
            "UPDATE bookmarks SET title = 'Edited " + std::to_string(e) + "' WHERE id = " +
                std::to_string(e));
        const auto t0 = Clock::now();
        r.act(a, action::LocalChanges{});
        r.settle();
        edit_ms->push_back(ms_since(t0));
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int paced_n = argc > 2 ? std::atoi(argv[2]) : n;
    const int edits = argc > 3 ? std::atoi(argv[3]) : 21;
    g_padding = argc > 4 ? std::atoi(argv[4]) : 0;
    nt::test::TempDir work;
    nt::test::TestCertificates ca;
    nt::test::ServerCertificate cert;
    if (!nt::test::make_test_certificates(work.path(), ca) ||
        !nt::test::make_server_certificate(ca, work.path(), "relay", "localhost", cert))
        die("test certificates");
    const RelayTlsConfig tls = build_relay_tls_config(ca.ca);

    std::vector<double> router_edits, relay_edits;
    const double router_ms = router_first_sync(n, edits, &router_edits);
    const FirstSync lifted = relay_first_sync(work.path(), cert, tls, n, false, edits, &relay_edits);
    if (g_padding > 0)
        std::printf("(each bookmark with %d bytes of description)\n", g_padding);
    std::printf("first sync of %d bookmarks, pacing lifted: relay %.0f ms, in-memory router %.0f ms "
                "(%.2fx; target 2x)\n",
                n, lifted.ms, router_ms, lifted.ms / router_ms);
    std::printf("  process RSS rise while the receiver took them in: %.1f MiB (both clients in "
                "one process; target for the receiver < 150 MiB)\n",
                lifted.rss_rise);
    std::printf("  sender sent %llu messages, %.1f MiB\n",
                static_cast<unsigned long long>(lifted.sent_messages), lifted.sent_bytes / 1048576.0);
    if (!relay_edits.empty()) {
        std::printf("one edit, LocalChanges to ChangesApplied on the peer: relay median %.1f ms, "
                    "in-memory router median %.1f ms (target < 50 ms; %zu edits)\n",
                    nt::bench::median(relay_edits), nt::bench::median(router_edits),
                    relay_edits.size());
    }
    std::fflush(stdout);

    if (paced_n > 0) {
        const FirstSync paced = relay_first_sync(work.path(), cert, tls, paced_n, true, 0, nullptr);
        const ConnectionConfig app;
        const double byte_s = std::max(0.0, (double(paced.sent_bytes) - app.byte_burst) /
                                                (app.bytes_per_minute / 60.0));
        // Two devices are online, so the sender's message budget is the account's split in
        // two: half the rate, and half the burst (at least one message).
        constexpr double k_online_devices = 2;
        const double message_burst = std::max(app.message_burst / k_online_devices, 1.0);
        const double message_s = std::max(0.0, (double(paced.sent_messages) - message_burst) /
                                                   (app.message_rate / k_online_devices));
        const double budget_ms = std::max(byte_s, message_s) * 1000.0;
        // The budget cannot make the sync faster than it runs unpaced: what it allows is the
        // larger of the two.
        const double unpaced_ms = paced_n == n ? lifted.ms : 0.0;
        const double allowed_ms = std::max(budget_ms, unpaced_ms);
        std::printf("first sync of %d bookmarks, the application's pacing: %.0f ms; the budget "
                    "alone allows %.0f ms for %llu messages, %.1f MiB, the unpaced run took %.0f ms "
                    "(%.2fx of the larger; target 1.10x)\n",
                    paced_n, paced.ms, budget_ms,
                    static_cast<unsigned long long>(paced.sent_messages), paced.sent_bytes / 1048576.0,
                    unpaced_ms, allowed_ms > 0 ? paced.ms / allowed_ms : 0.0);
    }
    return 0;
}
