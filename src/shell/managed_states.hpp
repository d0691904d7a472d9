#pragma once

// The types of the managed states that commands take, as the registry knows them.
//
// A type is an empty stand-in until the subsystem that owns the state defines it; that
// subsystem then replaces the stand-in here with its own type (an include and a using
// declaration), so the command table and the registry keep the same names.

#include <filesystem>
#include <optional>

#include "backup/backup_folder_state.hpp"
#include "capture/capture_channel.hpp"
#include "capture/share_queue.hpp"
#include "core/lock.hpp"
#include "feeds/feed_cache_state.hpp"
#include "shell/db_state.hpp"
#include "shell/lifecycle.hpp"
#include "shell/open_requests.hpp"
#include "shell/tray_state.hpp"
#include "store/library_state.hpp"
#include "updates/updates.hpp"
#include "web/linkcheck/checker.hpp"
#include "web/refresh/refresher.hpp"

namespace nt::shell {

// The library database behind the library lock; registered once the library has opened.
// (shell/db_state.hpp)
// The library's status and open machinery; always registered.
using Library = nt::store::Library;
// The capture channel: pipe server and browser contacts (capture/capture_channel.hpp).
using ChannelState = nt::capture::ChannelState;
// The feeds database behind the feed cache lock (feeds/feed_cache_state.hpp); registered
// by the library thread once the library has opened.
using FeedCache = nt::feeds::FeedCache;
// PendingOpens (the one waiting open request): shell/open_requests.hpp.
// The file last exported or saved in this run; none at start, never stored.
struct LastExport {
    PoisonableMutex<std::optional<std::filesystem::path>> path;
};
// The library copy last accepted by the backup picker; a restore from the picked copy
// reads it and leaves it in place.
struct PickedBackup {
    PoisonableMutex<std::optional<std::filesystem::path>> path;
};
// The import file last picked, remembered on this side so the page never holds a path;
// reading it takes it out.
struct PickedImportFile {
    PoisonableMutex<std::optional<std::filesystem::path>> path;
};
// The preview refresh (web/refresh/refresher.hpp).
using Refresher = nt::web::Refresher;
// The link checker (web/linkcheck/checker.hpp).
using Checker = nt::web::Checker;
// The backup destinations and their locks (backup/backup_folder_state.hpp); registered at
// set-up.
using BackupFolderState = nt::backup::BackupFolderState;
// Registered once the tray is built.
// (shell/tray_state.hpp)
// The application's own updates; registered once the tray is built.
using Updates = nt::updates::Updates;
// The share queue (capture/share_queue.hpp); only hosts that take shared links register one.
using Queue = nt::capture::Queue;

}  // namespace nt::shell
