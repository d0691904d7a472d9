#pragma once

// The undo journal: for every change the person makes to bookmarks it keeps, per bookmark
// that really changed, the state before and after; an undo puts the before state back, but
// only where nobody has changed the bookmark since.
//
// The journal lives in memory only, next to the library connection. Its users hold the
// library lock and then the journal lock for the whole operation, so nothing here locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"

namespace nt::store {

// The kind of change an entry records; chosen by the recording command, only reported back.
enum class JournalAction {
    keep,
    edit,
    favorite,
    move,
    tag,
    trash,
    restore,
    merge,
    replace,
    to_reading,
    from_reading,
    read,
    unread,
    finished,
};

std::string_view journal_action_name(JournalAction action);

// The part of a bookmark that an undo compares and puts back. Everything else (description,
// pictures, site name, domain, source, revision, updated_at) is never restored; the link key
// and the domain follow the address.
struct JournalSnapshot {
    std::optional<std::int64_t> collection_id;
    std::string url;
    std::string title;
    // Sorted by bytes, so a mere change of tag order is no change.
    std::vector<std::string> tags;
    std::string created_at;
    std::optional<std::string> notes;
    std::optional<std::string> triaged_at;
    std::optional<std::string> deleted_at;
    std::optional<std::string> reading_at;
    std::optional<std::string> read_at;
    double reading_progress = 0.0;
    bool is_favorite = false;

    // Field by field; the progress by its exact bits.
    friend bool operator==(const JournalSnapshot& a, const JournalSnapshot& b);
};

JournalSnapshot bookmark_to_journal_snapshot(const Bookmark& bookmark);

struct JournalChange {
    std::int64_t id = 0;
    JournalSnapshot before;
    JournalSnapshot after;
    friend bool operator==(const JournalChange&, const JournalChange&) = default;
};

struct JournalEntry {
    std::uint64_t id = 0;
    JournalAction action = JournalAction::edit;
    std::vector<JournalChange> changes;
};

inline constexpr std::size_t k_journal_max_entries = 100;
// Summed over all entries; the newest entry stays however many changes it holds.
inline constexpr std::size_t k_journal_max_changes = 50000;

struct UndoJournal {
    // Oldest first.
    std::deque<JournalEntry> entries;
    // 0 until the first entry; ids never repeat within a run of the application.
    std::uint64_t last_id = 0;
};

// Stores a new entry (changes must not be empty), drops the oldest entries past the limits
// and answers the new id.
std::uint64_t push_undo_journal_entry(UndoJournal& journal, JournalAction action,
                                      std::vector<JournalChange> changes);

using JournalSnapshots = std::unordered_map<std::int64_t, JournalSnapshot>;

// The snapshots of the listed bookmarks that exist (trashed ones included).
db::DbResult<JournalSnapshots> load_journal_snapshots(db::Connection& connection,
                                                      std::span<const std::int64_t> ids);

// The pairs of the rows (read after a change) whose snapshot differs from the one taken
// before it, in row order; rows without a before snapshot are left out.
std::vector<JournalChange> collect_journal_pairs(JournalSnapshots before,
                                                 std::span<const Bookmark> after);

// A journaled operation's result and the id of the entry it recorded: none when no bookmark
// changed.
template <typename R>
struct Journaled {
    R result;
    std::optional<std::uint64_t> command;
};

// Records the pairs as one entry when there are any.
std::optional<std::uint64_t> record_journal_changes(UndoJournal& journal, JournalAction action,
                                                    JournalSnapshots before,
                                                    std::span<const Bookmark> after);

// The one recording step of every journaled command: snapshots of the bookmarks the
// operation may change, the operation (() -> DbResult<R>), then an entry for the rows that
// `rows` (R -> span of bookmarks after the change) shows changed. A failed operation records
// nothing.
template <typename Operation, typename Rows>
auto run_with_journal(UndoJournal& journal, db::Connection& connection, JournalAction action,
                      std::span<const std::int64_t> ids, Operation&& operation, Rows&& rows)
    -> db::DbResult<Journaled<typename std::invoke_result_t<Operation&>::value_type>> {
    using R = typename std::invoke_result_t<Operation&>::value_type;
    auto before = NT_TRY(load_journal_snapshots(connection, ids));
    auto done = NT_TRY(operation());
    Journaled<R> out{std::move(done), std::nullopt};
    out.command =
        record_journal_changes(journal, action, std::move(before), rows(std::as_const(out.result)));
    return out;
}

// For an operation that answers the changed bookmarks themselves.
template <typename Operation>
auto run_with_journal(UndoJournal& journal, db::Connection& connection, JournalAction action,
                      std::span<const std::int64_t> ids, Operation&& operation) {
    return run_with_journal(
        journal, connection, action, ids, std::forward<Operation>(operation),
        [](const std::vector<Bookmark>& changed) { return std::span<const Bookmark>(changed); });
}

// ---- Undo --------------------------------------------------------------------------------

struct UndoUndone {
    JournalAction action = JournalAction::edit;
    // As they are after the undo, in the entry's change order.
    std::vector<Bookmark> bookmarks;
    friend bool operator==(const UndoUndone&, const UndoUndone&) = default;
};
// A field changed again since the entry, or the old address now belongs to another bookmark.
struct UndoConflict {
    JournalAction action = JournalAction::edit;
    std::string title;  // the bookmark's current title
    friend bool operator==(const UndoConflict&, const UndoConflict&) = default;
};
// A bookmark of the entry no longer exists.
struct UndoGone {
    JournalAction action = JournalAction::edit;
    std::string title;  // as recorded after the change
    friend bool operator==(const UndoGone&, const UndoGone&) = default;
};
// The collection a bookmark would go back into no longer exists.
struct UndoNoCollection {
    JournalAction action = JournalAction::edit;
    std::string title;  // the bookmark's current title
    friend bool operator==(const UndoNoCollection&, const UndoNoCollection&) = default;
};
// The journal is empty, or holds no entry with the asked id.
struct UndoNothing {
    friend bool operator==(const UndoNothing&, const UndoNothing&) = default;
};

using UndoOutcome = std::variant<UndoUndone, UndoConflict, UndoGone, UndoNoCollection, UndoNothing>;

// Undoes the entry with the id, or the newest one, in one transaction. Every outcome but
// nothing removes the entry; only undone changes the library. A database error rolls back
// and keeps the entry.
db::DbResult<UndoOutcome> undo_journal_entry(UndoJournal& journal, db::Connection& connection,
                                             std::optional<std::uint64_t> entry_id);

}  // namespace nt::store
