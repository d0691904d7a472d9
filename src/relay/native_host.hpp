#pragma once

// The browser's side of the capture socket: native-messaging frames (a 4-byte little-endian
// length, then that many bytes of JSON) in on standard input, each relayed to the
// application in an envelope naming the extension, each answer out as one frame.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "relay/app_client.hpp"

namespace nt::relay {

// Chromium's limit for a frame to the extension, and ours for one from it.
inline constexpr std::size_t k_max_frame_bytes = 1048576;
inline constexpr std::string_view k_not_running_message =
    "Noral Tac is not running or does not answer";

// The extension's origin (Chromium passes it first) or id (Firefox passes it second).
std::optional<std::string> caller_from_arguments(std::span<const std::string> args);

// Only a message that asks for the window or will need it may start the application.
bool may_start_for(const nlohmann::json& message);

using Relay = std::function<ClientResult<nlohmann::json>(const nlohmann::json& envelope,
                                                         bool may_start)>;

// The answer to one body of at most k_max_frame_bytes.
nlohmann::json answer_for_body(std::string_view body, const std::optional<std::string>& caller,
                               const Relay& relay);

// {"code":…,"message":…,"ok":false}
nlohmann::json host_error(std::string_view code, std::string_view message);

// Length and compact JSON; an answer too long for the browser becomes app_unavailable.
std::string encode_frame(const nlohmann::json& answer);

struct HostIo {
    // Like read(2): bytes read, 0 at the end, negative with errno on failure.
    std::function<long(char* buffer, std::size_t size)> read;
    // The whole frame, flushed; false when it could not be written.
    std::function<bool(std::string_view frame)> write;
};

// Serves frames until the input ends, fails or is cut short, or an answer cannot be written.
void serve_native_host(const HostIo& io, const std::optional<std::string>& caller,
                       const Relay& relay);

}  // namespace nt::relay
