// The browser's native-messaging host: relays the extension's messages to Noral Tac.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "relay/native_host.hpp"

namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::string line =
                std::string("noraltac-host: cannot answer the browser: ") + std::strerror(errno) + "\n";
            static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A browser that closed its end is a failed write, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto caller = nt::relay::caller_from_arguments(args);
    const nt::relay::HostIo io{
        [](char* buffer, std::size_t size) -> long { return ::read(STDIN_FILENO, buffer, size); },
        [](std::string_view frame) { return write_all(STDOUT_FILENO, frame); },
    };
    nt::relay::serve_native_host(io, caller, [](const nlohmann::json& envelope, bool may_start) {
        return nt::relay::request_app_starting(envelope, may_start);
    });
    return 0;
}
