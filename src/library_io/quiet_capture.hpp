#pragma once

// Capture kept quiet while a bulk write adds records to a library that syncs, and the records
// it added stamped afterwards in one statement for each kind, instead of three statements of
// capture's own for every row, link, tag and collection as it is written.

#include <cstdint>
#include <optional>

#include "core/sqlite.hpp"
#include "sync/capture_functions.hpp"

namespace nt::library_io {

// The records added are the collections, tags and bookmarks above the largest ids before the
// write (ids only grow), and every link of those bookmarks. Only for writes that add records
// and change none already there: such a change would go unstamped.
class QuietCapture {
  public:
    // None when capture is off (the library does not sync, or an apply pass runs).
    [[nodiscard]] static db::DbResult<std::optional<QuietCapture>> begin_if_capturing(
        db::Connection& connection);

    // Lets capture go on and stamps the records added since begin (sync::stamp_created_records).
    [[nodiscard]] db::DbResult<void> stamp(db::Connection& connection);

  private:
    QuietCapture(sync::SyncApplyingGuard guard, std::int64_t collections, std::int64_t tags,
                 std::int64_t bookmarks)
        : guard_(std::move(guard)),
          collections_before_(collections),
          tags_before_(tags),
          bookmarks_before_(bookmarks) {}

    sync::SyncApplyingGuard guard_;
    std::int64_t collections_before_;
    std::int64_t tags_before_;
    std::int64_t bookmarks_before_;
};

}  // namespace nt::library_io
