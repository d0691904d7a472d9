#pragma once

// A second connection to the open library for one long write (a bookmark file import)
// that must not hold the library lock the whole time. In WAL mode the library connection
// goes on reading the library as it was until that write commits; the commands' writes
// wait for the commit (commands/frame.hpp).
//
// The writer takes the write lock first (WriterTransaction), then registers the sort
// functions of the stored language, writes, writes its pages to the log, commits, and then
// copies the log into the file itself: its commit never does so, nor waits for the disk, so
// that the commit, made under the library lock, stays short.

#include <filesystem>
#include <optional>

#include "core/sqlite.hpp"

namespace nt::store {

// The file the connection's main database lives in; none for a database without a file.
std::optional<std::filesystem::path> library_file_of(db::Connection& connection);

// A connection to the library file with the library connection's options, busy timeout and
// functions, and no checkpoints of its own on commit. It never creates the file.
db::DbResult<db::Connection> open_library_writer(const std::filesystem::path& db_path);

// Writes the writer's changed pages to the log ahead of its commit.
db::DbResult<void> write_out_writer_pages(db::Connection& writer);

// After the commit, off the library lock: the log to the disk. The writer's commit does not
// wait for it, so that the commit under that lock stays short; a crash before it loses the
// whole write or nothing of it, never a part, and the write is answered only after it.
db::DbResult<void> sync_writer_log(db::Connection& writer);

// After the commit: copies the log into the library file as far as no reader still needs
// it, without waiting for anyone. A failure leaves the log for the next checkpoint.
void checkpoint_after_writer(db::Connection& writer);

// "BEGIN IMMEDIATE" on the writer: the write lock at once (waiting as long as the busy
// timeout lets), so nothing another connection writes comes between what the writer reads
// and what it writes. Rolled back when dropped without a commit.
class WriterTransaction {
  public:
    [[nodiscard]] static db::DbResult<WriterTransaction> begin(db::Connection& writer);
    WriterTransaction(WriterTransaction&& other) noexcept;
    WriterTransaction& operator=(WriterTransaction&&) = delete;
    ~WriterTransaction();

    // "COMMIT"; a commit that fails is rolled back and its error answered.
    [[nodiscard]] db::DbResult<void> commit();

  private:
    explicit WriterTransaction(db::Connection& writer) : writer_(&writer) {}
    db::Connection* writer_;
};

}  // namespace nt::store
