#pragma once

// The test relay (tests/sync/relay.py) as a child process of a C++ test: started on 127.0.0.1 at
// a free port (ws://, or wss:// with the test CA's server certificate), its control port used
// for faults and for reading what it saw, SIGKILLed and started again on the same ports with the
// same state file.
//
//   RelayProcess relay(dir.path(), {.tokens = {{"token-1", "acct"}}});
//   relay.fault({{"kind", "cut"}, {"from", a}, {"to", b}, {"after", 3}});
//   relay.url()  // "ws://127.0.0.1:PORT/v1/sync"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/https_server.hpp"

namespace nt::sync::testing {

struct RelayOptions {
    std::map<std::string, std::string> tokens;             // token -> account id
    std::map<std::string, std::string> expired_tokens;     // accepted, then closed with 4001
    std::map<std::string, std::string> start_over_tokens;  // sign-in proofs for start_over
    std::optional<int> device_limit;
    // wss:// when set: the server certificate and key (the test CA signs them).
    std::optional<nt::test::TestCertificates> tls;
    std::vector<std::string> extra_args;  // --tls-min 1.3, --ciphers ..., --tls13-ciphersuites ...
    std::uint64_t seed = 1;
};

class RelayProcess {
  public:
    RelayProcess(const std::filesystem::path& dir, RelayOptions options)
        : dir_(dir), options_(std::move(options)) {
        nlohmann::json config = {{"tokens", options_.tokens},
                                 {"expired_tokens", options_.expired_tokens},
                                 {"start_over_tokens", options_.start_over_tokens}};
        if (options_.device_limit)
            config["device_limit"] = *options_.device_limit;
        nt::test::write_file(dir_ / "relay-config.json", config.dump());
        start();
    }
    ~RelayProcess() { stop(); }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view host = "127.0.0.1") const {
        return std::string(options_.tls ? "wss://" : "ws://") + std::string(host) + ":" +
               std::to_string(port_) + "/v1/sync";
    }
    std::filesystem::path state_file() const { return dir_ / "relay-state.json"; }
    std::filesystem::path log_file() const { return dir_ / "relay.log"; }

    // One command of the control port; throws when the relay refuses it.
    nlohmann::json control(const nlohmann::json& command) {
        const std::string line = command.dump() + "\n";
        for (std::size_t sent = 0; sent < line.size();) {
            const auto n = ::send(control_fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("relay control connection lost");
            sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        char c = 0;
        while (true) {
            const auto n = ::recv(control_fd_, &c, 1, 0);
            if (n <= 0)
                throw std::runtime_error("relay control connection lost");
            if (c == '\n')
                break;
            answer.push_back(c);
        }
        auto j = nlohmann::json::parse(answer);
        if (j.contains("ok") && !j["ok"].get<bool>())
            throw std::runtime_error("relay refused " + command.dump() + ": " + answer);
        return j;
    }
    nlohmann::json fault(const nlohmann::json& f) { return control({{"op", "fault"}, {"fault", f}}); }
    nlohmann::json state() { return control({{"op", "state"}}); }
    nlohmann::json connections() { return control({{"op", "connections"}})["connections"]; }

    // SIGKILL, then the same ports and state file again.
    void restart() {
        stop();
        start();
    }
    void stop() {
        if (control_fd_ >= 0)
            ::close(control_fd_);
        control_fd_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }

  private:
    std::filesystem::path dir_;
    RelayOptions options_;
    pid_t pid_ = -1;
    int port_ = 0;
    int control_port_ = 0;
    int control_fd_ = -1;

    void start() {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(NT_SOURCE_DIR) + "/tests/sync/relay.py",
                                         "--state", state_file().string(),
                                         "--port", std::to_string(port_),
                                         "--control-port", std::to_string(control_port_),
                                         "--config", (dir_ / "relay-config.json").string(),
                                         "--seed", std::to_string(options_.seed)};
        if (options_.tls) {
            argv.insert(argv.end(), {"--cert", options_.tls->server_cert.string(), "--key",
                                     options_.tls->server_key.string()});
        }
        argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = nt::test::spawn_program(argv, fds[1], log_file());
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            throw std::runtime_error("the relay did not start");
        }
        std::string line;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(fds[0]);
        if (line.empty())
            throw std::runtime_error("the relay did not start: " + nt::test::read_file(log_file()));
        const auto ports = nlohmann::json::parse(line);
        port_ = ports["port"].get<int>();
        control_port_ = ports["control"].get<int>();
        control_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(control_port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot reach the relay's control port");
        const int one = 1;
        ::setsockopt(control_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A relay that stops answering fails the test instead of hanging it.
        const timeval limit{30, 0};
        ::setsockopt(control_fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
};

}  // namespace nt::sync::testing
