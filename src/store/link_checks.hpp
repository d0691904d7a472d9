#pragma once

// The repair of moved addresses found by the link check (the count of broken links is
// with the other counts, store/counts.hpp). The caller holds the library lock.

#include <cstdint>
#include <span>
#include <vector>

#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"

namespace nt::store {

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
