#pragma once

// Whether the library already holds each of a batch of links, by exact address, for the
// importers that decide per link what to insert and how to count the rest.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"

namespace nt::store {

struct LinkEntry {
    bool saved = false;
    bool in_trash = false;
    std::optional<std::int64_t> collection_id;
};

inline constexpr std::string_view k_look_up_link_sql =
    "SELECT deleted_at IS NOT NULL, collection_id FROM bookmarks WHERE url = ?1";

// One entry per link, in order. `statement` is k_look_up_link_sql prepared by the caller;
// each address is bound as it is (no trimming, no normalising). The first failure ends it.
db::DbResult<std::vector<LinkEntry>> look_up_links_in_library(db::Statement& statement,
                                                               std::span<const std::string_view> links);

}  // namespace nt::store
