#pragma once

// The two collection operations that change the tree and the order of siblings: a move
// rewrites only the moved collection's position key when its new neighbours allow it and
// mends the sibling order otherwise; a delete lifts the children into its place.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/sqlite.hpp"
#include "store/collections.hpp"

namespace nt::store {

// `parent` absent: top level. `before` names the sibling under the new parent in front of
// which the collection lands; absent: at the end. Children move along with it.
CollectionResult<void> move_collection_in_tree(db::Connection& connection, std::int64_t id,
                                               std::optional<std::int64_t> parent,
                                               std::optional<std::int64_t> before);

// Its children take its place among its siblings, its bookmarks lose their collection and
// a tombstone records it. An unknown id changes nothing and is no error.
db::DbResult<void> delete_collection_lift_children(db::Connection& connection, std::int64_t id);

// Whether any key of the list is present and valid.
bool next_valid_position_key(std::span<const std::optional<std::string>> keys);
// The greatest key strictly below the bound (of equal ones the last); none when no key is.
std::optional<std::string> max_position_key_below(std::span<const std::string> keys,
                                                  std::string_view bound);
// The smallest key strictly above the bound (of equal ones the first); none when no key is.
std::optional<std::string> min_position_key_above(std::span<const std::string> keys,
                                                  std::string_view bound);

}  // namespace nt::store
