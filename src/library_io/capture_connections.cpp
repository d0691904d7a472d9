/*
 * Keeps the record of browser contacts as one serialized value in the settings table. A contact
 * noted in the record changes memory only, so the caller has to load, note and then save for it to
 * last.
 */
#include "library_io/capture_connections.hpp"

#include <utility>

#include "records/capture_status_records.hpp"

namespace nt::library_io {

store::Connections load_capture_connections(db::Connection& connection) {
    auto stored = connection.query_row(
        "SELECT value FROM app_settings WHERE key=?1",
        [](const db::Row& row) { return row.get<std::string>(0); }, k_capture_connections_key);
    // A missing row and a failed query take the same way out here.
    if (!stored)
        return {};
    return records::connections_from_setting(*stored);
}

void note_browser_contact(store::Connections& connections, store::CaptureBrowser browser,
                          std::optional<std::string> extension_version,
                          std::optional<std::uint32_t> protocol, std::string last_seen) {
    connections.contacts[browser] =
        store::Contact{std::move(last_seen), std::move(extension_version), protocol};
}

db::DbResult<void> save_capture_connections(const store::Connections& connections,
                                            db::Connection& connection) {
    // The upsert keeps one row per key, so the first save and later ones need no separate
    // handling.
    NT_TRY(connection.execute("INSERT INTO app_settings (key,value) VALUES (?1,?2) "
                              "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                              k_capture_connections_key,
                              records::serialize_Connections(connections)));
    return {};
}

}  // namespace nt::library_io
