#pragma once

// The library's side of the link check that the commands use: the count of broken links
// and the repair of moved addresses. The caller holds the library lock.

#include <cstdint>
#include <span>
#include <vector>

#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"

namespace nt::store {

// Live bookmarks whose check for their present address found them gone or moved.
db::DbResult<std::int64_t> count_broken_links(db::Connection& connection);

struct ReplacedAddresses {
    // Read back after the change.
    std::vector<Bookmark> bookmarks;
    // Listed ids left as they were.
    std::int64_t unchanged = 0;
};

// For each listed live bookmark whose present address was found moved to an address no
// bookmark has yet, the address becomes that target, in one transaction. A target that is
// not a web link is left alone: the check stores whatever the redirect named.
db::DbResult<ReplacedAddresses> replace_moved_addresses(db::Connection& connection,
                                                        std::span<const std::int64_t> ids);

}  // namespace nt::store
