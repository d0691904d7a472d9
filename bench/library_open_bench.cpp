// Library speed: opening an existing library of 100,000 bookmarks, and inserting 100,000
// bookmarks through every trigger (search index, sort keys, sync capture on) against the same
// inserts into a bare table. Prints one "name value" line per figure.
//
// Odd runs of the inserts pause the search index and sort keys, as a bulk import may.
//
// The SQL functions are the test stand-ins (tests/store): the engine's own functions are
// registered in their place once they exist.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/sqlite.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "store/sql_functions.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nt::bench;

constexpr int k_rows = 100000;
constexpr int k_open_runs = 20;
constexpr int k_insert_runs = 2;

nt::db::Connection open_new_library(const fs::path& folder) {
    auto opened = nt::store::open_library({folder / "noraltac.db", folder / "backups"},
                                          nt::store::library_migrations(), 15,
                                          nt::store::library_sql_hooks());
    if (!opened)
        die("open: " + opened.error().detail);
    return std::move(opened->connection);
}

// Gives the library a replica and attaches the sync functions again, so capture is on.
void turn_capture_on(nt::db::Connection& c) {
    const std::string replica = nt::new_uuid_v4_text();
    must(
        c.execute("INSERT INTO sync_meta (key, value) VALUES ('replica', ?1), ('hlc', 0)", replica),
        "sync_meta");
    must(c.execute("INSERT INTO sync_origins (id, origin) VALUES (1, ?1)", replica),
         "sync_origins");
    must(c.execute("INSERT INTO sync_vector (origin, counter) VALUES (1, 0)"), "sync_vector");
    must(nt::store::register_library_sql_functions(c), "register");
    must(nt::store::register_sort_functions_from_settings(c), "sort functions");
}

constexpr std::string_view k_insert =
    "INSERT INTO {} (uid, url, title, domain, description, source, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 'app', ?6, ?6)";

std::string insert_sql(std::string_view table) {
    std::string s(k_insert);
    s.replace(s.find("{}"), 2, table);
    return s;
}

// 100,000 inserts in one transaction; answers the milliseconds.
double insert_rows(nt::db::Connection& c, std::string_view table) {
    const auto start = Clock::now();
    auto tx = must(nt::db::Transaction::begin(c), "begin");
    auto st = must(c.prepare(insert_sql(table)), "prepare");
    char url[96], title[96], domain[48], when[32];
    for (int i = 0; i < k_rows; ++i) {
        std::snprintf(domain, sizeof domain, "site%d.example.com", i % 997);
        std::snprintf(url, sizeof url, "https://%s/articles/%d/reading", domain, i);
        std::snprintf(title, sizeof title, "Article %d about item %d and more", i, i * 7 % 1000);
        std::snprintf(when, sizeof when, "2024-01-%02dT10:%02d:%02d.000Z", 1 + i % 28, i / 60 % 60,
                      i % 60);
        must(st.bind_all(nt::new_uuid_text(), std::string_view(url), std::string_view(title),
                         std::string_view(domain), "a short description of the page",
                         std::string_view(when)),
             "bind");
        must(st.execute(), "insert");
    }
    must(tx.commit(), "commit");
    return ms_since(start);
}

// The same rows through multi-row statements of `batch` rows each (the bulk path): the
// triggers still run for every row, but per-statement work is paid once per batch.
double insert_rows_batched(nt::db::Connection& c, int batch) {
    const auto start = Clock::now();
    auto tx = must(nt::db::Transaction::begin(c), "begin");
    auto st = must(c.prepare("INSERT INTO bookmarks (uid, url, title, domain, description, "
                             "source, created_at, updated_at) SELECT value ->> 0, value ->> 1, "
                             "value ->> 2, value ->> 3, 'a short description of the page', "
                             "'app', value ->> 4, value ->> 4 FROM json_each(?1)"),
                   "prepare");
    char row[400];
    std::string rows;
    for (int i = 0; i < k_rows; ++i) {
        const int d = i % 997;
        std::snprintf(row, sizeof row,
                      "%s[\"%s\",\"https://site%d.example.com/articles/%d/reading\",\"Article %d "
                      "about item %d and more\",\"site%d.example.com\",\"2024-01-%02dT10:%02d:%02d."
                      "000Z\"]",
                      rows.empty() ? "[" : ",", nt::new_uuid_text().c_str(), d, i, i, i * 7 % 1000,
                      d, 1 + i % 28, i / 60 % 60, i % 60);
        rows += row;
        if ((i + 1) % batch == 0 || i + 1 == k_rows) {
            rows += "]";
            must(st.bind_all(rows), "bind");
            must(st.execute(), "insert");
            rows.clear();
        }
    }
    must(tx.commit(), "commit");
    return ms_since(start);
}

// Pauses the search index and sort keys, inserts, then catches up on the skipped rows in
// one pass each, as a bulk import may.
double insert_rows_paused(nt::db::Connection& c) {
    const auto start = Clock::now();
    must(c.query_row("SELECT nt_index_control(1)",
                     [](const nt::db::Row& r) { return r.get<std::string>(0); }),
         "pause");
    insert_rows(c, "bookmarks");
    const std::string ids =
        must(c.query_row("SELECT nt_index_control(0)",
                         [](const nt::db::Row& r) { return r.get<std::string>(0); }),
             "resume");
    auto tx = must(nt::db::Transaction::begin(c), "begin");
    must(c.execute("INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes, "
                   "tags) SELECT id, title, url, domain, description, notes, tags FROM "
                   "bookmarks_search_source WHERE id IN (SELECT value FROM json_each(?1))",
                   ids),
         "catch up index");
    must(c.execute("UPDATE bookmarks SET title_key = nt_sort_key(title), site_key = "
                   "nt_site_key(domain) WHERE id IN (SELECT value FROM json_each(?1))",
                   ids),
         "catch up sort keys");
    must(tx.commit(), "commit");
    return ms_since(start);
}

std::int64_t count(nt::db::Connection& c, const char* sql) {
    return must(c.query_row(sql, [](const nt::db::Row& r) { return r.get<std::int64_t>(0); }),
                "count");
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "nt-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        die("mkdtemp failed");
    const fs::path root = pattern;

    // (a) open an existing library of 100,000 bookmarks
    const fs::path big = root / "big";
    {
        auto c = open_new_library(big);
        insert_rows(c, "bookmarks");
    }
    std::vector<double> opens;
    for (int run = 0; run < k_open_runs; ++run) {
        const auto start = Clock::now();
        auto c = open_new_library(big);
        opens.push_back(ms_since(start));
    }
    std::sort(opens.begin(), opens.end());
    std::printf("open_100k_ms_best %.2f\n", opens.front());
    std::printf("open_100k_ms_median %.2f\n", opens[opens.size() / 2]);

    // (b) inserts through every trigger with capture on, against a bare table
    double best_single = 1e300, best_batched = 1e300, best_paused = 1e300, best_bare = 1e300;
    for (int run = 0; run < k_insert_runs; ++run) {
        const fs::path folder = root / ("insert" + std::to_string(run));
        for (int variant = 0; variant < 3; ++variant) {
            const fs::path lib = folder / std::to_string(variant);
            auto c = open_new_library(lib);
            turn_capture_on(c);
            double& best = variant == 0 ? best_single : variant == 1 ? best_batched : best_paused;
            const double ms = variant == 0   ? insert_rows(c, "bookmarks")
                              : variant == 1 ? insert_rows_batched(c, 500)
                                             : insert_rows_paused(c);
            best = std::min(best, ms);
            if (count(c, "SELECT count(*) FROM sync_clock") != k_rows)
                die("capture did not record every insert");
            if (count(c, "SELECT count(*) FROM bookmarks WHERE title_key IS NULL") != 0)
                die("sort keys missing");
            if (count(c,
                      "SELECT count(*) FROM bookmarks_search WHERE bookmarks_search MATCH "
                      "'reading'") != k_rows)
                die("search index incomplete");
        }
        auto bare = must(nt::db::Connection::open((folder / "bare.db").string()), "open bare");
        must(bare.exec_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA "
                             "cache_size = -65536;"
                             "CREATE TABLE bare (id INTEGER PRIMARY KEY, uid TEXT, url TEXT, "
                             "title TEXT, domain TEXT, description TEXT, source TEXT, created_at "
                             "TEXT, updated_at TEXT)"),
             "bare table");
        best_bare = std::min(best_bare, insert_rows(bare, "bare"));
    }
    const auto rate = [](double ms) { return k_rows / (ms / 1000.0); };
    std::printf("insert_bare_rows_per_s %.0f\n", rate(best_bare));
    std::printf("insert_triggers_single_rows_per_s %.0f  (ratio %.2f)\n", rate(best_single),
                best_single / best_bare);
    std::printf("insert_triggers_batched500_rows_per_s %.0f  (ratio %.2f)\n", rate(best_batched),
                best_batched / best_bare);
    std::printf("insert_paused_catch_up_rows_per_s %.0f  (ratio %.2f)\n", rate(best_paused),
                best_paused / best_bare);

    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
