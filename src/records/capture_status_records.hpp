#pragma once

// JSON forms of the browser connection: which browsers' extensions have been in touch and
// the last captured link (kept as the setting `capture_connections`), and the status shown
// to the person. The records themselves are the store's capture summary types.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "store/capture_summary.hpp"

namespace nt::records {

// ---- Writers (compact layout) ----

// The value stored under `capture_connections`.
std::string serialize_Connections(const store::Connections& connections);
// get_capture_status, repair_capture and the "capture-status" event.
std::string respond_capture_status(const store::CaptureStatus& status);

// ---- Readers ----

// A name, or {"<name>": null}.
const json::ChoiceReader<store::CaptureBrowser>& browser_reader();
// Object or array [last_seen, extension_version, protocol].
const json::RecordReader<store::Contact>& contact_reader();
// Object or array [at, browser].
const json::RecordReader<store::LastCapture>& last_capture_reader();
// Object or array [browsers, last_capture]; the array may end early.
const json::RecordReader<store::Connections>& connections_reader();

// Reads the stored text; a key repeated within one record is refused.
json::ReadResult<store::Connections> read_Connections_text(std::string_view text);
// The stored setting: a missing value, or one that does not read, means no contacts and no
// last capture, so a damaged setting never keeps capture from starting.
store::Connections connections_from_setting(const std::optional<std::string>& stored);

}  // namespace nt::records
