// The library as a JSON file on the shared 100,000-bookmark library: the export (built and
// written), the check of the exported text, and its replace restore into a library. Each
// runs in a child process of its own so its peak memory is its own. Beside each, the bare
// operation: reading the same rows without building JSON; inserting them into the library's
// own table with its indexes and sort keys, without triggers or tag links, and building the
// search index once; and inserting them into a plain table of seven columns. Prints "name
// value" lines.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>

#include "bench_support.hpp"
#include "library_fixture.hpp"
#include "sync_replica.hpp"
#include "library_io/json_check.hpp"
#include "library_io/json_export.hpp"
#include "library_io/json_restore.hpp"
#include "library_io/library_files.hpp"
#include "store/url_key.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nt;
using namespace nt::bench;

// Runs fn in a child; prints the child's peak resident memory under `name`_peak_mib. A
// forked child starts with every page of this process that is in memory, and its peak counts
// them: this process does nothing heavy itself (the library is built in a child too), so
// that floor stays the small one `idle` prints. With NT_BENCH_ONLY set (names separated by
// spaces, for a profile of one step), the other steps are left out but the building of the
// library and its export, which the later ones read.
void in_child(const std::string& name, const std::function<void()>& fn) {
    if (const char* only = std::getenv("NT_BENCH_ONLY");
        only && name != "generate" && name != "json_export" &&
        (" " + std::string(only) + " ").find(" " + name + " ") == std::string::npos)
        return;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        fn();
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status))
        die(name + " failed");
    std::printf("%s_peak_mib %.1f\n", name.c_str(), static_cast<double>(usage.ru_maxrss) / 1024.0);
}

// The processor time of this process (CLOCK_PROCESS_CPUTIME_ID), which other work on the
// machine stretches less than the wall clock.
double cpu_now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}
double cpu_ms_since(double start) {
    return cpu_now_ms() - start;
}

std::string read_export(const fs::path& path) {
    auto text = library_io::read_text_file_capped(path, 1ull << 31);
    if (!text || !*text)
        die("cannot read the export");
    return std::move(**text);
}

}  // namespace

int main() {
    const fs::path folder = fs::temp_directory_path() / ("nt-libio-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "source");
    fs::create_directories(folder / "target");
    in_child("generate", [&] {
        auto c = open_at(folder / "source");
        generate(c);
        // The shared rows leave these times as placeholders; a copy must carry real ones.
        must(c.exec_batch("UPDATE tags SET created_at = '2024-01-01T00:00:00.000Z'; "
                          "UPDATE collections SET created_at = '2024-01-01T00:00:00.000Z';"),
             "times");
    });
    const fs::path exported = folder / "export.json";

    // As the command does it: the text written into the file as the rows are read, then the
    // file flushed to disk and renamed.
    in_child("json_export", [&] {
        auto c = open_at(folder / "source");
        const double cpu = cpu_now_ms();
        auto start = Clock::now();
        auto file = library_io::AtomicFileWriter::open(exported);
        if (!file)
            die("open the export");
        std::size_t bytes = 0;
        const auto count = must(library_io::stream_library_json_export(
                                    c, std::nullopt, std::chrono::system_clock::now(),
                                    [&](std::string_view piece) {
                                        bytes += piece.size();
                                        return file->append(piece).has_value();
                                    }),
                                "export");
        if (!count)
            die("write");
        const double build_ms = ms_since(start);
        const double build_cpu_ms = cpu_ms_since(cpu);
        start = Clock::now();
        if (!file->commit())
            die("commit");
        std::printf(
            "json_export_build_ms %.1f (processor %.1f ms; written as built)\n"
            "json_export_write_ms %.1f (flush and rename)\njson_export_mib %.1f\n",
            build_ms, build_cpu_ms, ms_since(start), static_cast<double>(bytes) / 1048576.0);
        std::printf("json_export_total_ms %.1f (target under 1000, %u bookmarks)\n",
                    build_ms + ms_since(start), *count);
    });
    // The whole text built in memory first, then written.
    in_child("json_export_in_memory", [&] {
        auto c = open_at(folder / "source");
        const double cpu = cpu_now_ms();
        auto start = Clock::now();
        auto built = must(library_io::build_library_json_export(c, std::nullopt,
                                                                std::chrono::system_clock::now()),
                          "export");
        std::printf("json_export_in_memory_build_ms %.1f (processor %.1f ms)\n", ms_since(start),
                    cpu_ms_since(cpu));
    });
    // The export as it was built before: every record gathered first, then written.
    in_child("json_export_gathered", [&] {
        auto c = open_at(folder / "source");
        const auto start = Clock::now();
        records::JsonLibrary library;
        library.format = "noral-tac";
        library.version = 1;
        library.collections = must(library_io::query_export_collections(c), "collections");
        library.bookmarks = must(library_io::load_export_bookmarks(c, std::nullopt, true), "rows");
        std::string text = records::write_library_json(library);
        std::printf("json_export_gathered_build_ms %.1f (%zu bytes, the former way)\n",
                    ms_since(start), text.size());
    });
    in_child("bare_read", [&] {
        auto c = open_at(folder / "source");
        const double cpu = cpu_now_ms();
        const auto start = Clock::now();
        auto st = must(c.prepare("SELECT * FROM bookmarks"), "prepare");
        std::size_t bytes = 0;
        must(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            bytes += NT_TRY(row.get<std::string>(2)).size();
            return {};
        }),
             "read");
        std::printf("bare_read_rows_ms %.1f (%zu; processor %.1f ms)\n", ms_since(start), bytes,
                    cpu_ms_since(cpu));
    });
    // What a child holds before it does anything (the pages it shares with this process):
    // the floor under every peak figure.
    in_child("idle", [] {});
    // As the check command does it: the verdict and the counts of the preview.
    in_child("json_check", [&] {
        const std::string text = read_export(exported);
        const double cpu = cpu_now_ms();
        const auto start = Clock::now();
        auto checked = library_io::check_library_json_preview(text);
        if (!checked)
            die("check refused the export");
        std::printf("json_check_ms %.1f (processor %.1f ms; %u bookmarks; file %.1f MiB; target "
                    "under 1000 ms, peak under 2x the file)\n",
                    ms_since(start), cpu_ms_since(cpu), checked->bookmarks,
                    static_cast<double>(text.size()) / 1048576.0);
    });
    // As the restore does it: the whole tidied document.
    in_child("json_check_tidied", [&] {
        const std::string text = read_export(exported);
        const auto start = Clock::now();
        auto checked = library_io::check_library_json(text);
        if (!checked)
            die("check refused the export");
        std::printf("json_check_tidied_ms %.1f (the document the restore takes)\n",
                    ms_since(start));
    });
    in_child("json_check_by_tree", [&] {
        const std::string text = read_export(exported);
        const auto start = Clock::now();
        auto checked = library_io::check_library_json_by_tree(text);
        if (!checked)
            die("check refused the export");
        std::printf("json_check_by_tree_ms %.1f (the former reading)\n", ms_since(start));
    });
    in_child("json_replace", [&] {
        const std::string text = read_export(exported);
        auto checked = library_io::check_library_json(text);
        if (!checked)
            die("check refused the export");
        auto c = open_at(folder / "target");
        const double cpu = cpu_now_ms();
        const auto start = Clock::now();
        must(library_io::restore_library_from_json(c, *checked, records::RestoreMode::replace,
                                                   folder / "target" / "backups"),
             "restore");
        std::printf("json_replace_restore_ms %.1f (processor %.1f ms)\n", ms_since(start),
                    cpu_ms_since(cpu));
        // A peer of the restore's search index catch-up: the index built again from the same
        // rows by itself.
        const double rebuild_cpu = cpu_now_ms();
        const auto rebuild = Clock::now();
        must(store::rebuild_search_index_table(c), "rebuild");
        std::printf("bare_search_index_build_ms %.1f (processor %.1f ms)\n", ms_since(rebuild),
                    cpu_ms_since(rebuild_cpu));
    });
    // The copy merged into an empty library that syncs, where capture stamps what the restore
    // writes.
    for (const bool synced : {false, true}) {
        const std::string name = synced ? "json_merge_synced" : "json_merge";
        in_child(name, [&] {
            const std::string text = read_export(exported);
            auto checked = library_io::check_library_json(text);
            if (!checked)
                die("check refused the export");
            const fs::path target = folder / name;
            fs::create_directories(target);
            auto c = open_at(target);
            if (synced) {
                install(c);
            }
            const auto start = Clock::now();
            must(library_io::restore_library_from_json(c, *checked, records::RestoreMode::merge,
                                                       target / "backups"),
                 "restore");
            std::printf("%s_restore_ms %.1f\n", name.c_str(), ms_since(start));
        });
    }
    // The peer of the restore's own writes: the same rows, one statement each, into the
    // library's own table with its indexes and sort keys but without its triggers (the search
    // rows are the index build printed above, done once).
    in_child("bare_insert_indexed", [&] {
        auto c = open_at(folder / "peer");
        auto triggers = must(c.prepare("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND "
                                       "tbl_name = 'bookmarks'"),
                             "triggers");
        auto names = must(triggers.query_all([](const db::Row& row) { return row.get<std::string>(0); }),
                          "trigger names");
        for (const auto& name : names)
            must(c.execute("DROP TRIGGER \"" + name + "\""), "drop trigger");
        const std::string text = read_export(exported);
        auto checked = library_io::check_library_json(text);
        if (!checked)
            die("check refused the export");
        std::unordered_map<std::string, std::int64_t> collection_ids;
        for (const auto& col : checked->collections) {
            must(c.execute("INSERT INTO collections (uid, name, created_at) VALUES (?1, ?2, ?3)",
                           col.uid, col.name, col.created_at),
                 "collection");
            collection_ids[col.uid] = c.last_insert_rowid();
        }
        const double cpu = cpu_now_ms();
        const auto start = Clock::now();
        auto tx = must(db::Transaction::begin(c), "begin");
        auto insert = must(
            c.prepare("INSERT INTO bookmarks (uid, url, title, description, image_url, favicon_url, "
                      "domain, notes, is_favorite, collection_id, source, created_at, updated_at, "
                      "triaged_at, deleted_at, url_key, source_name, reading_at, reading_progress, "
                      "read_at, site_name, title_key, site_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
                      "nt_sort_key(?3), nt_site_key(?7))"),
            "prepare");
        for (const auto& b : checked->bookmarks) {
            std::optional<std::int64_t> collection;
            if (b.collection)
                collection = collection_ids.at(*b.collection);
            must(insert.bind_all(b.uid, b.url, b.title, b.description, b.image_url, b.favicon_url,
                                 b.domain, b.notes, b.is_favorite, collection, b.source,
                                 b.created_at, b.updated_at, b.triaged_at, b.deleted_at,
                                 store::compute_url_key(b.url), b.source_name, b.reading_at,
                                 b.reading_progress, b.read_at, b.site_name),
                 "bind");
            must(insert.execute(), "insert");
        }
        must(tx.commit(), "commit");
        std::printf("bare_insert_indexed_rows_ms %.1f (processor %.1f ms; with the indexes and "
                    "sort keys: the restore's target is within 5x of this plus the index build)\n",
                    ms_since(start), cpu_ms_since(cpu));
    });
    in_child("bare_insert", [&] {
        auto c = must(db::Connection::open((folder / "bare.db").string()), "open");
        must(c.exec_batch("CREATE TABLE b (uid TEXT, url TEXT, title TEXT, description TEXT, "
                          "domain TEXT, created_at TEXT, updated_at TEXT)"),
             "schema");
        const std::string text = read_export(exported);
        auto checked = library_io::check_library_json(text);
        const double cpu = cpu_now_ms();
        const auto start = Clock::now();
        auto tx = must(db::Transaction::begin(c), "begin");
        auto insert = must(c.prepare("INSERT INTO b VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"), "prepare");
        for (const auto& b : checked->bookmarks) {
            must(insert.bind_all(b.uid, b.url, b.title, b.description, b.domain, b.created_at,
                                 b.updated_at),
                 "bind");
            must(insert.execute(), "insert");
        }
        must(tx.commit(), "commit");
        std::printf("bare_insert_rows_ms %.1f (processor %.1f ms)\n", ms_since(start),
                    cpu_ms_since(cpu));
    });
    fs::remove_all(folder);
}
