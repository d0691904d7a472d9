#pragma once

// The open library as the commands share it: the connection behind the library lock, the
// undo journal behind its own lock, and the window-close settings read when it opened.

#include <atomic>
#include <memory>

#include "core/lock.hpp"
#include "core/sqlite.hpp"
#include "store/undo_journal.hpp"

namespace nt::shell {

struct DbState {
    DbState() = default;
    explicit DbState(db::Connection connection) : connection(std::move(connection)) {}

    // The library lock. A task takes it for the whole of one unit of work and reaches the
    // connection only through its guard.
    PoisonableMutex<db::Connection> connection;
    // The journal lock: the changes that can be undone, newest last. Whoever needs both
    // takes the library lock first.
    PoisonableMutex<store::UndoJournal> journal;
    // Whether closing the main window keeps the application running in the tray.
    std::atomic<bool> close_to_tray{true};
    // Whether the person has been told once that the application keeps running.
    std::atomic<bool> background_explained{false};
};

// The state of a library that has just opened, with its window-close settings loaded.
std::shared_ptr<DbState> create_db_state(db::Connection connection);

// Reads both window-close settings through `connection` (the caller holds the library
// lock). close_to_tray is true unless a stored value says otherwise; background_explained
// is true only for a stored "true".
void load_window_close_settings(DbState& state, db::Connection& connection);

}  // namespace nt::shell
