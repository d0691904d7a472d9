#pragma once

// Collections: named, styled groups of bookmarks that nest at most three levels deep and
// keep a manual order among siblings through position keys. Every operation works on the
// library connection its caller holds under the library lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db_error.hpp"
#include "core/sqlite.hpp"

namespace nt::store {

// A top-level collection is at level 1, its children at 2, theirs at 3.
inline constexpr int MAX_COLLECTION_DEPTH = 3;

struct Collection {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> color;
    std::optional<std::string> icon;
    // Live bookmarks directly in the collection (subcollections not included).
    std::optional<std::int64_t> count;
    std::string created_at;
    // Present exactly when the collection has a position key.
    std::optional<std::int64_t> position;
    std::optional<std::int64_t> parent_id;

    friend bool operator==(const Collection&, const Collection&) = default;
};

struct CollectionError {
    enum class Kind {
        Database,
        NotFound,
        InsideItself,
        TooDeep,
        BeforeElsewhere,
        EmptyName,
        NameTaken,
        BadStyle,
    };
    Kind kind = Kind::Database;
    DbError database;  // only for Kind::Database

    static CollectionError of(Kind kind) { return {kind, {}}; }
    static CollectionError from_database(DbError error) {
        return {Kind::Database, std::move(error)};
    }
};

// The error's text: the database error's own text, or the fixed sentence of the kind.
std::string collection_error_message(const CollectionError& error);

template <typename T>
using CollectionResult = std::expected<T, CollectionError>;

// What an edit of a bookmark does to its collection.
struct CollectionPatch {
    enum class Action : std::uint8_t { keep, clear, set };
    Action action = Action::keep;
    std::int64_t id = 0;  // the collection for Action::set

    static CollectionPatch keep() { return {}; }
    static CollectionPatch clear() { return {Action::clear, 0}; }
    static CollectionPatch set(std::int64_t id) { return {Action::set, id}; }
    friend bool operator==(const CollectionPatch&, const CollectionPatch&) = default;
};

// ---- Style and name rules ----------------------------------------------------------------

// One of "terracotta", "green", "ochre", "blue", "lilac".
bool is_collection_colour(std::string_view text);
// One of the named icons, or an emoji text of 1 to 16 bytes.
bool is_collection_icon(std::string_view text);
// The text without Unicode white space at either end.
std::string trim_collection_name(std::string_view text);
// Full Unicode lower-casing, the form names are compared in.
std::string lower_collection_name(std::string_view text);

// Whether a collection other than `except` has this name, compared in lower case.
db::DbResult<bool> collection_name_taken(db::Connection& connection, std::string_view name,
                                         std::optional<std::int64_t> except);

// The name rule of every command that names a collection (create, rename, a bulk move into
// a new collection): the name trimmed, not empty, and no other collection than `except`
// with the same lower-case name. Answers the trimmed name to store; EmptyName, NameTaken or
// the database failure otherwise. Run it in the transaction that stores the name.
CollectionResult<std::string> check_collection_name_free(db::Connection& connection,
                                                         std::string_view name,
                                                         std::optional<std::int64_t> except);

// ---- The tree ----------------------------------------------------------------------------

// Every collection id with its parent id as stored.
using CollectionParentMap = std::unordered_map<std::int64_t, std::optional<std::int64_t>>;

db::DbResult<CollectionParentMap> load_parent_map(db::Connection& connection);

// `id` and then its ancestors up to the top. Stops at a parent that is not in the map and
// at an id met before, so a loop in the data ends; an unknown id gives nothing.
std::vector<std::int64_t> collection_ancestor_chain(const CollectionParentMap& map,
                                                    std::int64_t id);
// The level of the collection (1 for top level; 0 for an unknown id).
int collection_depth(const CollectionParentMap& map, std::int64_t id);
// 1 plus the longest distance from `id` down to a collection below it.
int collection_subtree_height(const CollectionParentMap& map, std::int64_t id);
// Whether `id` is `of` (when known) or one of its ancestors.
bool is_in_collection_ancestor_chain(const CollectionParentMap& map, std::int64_t id,
                                     std::int64_t of);

// ---- Operations --------------------------------------------------------------------------

CollectionResult<Collection> create_collection_checked(db::Connection& connection,
                                                       std::string_view name,
                                                       std::optional<std::int64_t> parent,
                                                       std::optional<std::string> color,
                                                       std::optional<std::string> icon);

// Inserts after every keyed sibling, without any check. When no sibling has a key the new
// collection gets none either and follows its siblings in name order.
db::DbResult<Collection> insert_collection_last(db::Connection& connection, std::string_view name,
                                                std::optional<std::int64_t> parent,
                                                std::optional<std::string> color,
                                                std::optional<std::string> icon);

CollectionResult<void> rename_collection_checked(db::Connection& connection, std::int64_t id,
                                                 std::string_view name);

// Writes both: an absent colour or icon clears it.
CollectionResult<void> update_collection_style(db::Connection& connection, std::int64_t id,
                                               std::optional<std::string> color,
                                               std::optional<std::string> icon);

// Every collection with its live bookmark count, parents before their children, siblings
// in key order and then in name order. A keyed collection carries position 0: the order of
// the list itself is the arrangement.
db::DbResult<std::vector<Collection>> query_collections_with_counts(db::Connection& connection);

// Every collection's name by id, in no order: for readers that only show names, without
// the bookmark counts that cost a pass over the library.
using CollectionNameMap = std::unordered_map<std::int64_t, std::string>;
db::DbResult<CollectionNameMap> query_collection_names(db::Connection& connection);

// The names from the topmost ancestor down to the collection; nothing for an unknown id.
db::DbResult<std::vector<std::string>> collection_name_path(db::Connection& connection,
                                                            std::int64_t id);

}  // namespace nt::store
