// Duplicate finding on a library of 100,000 bookmarks of which 15,000 form 5,000 duplicate
// groups of three (one of each group in the trash for a tenth of them), and the undo of a bulk
// change of 10,000 bookmarks: the group listing with every member and its tags, the group
// count, recording the bulk change and undoing it. Prints "name value" lines (medians).
//
// For a profile of the listing: NT_BENCH_LIBRARY names a folder whose library is used as it is
// (generated there first when missing, and kept), NT_BENCH_RUNS the number of listings, and
// NT_BENCH_LISTING_ONLY leaves the bulk change out.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/sqlite.hpp"
#include "core/transaction.hpp"
#include "store/bookmark_writes.hpp"
#include "store/db.hpp"
#include "store/duplicates.hpp"
#include "store/migration_sql.hpp"
#include "store/migrations.hpp"
#include "store/search_index.hpp"
#include "store/undo_journal.hpp"
#include "store/url_key.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nt;
using namespace nt::bench;

constexpr int k_rows = 100000;
constexpr int k_groups = 5000;
constexpr int k_bulk = 10000;
constexpr int k_runs = 9;

// The processor time of this thread, which other work on the machine stretches less than the
// wall clock.
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The address of bookmark `id`: the first 15,000 are three spellings of 5,000 pages.
std::string address(int id) {
    if (id <= 3 * k_groups) {
        const int group = (id - 1) / 3;
        const std::string page =
            "site" + std::to_string(group % 97) + ".example/page/" + std::to_string(group);
        switch ((id - 1) % 3) {
            case 0:
                return "https://" + page;
            case 1:
                return "http://www." + page + "/";
            default:
                return "https://" + page + "?utm_source=feed#top";
        }
    }
    return "https://other" + std::to_string(id % 500) + ".example/item/" + std::to_string(id);
}

void generate(db::Connection& c) {
    auto tx = must(db::Transaction::begin(c), "begin");
    auto pause = must(store::pause_search_index(c), "pause");
    for (int i = 1; i <= 40; ++i)
        must(c.execute("INSERT INTO tags (id, uid, name, created_at) VALUES (?1, ?2, ?3, 'x')", i,
                       "t" + std::to_string(i), "tag" + std::to_string(i)),
             "tag");
    auto insert = must(c.prepare("INSERT INTO bookmarks (id, uid, url, url_key, title, domain, "
                                 "source, created_at, updated_at, triaged_at, deleted_at) VALUES "
                                 "(?1, ?2, ?3, ?4, ?5, 'example', 'app', ?6, ?6, ?6, ?7)"),
                       "prepare");
    auto link = must(c.prepare("INSERT OR IGNORE INTO bookmark_tags (bookmark_id, tag_id) VALUES "
                               "(?1, ?2)"),
                     "prepare");
    Random rnd(777);
    for (int id = 1; id <= k_rows; ++id) {
        const std::string url = address(id);
        const long created = static_cast<long>(rnd(50'000'000));
        // A tenth of the third spellings wait in the trash.
        const bool trashed = id <= 3 * k_groups && (id - 1) % 3 == 2 && rnd(10) == 0;
        must(insert.bind_all(
                 id, "u" + std::to_string(id), url, store::compute_url_key(url),
                 "Title " + std::to_string(id), stamp(created),
                 trashed ? std::optional<std::string>(stamp(created + 9)) : std::nullopt),
             "bind");
        must(insert.execute(), "insert");
        for (int t = 0, n = static_cast<int>(rnd(4)); t < n; ++t) {
            must(link.bind_all(id, static_cast<long>(1 + rnd(40))), "bind");
            must(link.execute(), "link");
        }
    }
    must(store::resume_search_index(std::move(pause), c), "catch up");
    must(tx.commit(), "commit");
}

}  // namespace

int main() {
    const char* given = std::getenv("NT_BENCH_LIBRARY");
    const fs::path folder =
        given ? fs::path(given)
              : fs::temp_directory_path() / ("nt-dup-bench-" + std::to_string(getpid()));
    const bool reuse = given && fs::exists(folder / "noraltac.db");
    fs::create_directories(folder);
    const char* runs_text = std::getenv("NT_BENCH_RUNS");
    const int listings = runs_text ? std::max(1, std::atoi(runs_text)) : k_runs;
    {
        auto opened = store::open_library(
            {folder / "noraltac.db", folder / "backups"}, store::library_migrations(),
            store::k_library_schema_version, store::library_sql_hooks());
        if (!opened)
            die("open failed: " + opened.error().detail);
        db::Connection c = std::move(opened->connection);
        if (!reuse)
            generate(c);

        if (std::getenv("NT_BENCH_PARTS") != nullptr) {
            std::vector<std::int64_t> some;
            for (int id = 1; id <= 15000; ++id)
                some.push_back(id);
            for (int i = 0; i < 3; ++i) {
                auto start = Clock::now();
                auto loaded = must(store::load_bookmarks_by_ids(c, some), "load");
                std::printf("# load_15000_ms %.2f\n", ms_since(start));
                start = Clock::now();
                auto st = must(c.prepare("SELECT " + std::string(store::k_bookmark_select_list) +
                                         " FROM bookmarks WHERE id IN (SELECT value FROM "
                                         "json_each(?1))"),
                               "prepare");
                must(st.bind_all(db::ids_to_json_sql_param(some)), "bind");
                int n = 0;
                must(st.for_each_row([&](const db::Row&) { ++n; }), "rows");
                std::printf("# bare_rows_15000_ms %.2f\n", ms_since(start));
                start = Clock::now();
                must(store::attach_bookmark_tags(c, loaded), "tags");
                std::printf("# tags_15000_ms %.2f\n", ms_since(start));
                start = Clock::now();
                std::uint64_t total = 0;
                for (const auto& b : loaded)
                    total += store::score_link_for_main(b.url);
                std::printf("# score_15000_ms %.2f (%llu)\n", ms_since(start),
                            static_cast<unsigned long long>(total));
                start = Clock::now();
                auto runs = must(store::count_duplicate_groups(c), "count");
                std::printf("# count_ms %.2f (%lld)\n", ms_since(start),
                            static_cast<long long>(runs));
            }
        }
        // The peer of the listing: the same rows read bare, with nothing made of them (the walk
        // over the key index, the members' rows and their tag links), after each listing.
        auto walk = must(c.prepare("SELECT url_key, id FROM bookmarks WHERE deleted_at IS NULL "
                                   "AND url_key IS NOT NULL ORDER BY url_key"),
                         "prepare");
        auto rows = must(c.prepare("SELECT * FROM bookmarks WHERE id IN (SELECT value FROM "
                                   "json_each(?1))"),
                         "prepare");
        auto links = must(c.prepare("SELECT bookmark_id, tag_id FROM bookmark_tags WHERE "
                                    "bookmark_id IN (SELECT value FROM json_each(?1))"),
                          "prepare");
        const auto bare_read = [&](const std::vector<store::DuplicateGroup>& listed) {
            std::vector<std::int64_t> ids;
            for (const auto& g : listed)
                for (const auto& b : g.bookmarks)
                    ids.push_back(b.id);
            std::sort(ids.begin(), ids.end());
            const auto start = Clock::now();
            std::size_t seen = 0;
            must(walk.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
                seen += NT_TRY(row.get<std::string_view>(0)).size();
                return {};
            }),
                 "walk");
            const std::string list = db::ids_to_json_sql_param(ids);
            must(rows.bind_all(list), "bind");
            must(rows.for_each_row([&](const db::Row&) { ++seen; }), "rows");
            must(links.bind_all(list), "bind");
            must(links.for_each_row([&](const db::Row&) { ++seen; }), "links");
            return seen ? ms_since(start) : 0.0;
        };
        std::vector<double> listing, listing_cpu, counting, bare;
        std::size_t groups = 0, members = 0;
        std::int64_t counted = 0;
        for (int run = 0; run < listings; ++run) {
            const double cpu = thread_cpu_ms();
            auto start = Clock::now();
            auto listed = must(store::list_duplicate_groups(c), "list");
            listing.push_back(ms_since(start));
            listing_cpu.push_back(thread_cpu_ms() - cpu);
            groups = listed.size();
            members = 0;
            for (const auto& g : listed)
                members += g.bookmarks.size();
            bare.push_back(bare_read(listed));
            start = Clock::now();
            counted = must(store::count_duplicate_groups(c), "count");
            counting.push_back(ms_since(start));
        }
        if (counted != static_cast<std::int64_t>(groups) || groups != k_groups)
            die("the count and the listing disagree");
        std::printf("duplicate_groups %zu\n", groups);
        std::printf("duplicate_members %zu\n", members);
        std::printf("duplicate_listing_ms %.2f\n", median(listing));
        std::printf("duplicate_listing_cpu_ms %.2f\n", median(listing_cpu));
        std::printf("duplicate_listing_bare_read_ms %.2f\n", median(bare));
        std::printf("duplicate_count_ms %.2f\n", median(counting));

        if (std::getenv("NT_BENCH_LISTING_ONLY") == nullptr) {
            // A bulk change of 10,000 live bookmarks, recorded, then undone.
            std::vector<std::int64_t> ids;
            for (int id = 3 * k_groups + 1; static_cast<int>(ids.size()) < k_bulk; id += 7)
                ids.push_back(id);
            std::vector<double> recording, undoing;
            store::UndoJournal journal;
            for (int run = 0; run < 5; ++run) {
                store::BulkChange change;
                change.action = run % 2 ? store::BulkAction::trash : store::BulkAction::favorite;
                change.flag = true;
                auto start = Clock::now();
                auto done = must(store::bulk_update_recorded(journal, c, ids, change), "bulk");
                recording.push_back(ms_since(start));
                if (!done.command || done.result.result.bookmarks.size() != ids.size())
                    die("the bulk change did not change every bookmark");
                start = Clock::now();
                auto outcome = must(store::undo_journal_entry(journal, c, done.command), "undo");
                undoing.push_back(ms_since(start));
                const auto* undone = std::get_if<store::UndoUndone>(&outcome);
                if (!undone || undone->bookmarks.size() != ids.size())
                    die("the undo did not restore every bookmark");
            }
            std::printf("bulk_change_recorded_10000_ms %.2f\n", median(recording));
            std::printf("undo_bulk_change_10000_ms %.2f\n", median(undoing));
        }
    }
    // NT_BENCH_KEEP keeps the generated library for a look with other tools.
    if (given || std::getenv("NT_BENCH_KEEP") != nullptr) {
        std::printf("# library kept in %s\n", folder.c_str());
        return 0;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
