#pragma once

// How the relay programs reach the application: one request is one connection to the
// capture socket, one JSON line each way. When the application does not answer and the
// caller allows it, it is started from this program's folder and asked again for a while.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nt::relay {

// A reply line may hold this many bytes, its line feed included.
inline constexpr std::size_t k_max_reply_bytes = 1048576;
// And so may a request line: the application answers a longer one "Unknown message" after
// reading its first MiB, so it is never sent.
inline constexpr std::size_t k_max_request_bytes = 1048576;
inline constexpr int k_busy_retries = 40;
inline constexpr auto k_busy_pause = std::chrono::milliseconds(25);
inline constexpr auto k_start_wait = std::chrono::seconds(10);
inline constexpr auto k_start_poll = std::chrono::milliseconds(50);

enum class ClientErrorKind : std::uint8_t {
    // No socket, or nobody listening on it.
    not_running,
    // Every attempt met a full backlog.
    busy,
    // The socket, its folder or its listener are not this user's.
    refused,
    // Connecting, writing, reading, finding this program or starting the application.
    system,
    // The reply is not UTF-8.
    invalid_data,
    // The reply is not exactly one JSON value.
    other,
    // The request line would pass k_max_request_bytes; nothing was sent. The application
    // may well be running: this is no reason to start it.
    too_large,
};

struct ClientError {
    ClientErrorKind kind = ClientErrorKind::system;
    std::string text;
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

// Compact, members in name order, one line feed.
std::string request_line(const nlohmann::json& request);

// The reply bytes as read (at most k_max_reply_bytes): UTF-8, one JSON value with white
// space around it.
ClientResult<nlohmann::json> parse_app_reply(std::string_view bytes);

// One exchange at the socket of this user's runtime folder.
ClientResult<nlohmann::json> request_app(const nlohmann::json& request);
// The same at a given socket path (the folder checked by the caller).
ClientResult<nlohmann::json> request_app_at(const std::filesystem::path& socket,
                                            const nlohmann::json& request);

// request_app, and when that fails and may_start, starts the application beside this
// program with --autostart and asks every 50 ms for up to 10 seconds. A request too large
// to send is refused at once.
ClientResult<nlohmann::json> request_app_starting(const nlohmann::json& request, bool may_start);

struct StartPlan {
    std::filesystem::path program;
    std::filesystem::path folder;
};
// "noraltac" in the folder of the running program.
ClientResult<StartPlan> application_start_plan();

// Starts the program detached (own session, double fork), with stdio on /dev/null, no
// inherited descriptors and default signal handling. A program that cannot be run is
// reported at once.
ClientResult<void> start_application(const StartPlan& plan);

// The display variables a relay started without them (an assistant's bare environment)
// takes from the user's service manager: name=value lines of `systemctl --user
// show-environment`.
std::vector<std::pair<std::string, std::string>> session_variables_to_add(
    std::string_view manager_environment, bool has_display);

}  // namespace nt::relay
