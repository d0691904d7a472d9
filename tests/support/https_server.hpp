#pragma once

// Test support: temporary folders, running tools without a shell, a private certificate
// authority made with the openssl tool, and a small python3 HTTPS server on 127.0.0.1.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace nt::test {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "nt-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts a program with its output sent to log (or nowhere); answers its pid, or -1.
inline pid_t spawn_program(const std::vector<std::string>& argv, int stdout_fd = -1,
                           const fs::path& log = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program to its end; true when it exited with status 0.
inline bool run_program(const std::vector<std::string>& argv, const fs::path& log = "/dev/null") {
    const pid_t pid = spawn_program(argv, -1, log);
    if (pid < 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts a program and reads the first line it prints (a server's port, say); reading blocks
// until the program prints it or exits. Answers the pid, or -1; line is empty when none came.
inline pid_t spawn_reading_line(const std::vector<std::string>& argv, const fs::path& log,
                                std::string& line) {
    line.clear();
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = spawn_program(argv, fds[1], log);
    ::close(fds[1]);
    char c = 0;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(fds[0]);
    return pid;
}

// A server program that prints its port once it listens; SIGTERM ends it with its owner.
class ListeningProgram {
  public:
    ListeningProgram(const std::vector<std::string>& argv, const fs::path& log) {
        std::string line;
        pid_ = spawn_reading_line(argv, log, line);
        port_ = std::atoi(line.c_str());
    }
    ~ListeningProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ListeningProgram(const ListeningProgram&) = delete;
    ListeningProgram& operator=(const ListeningProgram&) = delete;

    bool running() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A certificate authority and a server certificate for 127.0.0.1 signed by it.
struct TestCertificates {
    fs::path ca;
    fs::path server_cert;
    fs::path server_key;
};

inline bool make_test_certificates(const fs::path& dir, TestCertificates& out) {
    out = {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const std::string ca_key = (dir / "ca.key").string();
    const std::string csr = (dir / "server.csr").string();
    const std::string ext = (dir / "server.ext").string();
    const fs::path log = dir / "openssl.log";
    write_file(ext,
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    return run_program({"openssl",
                        "req",
                        "-x509",
                        "-newkey",
                        "ec",
                        "-pkeyopt",
                        "ec_paramgen_curve:prime256v1",
                        "-nodes",
                        "-keyout",
                        ca_key,
                        "-out",
                        out.ca.string(),
                        "-days",
                        "2",
                        "-subj",
                        "/CN=Noral Tac test CA",
                        "-addext",
                        "basicConstraints=critical,CA:TRUE",
                        "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"},
                       log) &&
           run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        out.server_key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"},
                       log) &&
           run_program(
               {"openssl", "x509", "-req", "-in", csr, "-CA", out.ca.string(), "-CAkey", ca_key,
                "-CAcreateserial", "-out", out.server_cert.string(), "-days", "2", "-extfile", ext},
               log);
}

// Serves the files of a folder over HTTPS on 127.0.0.1 at a free port. Besides files:
// /no-content answers 204, /status/<n> answers n, /redirect/<path> sends to /<path>,
// ?nolength sends a file without a length, /endless sends bytes until the client leaves.
// POST /echo answers {"headers":{lower-case name: value},"body":text}; POST /status/<n>
// answers n with the query's `body` as its body.
inline constexpr std::string_view k_server_script = R"PY(
import http.server, os, ssl, sys, time
root, cert, key = sys.argv[1:4]

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def empty(self, code, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if code != 204:
            self.send_header('Content-Length', '0')
        self.end_headers()

    def do_GET(self):
        path, _, query = self.path.partition('?')
        if path == '/no-content':
            return self.empty(204)
        if path.startswith('/status/'):
            return self.empty(int(path[len('/status/'):]))
        if path.startswith('/redirect/'):
            return self.empty(302, [('Location', path[len('/redirect'):])])
        if path == '/endless':
            self.send_response(200)
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b'x' * 4096)
                    self.wfile.flush()
                    time.sleep(0.005)
            except OSError:
                pass
            return
        if query == 'nolength':
            with open(os.path.join(root, path.lstrip('/')), 'rb') as f:
                data = f.read()
            self.send_response(200)
            self.end_headers()
            for i in range(0, len(data), 4096):
                self.wfile.write(data[i:i + 4096])
            self.close_connection = True
            return
        return super().do_GET()

    def do_POST(self):
        import json, urllib.parse
        path, _, query = self.path.partition('?')
        length = int(self.headers.get('Content-Length', '0'))
        sent = self.rfile.read(length).decode('utf-8', 'replace')
        if path == '/echo':
            answer = json.dumps({'headers': {k.lower(): v for k, v in self.headers.items()},
                                 'body': sent}).encode()
            code = 200
        elif path.startswith('/status/'):
            code = int(path[len('/status/'):])
            answer = urllib.parse.parse_qs(query).get('body', [''])[0].encode()
        else:
            return self.empty(404)
        self.send_response(code)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

class HttpsServer {
  public:
    HttpsServer(const fs::path& work, const fs::path& root, const TestCertificates& certs)
        : program_(start(work, root, certs)) {}

    bool running() const { return program_.running(); }
    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }
    int port() const { return program_.port(); }

  private:
    ListeningProgram program_;

    static ListeningProgram start(const fs::path& work, const fs::path& root,
                                  const TestCertificates& certs) {
        const fs::path script = work / "serve.py";
        write_file(script, k_server_script);
        return ListeningProgram({"python3", script.string(), root.string(),
                                 certs.server_cert.string(), certs.server_key.string()},
                                work / "server.log");
    }
};

}  // namespace nt::test
