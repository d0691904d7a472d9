#pragma once

// Which browsers' extensions have been in touch and when the last link came from one,
// remembered across restarts in the settings table.

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "store/capture_summary.hpp"

namespace nt::library_io {

inline constexpr std::string_view k_capture_connections_key = "capture_connections";

// Never fails: no row, a database failure or a value that does not read as the record give
// the empty record.
store::Connections load_capture_connections(db::Connection& connection);

// Replaces the browser's contact whole: fields the message lacked become none.
void note_browser_contact(store::Connections& connections, store::CaptureBrowser browser,
                          std::optional<std::string> extension_version,
                          std::optional<std::uint32_t> protocol, std::string last_seen);

db::DbResult<void> save_capture_connections(const store::Connections& connections,
                                            db::Connection& connection);

}  // namespace nt::library_io
