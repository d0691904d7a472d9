// A preview refresh of LINKS bookmarks on HOSTS host names (all leading to nginx inside the
// benchmark's namespace, on an address the guard takes as public), with the application's
// limits: three pages at once and one page of a site at a time, each stored under the
// library lock. Beside it the bare operation: the same pages read with fetch_page_metadata,
// three at a time, nothing scheduled per site and nothing stored. Prints "name value" lines.
//
//     preview_refresh_run_bench SUFFIX HOSTS LINKS
//     (names are h0.<suffix> .. h<HOSTS-1>.<suffix>)

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/runtime.hpp"
#include "core/runtime_asio.hpp"
#include "core/transaction.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "shell/state_registry.hpp"
#include "store/bookmark_writes.hpp"
#include "store/db.hpp"
#include "store/library_state.hpp"
#include "web/page_fetch.hpp"
#include "web/refresh/refresher.hpp"

namespace {

using namespace nt;
using namespace nt::bench;
namespace fs = std::filesystem;

// Link i goes to host i mod `hosts` while its path keeps i itself, so no two links share an
// address: with 3 hosts, link 7 is h1 and /p7. `main` relies on this, because its insert skips an
// address that is already there and the final check expects one update per link. `hosts` must not
// be zero.
std::string address(const std::string& suffix, int hosts, int i) {
    return "http://h" + std::to_string(i % hosts) + "." + suffix + "/p" + std::to_string(i);
}

// Three workers draw the next address until none is left.
double bare_seconds(const std::string& suffix, int hosts, int links) {
    Runtime runtime{2};
    std::atomic<int> next{0};
    std::atomic<int> read{0};
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    const auto start = Clock::now();
    for (int w = 0; w < 3; ++w) {
        // The lambda captures nothing and takes everything as parameters. Parameters are kept in
        // the coroutine's frame, whereas captures would sit in a temporary lambda object that is
        // gone once this statement ends. The two counters are references, valid because the
        // function waits for all three workers.
        spawn(runtime, [](std::string s, int h, int n, std::atomic<int>& at,
                          std::atomic<int>& ok) -> boost::asio::awaitable<void> {
            // The atomic increment gives each index to one worker only. A worker stops at the
            // first index at or past n, so 10 links leave the counter at 13 once all three have
            // run out.
            for (int i = at++; i < n; i = at++) {
                const auto fetched = co_await web::fetch_page_metadata(address(s, h, i));
                if (fetched.outcome == web::PageFetchOutcome::read)
                    ++ok;
            }
        }(suffix, hosts, links, next, read), [&](TaskResult<void>) {
            // A worker that ended in an error is counted as finished too, so the wait below cannot
            // hang on it; the pages it left unread show up in the count check instead.
            std::lock_guard lock(mutex);
            ++finished;
            done.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished == 3; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A failed page may end sooner than a real read, which would make the bare time, and so the
    // ratio, meaningless.
    if (read != links)
        die("the bare reads failed: " + std::to_string(read.load()));
    return seconds;
}

}  // namespace

// The bare reads run to their end before the library is even created, so the two timings don't
// compete for the server. Opening the library and inserting the links fall outside both. A refresh
// of 12 s beside bare reads of 10 s prints a ratio of 1.200.
int main(int argc, char** argv) {
    if (argc != 4)
        die("usage: preview_refresh_run_bench SUFFIX HOSTS LINKS");
    const std::string suffix = argv[1];
    const int hosts = std::stoi(argv[2]);
    const int links = std::stoi(argv[3]);
    const fs::path folder = fs::temp_directory_path() / ("nt-refresh-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const double bare = bare_seconds(suffix, hosts, links);
    double run_seconds = 0;
    // Stays null until the run reports its end, and lives outside the inner block because it is
    // checked after that block has closed.
    nlohmann::json last;
    {
        store::Library library(folder / "noraltac.db");
        auto opened = store::open_current_library(library);
        if (!opened)
            die("open failed: " + opened.error().detail);
        auto db = shell::create_db_state(std::move(opened->connection));
        {
            // The lock is held only for this block; the refresh stores its pages under the same
            // lock and could not proceed if it were kept.
            auto connection = db->connection.lock();
            db::Connection& c = **connection;
            auto tx = must(db::Transaction::begin(c), "begin");
            for (int i = 0; i < links; ++i) {
                store::NewBookmark link;
                link.url = address(suffix, hosts, i);
                link.title = link.url;
                link.domain = "h" + std::to_string(i % hosts) + "." + suffix;
                must(store::insert_bookmark_unless_url_exists(c, link), "insert");
            }
            must(tx.commit(), "commit");
        }
        BlockingPool pool{2};
        auto services = std::make_shared<shell::AppServices>(&pool);
        auto states = std::make_shared<shell::StateRegistry>();
        states->manage(db);
        auto refresher = std::make_shared<web::Refresher>();
        states->manage(refresher);
        std::mutex mutex;
        std::condition_variable ended;
        // Any state but "running" counts as the end, so a run that fails or is cancelled also
        // wakes the wait below, and the check after it tells which it was.
        services->set_event_sink([&](std::string_view event, std::string_view payload) {
            if (event != "preview-refresh")
                return;
            auto p = nlohmann::json::parse(payload);
            std::lock_guard lock(mutex);
            if (p["state"] != "running") {
                last = p;
                ended.notify_all();
            }
        });
        Runtime runtime{2};
        const shell::AppHandle app(states, runtime, services);
        const auto start = Clock::now();
        auto started = refresher->start(app, db, updates::Scope::all, false);
        if (!started)
            die(started.error());
        {
            std::unique_lock lock(mutex);
            ended.wait(lock, [&] { return !last.is_null(); });
        }
        // Read before the runtime is stopped, so that joining its threads is not charged to the
        // refresh.
        run_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The sink holds references to `last`, `mutex` and `ended`, so the runtime's threads are
        // joined and the sink cleared before those locals go.
        runtime.stop_and_join();
        services->set_event_sink(nullptr);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (last["state"] != "done" || last["updated"] != links)
        die("the refresh did not complete: " + last.dump());
    std::printf("preview_refresh_run_s %.2f\n", run_seconds);
    std::printf("bare_reads_s %.2f\n", bare);
    std::printf("ratio %.3f\n", run_seconds / bare);
    std::printf("hosts %d\nlinks %d\n", hosts, links);
    return 0;
}
