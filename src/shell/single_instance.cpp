#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "platform/runtime_dir.hpp"

namespace nt::shell {

namespace {

using platform::SocketProblem;
using platform::Timeout;
using platform::UniqueFd;

// How long a later launch keeps trying while the first one is still starting or just
// ending: the lock is held a moment before the socket listens, and after it closes.
constexpr auto k_find_instance_for = std::chrono::seconds(10);
constexpr auto k_retry_pause = std::chrono::milliseconds(50);
constexpr Timeout k_connect_timeout{2000};
constexpr Timeout k_answer_timeout{10000};
// The first launch gives one connection this long to send its line, so a stuck client
// cannot hold up the next launch for long.
constexpr Timeout k_read_timeout{5000};

constexpr std::string_view k_answer = "ok";

// FNV-1a: stable across builds and runs, which is all the names need.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string errno_text(std::string_view what, int error) {
    std::string m(what);
    m += ": ";
    m += std::strerror(error);
    return m;
}

TextResult<void> forward(const InstancePaths& paths, const std::string& line,
                         platform::UniqueFd connection) {
    const std::string message = line + "\n";
    if (auto sent = platform::send_all(connection.get(), message, k_answer_timeout); !sent)
        return text_error("cannot hand the launch to the running instance: " +
                          sent.error().message);
    platform::LineReader reader(connection.get());
    auto answer = reader.read_line(64, k_answer_timeout);
    if (!answer)
        return text_error("the running instance did not take the launch: " +
                          answer.error().message);
    if (*answer != k_answer)
        return text_error("the running instance at " + paths.socket.string() +
                          " answered unexpectedly");
    return {};
}

}  // namespace

std::optional<std::string> launch_message_line(const LaunchMessage& message) {
    json::JsonWriter w;
    w.begin_object();
    w.key("args").begin_array();
    for (const auto& arg : message.args)
        w.string(utf8::to_valid(arg));
    w.end_array();
    w.key("cwd").string(utf8::to_valid(message.cwd));
    w.end_object();
    std::string line = w.take();
    if (line.size() > k_max_launch_message_bytes)
        return std::nullopt;
    return line;
}

std::optional<LaunchMessage> parse_launch_message(std::string_view line) {
    if (line.size() > k_max_launch_message_bytes)
        return std::nullopt;
    auto parsed = json::parse_json(line);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto args = parsed->find("args");
    const auto cwd = parsed->find("cwd");
    if (args == parsed->end() || !args->is_array() || cwd == parsed->end() || !cwd->is_string())
        return std::nullopt;
    LaunchMessage out;
    for (const auto& arg : *args) {
        if (!arg.is_string())
            return std::nullopt;
        out.args.push_back(arg.get<std::string>());
    }
    out.cwd = cwd->get<std::string>();
    return out;
}

InstancePaths instance_paths(const std::filesystem::path& runtime_folder,
                             const std::filesystem::path& data_folder) {
    std::error_code ec;
    // The data folder may not exist yet on the very first start; the part that exists is
    // resolved and the rest taken as written.
    auto canonical =
        std::filesystem::weakly_canonical(std::filesystem::absolute(data_folder, ec), ec);
    if (ec)
        canonical = std::filesystem::absolute(data_folder, ec).lexically_normal();
    std::string text = canonical.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016" PRIx64, fnv1a(text));
    const std::string stem = std::string("instance-") + hash;
    return {runtime_folder / (stem + ".lock"), runtime_folder / (stem + ".sock")};
}

TextResult<SingleInstance::Acquired> SingleInstance::acquire(
    const std::filesystem::path& data_folder, const LaunchMessage& launch, OnLaunch on_launch) {
    auto folder = NT_TRY(platform::runtime_folder());
    return acquire_in(folder, data_folder, launch, std::move(on_launch));
}

TextResult<SingleInstance::Acquired> SingleInstance::acquire_in(
    const std::filesystem::path& runtime_folder, const std::filesystem::path& data_folder,
    const LaunchMessage& launch, OnLaunch on_launch) {
    const InstancePaths paths = instance_paths(runtime_folder, data_folder);
    const auto give_up_at = std::chrono::steady_clock::now() + k_find_instance_for;
    std::optional<std::string> line;
    for (;;) {
        UniqueFd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock)
            return text_error(
                errno_text("cannot open the instance lock " + paths.lock.string(), errno));
        // The kernel lets go of the lock when its holder ends, however it ends, so a lock file
        // left behind never blocks a new start.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto listener = platform::listen_local(paths.socket);
            if (!listener)
                return text_error(listener.error().message);
            UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake) {
                const int error = errno;
                ::unlink(paths.socket.c_str());
                return text_error(errno_text("cannot set up the instance channel", error));
            }
            std::unique_ptr<SingleInstance> instance(
                new SingleInstance(paths, std::move(lock), std::move(*listener), std::move(wake),
                                   std::move(on_launch)));
            return Acquired{Role::first, std::move(instance)};
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return text_error(
                errno_text("cannot take the instance lock " + paths.lock.string(), errno));
        lock.reset();

        if (!line) {
            line = launch_message_line(launch);
            if (!line)
                return text_error("the launch's arguments are too long to hand over");
        }
        auto connection = platform::connect_local(paths.socket, k_connect_timeout);
        if (connection) {
            NT_TRY(forward(paths, *line, std::move(*connection)));
            return Acquired{Role::forwarded, nullptr};
        }
        const auto problem = connection.error().problem;
        if (problem != SocketProblem::nobody_listening && problem != SocketProblem::timed_out)
            return text_error("cannot reach the running instance: " + connection.error().message);
        if (std::chrono::steady_clock::now() >= give_up_at)
            return text_error("the running instance does not answer on " + paths.socket.string());
        std::this_thread::sleep_for(k_retry_pause);
    }
}

SingleInstance::SingleInstance(InstancePaths paths, UniqueFd lock, UniqueFd listener, UniqueFd wake,
                               OnLaunch on_launch)
    : paths_(std::move(paths)),
      lock_(std::move(lock)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      on_launch_(std::move(on_launch)) {
    thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable())
        thread_.join();
    // Removed while the lock is still held, so it is never a newer instance's socket.
    ::unlink(paths_.socket.c_str());
    listener_.reset();
    lock_.reset();
}

void SingleInstance::serve() {
    for (;;) {
        auto ready = platform::wait_readable(listener_.get(), Timeout(-1), wake_.get());
        if (!ready) {
            std::this_thread::sleep_for(k_retry_pause);
            continue;
        }
        if (!*ready)
            return;
        // Another user's connection is refused (and closed) here.
        auto connection = platform::accept_local(listener_.get());
        if (!connection)
            continue;
        platform::LineReader reader(connection->get());
        auto line = reader.read_line(k_max_launch_message_bytes, k_read_timeout);
        if (!line)
            continue;
        auto message = parse_launch_message(*line);
        if (!message)
            continue;
        // Answered before the launch is handled, so the second process ends at once.
        static_cast<void>(
            platform::send_all(connection->get(), std::string(k_answer) + "\n", k_read_timeout));
        connection->reset();
        if (!on_launch_)
            continue;
        try {
            on_launch_(std::move(*message));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "handling a second launch failed: %s\n", e.what());
        } catch (...) {
            std::fputs("handling a second launch failed\n", stderr);
        }
    }
}

}  // namespace nt::shell
