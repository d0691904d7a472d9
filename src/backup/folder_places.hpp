#pragma once

// Folders the person chose to receive a copy of the library: adding, opening and removing
// them, and sending each new automatic copy to them, thinned out by the retention rule
// among the copies this computer wrote there.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/destinations.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace nt::shell {
class AppHandle;
class AppServices;
}  // namespace nt::shell

namespace nt::backup {

// How two folders are compared: the canonical path (links and relative steps resolved),
// the path as given when it cannot be resolved, as text. Folders that differ in letter case
// are different folders here.
std::string folder_compare_key(const std::filesystem::path& folder);

// Whether `folder` is `base` or lies inside it, component by component.
bool folder_is_within(const std::filesystem::path& folder, const std::filesystem::path& base);

// Adds the chosen folder as a place and answers its id; names written there by an earlier
// place of the same folder come back from its removed record. Holds the places lock
// throughout.
std::expected<std::string, CommandError> add_backup_folder_destination(
    BackupFolderState& state, const EmitFn& emit, const std::filesystem::path& library_path,
    const std::filesystem::path& backups_folder, const std::filesystem::path& folder);

// Opens a folder place in the file manager.
using FolderOpener = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
std::expected<void, CommandError> open_backup_folder(BackupFolderState& state,
                                                     const FolderOpener& opener,
                                                     const std::string& id);

// Takes the place with that id off the list (an unknown id changes nothing and still
// writes and announces). A removed folder is remembered with its written names; a removed
// bucket place is handed to `bucket_removed` after the change was written.
using BucketRemoved = std::function<void(const records::BucketEntry&)>;
std::expected<Summaries, CommandError> remove_backup_folder(BackupFolderState& state,
                                                            const EmitFn& emit,
                                                            const std::string& id,
                                                            const BucketRemoved& bucket_removed);

// One copy into one folder: what a snapshot gives for it.
struct FolderCopyJob {
    std::string id;
    std::filesystem::path folder;
    std::vector<std::string> written;
    std::filesystem::path copy;
};

// Copies the library copy into the folder under a part name, flushed, then renamed over
// its own name; part files older than an hour are cleared first; afterwards the automatic
// copies among `written` and the new one are thinned out by the retention rule. Answers
// the name written.
TextResult<std::string> copy_into_chosen_folder(const std::filesystem::path& folder,
                                                const std::filesystem::path& copy,
                                                const std::vector<std::string>& written);

// Records one copy's outcome in its place (when the place is still there with that folder).
std::expected<Summaries, CommandError> record_folder_copy_result(
    BackupFolderState& state, const EmitFn& emit, const FolderCopyJob& job,
    const TextResult<std::string>& result);

// The body of one folder's thread: copy, a line on standard error when it failed, record.
void run_folder_copy_job(BackupFolderState& state, const EmitFn& emit, const FolderCopyJob& job);

// Sends the copy to every place, or only to the one with `only_id`, one thread per folder
// and one thread that hands all the bucket places to `bucket_run`, and returns once all
// have ended.
using BucketRun = std::function<void(std::vector<records::BucketEntry>)>;
void copy_to_backup_places(BackupFolderState& state, const EmitFn& emit,
                           const std::filesystem::path& copy,
                           const std::optional<std::string>& only_id,
                           const BucketRun& bucket_run = {});

// The same from the application's states, on a detached thread of its own that never lets
// a failure out; nothing when no backup state is registered.
void spawn_copy_to_backup_places(const shell::AppHandle& app, const std::filesystem::path& copy,
                                 std::optional<std::string> only_id = std::nullopt);

// A new automatic copy in the backups folder, sent to the new place only; on its own thread.
void spawn_first_copy_for_new_folder(const shell::AppHandle& app, std::string place_id);

// The application's events as the backup code sends them.
EmitFn emitter_of(const shell::AppHandle& app);

// Sends every automatic copy the library thread makes on to the places.
void install_backup_places(shell::AppServices& services);

}  // namespace nt::backup
