#pragma once

// Test support for the relay's TLS: server certificates signed by the test CA of
// tests/support (valid, expired, for any name, EC or RSA) and a python3 TLS listener on
// 127.0.0.1 whose versions, suites and groups a test chooses; it records each handshake
// (the server name the client sent, the version and suite) as a JSON line.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_server.hpp"

namespace nt::test {

inline std::string tls_listener_script() {
    return std::string(NT_SOURCE_DIR) + "/tests/sync/tls_listener.py";
}

struct ServerCertificate {
    fs::path cert;
    fs::path key;
};

// A certificate authority of its own (ca.pem and ca.key in dir), unknown to the test CA.
inline bool make_other_certificate_authority(const fs::path& dir, const std::string& name,
                                             TestCertificates& out) {
    out = {dir / "ca.pem", {}, {}};
    return run_program({"/usr/bin/python3", tls_listener_script(), "ca", out.ca.string(),
                        (dir / "ca.key").string(), name},
                       dir / "cert.log");
}

struct CertificateOptions {
    bool expired = false;
    bool rsa = false;
};

// A server certificate for name (a host name or an IP address) signed by ca.
inline bool make_server_certificate(const TestCertificates& ca, const fs::path& dir,
                                    const std::string& file_stem, const std::string& name,
                                    ServerCertificate& out, CertificateOptions options = {}) {
    out = {dir / (file_stem + ".pem"), dir / (file_stem + ".key")};
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     tls_listener_script(),
                                     "cert",
                                     ca.ca.string(),
                                     (ca.ca.parent_path() / "ca.key").string(),
                                     out.cert.string(),
                                     out.key.string(),
                                     name};
    if (options.expired)
        argv.push_back("--expired");
    if (options.rsa)
        argv.push_back("--rsa");
    return run_program(argv, dir / "cert.log");
}

struct ListenerOptions {
    std::string min_version;  // "1.1", "1.2" or "1.3"; empty for the library's default
    std::string max_version;
    std::string ciphers;  // TLS 1.2 and below
    std::string suites;   // TLS 1.3
    std::string groups;
};

class TlsListener {
  public:
    TlsListener(const fs::path& work, const ServerCertificate& cert, const ListenerOptions& o = {})
        : events_(work / ("events-" + std::to_string(counter()++) + ".jsonl")) {
        std::vector<std::string> argv = {"/usr/bin/python3",         tls_listener_script(), "serve",
                                         cert.cert.string(), cert.key.string(),    events_.string()};
        auto add = [&argv](const char* flag, const std::string& value) {
            if (!value.empty()) {
                argv.push_back(flag);
                argv.push_back(value);
            }
        };
        add("--min", o.min_version);
        add("--max", o.max_version);
        add("--ciphers", o.ciphers);
        add("--suites", o.suites);
        add("--groups", o.groups);
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid_ = spawn_program(argv, fds[1], work / "listener.log");
        ::close(fds[1]);
        FILE* in = ::fdopen(fds[0], "r");
        char line[32] = {};
        if (in && std::fgets(line, sizeof line, in))
            port_ = std::atoi(line);
        if (in)
            std::fclose(in);
        else
            ::close(fds[0]);
    }
    ~TlsListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    bool running() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }

    // The listener's record of its first connection, waiting up to 10 s for it.
    nlohmann::json first_event() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = read_file(events_);
            const auto end = text.find('\n');
            if (end != std::string::npos)
                return nlohmann::json::parse(text.substr(0, end), nullptr, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path events_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace nt::test
