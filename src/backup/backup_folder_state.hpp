#pragma once

// The backup destinations the person chose, folders and storage buckets, as the
// application holds them: the contents of backup-folder.json behind the destinations lock,
// and the locks the folder and bucket code take around them. Only core and records types
// here, so the shell can name the state without linking the backup code.

#include <filesystem>
#include <set>
#include <string>

#include "core/lock.hpp"
#include "records/backup_folder_state.hpp"

namespace nt::backup {

// What the destinations lock guards.
struct HeldDestinations {
    records::BackupFolderState contents;
    // The file as it stood at start-up did not read whole (not JSON, a member of the wrong
    // type, an entry that does not read): it is set aside before the first write replaces
    // it, so what could not be read is kept.
    bool set_aside_before_write = false;
};

struct Unit {};

struct BackupFolderState {
    // backup-folder.json in the data folder (the bare name when the library path has no
    // folder part).
    std::filesystem::path file;
    // The library file the state was made for; its folder is the data folder.
    std::filesystem::path library_path;

    // Taken last of the three when held together; never while copying files or talking to
    // a bucket.
    PoisonableMutex<HeldDestinations> destinations;
    // Held for the whole of adding a place, so two additions never overlap; taken first.
    PoisonableMutex<Unit> places;
    // Held around every read-change-write of the bucket secrets; never together with the
    // destinations lock.
    PoisonableMutex<Unit> secrets;
    // The ids of the bucket places whose archive job runs now.
    PoisonableMutex<std::set<std::string>> running;
};

}  // namespace nt::backup
