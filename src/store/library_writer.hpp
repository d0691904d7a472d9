#pragma once

// A second connection to the open library for one long write (a bookmark file import)
// that must not hold the library lock the whole time. In WAL mode the library connection
// goes on reading the library as it was until that write commits, and its own writes wait
// for it as for any other writer (up to the busy timeout).
//
// The writer takes the write lock first (WriterTransaction), then registers the sort
// functions of the stored language, writes and commits.

#include <filesystem>
#include <optional>

#include "core/sqlite.hpp"

namespace nt::store {

// The file the connection's main database lives in; none for a database without a file.
std::optional<std::filesystem::path> library_file_of(db::Connection& connection);

// A connection to the library file with the library connection's options, busy timeout and
// functions. It never creates the file.
db::DbResult<db::Connection> open_library_writer(const std::filesystem::path& db_path);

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
