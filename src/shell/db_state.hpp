#pragma once

// The open library as the commands share it: the connection behind the library lock, the
// undo journal behind its own lock, the writers beside the connection, and the window-close
// settings read when it opened.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/lock.hpp"
#include "core/sqlite.hpp"
#include "store/undo_journal.hpp"

namespace nt::shell {

// The writers that hold the library's write lock on a connection of their own (the bookmark
// file import, for the whole of its one transaction). While one does, no one else waits for
// that lock under the library lock: the commands' jobs run and, refused it, run again once
// the writer has ended (commands/frame.hpp); the other writers wait before they take the
// library lock (shell/library_writes.hpp).
class BesideWriters {
  public:
    // Marks one writer from its making until its end. Made under the library lock, so that
    // a job that holds the lock either sees the mark or runs before the writer begins.
    class Mark {
      public:
        explicit Mark(BesideWriters& writers) : writers_(&writers) { writers_->begin(); }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        ~Mark() { writers_->end(); }

      private:
        BesideWriters* writers_;
    };

    bool active() const { return count_.load(std::memory_order_acquire) > 0; }

    // Blocks the calling thread until no writer is marked.
    void wait_until_none();

  private:
    void begin();
    void end();

    std::atomic<int> count_{0};
    std::mutex mutex_;
    std::condition_variable ended_;
};

struct DbState {
    DbState() = default;
    explicit DbState(db::Connection connection) : connection(std::move(connection)) {}

    // The library lock. A task takes it for the whole of one unit of work and reaches the
    // connection only through its guard.
    PoisonableMutex<db::Connection> connection;
    // The journal lock: the changes that can be undone, newest last. Whoever needs both
    // takes the library lock first.
    PoisonableMutex<store::UndoJournal> journal;
    BesideWriters beside_writers;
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
