#pragma once

// The pipe's request line and the browser extension's messages: reading the envelope and the
// message, answering it (hello, capture, search, show, lookup) and telling the server what
// to announce once the locks are released.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "capture/capture.hpp"
#include "core/json_read.hpp"
#include "core/sqlite.hpp"
#include "records/extension_records.hpp"
#include "store/capture_summary.hpp"

namespace nt::capture {

// The extension protocol this build speaks; also the number in the capture status.
inline constexpr std::uint32_t k_extension_protocol = store::k_capture_protocol;
inline constexpr std::string_view k_app_name = "Noral Tac";
inline constexpr std::string_view k_unknown_message = "Unknown message";
inline constexpr std::string_view k_database_unavailable = "The database is unavailable";
inline constexpr std::string_view k_incompatible_message =
    "Noral Tac and the extension versions do not match";
// A request line may hold this many bytes, its line feed included.
inline constexpr std::size_t k_max_request_line_bytes = 1048576;

std::string_view extension_app_version();

struct HelloMessage {
    std::optional<std::uint32_t> protocol;
    std::optional<std::string> version;
    std::optional<std::string> browser;
};
struct CaptureMessage {
    std::optional<std::uint32_t> protocol;
    std::optional<std::string> version;
    std::optional<std::string> browser;
    std::string request_id;
    std::string url;
    std::optional<std::string> title;
    bool reading = false;
};
struct SearchMessage {
    std::optional<std::uint32_t> protocol;
    std::string query;
    records::extension::Filter filter;
};
struct ShowMessage {
    std::optional<std::uint32_t> protocol;
};
struct LookupMessage {
    std::optional<std::uint32_t> protocol;
    std::string url;
};
using Message = std::variant<HelloMessage, CaptureMessage, SearchMessage, ShowMessage, LookupMessage>;

// Object tagged by "type", or an array [type, members in table order...]. A key given twice
// is refused only while the text's repeated keys are known (inside json::read_json_text).
json::ReadResult<Message> read_extension_message(const nlohmann::json& value);

// The request line.
struct Envelope {
    std::optional<std::string> caller;
    nlohmann::json message;
    // {"type":"mcp", ...}: for the assistant side.
    bool assistant = false;
    // The message read as an extension message while the line's repeated keys were known;
    // set when the envelope is not for the assistant side.
    std::optional<json::ReadResult<Message>> extension;
};

// One JSON value with white space around it, nested at most 128 deep: {"caller",
// "message"} or [caller, message].
json::ReadResult<Envelope> parse_json_Envelope(std::string_view line);

// {"code":…,"message":…,"ok":false}
std::string pipe_error_reply(std::string_view code, std::string_view message);

struct ExtensionResult {
    std::optional<CaptureResult> captured;
    std::string reply;
    bool status_changed = false;
    bool show_window = false;
};

// Runs with the library lock and the capture-state lock held; changes connections in place.
ExtensionResult handle_extension_message(db::Connection& connection,
                                         store::Connections& connections,
                                         const json::ReadResult<Message>& message,
                                         std::chrono::system_clock::time_point now);

// {"ok":true,"saved":…}: the address trimmed, compared exactly with live bookmarks.
db::DbResult<std::string> lookup_saved_url(db::Connection& connection, std::string_view url);

// The popup's search: at most 50 newest matches of the filter and the counts of its tabs.
db::DbResult<std::string> run_quick_search(db::Connection& connection, std::string_view query,
                                           const records::extension::Filter& filter);

}  // namespace nt::capture
