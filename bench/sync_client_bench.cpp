// The sync client's own work on a library of 100,000 bookmarks, beside the bare calls it
// wraps: the change watcher's once-a-second reading of the own counter (target: under 1 ms),
// and the job that announces a received batch of 200 changed bookmarks (target: within 1.2x
// of a bare load_bookmarks_by_ids plus the bookmarks-changed event). Medians of the rounds.
//
//     sync_client_bench [folder] [rounds]

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "capture/capture.hpp"
#include "core/runtime_asio.hpp"
#include "shell/app_core.hpp"
#include "shell/db_state.hpp"
#include "store/bookmark_rows.hpp"
#include "store/db.hpp"
#include "store/library_state.hpp"
#include "sync_service/client.hpp"
#include "sync_service/library_env.hpp"
#include "sync_service/state.hpp"

namespace fs = std::filesystem;
using namespace nt;
using namespace nt::sync_service;
using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/var/tmp/nt-sync-client-bench");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 500;
    constexpr int k_bookmarks = 100'000;
    constexpr int k_batch = 200;
    fs::remove_all(folder);
    fs::create_directories(folder);

    shell::AppCore core(shell::AppCoreOptions{1, 1});
    shell::register_library(core.states(), folder / "noraltac.db");
    SyncServiceOptions options;
    options.relay_address = "wss://relay.example/v1/sync";
    init_sync_state(core.handle(), options);
    auto state = sync_state_of(core.handle());
    store::Library library(folder / "noraltac.db");
    auto opened = store::open_current_library(library);
    if (!opened)
        bench::die("open the library");
    auto db = shell::create_db_state(std::move(opened->connection));
    core.states().manage(db);
    {
        auto guard = db->connection.lock();
        auto& c = **guard;
        static_cast<void>(c.exec_batch("BEGIN"));
        for (int i = 0; i < k_bookmarks; ++i)
            bench::must(c.execute("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
                                  "(?1, 'https://x.example/' || ?1, 'Title ' || ?1, 'x.example', "
                                  "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
                                  std::to_string(i)),
                        "insert");
        static_cast<void>(c.exec_batch("COMMIT"));
    }
    if (!prepare_library_job(db, *state))
        bench::die("prepare the library");

    // The watcher's reading.
    std::vector<double> readings;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        if (!read_own_counter_job(db))
            bench::die("no counter");
        readings.push_back(us_since(start));
    }
    std::printf("watcher reading, %d bookmarks: %.1f us (target under 1000 us)\n", k_bookmarks,
                bench::median(readings));

    // A batch of 200 spread over the library, announced by the job and by the bare calls.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < k_batch; ++i)
        ids.push_back(1 + static_cast<std::int64_t>(i) * (k_bookmarks / k_batch));
    std::size_t events = 0;
    core.services().set_event_sink([&](std::string_view name, std::string_view) {
        events += name == "bookmarks-changed";
    });
    // Both are timed where they run, as the worker meets them: the job from the runtime's
    // thread, which hands the loading to the blocking pool and emits when it is back; the bare
    // calls on the blocking pool's thread. Timed from this thread instead, the job took in
    // the hops to the runtime and back, and the bare calls ran on the thread whose heap the
    // 100,000 inserts above had filled, about twice as slow as on any other.
    BlockingPool* pool = core.services().blocking_pool();
    if (!pool)
        bench::die("no blocking pool");
    auto timed_job = [&]() -> boost::asio::awaitable<double> {
        // Named, not temporaries of the co_await expression: g++ 12 can destroy those twice.
        sync::AppliedChanges changes{.bookmark_ids = ids};
        const auto start = Clock::now();
        auto announce = apply_result_job(core.handle(), db, std::move(changes));
        co_await std::move(announce);
        co_return us_since(start);
    };
    auto timed_bare = [&]() -> boost::asio::awaitable<double> {
        auto took = co_await run_blocking(*pool, [&] {
            const auto start = Clock::now();
            std::vector<store::Bookmark> loaded;
            {
                auto guard = db->connection.lock();
                loaded = bench::must(store::load_bookmarks_by_ids(**guard, ids), "load");
            }
            capture::emit_bookmarks_updated(core.handle(), loaded);
            return us_since(start);
        });
        co_return took ? *took : -1.0;
    };
    std::vector<double> job, bare;
    for (int r = 0; r < rounds; ++r) {
        auto done = spawn_future(core.runtime(), timed_job()).get();
        if (!done)
            bench::die("the job failed");
        job.push_back(*done);
        auto peer = spawn_future(core.runtime(), timed_bare()).get();
        if (!peer || *peer < 0)
            bench::die("the bare calls failed");
        bare.push_back(*peer);
    }
    if (events != 2 * static_cast<std::size_t>(rounds))
        bench::die("events: " + std::to_string(events));
    const double job_us = bench::median(job), bare_us = bench::median(bare);
    std::printf("apply-result job, %d bookmarks: %.1f us; bare load_bookmarks_by_ids + event %.1f us: %.2fx "
                "(target 1.2x)\n",
                k_batch, job_us, bare_us, job_us / bare_us);
    fs::remove_all(folder);
    return 0;
}
