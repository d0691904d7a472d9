#pragma once

// Requests from outside to open something: a shareable list file (".ntac") or a deep link
// "noraltac://import?url=<https address>". They arrive as command-line words, of the first
// launch or of a later launch that the single-instance channel hands over. At most one
// request waits in PendingOpens until the page takes it.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace nt::json {
class JsonWriter;
}

namespace nt::shell {

class AppHandle;
class StateRegistry;

// An existing list file, by its canonical path.
struct ListFileRequest {
    std::string path;
    friend bool operator==(const ListFileRequest&, const ListFileRequest&) = default;
};

// A web address to save, in its normalised form; always https.
struct LinkRequest {
    std::string url;
    friend bool operator==(const LinkRequest&, const LinkRequest&) = default;
};

using OpenRequest = std::variant<ListFileRequest, LinkRequest>;

// {"kind":"ntac-path","path":...} or {"kind":"ntac-url","url":...}.
void write_json(json::JsonWriter& w, const OpenRequest& request);
std::string open_request_to_json(const OpenRequest& request);

inline constexpr std::size_t k_max_open_argument_bytes = 4096;
inline constexpr std::string_view k_open_request_event = "open-request";

// The request a command-line word asks for, or nothing: a deep link, a file: URL or a path
// of an existing list file. A relative path is taken against working_folder; when that is
// empty (unknown) or itself relative, a relative path is refused rather than resolved
// against this process's own working folder, which may belong to another launch.
std::optional<OpenRequest> parse_open_request(std::string_view argument,
                                              const std::filesystem::path& working_folder);

// The canonical path of an existing regular file whose name, before and after resolving
// links, ends in ".ntac" (any case); nothing otherwise.
std::optional<std::string> canonical_list_file_path(const std::filesystem::path& path);

// The one waiting request and whether the page shows one at the moment.
class PendingOpens {
  public:
    // Keeps request only when none waits: the first one wins. True when kept.
    bool store(OpenRequest request);
    std::optional<OpenRequest> take();

    void set_list_open(bool open) { list_open_.store(open); }
    bool list_open() const { return list_open_.load(); }

  private:
    std::mutex mutex_;
    std::optional<OpenRequest> slot_;
    std::atomic<bool> list_open_{false};
};

// Sends an event to the page: its name and its JSON payload text.
using EmitEvent = std::function<void(std::string_view event, std::string_view payload_json)>;

// What a second launch reaches of the window shell.
struct LaunchHooks {
    EmitEvent emit;
    // Brings the window "main" to the front when it exists.
    std::function<void()> show_main_window;
};

// Stores the request and tells the page with "open-request" (payload null), also when the
// request was dropped because another one waits. True only when it was stored while the
// page was not showing a request. Without PendingOpens nothing happens and the answer is
// false.
bool emit_open_request(StateRegistry& states, OpenRequest request, const EmitEvent& emit);

// At set-up: stores the first request among this process's arguments (after the program
// path). True when one was stored. PendingOpens must be registered; without it the process
// stops, as that is a fault of the start-up order.
bool take_startup_open_request(StateRegistry& states, std::span<const std::string> arguments,
                               const std::filesystem::path& working_folder);

// The working folder of this process, or an empty path when it cannot be read.
std::filesystem::path current_working_folder();

// Runs in the first process for each later launch, with that launch's arguments (after
// its program path) and working folder: the first request among them goes to the page;
// the main window is then brought to the front unless the launch is the login start
// ("--autostart") or the request could not be shown right away.
void handle_second_instance_launch(StateRegistry& states, std::span<const std::string> arguments,
                                   const std::filesystem::path& working_folder,
                                   const LaunchHooks& hooks);

// ---- Command bodies --------------------------------------------------------------------

// Takes the waiting request out of the slot (null when none waits).
std::expected<std::optional<OpenRequest>, CommandError> take_pending_opens(
    const AppHandle& app, std::shared_ptr<PendingOpens> pending);

std::expected<void, CommandError> set_list_open(const AppHandle& app,
                                                std::shared_ptr<PendingOpens> pending, bool open);

}  // namespace nt::shell
