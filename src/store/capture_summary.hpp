#pragma once

// Whether the browser extension's connection works, summed up from what the pipe server
// remembers of each browser and from the server's own state.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nt::store {

// Declared in the order the summary lists them.
enum class CaptureBrowser { chrome, edge, firefox, safari };
std::string_view capture_browser_name(CaptureBrowser browser);

// The extension's protocol number this build speaks.
inline constexpr std::uint32_t k_capture_protocol = 2;
// A contact younger than this counts as a working connection.
inline constexpr std::int64_t k_capture_recent_seconds = 259200;
// The platform text of the summary: this build runs on Linux only.
inline constexpr std::string_view k_capture_system = "linux";

struct Contact {
    std::string last_seen;  // time-stamp text as stored
    std::optional<std::string> extension_version;
    std::optional<std::uint32_t> protocol;
    friend bool operator==(const Contact&, const Contact&) = default;
};

struct LastCapture {
    std::string at;
    CaptureBrowser browser = CaptureBrowser::chrome;
    friend bool operator==(const LastCapture&, const LastCapture&) = default;
};

struct Connections {
    std::map<CaptureBrowser, Contact> contacts;
    std::optional<LastCapture> last_capture;
    friend bool operator==(const Connections&, const Connections&) = default;
};

enum class CaptureProblemKind { channel, registration, host_missing };
std::string_view capture_problem_name(CaptureProblemKind kind);

// Why the pipe server is not listening; none while it listens.
struct CaptureProblem {
    CaptureProblemKind kind = CaptureProblemKind::channel;
    std::string detail;
};

enum class CaptureState { connected, lost, incompatible, failing, none };
std::string_view capture_state_name(CaptureState state);

struct BrowserStatus {
    CaptureBrowser browser = CaptureBrowser::chrome;
    std::string last_seen;
    std::optional<std::string> extension_version;
    std::optional<std::uint32_t> extension_protocol;
    bool compatible = false;
    bool recent = false;
    friend bool operator==(const BrowserStatus&, const BrowserStatus&) = default;
};

struct CaptureStatus {
    CaptureState state = CaptureState::none;
    std::vector<BrowserStatus> browsers;
    std::optional<LastCapture> last_capture;
    std::optional<std::int64_t> days_silent;
    std::optional<CaptureProblemKind> problem;
    std::optional<std::string> detail;
    std::uint32_t protocol = k_capture_protocol;
    std::string system{k_capture_system};
};

// Never fails; reads nothing but its arguments. Safari contacts are neither listed nor
// counted: only a macOS build has that extension.
CaptureStatus summarize_capture_connections(const Connections& connections,
                                            const std::optional<CaptureProblem>& server_problem,
                                            std::chrono::system_clock::time_point now);

}  // namespace nt::store
