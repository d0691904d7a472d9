#pragma once

// The operations that create and change bookmark rows. Every write to an existing row adds
// exactly 1 to its revision and stamps updated_at with the operation's one time stamp; the
// search index, sort keys and sync clocks follow through the schema's triggers.
//
// Inbox: a live bookmark whose triaged_at is empty. Edits by the person, moves, tags and
// favourites through the bulk change take a bookmark out of it; assistant edits, trash,
// restore and the Reading list never touch triaged_at.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"
#include "store/collections.hpp"
#include "store/undo_journal.hpp"

namespace nt::store {

// Where a new bookmark came from; stored as its text.
enum class BookmarkSource {
    app,
    chrome,
    edge,
    firefox,
    extension,
    imported,  // "import"
    mcp,
    safari,
    feed,
    list,
    share,
};

std::string_view bookmark_source_text(BookmarkSource source);

// What a page fetch found; an absent member never overwrites anything.
struct PageMetadata {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> image_url;
    std::optional<std::string> favicon_url;
    std::optional<std::string> site_name;
};

// The edit of one bookmark: every absent member is left as it is.
struct BookmarkPatch {
    std::optional<std::string> title;
    std::optional<std::string> notes;
    std::optional<bool> is_favorite;
    // The complete new list of tag names.
    std::optional<std::vector<std::string>> tags;
    CollectionPatch collection;

    friend bool operator==(const BookmarkPatch&, const BookmarkPatch&) = default;
};

// The edits an assistant may make.
struct TagBookmarkEdit {
    std::vector<std::string> names;
};
struct MoveToCollectionEdit {
    std::optional<std::int64_t> collection_id;
};
struct SetFavoriteEdit {
    bool favorite = false;
};
using AssistantEdit = std::variant<TagBookmarkEdit, MoveToCollectionEdit, SetFavoriteEdit>;

enum class BulkAction {
    move,
    tag,
    favorite,
    trash,
    restore,
    reading,
    read,
    finish,
    new_collection
};

// The change applied to a selection: collection_id for move, name for tag and
// new_collection, flag for favorite, reading and read.
struct BulkChange {
    BulkAction action = BulkAction::trash;
    std::optional<std::int64_t> collection_id;
    std::string name;
    bool flag = false;
};

struct BulkResult {
    // Listed ids that exist in the state the action starts from.
    std::int64_t count = 0;
    // The rows the action changed, read back after the change, in no particular order.
    std::vector<Bookmark> bookmarks;
};

struct NewBookmark {
    std::string url;
    std::string title;  // may be empty
    std::optional<std::string> description;
    std::optional<std::string> image_url;
    std::optional<std::string> favicon_url;
    std::string domain;  // computed by the caller
    std::optional<std::int64_t> collection_id;
    BookmarkSource source = BookmarkSource::app;
    std::optional<std::vector<std::string>> tags;
};

// The bookmark already saved under exactly this address (live or trashed), else a new one:
// in the Inbox unless its source is import.
db::DbResult<Bookmark> insert_bookmark_unless_url_exists(db::Connection& connection,
                                                         const NewBookmark& link);

// Applies the present members in one transaction; every edit, an empty one too, counts as
// one revision and takes the bookmark out of the Inbox. A missing id is DbError::no_row().
db::DbResult<Bookmark> update_bookmark_fields(db::Connection& connection, std::int64_t id,
                                              const BookmarkPatch& patch);

// Metadata fetched after a capture, applied while the row still has this id and address.
// The title only while the revision is still the captured one (the person has not edited
// it since). None when no row matched.
db::DbResult<std::optional<Bookmark>> apply_capture_metadata(db::Connection& connection,
                                                             std::int64_t id, std::string_view url,
                                                             std::int64_t revision,
                                                             const PageMetadata& metadata);

// Metadata of a preview refresh, applied to a live row with this id and address: a
// non-empty description is kept, the title replaced only when empty or equal to the address.
// The row is read back whether or not it changed.
db::DbResult<Bookmark> apply_preview_metadata(db::Connection& connection, std::int64_t id,
                                              std::string_view url, const PageMetadata& metadata);

// An assistant's edit of a live bookmark; one that changes nothing writes nothing and
// answers the bookmark as it was. Missing and trashed bookmarks are DbError::no_row().
db::DbResult<Bookmark> apply_assistant_bookmark_edit(db::Connection& connection, std::int64_t id,
                                                     const AssistantEdit& edit);

// The bulk change, inside the caller's transaction. new_collection is not handled here
// (it creates a collection first); it answers a parameter error.
db::DbResult<BulkResult> apply_bulk_change(db::Connection& connection,
                                           std::span<const std::int64_t> ids,
                                           const BulkChange& change);

// apply_bulk_change in a transaction of its own, rolled back on any error.
db::DbResult<BulkResult> apply_bulk_change_committed(db::Connection& connection,
                                                     std::span<const std::int64_t> ids,
                                                     const BulkChange& change);

// A new top-level collection with the name as given (no colour, no icon, after its
// siblings), and the listed live bookmarks moved into it, in one transaction. A name another
// collection already has fails on the uniqueness of names, and nothing is moved.
struct NewCollectionMove {
    Collection collection;
    BulkResult result;
};
db::DbResult<NewCollectionMove> bulk_move_to_new_collection(db::Connection& connection,
                                                            std::span<const std::int64_t> ids,
                                                            std::string_view name);

// ---- The same operations as the person's commands run them, through the undo journal ----
//
// The caller holds the library lock and then the journal lock. Each answers the operation's
// result and the id of the journal entry it recorded (none when no bookmark changed).

// keep for a patch that names nothing; favorite, move or tag for a patch that names only
// that; edit for a title, notes or any two of the others.
JournalAction journal_action_for_patch(const BookmarkPatch& patch);
// move for move and new_collection; to_reading / from_reading, read / unread by the flag;
// finished for finish; the others under their own names.
JournalAction journal_action_for_bulk_change(const BulkChange& change);
// tag, move or favorite.
JournalAction journal_action_for_assistant_edit(const AssistantEdit& edit);

db::DbResult<Journaled<Bookmark>> update_bookmark_recorded(UndoJournal& journal,
                                                           db::Connection& connection,
                                                           std::int64_t id,
                                                           const BookmarkPatch& patch);

db::DbResult<Journaled<Bookmark>> apply_assistant_bookmark_edit_recorded(UndoJournal& journal,
                                                                         db::Connection& connection,
                                                                         std::int64_t id,
                                                                         const AssistantEdit& edit);

struct BulkUpdateOutcome {
    BulkResult result;
    // The collection a new_collection change created.
    std::optional<Collection> collection;
};
// Every action: new_collection through bulk_move_to_new_collection, the others through
// apply_bulk_change_committed.
db::DbResult<Journaled<BulkUpdateOutcome>> bulk_update_recorded(UndoJournal& journal,
                                                                db::Connection& connection,
                                                                std::span<const std::int64_t> ids,
                                                                const BulkChange& change);

}  // namespace nt::store
