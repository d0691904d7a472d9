#pragma once

// The starter set a new library may be given once: up to three styled collections and a
// few links, named by the front end in the person's language. The setting
// `starter_collections` is the one-time permission; creating the set deletes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "store/bookmark_rows.hpp"
#include "store/collections.hpp"

namespace nt::store {

inline constexpr std::string_view k_starter_collections_setting = "starter_collections";
inline constexpr std::string_view k_starter_links_setting = "starter_links";

struct StarterStyle {
    std::string_view color;
    std::string_view icon;
};
// By the place of the name in the given list; further names are ignored.
inline constexpr StarterStyle k_starter_styles[] = {
    {"blue", "code"},
    {"terracotta", "palette"},
    {"green", "book-open"},
};

struct StarterLink {
    std::string url;
    std::string title;
    std::string description;

    friend bool operator==(const StarterLink&, const StarterLink&) = default;
};

struct StarterLibraryRows {
    // In the order of the names.
    std::vector<Collection> collections;
    // The saved links' bookmarks, in the order of the given links.
    std::vector<Bookmark> bookmarks;
};

// All in one transaction. Once the permission is gone the result is empty and nothing is
// written. A name another collection already has, byte for byte, is passed over like an
// empty one, so that the one-time permission cannot be blocked for good; links that are no
// web links, are saved already or have no title are passed over too. A database failure
// keeps the permission.
db::DbResult<StarterLibraryRows> create_starter_library_rows(db::Connection& connection,
                                                             const std::vector<std::string>& names,
                                                             const std::vector<StarterLink>& links);

// The collections alone; `starter_links` is left as it is.
db::DbResult<std::vector<Collection>> create_starter_collections(
    db::Connection& connection, const std::vector<std::string>& names);

// The ids of the starter links that still exist (live or in the trash), ascending.
db::DbResult<std::vector<std::int64_t>> load_starter_link_ids(db::Connection& connection);

}  // namespace nt::store
