// A whole-library link check of LINKS links on HOSTS host names (all leading to nginx inside
// the benchmark's namespace, on an address the guard takes as public), with the
// application's limits: one check per host at a time and the next one second after it
// ended. Beside it the floor those limits set, from the bare check: one check of one address
// with the same client, run alone. Prints "name value" lines.
//
//     link_check_run_bench BASE_HOST_SUFFIX HOSTS LINKS
//     (names are h0.<suffix> .. h<HOSTS-1>.<suffix>)

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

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
#include "web/linkcheck/checker.hpp"

namespace {

using namespace nt;
using namespace nt::bench;
namespace fs = std::filesystem;

}  // namespace

// Fills a temporary library with links spread over the hosts, measures the bare check, then runs
// the real checker over the library and compares its time with a computed floor. The checker works
// on the runtime's threads and reports through the event sink, while main sleeps on a condition
// variable until an event with a state other than "running" arrives. The mutex guards the last
// event, which both sides touch. The bare checks finish before the run begins, so the two don't
// compete for the server.
int main(int argc, char** argv) {
    if (argc != 4)
        die("usage: link_check_run_bench SUFFIX HOSTS LINKS");
    const std::string suffix = argv[1];
    // Has to be at least 1, because it is the modulus that picks a host and the divisor in the
    // floor.
    const int hosts = std::stoi(argv[2]);
    const int links = std::stoi(argv[3]);
    const fs::path folder = fs::temp_directory_path() / ("nt-link-run-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    double run_seconds = 0;
    double bare_ms = 0;
    {
        store::Library library(folder / "noraltac.db");
        auto opened = store::open_current_library(library);
        if (!opened)
            die("open failed: " + opened.error().detail);
        auto db = shell::create_db_state(std::move(opened->connection));
        {
            // The connection lock lasts to the end of this block, so it is free again before the
            // checker is given the same db.
            auto connection = db->connection.lock();
            db::Connection& c = **connection;
            auto tx = must(db::Transaction::begin(c), "begin");
            for (int i = 0; i < links; ++i) {
                store::NewBookmark link;
                // Links go round the hosts in turn: with 3 hosts, link 4 becomes h1.<suffix>/l4.
                // The number in the path keeps every address distinct, so none is skipped as
                // already present.
                link.url = "http://h" + std::to_string(i % hosts) + "." + suffix + "/l" + std::to_string(i);
                link.title = "link";
                link.domain = "h" + std::to_string(i % hosts) + "." + suffix;
                must(store::insert_bookmark_unless_url_exists(c, link), "insert");
            }
            must(tx.commit(), "commit");
        }

        // The bare check: one address at a time with the run's own client and settings.
        {
            auto client = web::build_link_check_client(web::LINK_CHECK_SETTINGS);
            if (!client)
                die(client.error());
            Runtime runtime{1};
            std::vector<double> times;
            // An odd number of checks gives the median a true middle value. The get() below waits
            // for each check before the next begins.
            for (int i = 0; i < 41; ++i) {
                auto address = *url::parse_url("http://h" + std::to_string(i % hosts) + "." + suffix + "/bare");
                const auto start = Clock::now();
                auto done = spawn_future(runtime, web::check_one_link(address, web::LINK_CHECK_SETTINGS, *client)).get();
                // Only a real answer counts, since a refused or failed check would take a
                // different time and distort the floor.
                if (!done || done->kind != web::CheckOutcome::Kind::answer)
                    die("the bare check got no answer");
                times.push_back(ms_since(start));
            }
            bare_ms = median(times);
        }

        BlockingPool pool{2};
        auto services = std::make_shared<shell::AppServices>(&pool);
        auto states = std::make_shared<shell::StateRegistry>();
        states->manage(db);
        auto checker = std::make_shared<web::Checker>();
        states->manage(checker);
        std::mutex mutex;
        std::condition_variable ended;
        nlohmann::json last;
        // The sink captures the mutex, the condition variable and last by reference. It has to be
        // in place before start(), or the final event could pass unseen.
        services->set_event_sink([&](std::string_view event, std::string_view payload) {
            if (event != "link-check")
                return;
            auto p = nlohmann::json::parse(payload);
            if (std::getenv("NT_BENCH_VERBOSE"))
                std::fprintf(stderr, "%s\n", p.dump().c_str());
            std::lock_guard lock(mutex);
            // Progress events are dropped here. Any other state ends the wait, including an
            // unsuccessful one, which main tells apart afterwards.
            if (p["state"] != "running") {
                last = p;
                ended.notify_all();
            }
        });
        Runtime runtime{2};
        const shell::AppHandle app(states, runtime, services);
        const auto start = Clock::now();
        auto started = checker->start(app, db, std::nullopt, false);
        if (!started)
            die(started.error());
        {
            std::unique_lock lock(mutex);
            // The predicate covers both a spurious wakeup and a run that ended before the wait
            // began, because last stays null until a final event is stored.
            ended.wait(lock, [&] { return !last.is_null(); });
        }
        run_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (last["state"] != "idle" || last["done"] != links)
            die("the run did not complete: " + last.dump());
        // The threads are joined before the sink is removed, and both happen while the locals the
        // sink refers to still exist.
        runtime.stop_and_join();
        services->set_event_sink(nullptr);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    // Rounds up to the load of the busiest host: 10 links on 3 hosts give (10 + 2) / 3 = 4.
    const int per_host = (links + hosts - 1) / hosts;
    const double gap = std::chrono::duration<double>(web::LINK_CHECK_SETTINGS.host_gap).count();
    // Hosts are taken to run side by side, so the busiest one sets the floor: n checks with n - 1
    // gaps between them. With 4 links on a host, a gap of 1 s and a bare check of 20 ms, that is 3
    // + 0.08 = 3.08 s.
    const double floor = (per_host - 1) * gap + per_host * bare_ms / 1000.0;
    std::printf("link_check_run_s %.2f\n", run_seconds);
    std::printf("floor_s %.2f\n", floor);
    std::printf("bare_check_ms %.2f\n", bare_ms);
    std::printf("ratio %.3f\n", run_seconds / floor);
    std::printf("hosts %d\nlinks %d\n", hosts, links);
    return 0;
}
