/*
 * Gives a library its starter collections and links at most once per permission row, and later
 * finds those links again. Both creating functions run the same private routine, which opens a
 * transaction, spends the permission, inserts collections, then links, and commits last, so an
 * early return on an error leaves the permission in place. The saved links are remembered by uid
 * in a setting, and loading turns those uids back into the row ids that still exist.
 */
#include "store/starter_library.hpp"

#include <algorithm>
#include <utility>

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "core/url/domain.hpp"
#include "core/url/http_link.hpp"
#include "store/bookmark_writes.hpp"
#include "store/settings.hpp"

namespace nt::store {

namespace {

db::DbResult<StarterLibraryRows> create_rows(db::Connection& connection,
                                             const std::vector<std::string>& names,
                                             const std::vector<StarterLink>& links) {
    auto tx = NT_TRY(db::Transaction::begin(connection));
    // Deleting the row is both the test and the spending of the permission: a count of 0 means it
    // was already gone. Being inside the transaction, the delete is undone with everything else on
    // failure.
    auto permitted =
        NT_TRY(connection.execute("DELETE FROM app_settings WHERE key = 'starter_collections'"));
    StarterLibraryRows out;
    if (permitted == 0)
        return out;

    const std::size_t used = std::min(names.size(), std::size(k_starter_styles));
    // The index picks the style as well, so a skipped name uses up its place: with an empty first
    // name, the second still gets terracotta.
    for (std::size_t i = 0; i < used; ++i) {
        const std::string name = trim_collection_name(names[i]);
        if (name.empty())
            continue;
        // The query also sees rows inserted earlier in this loop, so a name given twice makes one
        // collection. Only the no_row error means the name is free; other errors end the run.
        auto taken = connection.query_row(
            "SELECT 1 FROM collections WHERE name=?1", [](const db::Row&) { return true; }, name);
        if (taken)
            continue;
        if (taken.error().kind != DbError::Kind::no_row)
            return std::unexpected(std::move(taken.error()));
        const auto& style = k_starter_styles[i];
        auto inserted = NT_TRY(insert_collection_last(
            connection, name, std::nullopt, std::string(style.color), std::string(style.icon)));
        out.collections.push_back(std::move(inserted));
    }

    // The last link is saved first, so the first one ends up the newest.
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        auto checked = url::check_http_link(it->url);
        if (!checked)
            continue;
        const std::string& link = checked->text;
        // Compares the checked text, the same form that is stored below. Because the loop runs
        // backwards, the later of two equal links is the one saved.
        auto saved = connection.query_row(
            "SELECT 1 FROM bookmarks WHERE url=?1", [](const db::Row&) { return true; }, link);
        if (saved)
            continue;
        if (saved.error().kind != DbError::Kind::no_row)
            return std::unexpected(std::move(saved.error()));
        std::string title = trim_collection_name(it->title);
        if (title.empty())
            continue;
        NewBookmark bookmark;
        bookmark.url = link;
        bookmark.title = std::move(title);
        if (std::string description = trim_collection_name(it->description); !description.empty())
            bookmark.description = std::move(description);
        bookmark.domain = url::domain_of_url(link);
        bookmark.source = BookmarkSource::app;
        out.bookmarks.push_back(NT_TRY(insert_bookmark_unless_url_exists(connection, bookmark)));
    }
    // Undoes the backward saving order for the caller.
    std::reverse(out.bookmarks.begin(), out.bookmarks.end());

    std::vector<std::string> uids;
    for (const Bookmark& kept : out.bookmarks) {
        auto st = NT_TRY(connection.prepare("SELECT uid FROM bookmarks WHERE id=?1"));
        NT_TRY(st.bind_all(kept.id));
        auto uid =
            NT_TRY(st.query_optional([](const db::Row& row) { return row.get<std::string>(0); }));
        if (uid)
            uids.push_back(std::move(*uid));
    }
    // With no link saved the setting stays untouched, which create_starter_collections relies on
    // when it passes no links.
    if (!uids.empty()) {
        NT_TRY(upsert_app_setting(connection, k_starter_links_setting,
                                  json::serialize_to_json_text(uids)));
    }

    NT_TRY(db::commit_library_transaction(std::move(tx)));
    return out;
}

}  // namespace

db::DbResult<StarterLibraryRows> create_starter_library_rows(db::Connection& connection,
                                                             const std::vector<std::string>& names,
                                                             const std::vector<StarterLink>& links) {
    return create_rows(connection, names, links);
}

db::DbResult<std::vector<Collection>> create_starter_collections(
    db::Connection& connection, const std::vector<std::string>& names) {
    auto rows = NT_TRY(create_rows(connection, names, {}));
    return std::move(rows.collections);
}

db::DbResult<std::vector<std::int64_t>> load_starter_link_ids(db::Connection& connection) {
    auto st = NT_TRY(connection.prepare("SELECT value FROM app_settings WHERE key=?1"));
    NT_TRY(st.bind_all(k_starter_links_setting));
    auto stored = NT_TRY(st.query_optional(
        [](const db::Row& row) { return row.get<std::optional<std::string>>(0); }));
    // The outer optional is empty without a row, the inner one when the value is NULL.
    if (!stored || !*stored)
        return std::vector<std::int64_t>{};
    // A uid whose bookmark is gone matches no row and simply drops out.
    auto ids = NT_TRY(connection.prepare(
        "SELECT id FROM bookmarks WHERE uid IN (SELECT value FROM json_each(?1)) ORDER BY id"));
    NT_TRY(ids.bind_all(**stored));
    return ids.query_all([](const db::Row& row) { return row.get<std::int64_t>(0); });
}

}  // namespace nt::store
