#pragma once

// Upkeep of the derived search rows and sort keys around bulk changes: pausing the
// triggers, catching up the bookmarks they skipped, and the full rebuild.

#include <cstdint>

#include "core/sqlite.hpp"

namespace nt::store {

// Armed while the upkeep is paused. Dropped while armed it resumes the upkeep without
// catching up: that only happens on a failing path whose rollback restores the rows.
class SearchIndexPause {
  public:
    SearchIndexPause(SearchIndexPause&& other) noexcept;
    SearchIndexPause& operator=(SearchIndexPause&&) = delete;
    SearchIndexPause(const SearchIndexPause&) = delete;
    SearchIndexPause& operator=(const SearchIndexPause&) = delete;
    ~SearchIndexPause();

    bool armed() const { return connection_ != nullptr; }
    // Gives up the guard's duty; resume_search_index takes over.
    void disarm() { connection_ = nullptr; }

  private:
    friend db::DbResult<SearchIndexPause> pause_search_index(db::Connection& connection);
    explicit SearchIndexPause(db::Connection& connection) : connection_(&connection) {}
    db::Connection* connection_;
};

// "SELECT nt_index_control(1)"; nothing is paused when it fails.
[[nodiscard]] db::DbResult<SearchIndexPause> pause_search_index(db::Connection& connection);

// What the bookmarks noted during a pause are. Rows first written during the pause with
// their sort keys (BookmarkRowWriter) have no search row to delete and no key to compute:
// their catch-up is the one statement that indexes them. Rows whose title and address stood
// (only their tag links or other unsorted fields changed) keep their sort keys: their
// catch-up writes the search rows alone.
enum class NotedRows { any, new_with_sort_keys, sort_keys_kept };

// Resumes the upkeep and brings the search rows and sort keys of every bookmark noted
// during the pause up to date, in three set-based statements (fewer for the kinds above).
[[nodiscard]] db::DbResult<void> resume_search_index(db::Connection& connection);
// The same, disarming the guard once the upkeep has resumed.
[[nodiscard]] db::DbResult<void> resume_search_index(SearchIndexPause pause,
                                                     db::Connection& connection,
                                                     NotedRows noted = NotedRows::any);

// Empties the search table and indexes every bookmark (trash included) again, in one
// transaction; answers the number of bookmarks.
[[nodiscard]] db::DbResult<std::int64_t> rebuild_search_index_table(db::Connection& connection);

}  // namespace nt::store
