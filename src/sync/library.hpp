#pragma once

// The library's record of its sync group in sync_meta: the hub, the device roster, and in
// libraries that still carry one, the legacy library key with its epoch.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "sync/protocol.hpp"
#include "sync/store_error.hpp"

namespace nt::sync {

// A group secret: never shown or logged; wiped when it goes.
struct LibraryKey {
    std::uint32_t epoch = 0;
    Bytes32 key{};

    LibraryKey() = default;
    LibraryKey(std::uint32_t e, const Bytes32& k) : epoch(e), key(k) {}
    LibraryKey(const LibraryKey&) = default;
    LibraryKey& operator=(const LibraryKey&) = default;
    ~LibraryKey();
    friend bool operator==(const LibraryKey&, const LibraryKey&) = default;
};

struct LibrarySyncState {
    std::optional<LibraryKey> library_key;  // filled by a load, never stored by a save
    std::optional<DeviceId> hub;
    std::optional<Roster> roster;
    friend bool operator==(const LibrarySyncState&, const LibrarySyncState&) = default;
};

// Reads the four rows; a damaged one stops the load with "damaged sync data: sync_meta "
// and its key. A lone library_key or key_epoch row is ignored.
SyncResult<LibrarySyncState> load_library_sync_state(db::Connection& connection);

// Writes hub and roster exactly (absent values delete their rows) and deletes the legacy
// key rows, all inside the savepoint "noral_sync_meta". The key rows are deleted with
// secure_delete on, so their pages are overwritten; the caller checkpoints the WAL
// (TRUNCATE) after its commit so no copy of the key stays there either.
SyncResult<void> save_library_sync_state(db::Connection& connection, const LibrarySyncState& state);

// "SELECT CAST(value AS TEXT) FROM sync_meta WHERE key = ?1".
SyncResult<std::optional<std::string>> read_sync_meta_value(db::Connection& connection,
                                                            std::string_view key);
// Upserts the text, or deletes the row when there is none.
SyncResult<void> write_sync_meta_value(db::Connection& connection, std::string_view key,
                                       const std::optional<std::string>& value);

// An unsigned 32-bit decimal: digits with an optional leading "+".
std::optional<std::uint32_t> parse_key_epoch(std::string_view text);

}  // namespace nt::sync
