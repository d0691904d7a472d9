#include "store/starter_library.hpp"

#include <algorithm>
#include <utility>

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "core/url/domain.hpp"
#include "store/settings.hpp"

namespace nt::store {

namespace {

db::DbResult<StarterLibraryRows> create_rows(db::Connection& connection,
                                             const std::vector<std::string>& names,
                                             const std::vector<StarterLink>& links,
                                             const StarterLinkSteps* steps) {
    auto tx = NT_TRY(db::Transaction::begin(connection));
    auto permitted =
        NT_TRY(connection.execute("DELETE FROM app_settings WHERE key = 'starter_collections'"));
    StarterLibraryRows out;
    if (permitted == 0)
        return out;

    const std::size_t used = std::min(names.size(), std::size(k_starter_styles));
    for (std::size_t i = 0; i < used; ++i) {
        const std::string name = trim_collection_name(names[i]);
        if (name.empty())
            continue;
        const auto& style = k_starter_styles[i];
        auto inserted = NT_TRY(insert_collection_last(
            connection, name, std::nullopt, std::string(style.color), std::string(style.icon)));
        out.collections.push_back(std::move(inserted));
    }

    if (steps) {
        // The last link is saved first, so the first one ends up the newest.
        for (auto it = links.rbegin(); it != links.rend(); ++it) {
            auto url = steps->check_link(it->url);
            if (!url)
                continue;
            auto saved = connection.query_row(
                "SELECT 1 FROM bookmarks WHERE url=?1", [](const db::Row&) { return true; }, *url);
            if (saved)
                continue;
            if (saved.error().kind != DbError::Kind::no_row)
                return std::unexpected(std::move(saved.error()));
            std::string title = trim_collection_name(it->title);
            if (title.empty())
                continue;
            std::string description = trim_collection_name(it->description);
            StarterBookmark bookmark{*url, std::move(title), std::nullopt,
                                     url::domain_of_url(*url)};
            if (!description.empty())
                bookmark.description = std::move(description);
            auto id = NT_TRY(steps->insert_bookmark(connection, bookmark));
            out.link_ids.push_back(id);
        }
        std::reverse(out.link_ids.begin(), out.link_ids.end());

        std::vector<std::string> uids;
        for (const std::int64_t id : out.link_ids) {
            auto st = NT_TRY(connection.prepare("SELECT uid FROM bookmarks WHERE id=?1"));
            NT_TRY(st.bind_all(id));
            auto uid = NT_TRY(
                st.query_optional([](const db::Row& row) { return row.get<std::string>(0); }));
            if (uid)
                uids.push_back(std::move(*uid));
        }
        if (!uids.empty()) {
            NT_TRY(upsert_app_setting(connection, k_starter_links_setting,
                                      json::serialize_to_json_text(uids)));
        }
    }

    NT_TRY(db::commit_library_transaction(std::move(tx)));
    return out;
}

}  // namespace

db::DbResult<StarterLibraryRows> create_starter_library_rows(db::Connection& connection,
                                                             const std::vector<std::string>& names,
                                                             const std::vector<StarterLink>& links,
                                                             const StarterLinkSteps& steps) {
    return create_rows(connection, names, links, &steps);
}

db::DbResult<std::vector<Collection>> create_starter_collections(
    db::Connection& connection, const std::vector<std::string>& names) {
    auto rows = NT_TRY(create_rows(connection, names, {}, nullptr));
    return std::move(rows.collections);
}

db::DbResult<std::vector<std::int64_t>> load_starter_link_ids(db::Connection& connection) {
    auto st = NT_TRY(connection.prepare("SELECT value FROM app_settings WHERE key=?1"));
    NT_TRY(st.bind_all(k_starter_links_setting));
    auto stored = NT_TRY(st.query_optional(
        [](const db::Row& row) { return row.get<std::optional<std::string>>(0); }));
    if (!stored || !*stored)
        return std::vector<std::int64_t>{};
    auto ids = NT_TRY(connection.prepare(
        "SELECT id FROM bookmarks WHERE uid IN (SELECT value FROM json_each(?1)) ORDER BY id"));
    NT_TRY(ids.bind_all(**stored));
    return ids.query_all([](const db::Row& row) { return row.get<std::int64_t>(0); });
}

}  // namespace nt::store
