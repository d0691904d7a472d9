// The sync service's figures beside their bare peers: a status build with 50 devices and 20
// notices on a cached count, a fresh count beside the bare COUNT(*) it runs, a log append
// beside a bare push onto the log's kind of channel, the log kept at 10,000 lines a second (nothing
// may be dropped), and the report with 200 log lines and 50 devices. Medians of the rounds.
//
//     sync_service_bench [folder] [rounds] [log seconds]

#include <sqlite3.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "shell/app_core.hpp"
#include "shell/db_state.hpp"
#include "store/db.hpp"
#include "store/library_state.hpp"
#include "sync/replica_id.hpp"
#include "sync_service/log.hpp"
#include "sync_service/report.hpp"
#include "sync_service/state.hpp"
#include "sync_service/status.hpp"

namespace fs = std::filesystem;
using namespace nt;
using namespace nt::sync_service;
using Clock = std::chrono::steady_clock;

namespace {

// The result keeps its fraction, so steps that take well under a microsecond, such as a channel
// push, don't round to zero.
double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The ids differ only in byte 0, which holds n + 1 cut to eight bits: n = 0 gives 1 and n = 49
// gives 50. From n = 256 on they repeat, so a bigger roster needs a second varying byte.
sync::DeviceId nth_id(int n) {
    sync::DeviceId id{};
    id[0] = static_cast<std::uint8_t>(n + 1);
    id[6] = 0x40;
    id[8] = 0x80;
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/var/tmp/nt-sync-service-bench");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int log_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    // The folder is emptied here and removed at the end, so the first argument has to name a
    // directory kept for this bench alone.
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
    // The core gets db, yet it is also kept here: the fill below and the bare COUNT(*) further
    // down lock this same connection.
    core.states().manage(db);
    {
        auto guard = db->connection.lock();
        auto& c = **guard;
        // One transaction around all 20,000 inserts; otherwise SQLite would commit each row on its
        // own and the setup would take far longer.
        static_cast<void>(c.exec_batch("BEGIN"));
        // ?1 is bound once and used twice, so row 7 gets uid 7 and a url ending in /7, and no two
        // rows share either.
        for (int i = 0; i < 20000; ++i)
            static_cast<void>(c.execute(
                "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
                "(?1, 'https://x.example/' || ?1, 'T', 'x.example', '2024-01-01T00:00:00.000Z', "
                "'2024-01-01T00:00:00.000Z')",
                std::to_string(i)));
        static_cast<void>(c.exec_batch("COMMIT"));
    }
    {
        std::lock_guard hold(state->live_mutex);
        auto& live = state->live;
        // The roster and device_facts are filled under the same ids, and the hub set below is the
        // roster's first device, so the three agree with each other.
        for (int i = 0; i < 50; ++i) {
            live.session.roster.push_back({nth_id(i), "Device " + std::to_string(i), {},
                                           sync::DeviceStatus::active, 1'700'000'000'000});
            live.device_facts[nth_id(i)] = PeerFacts{"linux", "1.2.3", std::nullopt};
        }
        live.session.hub = nth_id(0);
        for (int i = 0; i < 20; ++i)
            push_notice(live.notices, StartedOver{"started-over-" + std::to_string(i), "b",
                                                  std::nullopt, {}});
    }
    state->write_sync_settings(true, false);
    state->library_ready = true;

    std::vector<double> cached, fresh, bare;
    // An untimed build first, so the bookmark count is already cached when the rounds start and
    // the first sample doesn't carry the query.
    static_cast<void>(build_sync_status(*state, core.handle()));
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        auto status = build_sync_status(*state, core.handle());
        cached.push_back(us_since(start));
        // Checked after the clock is read, so the check costs the sample nothing; a build that
        // loses devices ends the run instead of giving a flattering time.
        if (status.devices.size() != 50)
            bench::die("devices");
    }
    // A tenth of the rounds, as each pass counts the table twice: 2000 rounds give 200 passes, and
    // fewer than 10 give none.
    for (int r = 0; r < rounds / 10; ++r) {
        {
            std::lock_guard hold(state->count_mutex);
            // Marking the cache stale before the clock starts makes the next call count again;
            // without this the loop would time the cached value.
            state->bookmark_count_cache.valid = false;
        }
        auto start = Clock::now();
        static_cast<void>(sync_bookmark_count(*state, core.handle()));
        fresh.push_back(us_since(start));
        start = Clock::now();
        {
            // Taking the connection lock is part of the bare time too, so the ratio doesn't charge
            // it to one side only.
            auto guard = db->connection.lock();
            static_cast<void>((**guard).query_row(
                "SELECT COUNT(*) FROM bookmarks WHERE deleted_at IS NULL",
                [](const db::Row& row) { return row.get<std::int64_t>(0); }));
        }
        bare.push_back(us_since(start));
    }
    std::printf("status build, 50 devices, 20 notices, count cached: %.1f us\n", bench::median(cached));
    std::printf("fresh count %.1f us, bare COUNT(*) %.1f us: %.2fx\n", bench::median(fresh),
                bench::median(bare), bench::median(fresh) / bench::median(bare));

    // An append beside a bare push of a formatted line onto the same kind of channel, with a
    // thread taking the lines off it as the log's writer does.
    std::vector<double> appends, pushes;
    detail::LogChannel bare_channel;
    // The reader loops until pop_wait gives nothing more, which is why the channel is closed
    // before the join: the other way round, the join would wait for a reader still blocked on an
    // open channel.
    std::thread bare_reader([&] {
        while (bare_channel.pop_wait()) {
        }
    });
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        append_sync_log_line(*state->sync_log, std::chrono::system_clock::now(), "a line of the sync log");
        appends.push_back(us_since(start));
        start = Clock::now();
        // The text is already formatted, but its string is built inside the timed span, so the
        // bare figure is one string construction plus the push.
        static_cast<void>(bare_channel.try_push(std::string("2024-01-01T00:00:00Z a line of the sync log")));
        pushes.push_back(us_since(start));
        // With 2000 rounds this flushes at r = 0, 512, 1024 and 1536, outside both timed spans, to
        // let the log's writer catch up.
        if (r % 512 == 0)
            flush_sync_log(*state->sync_log);
    }
    bare_channel.close();
    bare_reader.join();
    std::printf("log append %.2f us, bare channel push %.2f us: %.2fx\n", bench::median(appends),
                bench::median(pushes), bench::median(appends) / bench::median(pushes));

    // 10,000 lines a second.
    const auto dropped_before = state->sync_log->dropped();
    const auto begin = Clock::now();
    long lines = 0;
    while (Clock::now() - begin < std::chrono::seconds(log_seconds)) {
        for (int i = 0; i < 100; ++i, ++lines)
            append_sync_log_line(*state->sync_log, std::chrono::system_clock::now(),
                                 "line " + std::to_string(lines));
        // The wake-up time is worked out from begin, not from now: 100 lines are due at 10 ms, 200
        // at 20 ms. A late batch therefore shortens the next sleep instead of lowering the rate,
        // and 10 seconds come to about 100,000 lines.
        std::this_thread::sleep_until(begin + std::chrono::microseconds(lines * 100));
    }
    flush_sync_log(*state->sync_log, std::chrono::seconds(10));
    std::printf("log at 10,000 lines/s for %d s: %ld lines, %llu dropped\n", log_seconds, lines,
                static_cast<unsigned long long>(state->sync_log->dropped() - dropped_before));

    std::vector<double> reports;
    // At least five reports, however few the rounds: 2000 give 20, while 300 would give 3 and are
    // raised to 5.
    for (int r = 0; r < std::max(rounds / 100, 5); ++r) {
        auto start = Clock::now();
        const std::string report = build_sync_report(core.handle());
        reports.push_back(us_since(start) / 1000.0);
        if (report.find("log (last 200 lines):") == std::string::npos)
            bench::die("report");
    }
    std::printf("report, 200 log lines, 50 devices: %.2f ms\n", bench::median(reports));
    fs::remove_all(folder);
    return 0;
}
