#pragma once

// Reading, writing and changing the backup destinations (backup-folder.json), and the rows
// the front end sees of them.

#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_folder_state.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "records/backup_places.hpp"

namespace nt::shell {
class StateRegistry;
}

namespace nt::backup {

inline constexpr std::string_view k_backup_folder_file_name = "backup-folder.json";

using EmitFn = std::function<void(std::string_view event, std::string_view payload)>;
using Summaries = std::vector<records::BackupPlace>;

// backup-folder.json beside the library file.
std::filesystem::path backup_folder_file_for(const std::filesystem::path& library_path);

// What a file's text gives at start-up.
struct LoadedDestinations {
    records::BackupFolderState contents;
    // The text was the one-folder form: it is written again as a list at once.
    bool rewrite = false;
    // Something in the text could not be read and would be lost at the next write.
    bool damaged = false;
};

// One line of what could not be read; standard error by default.
using ReportFn = std::function<void(std::string_view line)>;

// Reads the text of backup-folder.json. Never fails: what does not read is left out, and
// each list entry left out is one line to `report`.
LoadedDestinations read_backup_folder_text(std::string_view text, const ReportFn& report = {});

// The state for the library, from its file: a missing file, or one that does not read,
// gives no destinations (the latter is set aside before the first write). The one-folder
// form is written again as a list at once; a failure of that is one line on standard error.
std::shared_ptr<BackupFolderState> load_backup_folder_state(
    const std::filesystem::path& library_path);
// Loads the state and registers it, once; a state registered already stays.
std::shared_ptr<BackupFolderState> install_backup_folder_state(
    shell::StateRegistry& states, const std::filesystem::path& library_path);

// A copy of the contents; empty when the destinations lock is poisoned.
records::BackupFolderState snapshot_backup_folder_state(BackupFolderState& state);

// The bytes of backup-folder.json: members in ascending byte order, two spaces a level, the
// first folder place repeated at the top level in the one-folder form. Fails only for a
// folder path that is no text.
TextResult<std::string> serialize_backup_folder_file(const records::BackupFolderState& contents);

// Writes the contents through the durable state-file writer. Takes no lock: callers hold
// the destinations lock. A failure is {internal, the failure's text}.
std::expected<void, CommandError> write_backup_folder_file(const BackupFolderState& state,
                                                           const records::BackupFolderState& contents);

// The data folder (the empty path when the state file has no folder part).
std::filesystem::path backup_state_folder(const BackupFolderState& state);

Summaries destination_summaries(const std::vector<records::Destination>& destinations);
std::string serialize_summaries(const Summaries& summaries);

// A random UUID (version 4) as lower-case hyphenated text.
std::string new_uuid_string();

// The change pattern: under the destinations lock a copy of the contents is changed and
// written; only a written copy becomes the contents, and then "backup-folder" is emitted
// (after the lock is released) with the summaries, which are also answered. A change that
// answers an error changes nothing and writes nothing.
using Change = std::function<std::expected<void, CommandError>(records::BackupFolderState&)>;
std::expected<Summaries, CommandError> change_destinations(BackupFolderState& state,
                                                           const EmitFn& emit,
                                                           const Change& change);

// One whole line on standard error, so other threads' lines do not cut into it.
void write_error_line(std::string_view line);
// The text of a caught failure ("an unknown failure" when it carries none).
std::string failure_text(const std::exception_ptr& failure);

}  // namespace nt::backup
