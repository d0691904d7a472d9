#include "platform/capture_socket.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/runtime_dir.hpp"

namespace nt::platform {

namespace {

std::string errno_text(std::string_view what, int error) {
    std::string m(what);
    m += ": ";
    m += std::strerror(error);
    return m;
}

}  // namespace

TextResult<std::string> capture_socket_name() {
    const char* value = std::getenv(std::string(k_capture_socket_variable).c_str());
    if (value == nullptr || *value == '\0')
        return std::string(k_default_capture_socket_name);
    const std::string_view name(value);
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return text_error("NORALTAC_PIPE must name a socket in the runtime folder, not a path: " +
                          std::string(name));
    return std::string(name);
}

CaptureSocketPaths capture_socket_paths_in(const std::filesystem::path& folder,
                                           std::string_view name) {
    return {folder / std::string(name), folder / (std::string(name) + ".lock")};
}

TextResult<CaptureSocketPaths> capture_socket_paths() {
    auto name = NT_TRY(capture_socket_name());
    auto folder = NT_TRY(runtime_folder());
    return capture_socket_paths_in(folder, name);
}

TextResult<UniqueFd> take_capture_socket_lock(const std::filesystem::path& lock) {
    UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return text_error(errno_text("cannot open the capture lock " + lock.string(), errno));
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK)
            return text_error("another Noral Tac already serves the capture socket (" +
                              lock.string() + " is held)");
        return text_error(errno_text("cannot take the capture lock " + lock.string(), errno));
    }
    return fd;
}

TextResult<UniqueFd> listen_capture_socket(const CaptureSocketPaths& paths) {
    struct stat st;
    if (::lstat(paths.socket.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return text_error(paths.socket.string() + " exists and is not a socket; it is left alone");
        // Whoever made it has let go of the lock, so it is a leftover.
        if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT)
            return text_error(
                errno_text("cannot remove the old socket " + paths.socket.string(), errno));
    }
    auto listener = listen_local(paths.socket, 128);
    if (!listener)
        return text_error(listener.error().message);
    return std::move(*listener);
}

}  // namespace nt::platform
