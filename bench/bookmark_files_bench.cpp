// The library's file formats at 100,000 bookmarks: importing a browser's bookmark file end
// to end (reading, then writing with the search index paused and caught up once), beside
// bare inserts of the same rows into tables without triggers; get_counts while the import
// of the same file writes beside the library, beside get_counts on an idle library, and a
// write asked for meanwhile; and the CSV and bookmark HTML exports of the shared
// 100,000-bookmark library, each with the peak resident memory it reached.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "core/url/domain.hpp"
#include "library_fixture.hpp"
#include "sync_replica.hpp"
#include "library_io/bookmark_file.hpp"
#include "library_io/bookmark_import.hpp"
#include "library_io/csv_export.hpp"
#include "library_io/netscape_html.hpp"
#include "commands/bookmark_import.hpp"
#include "shell/db_state.hpp"
#include "store/counts.hpp"
#include "store/url_key.hpp"

namespace {

using namespace nt;
using namespace nt::bench;

// Resident memory high-water mark of this process in MiB, and its reset, so that each
// part reports its own peak.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A browser's export of 100,000 links: 60 folders up to three deep, toolbar and other
// folders marked as browsers mark them, tags on a third of the links, a description on a
// tenth.
std::string make_bookmark_file(int links) {
    std::string html =
        "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<META HTTP-EQUIV=\"Content-Type\" "
        "CONTENT=\"text/html; charset=UTF-8\">\n<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n"
        "<DL><p>\n    <DT><H3 ADD_DATE=\"1700000000\" PERSONAL_TOOLBAR_FOLDER=\"true\">Bookmarks "
        "bar</H3>\n    <DL><p>\n";
    Random rnd(7);
    const char* words[] = {"Résumé", "apple", "Zürich", "Ёлка", "news", "guide", "recipe", "code"};
    int made = 0;
    for (int top = 0; top < 5 && made < links; ++top) {
        html += "        <DT><H3 ADD_DATE=\"1700000000\">Topic " + std::to_string(top) + "</H3>\n        <DL><p>\n";
        for (int mid = 0; mid < 4 && made < links; ++mid) {
            html += "            <DT><H3>Area " + std::to_string(mid) + "</H3>\n            <DL><p>\n";
            for (int low = 0; low < 3 && made < links; ++low) {
                html += "                <DT><H3>Part " + std::to_string(low) + "</H3>\n                <DL><p>\n";
                const int here = links / 60 + (made == 0 ? links % 60 : 0);
                for (int i = 0; i < here && made < links; ++i, ++made) {
                    html += "                    <DT><A HREF=\"https://site" + std::to_string(made % 500) +
                            ".example/page/" + std::to_string(made) + "?ref=" + std::to_string(rnd(1000)) +
                            "\" ADD_DATE=\"" + std::to_string(1600000000 + made * 60) + "\"";
                    if (rnd(3) == 0)
                        html += " TAGS=\"" + std::string(words[rnd(8)]) + "," + words[rnd(8)] + "\"";
                    html += ">" + std::string(words[rnd(8)]) + " " + words[rnd(8)] + " " +
                            std::to_string(made) + "</A>\n";
                    if (rnd(10) == 0)
                        html += "                    <DD>A note about " + std::string(words[rnd(8)]) + "\n";
                }
                html += "                </DL><p>\n";
            }
            html += "            </DL><p>\n";
        }
        html += "        </DL><p>\n";
    }
    html += "    </DL><p>\n</DL><p>\n";
    return html;
}

// The same rows as plain inserts into tables without triggers, indexes beyond the keys or
// collections: what writing the import's rows costs at the least.
double bare_inserts(const fs::path& folder, const library_io::ParsedBookmarkFile& file) {
    auto c = must(db::Connection::open((folder / "bare.db").string()), "open bare");
    must(c.exec_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                      "CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, "
                      "url TEXT NOT NULL UNIQUE, title TEXT NOT NULL, domain TEXT NOT NULL, "
                      "source TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
                      "triaged_at TEXT, url_key TEXT);"
                      "CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
                      "CREATE TABLE bookmark_tags (bookmark_id INTEGER NOT NULL, tag_id INTEGER "
                      "NOT NULL, PRIMARY KEY (bookmark_id, tag_id));"),
         "schema");
    const auto start = Clock::now();
    auto tx = must(db::Transaction::begin(c), "begin");
    auto insert = must(c.prepare("INSERT INTO bookmarks (uid, url, title, domain, source, created_at, "
                                 "updated_at, triaged_at, url_key) VALUES (?1, ?2, ?3, ?4, 'import', "
                                 "?5, ?6, ?6, ?7)"),
                       "prepare");
    auto tag = must(c.prepare("INSERT INTO tags (name) VALUES (?1) ON CONFLICT(name) DO NOTHING"), "prepare");
    auto tag_id = must(c.prepare("SELECT id FROM tags WHERE name = ?1"), "prepare");
    auto link = must(c.prepare("INSERT INTO bookmark_tags VALUES (?1, ?2) ON CONFLICT DO NOTHING"), "prepare");
    const std::string now = now_timestamp_text();
    for (const auto& l : file.links) {
        must(insert.bind_all(new_uuid_text(), l.url, l.title.empty() ? l.url : l.title,
                             url::domain_of_url(l.url), l.created_at.value_or(now), now,
                             store::compute_url_key(l.url)),
             "bind");
        must(insert.execute(), "insert");
        const auto id = c.last_insert_rowid();
        for (const auto& name : l.tags) {
            must(tag.bind_all(name), "bind");
            must(tag.execute(), "tag");
            must(tag_id.bind_all(name), "bind");
            const auto tid = must(tag_id.query_row([](const db::Row& r) { return r.get<std::int64_t>(0); }), "id");
            must(link.bind_all(id, tid), "bind");
            must(link.execute(), "link");
        }
    }
    must(tx.commit(), "commit");
    return ms_since(start);
}

double percentile_95(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t.empty() ? 0 : t[std::min(t.size() - 1, t.size() * 95 / 100)];
}

// The counts as get_counts reads them: under the library lock, timed from asking for the
// lock to the answer.
double timed_counts(shell::DbState& state) {
    const auto start = Clock::now();
    auto connection = state.connection.lock();
    if (!connection)
        die("poisoned lock");
    must(store::query_bookmark_counts(**connection), "counts");
    return ms_since(start);
}

// get_counts every 20 ms while the import writes beside the library, and as often on the
// idle library before it.
void counts_during_import(const fs::path& folder, const library_io::ParsedBookmarkFile& parsed) {
    auto state = std::make_shared<shell::DbState>(open_at(folder / "import-beside"));
    std::vector<double> idle;
    for (int k = 0; k < 200; ++k) {
        idle.push_back(timed_counts(*state));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::atomic<bool> running{true};
    double import_ms = 0;
    std::thread importer([&] {
        const auto start = Clock::now();
        auto outcome = commands::write_import_beside_library(*state, parsed, false, {});
        import_ms = ms_since(start);
        if (!outcome || outcome->report.added != static_cast<std::uint32_t>(k_rows))
            die("the import beside the library did not add every link");
        running = false;
    });
    std::vector<double> during;
    while (running) {
        during.push_back(timed_counts(*state));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    importer.join();
    std::printf("import_beside_ms %.0f\ncounts_samples %zu\n", import_ms, during.size());
    std::printf("counts_idle_p95_ms %.2f\ncounts_during_import_p95_ms %.2f\ncounts_during_import_max_ms %.2f\n",
                percentile_95(idle), percentile_95(during),
                during.empty() ? 0 : *std::max_element(during.begin(), during.end()));
}

// A write asked for a quarter into the import: the import's transaction holds the
// database's write lock, so the write waits for its commit (or gives up at the busy
// timeout) while it holds the library lock, and a get_counts asked meanwhile waits behind it.
void write_during_import(const fs::path& folder, const library_io::ParsedBookmarkFile& parsed) {
    auto state = std::make_shared<shell::DbState>(open_at(folder / "import-beside-write"));
    std::atomic<std::uint32_t> done{0};
    std::atomic<bool> running{true};
    Clock::time_point import_end;
    std::thread importer([&] {
        auto outcome = commands::write_import_beside_library(
            *state, parsed, false, [&](const records::ImportProgress& p) { done = p.done; });
        import_end = Clock::now();
        if (!outcome || outcome->report.added != static_cast<std::uint32_t>(k_rows))
            die("the import beside the library did not add every link");
        running = false;
    });
    while (running && done < static_cast<std::uint32_t>(k_rows / 4))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    double write_ms = 0;
    bool written = false;
    Clock::time_point write_end;
    std::thread writer([&] {
        const auto start = Clock::now();
        auto connection = state->connection.lock();
        if (!connection)
            die("poisoned lock");
        written = (*connection)->exec_batch("BEGIN IMMEDIATE; COMMIT;").has_value();
        write_end = Clock::now();
        write_ms = ms_since(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double counts_ms = timed_counts(*state);
    writer.join();
    importer.join();
    const double after_commit_ms =
        std::chrono::duration<double, std::milli>(write_end - import_end).count();
    std::printf("write_during_import_ms %.0f\nwrite_during_import_ok %d\n"
                "write_after_import_commit_ms %.1f\ncounts_behind_write_ms %.0f\n",
                write_ms, written ? 1 : 0, after_commit_ms, counts_ms);
}

}  // namespace

int main() {
    const fs::path folder = fs::temp_directory_path() / ("nt-bookmark-files-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);

    // ---- Import ----
    std::string html = make_bookmark_file(k_rows);
    std::printf("# bookmark_file_mib %.1f\n", html.size() / 1048576.0);
    reset_peak_rss();
    {
        auto c = open_at(folder / "import");
        const auto start = Clock::now();
        const auto parsed = library_io::parse_netscape_bookmarks_html(html, std::chrono::system_clock::now());
        const double read_ms = ms_since(start);
        const auto write_start = Clock::now();
        std::uint32_t last_done = 0;
        auto outcome = must(library_io::import_html_bookmarks_into_library(
                                c, parsed, false,
                                [&](const records::ImportProgress& p) { last_done = p.done; }),
                            "import");
        const double write_ms = ms_since(write_start);
        std::printf("import_read_ms %.0f\nimport_write_ms %.0f\nimport_total_ms %.0f\n", read_ms, write_ms,
                    ms_since(start));
        std::printf("import_added %u\nimport_collections %zu\nimport_peak_rss_mib %.0f\n",
                    outcome.report.added, outcome.report.collections.size(), peak_rss_mib());
        if (outcome.report.added != static_cast<std::uint32_t>(k_rows) || last_done != k_rows)
            die("the import did not add every link");
        std::printf("bare_inserts_ms %.0f\n", bare_inserts(folder, parsed));
        {
            // The same import into a library that syncs: every row, link, tag and collection
            // written is stamped with a clock.
            auto synced = open_at(folder / "import-synced");
            install(synced);
            const auto synced_start = Clock::now();
            must(library_io::import_html_bookmarks_into_library(synced, parsed, false, {}),
                 "import");
            std::printf("import_write_synced_ms %.0f\n", ms_since(synced_start));
        }
        // NT_BENCH_IMPORT_ONLY leaves out what follows, for a profile of the imports.
        if (std::getenv("NT_BENCH_IMPORT_ONLY") != nullptr) {
            fs::remove_all(folder);
            return 0;
        }
        counts_during_import(folder, parsed);
        write_during_import(folder, parsed);
    }
    html = std::string();

    // ---- Exports ----
    {
        auto c = open_at(folder / "export");
        generate(c);
        const records::CsvColumns columns{"Title", "URL", "Domain", "Collection", "Tags",
                                          "Notes", "Favorite", "Inbox", "Saved"};
        for (int round = 0; round < 2; ++round) {
            reset_peak_rss();
            auto start = Clock::now();
            auto csv = must(library_io::write_library_csv(c, std::nullopt, columns, U','), "csv");
            const double csv_ms = ms_since(start);
            const double csv_rss = peak_rss_mib();
            const std::size_t csv_bytes = csv.text.size();
            csv = {};
            reset_peak_rss();
            start = Clock::now();
            auto page = must(library_io::write_library_netscape_html(c, std::nullopt), "html");
            const double html_ms = ms_since(start);
            const double html_rss = peak_rss_mib();
            if (round == 1) {
                std::printf("csv_export_ms %.0f\ncsv_export_mib %.1f\ncsv_export_peak_rss_mib %.0f\n", csv_ms,
                            csv_bytes / 1048576.0, csv_rss);
                std::printf("html_export_ms %.0f\nhtml_export_mib %.1f\nhtml_export_peak_rss_mib %.0f\n",
                            html_ms, page.text.size() / 1048576.0, html_rss);
                std::printf("export_bookmarks %llu\n", static_cast<unsigned long long>(page.count));
            }
        }
    }
    fs::remove_all(folder);
    return 0;
}
