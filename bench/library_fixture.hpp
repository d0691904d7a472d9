#pragma once

// The 100,000-bookmark library the bookmark benchmarks share: the same rows on every run
// (titles in several scripts, eight sites, tags, collections, some trashed, some on Reading).

#include <filesystem>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "core/sqlite.hpp"
#include "core/transaction.hpp"
#include "store/db.hpp"
#include "store/migration_sql.hpp"
#include "store/migrations.hpp"
#include "store/search_index.hpp"
#include "store/sql_functions.hpp"

namespace nt::bench {

namespace fs = std::filesystem;

inline constexpr int k_rows = 100000;

inline db::Connection open_at(const fs::path& folder) {
    auto opened = store::open_library({folder / "noraltac.db", folder / "backups"},
                                      store::library_migrations(), store::k_library_schema_version,
                                      store::library_sql_hooks());
    if (!opened)
        die("open failed");
    return std::move(opened->connection);
}

inline void generate(db::Connection& c) {
    const char* words[] = {"Résumé", "apple", "Zürich", "Ёлка",   "Москва", "Αθήνα", "東京",
                           "news",   "guide", "recipe", "travel", "code",   "music", "garden"};
    const char* domains[] = {"example.com", "www.example.org", "ёлка.рф",  "news.site",
                             "blog.io",     "docs.dev",        "shop.net", "video.tv"};
    must(store::refresh_sort_keys(c, "en"), "sort keys");
    auto tx = must(db::Transaction::begin(c), "begin");
    auto pause = must(store::pause_search_index(c), "pause");
    for (int i = 1; i <= 40; ++i)
        must(c.execute("INSERT INTO tags (id, uid, name, created_at) VALUES (?1, ?2, ?3, 'x')", i,
                       "t" + std::to_string(i), "tag" + std::to_string(i)),
             "tag");
    for (int i = 1; i <= 20; ++i)
        must(c.execute("INSERT INTO collections (id, uid, name, created_at) VALUES (?1, ?2, ?3, "
                       "'x')",
                       i, "c" + std::to_string(i), "collection" + std::to_string(i)),
             "collection");
    auto insert = must(
        c.prepare("INSERT INTO bookmarks (id, uid, url, title, description, domain, is_favorite, "
                  "collection_id, source, created_at, updated_at, triaged_at, deleted_at, "
                  "reading_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'app', ?9, ?9, ?10, ?11, "
                  "?12)"),
        "prepare");
    auto link = must(c.prepare("INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2)"),
                     "prepare");
    Random rnd(12345);
    for (int id = 1; id <= k_rows; ++id) {
        const std::string title =
            std::string(words[rnd(14)]) + " " + words[rnd(14)] + " " + std::to_string(rnd(1000));
        const long created = id * 60L;
        must(insert.bind_all(
                 id, "u" + std::to_string(id),
                 "https://" + std::string(domains[id % 8]) + "/" + std::to_string(id), title,
                 std::string(words[rnd(14)]) + " description", domains[id % 8], rnd(10) == 0,
                 rnd(2) ? std::optional<long>(1 + rnd(20)) : std::nullopt, stamp(created),
                 rnd(10) < 7 ? std::optional<std::string>(stamp(created + 5)) : std::nullopt,
                 rnd(100) < 5 ? std::optional<std::string>(stamp(created + 9)) : std::nullopt,
                 rnd(100) < 5 ? std::optional<std::string>(stamp(created + 7)) : std::nullopt),
             "bind");
        must(insert.execute(), "insert");
        for (int t = 0, n = static_cast<int>(rnd(4)); t < n; ++t) {
            must(link.bind_all(id, static_cast<long>(1 + rnd(40))), "bind");
            if (auto r = link.execute(); !r && r.error().primary_code != 19)
                die(r.error().message);
        }
    }
    must(store::resume_search_index(std::move(pause), c), "catch up");
    must(tx.commit(), "commit");
}

}  // namespace nt::bench
