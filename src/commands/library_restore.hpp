#pragma once

// The one routine that puts a library file in the library's place, shared by the restore of
// a backup copy and the restore of a bucket archive: into the open library under the library
// lock, or in place of the file of a library that failed to open; then the status the front
// end is told.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/error.hpp"
#include "records/file_replies.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/db_state.hpp"
#include "store/library_restore.hpp"
#include "store/library_state.hpp"

namespace nt::commands {

// Run once, with the library lock still held, after a successful replacement; answers
// whether what it put back is in place.
using AfterRestoreStep = std::move_only_function<bool(const shell::AppHandle&)>;

struct LibraryRestored {
    std::filesystem::path before_restore;
    std::uint32_t bookmarks = 0;
    // The after-restore step's answer; true without a step.
    bool step_done = true;
};
using LibraryRestoreValue = std::expected<LibraryRestored, store::RestoreError>;

// Blocking. With `state` the file is copied into the open library: the undo journal is
// cleared, the step runs, work about the replaced rows is reset, broken offline copies are
// swept (after the step, which may have brought the copies the new rows name) and the window
// close settings are read again. Without it the closed library's file is replaced and the
// step runs. The step is dropped uncalled when the restore does not succeed.
shell::CommandResult<LibraryRestoreValue> restore_library_from_file(const shell::AppHandle& app,
                                                             std::shared_ptr<shell::DbState> state,
                                                             const store::LibraryPaths& paths,
                                                             const std::filesystem::path& copy,
                                                             AfterRestoreStep after = {});

// Where a restore goes now: the open library's state, or none with `failed` set when the
// library failed to open; the command error "The library is still opening" otherwise.
struct RestoreTarget {
    std::shared_ptr<shell::DbState> state;
    bool failed = false;
};
shell::CommandResult<RestoreTarget> library_restore_target(const shell::AppHandle& app,
                                                    const store::Library& library);

// After success: an open library is ready again and the page reloads what it shows
// ("library-invalidated"); a failed one is reopened by a new library thread, which publishes
// the status itself.
void publish_restored_library(const shell::AppHandle& app, store::Library& library,
                              const RestoreTarget& target);

// The answers of a restore that did not replace the library.
records::BackupRestoreOutcome restore_error_outcome(store::RestoreError error);

}  // namespace nt::commands
