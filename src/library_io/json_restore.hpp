#pragma once

// Writing a checked library JSON copy into the library: merge adds what the library lacks,
// replace makes the library the copy (after a consistent copy of it in the backups folder).
// Everything is written in one transaction.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/sqlite.hpp"
#include "records/export_records.hpp"
#include "records/restore_check_records.hpp"

namespace nt::library_io {

struct JsonRestored {
    records::RestoreSummary summary;
};
// The before-restore copy could not be written; nothing changed.
struct JsonBackupFailed {
    std::string detail;
};
using JsonRestoreOutcome = std::variant<JsonRestored, JsonBackupFailed>;

// The caller holds the library lock for the whole call.
db::DbResult<JsonRestoreOutcome> restore_library_from_json(
    db::Connection& connection, const records::JsonLibrary& library, records::RestoreMode mode,
    const std::filesystem::path& backups_folder);

// Whether a copy's uid can be kept: a UUID in its plain lower-case form. A copy written by
// hand or by another program may name its records otherwise; sync reads such a uid as
// damaged and could never send the library to another device, and another device would
// store a UUID in braces or capitals in its plain form.
bool plain_uuid(std::string_view uid);

// A fresh uid when the library keeps a tombstone for this one, so that a record deleted
// for good never comes back under its old uid, or when it is not a plain UUID; the given
// uid otherwise.
db::DbResult<std::string> uid_for_restore(db::Connection& connection, std::string_view uid);

}  // namespace nt::library_io
