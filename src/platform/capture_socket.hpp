#pragma once

// Where the capture socket lives and its first-instance flag. The application listens there;
// the relay programs (browser host, assistant server) connect there. Both derive it from the
// uid and NORALTAC_PIPE alone, as relays start with almost no environment.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/local_socket.hpp"

namespace nt::platform {

inline constexpr std::string_view k_capture_socket_variable = "NORALTAC_PIPE";
inline constexpr std::string_view k_default_capture_socket_name = "noraltac.sock";

// $NORALTAC_PIPE when set and not empty, else "noraltac.sock". The value must be one path
// component: a slash, ".", "..", or a NUL would place the socket somewhere else.
TextResult<std::string> capture_socket_name();

struct CaptureSocketPaths {
    std::filesystem::path socket;
    // <name>.lock: held by the listening application for as long as it runs.
    std::filesystem::path lock;
};

CaptureSocketPaths capture_socket_paths_in(const std::filesystem::path& folder,
                                           std::string_view name);
// In the checked runtime folder of this user.
TextResult<CaptureSocketPaths> capture_socket_paths();

// Takes the first-instance flag without waiting: the kernel drops it when the holder ends,
// however it ends. Another holder is a failure naming the lock file.
TextResult<UniqueFd> take_capture_socket_lock(const std::filesystem::path& lock);

// Binds and listens once the flag is held: a socket file left by an earlier holder is
// removed first (only a socket; any other file is refused).
TextResult<UniqueFd> listen_capture_socket(const CaptureSocketPaths& paths);

}  // namespace nt::platform
