#pragma once

// JSON forms of the browser connection: which browsers' extensions have been in touch and
// the last captured link (kept as the setting `capture_connections`), and the status shown
// to the person.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"

namespace nt::records {

// Declared in sort order: the stored map is written in this order.
enum class Browser : std::uint8_t { chrome, edge, firefox, safari };

std::string_view browser_name(Browser browser);

struct Contact {
    std::string last_seen;
    std::optional<std::string> extension_version;
    std::optional<std::uint32_t> protocol;
    friend bool operator==(const Contact&, const Contact&) = default;
};

struct LastCapture {
    std::string at;
    Browser browser = Browser::chrome;
    friend bool operator==(const LastCapture&, const LastCapture&) = default;
};

struct Connections {
    std::map<Browser, Contact> browsers;
    std::optional<LastCapture> last_capture;
    friend bool operator==(const Connections&, const Connections&) = default;
};

enum class CaptureState : std::uint8_t { connected, lost, incompatible, failing, none };
enum class CaptureProblem : std::uint8_t { channel, registration, host_missing };
enum class System : std::uint8_t { windows, linux, macos };

std::string_view capture_state_name(CaptureState state);
std::string_view capture_problem_name(CaptureProblem problem);
std::string_view system_name(System system);

struct BrowserRow {
    Browser browser = Browser::chrome;
    std::string last_seen;
    std::optional<std::string> extension_version;
    std::optional<std::uint32_t> extension_protocol;
    bool compatible = false;
    bool recent = false;
};

struct CaptureStatus {
    CaptureState state = CaptureState::none;
    std::vector<BrowserRow> browsers;
    std::optional<LastCapture> last_capture;
    std::optional<std::int64_t> days_silent;
    std::optional<CaptureProblem> problem;
    std::optional<std::string> detail;
    std::uint32_t protocol = 0;
    // This build runs on Linux only.
    System system = System::linux;
};

// ---- Writers (compact layout) ----

// The value stored under `capture_connections`.
std::string serialize_Connections(const Connections& connections);
// get_capture_status, repair_capture and the "capture-status" event.
std::string respond_capture_status(const CaptureStatus& status);

// ---- Readers ----

// A name, or {"<name>": null}.
const json::ChoiceReader<Browser>& browser_reader();
// Object or array [last_seen, extension_version, protocol].
const json::RecordReader<Contact>& contact_reader();
// Object or array [at, browser].
const json::RecordReader<LastCapture>& last_capture_reader();
// Object or array [browsers, last_capture]; the array may end early.
const json::RecordReader<Connections>& connections_reader();

// Reads the stored text; a key repeated within one record is refused.
json::ReadResult<Connections> read_Connections_text(std::string_view text);
// The stored setting: a missing value, or one that does not read, means no contacts and no
// last capture, so a damaged setting never keeps capture from starting.
Connections connections_from_setting(const std::optional<std::string>& stored);

}  // namespace nt::records
