#include "relay/app_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "platform/capture_socket.hpp"

extern char** environ;

namespace nt::relay {

namespace {

namespace fs = std::filesystem;
using platform::SocketProblem;

std::unexpected<ClientError> fail(ClientErrorKind kind, std::string text) {
    return std::unexpected(ClientError{kind, std::move(text)});
}

std::string errno_text(std::string_view what, int error) {
    std::string m(what);
    m += ": ";
    m += std::strerror(error);
    return m;
}

ClientResult<platform::UniqueFd> connect_with_retries(const fs::path& socket) {
    for (int attempt = 0;; ++attempt) {
        auto connected = platform::connect_local(socket, platform::Timeout(1));
        if (connected)
            return std::move(*connected);
        switch (connected.error().problem) {
            case SocketProblem::nobody_listening:
                return fail(ClientErrorKind::not_running, connected.error().message);
            case SocketProblem::other_user:
                return fail(ClientErrorKind::refused, connected.error().message);
            case SocketProblem::timed_out:
                if (attempt >= k_busy_retries)
                    return fail(ClientErrorKind::busy, connected.error().message);
                std::this_thread::sleep_for(k_busy_pause);
                continue;
            default:
                return fail(ClientErrorKind::system, connected.error().message);
        }
    }
}

// Up to the first line feed, the end of the data or the limit; no time limit.
ClientResult<std::string> read_reply(int fd) {
    std::string bytes;
    char chunk[8192];
    for (;;) {
        const std::size_t room = std::min(sizeof chunk, k_max_reply_bytes - bytes.size());
        if (room == 0)
            return bytes;
        const ssize_t n = ::recv(fd, chunk, room, 0);
        if (n > 0) {
            const std::string_view got(chunk, static_cast<std::size_t>(n));
            const auto newline = got.find('\n');
            if (newline != std::string_view::npos) {
                bytes.append(got.substr(0, newline + 1));
                return bytes;
            }
            bytes.append(got);
            continue;
        }
        if (n == 0)
            return bytes;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                return fail(ClientErrorKind::system, errno_text("waiting for the reply failed", errno));
            continue;
        }
        return fail(ClientErrorKind::system, errno_text("cannot read the reply", errno));
    }
}

const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The service manager's environment, when there is one; nothing after a second.
std::string manager_environment() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char arg0[] = "systemctl", arg1[] = "--user", arg2[] = "show-environment";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            const int ready = ::poll(&p, 1, 1000);
            if (ready <= 0)
                break;
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > (1u << 20))
                break;
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    return text;
}

[[noreturn]] void child_fail(int report_fd, int error) {
    while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

}  // namespace

std::string request_line(const nlohmann::json& request) {
    json::JsonWriter w;
    w.value(request);
    std::string line = w.take();
    line += '\n';
    return line;
}

ClientResult<nlohmann::json> parse_app_reply(std::string_view bytes) {
    if (!utf8::is_valid(bytes))
        return fail(ClientErrorKind::invalid_data, "the reply is not UTF-8");
    auto parsed = json::parse_json(bytes);
    if (!parsed)
        return fail(ClientErrorKind::other, parsed.error().message);
    return std::move(*parsed);
}

ClientResult<nlohmann::json> request_app_at(const fs::path& socket, const nlohmann::json& request) {
    const std::string line = request_line(request);
    if (line.size() > k_max_request_bytes)
        return fail(ClientErrorKind::too_large, "the request passes 1 MiB");
    auto fd = NT_TRY(connect_with_retries(socket));
    if (auto sent = platform::send_all(fd.get(), line, platform::Timeout(-1)); !sent) {
        // The application may have answered before it stopped reading (it refuses what it
        // cannot take without reading it all): that answer is waiting, and it is the
        // answer, not a sign that nobody is there.
        if (sent.error().problem == platform::SocketProblem::closed) {
            if (auto bytes = read_reply(fd.get()); bytes && !bytes->empty())
                return parse_app_reply(*bytes);
        }
        return fail(ClientErrorKind::system, "cannot send the request: " + sent.error().message);
    }
    auto bytes = NT_TRY(read_reply(fd.get()));
    fd.reset();
    return parse_app_reply(bytes);
}

ClientResult<nlohmann::json> request_app(const nlohmann::json& request) {
    auto paths = platform::capture_socket_paths();
    if (!paths)
        return fail(ClientErrorKind::refused, paths.error().message);
    return request_app_at(paths->socket, request);
}

ClientResult<StartPlan> application_start_plan() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(ClientErrorKind::system, "cannot find this program: " + ec.message());
    if (!self.has_parent_path())
        return fail(ClientErrorKind::other, "no folder");
    return StartPlan{self.parent_path() / "noraltac", self.parent_path()};
}

std::vector<std::pair<std::string, std::string>> session_variables_to_add(
    std::string_view manager_environment, bool has_display) {
    std::vector<std::pair<std::string, std::string>> out;
    if (has_display)
        return out;
    static constexpr std::string_view wanted[] = {"DISPLAY", "WAYLAND_DISPLAY",
                                                  "DBUS_SESSION_BUS_ADDRESS"};
    while (!manager_environment.empty()) {
        const auto end = manager_environment.find('\n');
        const std::string_view line = manager_environment.substr(0, end);
        manager_environment.remove_prefix(end == std::string_view::npos ? manager_environment.size()
                                                                        : end + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, eq);
        for (const auto w : wanted)
            if (name == w && eq + 1 < line.size())
                out.emplace_back(std::string(name), std::string(line.substr(eq + 1)));
    }
    return out;
}

ClientResult<void> start_application(const StartPlan& plan) {
    // Everything the child needs is made before the fork: after it only async-signal-safe
    // calls are allowed.
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e)
        env_texts.emplace_back(*e);
    const bool has_display = env_value("DISPLAY") != nullptr || env_value("WAYLAND_DISPLAY") != nullptr;
    if (!has_display) {
        for (auto& [name, value] : session_variables_to_add(manager_environment(), false)) {
            if (env_value(name.c_str()) == nullptr)
                env_texts.push_back(name + "=" + value);
        }
    }
    std::vector<char*> envp;
    for (auto& t : env_texts)
        envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string program = plan.program.string();
    std::string folder = plan.folder.string();
    std::string autostart = "--autostart";
    char* argv[] = {program.data(), autostart.data(), nullptr};

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail(ClientErrorKind::system, errno_text("cannot start Noral Tac", errno));
    const pid_t first = ::fork();
    if (first < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(ClientErrorKind::system, errno_text("cannot start Noral Tac", error));
    }
    if (first == 0) {
        ::close(report[0]);
        if (::setsid() < 0)
            child_fail(report[1], errno);
        const pid_t second = ::fork();
        if (second < 0)
            child_fail(report[1], errno);
        if (second > 0)
            ::_exit(0);
        // The application must not hold the browser's pipes: the browser would wait for it.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0)
            child_fail(report[1], errno);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO)
            ::close(null_fd);
        // Nothing else of the relay is inherited; the report pipe closes itself on exec.
        for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd)
            if (fd != report[1])
                ::close(fd);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir(folder.c_str()) != 0)
            child_fail(report[1], errno);
        ::execve(program.c_str(), argv, envp.data());
        child_fail(report[1], errno);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_error))
        return fail(ClientErrorKind::system,
                    errno_text("cannot start " + plan.program.string(), child_error));
    return {};
}

ClientResult<nlohmann::json> request_app_starting(const nlohmann::json& request, bool may_start) {
    auto first = request_app(request);
    if (first || !may_start || first.error().kind == ClientErrorKind::too_large)
        return first;
    auto plan = NT_TRY(application_start_plan());
    NT_TRY(start_application(plan));
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < k_start_wait) {
        std::this_thread::sleep_for(k_start_poll);
        if (auto again = request_app(request))
            return again;
    }
    return first;
}

}  // namespace nt::relay
