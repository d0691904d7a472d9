/*
 * Makes throwaway library files of a chosen size for the benchmarks and reads the process's memory
 * figures. TempDir owns the folder, open_at opens a migrated library inside it, and generate fills
 * that connection in one transaction. Row contents follow from the row number alone, so equal
 * counts give equal rows. Failures to open or fill go to die or must, not back to the caller.
 */
#pragma once

// Libraries for the sync benchmarks: real library files of a given size, installed as a
// replica with its baseline.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "sync_replica.hpp"
#include "core/sqlite.hpp"
#include "core/transaction.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "store/search_index.hpp"
#include "sync/baseline.hpp"
#include "sync/protocol.hpp"

namespace nt::bench {

namespace fs = std::filesystem;

inline db::Connection open_at(const fs::path& folder) {
    auto opened = store::open_library({folder / "noraltac.db", folder / "backups"},
                                      store::library_migrations(), 15, store::library_sql_hooks());
    if (!opened)
        die("open failed: " + opened.error().detail);
    return std::move(opened->connection);
}

// Ids are written out from 1, so the library must not hold such rows yet. Each recursive query
// emits its first row before testing the bound, so a count of 0 still acts as 1.
inline void generate(db::Connection& c, int bookmarks, int links_per, int collections, int tags,
                     int tombstones) {
    auto tx = must(db::Transaction::begin(c), "begin");
    auto pause = must(store::pause_search_index(c), "pause");
    const auto n = [](int v) { return std::to_string(v); };
    // Collections 1 to 50 are roots; later ones hang under (i - 1) / 10, so 51 to 60 go under 5, a
    // parent with a smaller id. Bookmark 60 is a favourite, deleted and has notes, as 60 divides
    // by 10, 20 and 3. Tag picks that coincide, as all do with 997 tags, are dropped by OR IGNORE.
    must(c.exec_batch(
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
             n(collections) +
             ") INSERT INTO collections (id, uid, name, created_at, parent_id, position_key) "
             "SELECT i, printf('00000001-0000-4000-8000-%012x', i), 'Collection ' || i, "
             "'2024-01-01T00:00:00.000Z', CASE WHEN i > 50 THEN (i - 1) / 10 END, printf('a%05d', i) "
             "FROM k;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
             n(tags) +
             ") INSERT INTO tags (id, uid, name, created_at) SELECT i, "
             "printf('00000002-0000-4000-8000-%012x', i), 'tag ' || i, '2024-01-01T00:00:00.000Z' "
             "FROM k;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
             n(bookmarks) +
             ") INSERT INTO bookmarks (id, uid, url, title, description, domain, is_favorite, "
             "collection_id, created_at, updated_at, deleted_at, notes, reading_progress) SELECT i, "
             "printf('00000003-0000-4000-8000-%012x', i), 'https://example.com/page/' || i, "
             "'A bookmark title number ' || i, 'Some description of the page ' || i, "
             "'example.com', i % 10 = 0, i % " +
             n(collections) +
             " + 1, '2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z', CASE WHEN i % 20 = 0 "
             "THEN '2024-03-01T00:00:00.000Z' END, CASE WHEN i % 3 = 0 THEN 'notes ' || i END, "
             "(i % 5) / 4.0 FROM k;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
             n(bookmarks) + "), j(t) AS (SELECT 0 UNION ALL SELECT t + 1 FROM j WHERE t < " +
             n(links_per - 1) +
             ") INSERT OR IGNORE INTO bookmark_tags (bookmark_id, tag_id) SELECT i, (i * 7 + t * "
             "997) % " +
             n(tags) +
             " + 1 FROM k, j;"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
             n(tombstones) +
             ") INSERT INTO tombstones (uid, kind, deleted_at, purged_at) SELECT "
             "printf('00000009-0000-4000-8000-%012x', i), 'bookmark', '2024-01-01T00:00:00.000Z', "
             "'2024-01-01T00:00:00.000Z' FROM k;"),
         "generate");
    // Catching up before the commit puts the rows and their index entries in the same transaction.
    must(store::resume_search_index(std::move(pause), c), "catch up");
    must(tx.commit(), "commit");
}


// The field must include its colon: "VmRSS:" leaves "   2048 kB", from which stol reads 2048.
// Returns 0 when no line starts with it.
inline long rss_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return 0;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X's in place, so the template has to be a writable string.
        std::string p = (fs::temp_directory_path() / "nt-sync-bench-XXXXXX").string();
        if (!mkdtemp(p.data()))
            die("mkdtemp");
        path = p;
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace nt::bench
