// The TLS cases once more, through the whole relay connection against the test relay: the
// connection either opens (the relay sees the server name, version and suite, and the hello)
// or fails before anything was sent, with a text classed as TLS.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime_asio.hpp"
#include "support/https_server.hpp"
#include "sync/net_clock.hpp"
#include "sync/net_connection.hpp"
#include "sync/net_pacer.hpp"
#include "sync/net_tls.hpp"
#include "sync/session_support.hpp"
#include "sync/tls_listener_support.hpp"

namespace nt::sync {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using nt::test::ServerCertificate;
using nt::test::TempDir;
using nt::test::TestCertificates;

// The test relay on 127.0.0.1 with its control port.
class TestRelay {
  public:
    // Starts the Python relay and blocks until it has written one line of JSON with its two ports
    // to the pipe. If the pipe or that line fails, the ports stay 0, so callers must check
    // running() first. The token in the config has to match the one that Client's credentials
    // return.
    TestRelay(const fs::path& work, std::vector<std::string> extra) {
        const fs::path config = work / "relay-config.json";
        nt::test::write_file(config, R"({"tokens":{"the-token":"acct"}})");
        // The counter gives each relay its own state file, relay-state-1.json for the first, so a
        // row does not start from what an earlier one left.
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(NT_SOURCE_DIR) + "/tests/sync/relay.py",
                                         "--state",
                                         (work / ("relay-state-" + std::to_string(++count_) + ".json")).string(),
                                         "--config",
                                         config.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid_ = nt::test::spawn_program(argv, fds[1], work / "relay.log");
        ::close(fds[1]);
        FILE* in = ::fdopen(fds[0], "r");
        char line[256] = {};
        // With the parent's copy of the write end closed, fgets returns null if the relay dies
        // before printing, instead of waiting for ever. A line that is not JSON parses to a
        // discarded value, which is not an object.
        if (in && std::fgets(line, sizeof line, in)) {
            auto ports = json::parse(line, nullptr, false);
            if (ports.is_object()) {
                port_ = ports.value("port", 0);
                control_port_ = ports.value("control", 0);
            }
        }
        if (in)
            std::fclose(in);
    }
    ~TestRelay() {
        // pid_ is -1 when nothing was started, and kill(-1, SIGTERM) would signal every process
        // the user may signal. After the kill, waitpid blocks until the relay is gone and reaps
        // it.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0 && port_ > 0 && control_port_ > 0; }
    int port() const { return port_; }

    // Opens a new connection per request, sends one line of JSON and reads one line back. A failed
    // connect gives null and an unreadable answer a discarded value, so callers test is_object()
    // for success.
    json control(const json& message) const {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(control_port_)},
                       error);
        if (error)
            return nullptr;
        asio::write(socket, asio::buffer(message.dump() + "\n"), error);
        asio::streambuf answer;
        asio::read_until(socket, answer, '\n', error);
        std::string line(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
        return json::parse(line, nullptr, false);
    }
    json first_connection() const {
        json all = control({{"op", "connections"}});
        // On a non-const json, operator[] adds a missing key as null, and null counts as empty. A
        // reply without "connections" is therefore treated like an empty list.
        if (!all.is_object() || all["connections"].empty())
            return nullptr;
        return all["connections"][0];
    }

  private:
    static inline int count_ = 0;
    pid_t pid_ = -1;
    int port_ = 0;
    int control_port_ = 0;
};

// One client's parts for run_one_connection, on the system clock.
struct Client {
    explicit Client(std::string url, RelayTlsConfig tls_config)
        : tls(std::move(tls_config)), pacer(new_send_pacer(config, clock)) {
        config.relay_url = std::move(url);
        // Made again now that relay_url is set, so that the pacer in use comes from the finished
        // config.
        pacer = new_send_pacer(config, clock);
        // The seed has to be set before the session is made, as the session is given seeded_random
        // as its source.
        testing::seed_session_random(1);
        const auto me = testing::make_identity(1);
        session.session = new_sync_session(
            new_sync_session_config(me.id, me.keys, "acct", "me", "1.0"), &testing::seeded_random);
        session.env = std::make_unique<testing::FakeEnv>();
        std::tie(command_sender, commands) = make_command_channel();
        std::tie(worker, worker_events) = make_worker_channel();
        // Gives the same token whatever the flag says. The lambda captures nothing, so the
        // coroutine does not depend on the closure staying alive.
        credentials = [](bool) -> asio::awaitable<std::expected<std::string, std::string>> {
            co_return std::string("the-token");
        };
    }
    std::future<TaskResult<ConnectionEnd>> start(Runtime& runtime, BlockingPool& pool) {
        return spawn_future(runtime, run_one_connection(ConnectionParts{
                                         config, credentials, session, pool, clock, commands,
                                         worker, tls, pacer, reconnect}));
    }

    ConnectionConfig config;
    SystemNetClock clock;
    RelayTlsConfig tls;
    SendPacer pacer;
    SharedSession session;
    CredentialsSource credentials;
    CommandSender command_sender;
    CommandReceiver commands;
    WorkerSender worker;
    WorkerReceiver worker_events;
    ReconnectState reconnect;
};

// cert must be one of the keys filled in certs, as a misspelt one would quietly add an empty
// certificate there. An empty cipher means that whichever suite was agreed is accepted; version
// and cipher are compared only when opens is true.
struct Row {
    const char* what;
    const char* cert;  // which server certificate
    std::vector<std::string> relay_options;
    bool opens;
    std::string version;
    std::string cipher;
};

// Each row gets its own relay and client, so the first connection a relay reports belongs to that
// row. Refused rows are checked from both ends: the client's failure text and the relay's record.
TEST(RelayTlsThroughTheConnection, Matrix) {
    TempDir dir;
    TestCertificates ca;
    ASSERT_TRUE(nt::test::make_test_certificates(dir.path(), ca));
    fs::create_directory(dir.path() / "other");
    TestCertificates other_ca;
    ASSERT_TRUE(nt::test::make_other_certificate_authority(dir.path() / "other", "Unknown test CA",
                                                           other_ca));
    std::map<std::string, ServerCertificate> certs;
    ASSERT_TRUE(nt::test::make_server_certificate(ca, dir.path(), "good", "localhost", certs["good"]));
    // Signed by the trusted CA and in date, so the name alone can cause the refusal. The next two
    // differ from the good certificate in just the dates and just the issuer.
    ASSERT_TRUE(nt::test::make_server_certificate(ca, dir.path(), "wrong", "relay.example.test",
                                                  certs["wrong"]));
    ASSERT_TRUE(nt::test::make_server_certificate(ca, dir.path(), "expired", "localhost",
                                                  certs["expired"], {.expired = true}));
    ASSERT_TRUE(nt::test::make_server_certificate(other_ca, dir.path(), "unknown", "localhost",
                                                  certs["unknown"]));

    // The options shape the relay's offer, while the client's settings stay the same in all rows.
    // @SECLEVEL=0 is there because newer OpenSSL releases block TLS 1.1 at higher security levels;
    // without it the last row could fail because of the relay instead of the client.
    const Row rows[] = {
        {"right name", "good", {}, true, "TLSv1.3", ""},
        {"TLS 1.3 AES-256-GCM", "good", {"--tls-min", "1.3", "--tls13-ciphersuites", "TLS_AES_256_GCM_SHA384"},
         true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3 AES-128-GCM", "good", {"--tls-min", "1.3", "--tls13-ciphersuites", "TLS_AES_128_GCM_SHA256"},
         true, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
        {"TLS 1.3 ChaCha20-Poly1305", "good",
         {"--tls-min", "1.3", "--tls13-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, true, "TLSv1.3",
         "TLS_CHACHA20_POLY1305_SHA256"},
        {"wrong name", "wrong", {}, false, "", ""},
        {"unknown CA", "unknown", {}, false, "", ""},
        {"expired", "expired", {}, false, "", ""},
        {"only TLS 1.2 CBC suites", "good",
         {"--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384"}, false, "", ""},
        {"only TLS 1.1", "good",
         {"--tls-min", "1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT:@SECLEVEL=0"}, false, "", ""},
    };
    Runtime runtime(2);
    BlockingPool pool(2);
    // Adds the first CA as the extra anchor; other_ca is left out, which is what makes the
    // "unknown" certificate fail.
    const RelayTlsConfig tls = build_relay_tls_config(ca.ca);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> options = {"--cert", certs[row.cert].cert.string(), "--key",
                                            certs[row.cert].key.string()};
        options.insert(options.end(), row.relay_options.begin(), row.relay_options.end());
        TestRelay relay(dir.path(), options);
        ASSERT_TRUE(relay.running());
        Client client("wss://localhost:" + std::to_string(relay.port()) + "/v1/sync", tls);
        auto ended = client.start(runtime, pool);
        if (row.opens) {
            // Opened: the relay took the signed hello; then the client stops.
            json seen;
            // Looks every 50 ms for up to 20 seconds, about 400 times, until the hello has filled
            // in device. Running out of time is not judged here but by the checks on seen further
            // down.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < until) {
                seen = relay.first_connection();
                if (seen.is_object() && !seen["device"].is_null())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // The client is stopped before seen is judged, so a failed check on it does not leave
            // the connection running.
            send_sync_stop_command(client.command_sender);
            ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            auto end = ended.get();
            ASSERT_TRUE(end.has_value());
            EXPECT_TRUE(std::holds_alternative<connection_end::Stop>(*end));
            ASSERT_TRUE(seen.is_object());
            EXPECT_FALSE(seen["device"].is_null()) << seen.dump();
            EXPECT_EQ(seen.value("sni", ""), "localhost");
            EXPECT_EQ(seen.value("tls", ""), row.version);
            if (!row.cipher.empty()) {
                EXPECT_EQ(seen.value("cipher", ""), row.cipher);
            }
            EXPECT_EQ(seen.value("path", ""), "/v1/sync");
        } else {
            ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            auto end = ended.get();
            ASSERT_TRUE(end.has_value());
            // get_if gives null for a different ending, and the assertion then leaves the test
            // before failed is dereferenced.
            const auto* failed = std::get_if<connection_end::Failed>(&*end);
            ASSERT_NE(failed, nullptr);
            EXPECT_NE(failed->text.find("tls"), std::string::npos) << failed->text;
            // Nothing reached the relay past TLS: no upgrade request, no token.
            const json seen = relay.first_connection();
            // The relay may have no record of a refused connection, or one that got no further
            // than TCP. Both are accepted, so the fields are looked at only when an object came
            // back.
            if (seen.is_object()) {
                EXPECT_TRUE(seen["path"].is_null()) << seen.dump();
                EXPECT_TRUE(seen["headers"].empty()) << seen.dump();
            }
        }
    }
    runtime.stop_and_join();
}

}  // namespace
}  // namespace nt::sync
