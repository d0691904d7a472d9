#pragma once

// Writes on the library connection while a writer beside it (the bookmark file import) may
// hold the database's write lock for a long transaction. Nobody waits for that lock under
// the library lock, where every read would wait too:
// - the commands' jobs run without waiting for it and, refused it before changing anything,
//   run again after the writer's end (WithoutWriteWait, commands/frame.hpp);
// - the writers outside the commands' jobs (sync, the capture socket, the link check's
//   writer, the feeds' deliveries, a restore from a file) take the library lock through
//   lock_library_for_writing, which waits for the writer's commit holding no lock first.
// The mark of the writer beside is made under the library lock: whoever holds the lock and
// sees no mark writes before that writer begins.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/lock.hpp"
#include "core/sqlite.hpp"
#include "shell/db_state.hpp"

namespace nt::shell {

using LibraryGuard = PoisonableMutex<db::Connection>::Guard;

// The library lock, taken when no writer beside the library is marked: while one is, the
// lock is let go at once and the calling thread waits for that writer's end without it,
// then takes it again. A coroutine waits with wait_for_beside_writers before it hands such
// a write to the pool, so that the pool's thread is spared the wait but for a writer that
// began in between.
std::expected<LibraryGuard, PoisonedLock> lock_library_for_writing(DbState& state);

// Waits, off the pool, until no writer beside the library is marked.
boost::asio::awaitable<void> wait_for_beside_writers(std::shared_ptr<DbState> state);

// A run of a job while a writer beside the library is marked: the connection does not wait
// for the write lock, and the job's failure tells whether the lock was all that stopped it.
class WithoutWriteWait {
  public:
    explicit WithoutWriteWait(db::Connection& connection);
    WithoutWriteWait(const WithoutWriteWait&) = delete;
    WithoutWriteWait& operator=(const WithoutWriteWait&) = delete;
    ~WithoutWriteWait();
    // The job failed with `error`, found the write lock taken and changed nothing: it can
    // run again as if new.
    bool refused(const CommandError& error) const;

  private:
    db::Connection& connection_;
    std::int64_t changes_before_;
};

}  // namespace nt::shell
