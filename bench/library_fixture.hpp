#pragma once

// The 100,000-bookmark library the bookmark benchmarks share: the same rows on every run
// (titles in several scripts, eight sites, tags, collections, some trashed, some on Reading).

#include <cstdio>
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

// How the rows are laid out. The defaults are the benchmarks' library; the test-library tool
// nests the collections three deep and moves the times so that the newest row is now.
struct LibraryShape {
    int rows = k_rows;
    // Added to every generated time (seconds).
    long time_offset = 0;
    bool nested_collections = false;
    // When above 0, trashed rows were deleted within this many days before the newest row,
    // so the Trash's 30-day housekeeping leaves them alone.
    int trash_within_days = 0;
};

// The uid of the generated row `n` of a kind (1 collections, 2 tags, 3 bookmarks, others for
// the tools' extra rows): a UUID as the application writes them, the same on every run. A uid
// of another form is damaged data to sync, which then refuses to send the library.
inline std::string fixture_uid(unsigned kind, long n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012lx", kind,
                  static_cast<unsigned long>(n));
    return buf;
}

inline void generate(db::Connection& c, const LibraryShape& shape = {}) {
    const char* words[] = {"Résumé", "apple", "Zürich", "Ёлка",   "Москва", "Αθήνα", "東京",
                           "news",   "guide", "recipe", "travel", "code",   "music", "garden"};
    const char* domains[] = {"example.com", "www.example.org", "ёлка.рф",  "news.site",
                             "blog.io",     "docs.dev",        "shop.net", "video.tv"};
    must(store::refresh_sort_keys(c, "en"), "sort keys");
    auto tx = must(db::Transaction::begin(c), "begin");
    auto pause = must(store::pause_search_index(c), "pause");
    for (int i = 1; i <= 40; ++i)
        must(c.execute("INSERT INTO tags (id, uid, name, created_at) VALUES (?1, ?2, ?3, ?4)", i,
                       fixture_uid(2, i), "tag" + std::to_string(i), stamp(shape.time_offset)),
             "tag");
    for (int i = 1; i <= 20; ++i)
        must(c.execute("INSERT INTO collections (id, uid, name, created_at) VALUES (?1, ?2, ?3, "
                       "?4)",
                       i, fixture_uid(1, i), "collection" + std::to_string(i),
                       stamp(shape.time_offset)),
             "collection");
    if (shape.nested_collections) {
        // 1-5 at the top, 6-12 under them, 13-20 one level further down.
        for (int i = 6; i <= 20; ++i)
            must(c.execute("UPDATE collections SET parent_id = ?1 WHERE id = ?2",
                           i <= 12 ? 1 + (i - 6) % 5 : 6 + (i - 13) % 7, i),
                 "nest");
    }
    const long newest = static_cast<long>(shape.rows) * 60L + shape.time_offset;
    auto deleted_at = [&](long created) {
        if (shape.trash_within_days <= 0)
            return stamp(created + 9);
        const long window = shape.trash_within_days * 86400L;
        return stamp(std::max(created + 9, newest - (created * 7919L) % window));
    };
    auto insert = must(
        c.prepare("INSERT INTO bookmarks (id, uid, url, title, description, domain, is_favorite, "
                  "collection_id, source, created_at, updated_at, triaged_at, deleted_at, "
                  "reading_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'app', ?9, ?9, ?10, ?11, "
                  "?12)"),
        "prepare");
    auto link = must(c.prepare("INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2)"),
                     "prepare");
    Random rnd(12345);
    for (int id = 1; id <= shape.rows; ++id) {
        const std::string title =
            std::string(words[rnd(14)]) + " " + words[rnd(14)] + " " + std::to_string(rnd(1000));
        const long created = id * 60L + shape.time_offset;
        must(insert.bind_all(
                 id, fixture_uid(3, id),
                 "https://" + std::string(domains[id % 8]) + "/" + std::to_string(id), title,
                 std::string(words[rnd(14)]) + " description", domains[id % 8], rnd(10) == 0,
                 rnd(2) ? std::optional<long>(1 + rnd(20)) : std::nullopt, stamp(created),
                 rnd(10) < 7 ? std::optional<std::string>(stamp(created + 5)) : std::nullopt,
                 rnd(100) < 5 ? std::optional<std::string>(deleted_at(created)) : std::nullopt,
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
