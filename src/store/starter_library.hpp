#pragma once

// The starter set a new library may be given once: up to three styled collections and a
// few links, named by the front end in the person's language. The setting
// `starter_collections` is the one-time permission; creating the set deletes it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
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

// One starter link ready to be saved: the checked link, the trimmed title, the trimmed
// description (none when empty) and the link's domain. It is saved without picture, site
// icon, collection or tags, with source "app".
struct StarterBookmark {
    std::string url;
    std::string title;
    std::optional<std::string> description;
    std::string domain;
};

// The link rules of the bookmark store, handed in by the caller.
struct StarterLinkSteps {
    // The checked link text (trimmed), or none when the text is not an http or https link.
    std::function<std::optional<std::string>(std::string_view)> check_link;
    // Saves the bookmark inside the caller's transaction and answers its row id.
    std::function<db::DbResult<std::int64_t>(db::Connection&, const StarterBookmark&)>
        insert_bookmark;
};

struct StarterLibraryRows {
    // In the order of the names.
    std::vector<Collection> collections;
    // The saved links' bookmark ids, in the order of the given links.
    std::vector<std::int64_t> link_ids;
};

// All in one transaction. Once the permission is gone the result is empty and nothing is
// written; a failure (such as a name an existing collection has) keeps the permission.
db::DbResult<StarterLibraryRows> create_starter_library_rows(db::Connection& connection,
                                                             const std::vector<std::string>& names,
                                                             const std::vector<StarterLink>& links,
                                                             const StarterLinkSteps& steps);

// The collections alone; `starter_links` is left as it is.
db::DbResult<std::vector<Collection>> create_starter_collections(
    db::Connection& connection, const std::vector<std::string>& names);

// The ids of the starter links that still exist (live or in the trash), ascending.
db::DbResult<std::vector<std::int64_t>> load_starter_link_ids(db::Connection& connection);

}  // namespace nt::store
