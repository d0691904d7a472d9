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

#include "../tests/store/stand_in_sql_functions.hpp"
#include "core/sqlite.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int k_rows = 100000;
constexpr int k_open_runs = 20;
constexpr int k_insert_runs = 3;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "library_open_bench: %s\n", what.c_str());
    std::exit(1);
}

template <typename T>
T must(std::expected<T, nt::DbError> r, const char* what) {
    if (!r)
        die(std::string(what) + ": " + r.error().message);
    if constexpr (!std::is_void_v<T>)
        return std::move(*r);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

nt::store::LibraryHooks hooks(std::shared_ptr<nt::store::testing::StandInSyncState> sync) {
    nt::store::LibraryHooks h;
    h.register_functions = [sync](nt::db::Connection& c) {
        return nt::store::testing::register_stand_in_sql_functions(c, sync);
    };
    return h;
}

nt::db::Connection open_new_library(const fs::path& folder,
                                    std::shared_ptr<nt::store::testing::StandInSyncState> sync) {
    auto opened = nt::store::open_library({folder / "noraltac.db", folder / "backups"},
                                          nt::store::library_migrations(), 15, hooks(sync));
    if (!opened)
        die("open: " + opened.error().detail);
    return std::move(opened->connection);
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

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "nt-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        die("mkdtemp failed");
    const fs::path root = pattern;
    auto quiet = std::make_shared<nt::store::testing::StandInSyncState>();

    // (a) open an existing library of 100,000 bookmarks
    const fs::path big = root / "big";
    {
        auto c = open_new_library(big, quiet);
        insert_rows(c, "bookmarks");
    }
    std::vector<double> opens;
    for (int run = 0; run < k_open_runs; ++run) {
        const auto start = Clock::now();
        auto c = open_new_library(big, quiet);
        opens.push_back(ms_since(start));
    }
    std::sort(opens.begin(), opens.end());
    std::printf("open_100k_ms_best %.2f\n", opens.front());
    std::printf("open_100k_ms_median %.2f\n", opens[opens.size() / 2]);

    // (b) inserts through every trigger with capture on, against a bare table
    double best_triggers = 1e300;
    double best_paused = 1e300;
    double best_bare = 1e300;
    for (int run = 0; run < 2 * k_insert_runs; ++run) {
        // Odd runs pause the search index and sort keys, as a bulk import may.
        const bool paused = run % 2 == 1;
        const fs::path folder = root / ("insert" + std::to_string(run));
        auto sync = std::make_shared<nt::store::testing::StandInSyncState>();
        sync->index_live = !paused;
        auto c = open_new_library(folder, sync);
        const std::string replica = nt::new_uuid_v4_text();
        must(c.execute("INSERT INTO sync_meta (key, value) VALUES ('replica', ?1), ('hlc', 0)",
                       replica),
             "sync_meta");
        must(c.execute("INSERT INTO sync_origins (id, origin) VALUES (1, ?1)", replica),
             "sync_origins");
        must(c.execute("INSERT INTO sync_vector (origin, counter) VALUES (1, 0)"), "sync_vector");
        sync->capture = true;
        must(nt::store::testing::register_stand_in_sql_functions(c, sync), "register");
        const double ms = insert_rows(c, "bookmarks");
        (paused ? best_paused : best_triggers) = std::min(paused ? best_paused : best_triggers, ms);
        const auto clocks =
            must(c.query_row("SELECT count(*) FROM sync_clock",
                             [](const nt::db::Row& r) { return r.get<std::int64_t>(0); }),
                 "count");
        if (clocks != k_rows)
            die("capture recorded " + std::to_string(clocks) + " clocks");

        if (paused)
            continue;
        auto bare = must(nt::db::Connection::open((folder / "bare.db").string()), "open bare");
        must(bare.exec_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA "
                             "cache_size = -65536;"
                             "CREATE TABLE bare (id INTEGER PRIMARY KEY, uid TEXT, url TEXT, "
                             "title TEXT, domain TEXT, description TEXT, source TEXT, created_at "
                             "TEXT, updated_at TEXT)"),
             "bare table");
        best_bare = std::min(best_bare, insert_rows(bare, "bare"));
    }
    std::printf("insert_triggers_rows_per_s %.0f\n", k_rows / (best_triggers / 1000.0));
    std::printf("insert_paused_rows_per_s %.0f\n", k_rows / (best_paused / 1000.0));
    std::printf("insert_bare_rows_per_s %.0f\n", k_rows / (best_bare / 1000.0));
    std::printf("insert_ratio %.2f\n", best_triggers / best_bare);

    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
