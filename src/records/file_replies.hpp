#pragma once

// The replies of the commands that open file dialogs, read or write files, make and
// restore backup copies, or report settings. A reply that can end in several ways is tagged
// by its first key "outcome", so the front end branches on the tag and never on an error
// text.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "records/backup_records.hpp"
#include "records/restore_check_records.hpp"

namespace nt::records {

// The library file problem (tagged by "problem") is the library store's record; these
// replies carry its compact JSON text as its writer made it.
using LibraryFileProblemJson = std::string;

// pick_backup
struct PickBackupOutcome {
    struct Ready {
        BackupCopy copy;
    };
    struct Cancelled {};
    struct Rejected {
        std::string file_name;
        LibraryFileProblemJson problem;
    };
    std::variant<Ready, Cancelled, Rejected> value;
};

// pick_import_file
struct ImportPickOutcome {
    struct Picked {
        std::string name;
        std::uint32_t bytes = 0;
        // The text of the file's beginning.
        std::string head;
    };
    struct Cancelled {};
    struct TooBig {
        std::string name;
    };
    std::variant<Picked, Cancelled, TooBig> value;
};

// read_picked_import
struct ImportReadOutcome {
    struct Read {
        std::string text;
    };
    struct TooBig {};
    std::variant<Read, TooBig> value;
};

// check_restore
struct CheckRestoreOutcome {
    struct Ready {
        RestorePreview preview;
    };
    struct Rejected {
        RestoreProblem problem;
    };
    std::variant<Ready, Rejected> value;
};

// restore_library
struct RestoreLibraryOutcome {
    struct Restored {
        RestoreSummary summary;
    };
    struct Rejected {
        RestoreProblem problem;
    };
    struct BackupFailed {
        std::string detail;
    };
    std::variant<Restored, Rejected, BackupFailed> value;
};

// export_library, save_list
struct ExportFileOutcome {
    struct Saved {
        std::string file_name;
        std::uint32_t count = 0;
    };
    struct Cancelled {};
    struct Failed {
        std::string file_name;
        std::string folder;
        FileProblem problem = FileProblem::other;
        std::string detail;
    };
    std::variant<Saved, Cancelled, Failed> value;
};

// save_backup_copy
struct SaveBackupCopyOutcome {
    struct Saved {
        std::string file_name;
    };
    struct Cancelled {};
    struct Failed {
        std::string file_name;
        std::string detail;
    };
    std::variant<Saved, Cancelled, Failed> value;
};

// restore_backup, restore_archive
struct BackupRestoreOutcome {
    struct Restored {
        std::uint32_t bookmarks = 0;
        // The file name under which the replaced library was kept.
        std::string previous;
        // Each written only when known.
        std::optional<bool> offline_left_out;
        std::optional<bool> feeds_left_out;
    };
    struct Rejected {
        LibraryFileProblemJson problem;
    };
    struct BackupFailed {
        std::string detail;
    };
    struct Failed {
        std::string detail;
    };
    std::variant<Restored, Rejected, BackupFailed, Failed> value;
};

// get_data_summary, back_up_now
struct BackupFolderStatus {
    std::string library_folder;
    std::string backups_folder;
    std::uint32_t copies = 0;
    std::uint64_t bytes = 0;
    // Stored time stamp text of the newest copy.
    std::optional<std::string> last_copy;
};

// get_app_settings
struct AppSettings {
    bool close_to_tray = false;
    bool reading_mark_at_end = false;
    bool reading_save_offline = false;
    std::uint32_t feeds_refresh_minutes = 0;
};

// get_mcp_setup
struct McpSetup {
    std::string server;
    bool installed = false;
    std::string claude_code;
    std::string codex;
    std::string json;
};

// Each answers the reply's compact JSON text.
std::string serialize_pick_backup_outcome(PickBackupOutcome outcome);
std::string serialize_pick_import_file_outcome(ImportPickOutcome outcome);
std::string serialize_read_picked_import_outcome(ImportReadOutcome outcome);
std::string serialize_check_restore_outcome(CheckRestoreOutcome outcome);
std::string serialize_restore_library_outcome(RestoreLibraryOutcome outcome);
std::string serialize_export_file_outcome(ExportFileOutcome outcome);
std::string serialize_save_backup_copy_outcome(SaveBackupCopyOutcome outcome);
std::string serialize_backup_restore_outcome(BackupRestoreOutcome outcome);
std::string serialize_backup_folder_status(BackupFolderStatus status);
std::string serialize_AppSettings(AppSettings settings);
std::string serialize_mcp_setup(McpSetup setup);

}  // namespace nt::records
