// Refresh runs over real servers, and the cost of recording one outcome.
//
//   feed_refresh_bench record                        one NotModified outcome recorded, beside
//                                                    the bare UPDATE of one feed_state row
//   feed_refresh_bench unchanged <base> <hosts> <n>  n feeds on hosts answering 304 (a first
//                                                    run fetches them), against the rules' bound
//   feed_refresh_bench full <base> <hosts> <n>       n feeds fetched in full: feeds/s, peak memory
//
// <base> is a printf pattern for a feed address taking the host number and the feed number,
// such as "http://h%d.test/f%d.xml".

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "bench_support.hpp"
#include "core/runtime_asio.hpp"
#include "core/time.hpp"
#include "feeds/cache.hpp"
#include "feeds/feeds_table.hpp"
#include "feeds/refresh_run.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "shell/managed_states.hpp"
#include "shell/state_registry.hpp"
#include "store/db.hpp"
#include "store/library_state.hpp"

namespace fs = std::filesystem;
using namespace nt;
using nt::bench::Clock;
using nt::bench::ms_since;

namespace {

double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double current_rss_mib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

struct App {
    explicit App(const fs::path& folder) {
        store::Library library(folder / "noraltac.db");
        auto opened = store::open_current_library(library);
        if (!opened)
            nt::bench::die("library: " + opened.error().detail);
        db = shell::create_db_state(std::move(opened->connection));
        states->manage(db);
        auto connection = feeds::open_feed_cache(folder / "feeds.db");
        if (!connection)
            nt::bench::die("feed cache: " + connection.error());
        cache = std::make_shared<feeds::FeedCache>(folder / "feeds.db", std::move(*connection));
        states->manage(cache);
    }
    shell::AppHandle handle() { return shell::AppHandle(states, runtime, services); }
    void follow(const std::string& url) {
        auto guard = db->connection.lock();
        nt::bench::must(feeds::insert_feed_row(**guard, url, std::nullopt, feeds::FeedDestination::feeds), "follow");
    }
    double refresh() {
        const auto start = Clock::now();
        auto done = spawn_future(runtime, feeds::run_feed_refresh(handle(), feeds::RefreshAllFeeds{})).get();
        if (!done || !*done)
            nt::bench::die("the refresh run failed");
        return ms_since(start);
    }

    std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
    std::shared_ptr<shell::DbState> db;
    std::shared_ptr<feeds::FeedCache> cache;
    BlockingPool pool{4};
    std::shared_ptr<shell::AppServices> services = std::make_shared<shell::AppServices>(&pool);
    Runtime runtime{4};
};

std::string address(const char* base, int host, int feed) {
    char text[512];
    std::snprintf(text, sizeof text, base, host, feed);
    return text;
}

int record() {
    const fs::path folder = fs::temp_directory_path() / ("nt-feed-record-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto connection = feeds::open_feed_cache(folder / "feeds.db");
    if (!connection)
        nt::bench::die(connection.error());
    feeds::FeedCache cache(folder / "feeds.db", std::move(*connection));
    constexpr int feeds_count = 1000;
    std::vector<feeds::DueFeed> due(feeds_count);
    const auto now = std::chrono::system_clock::now();
    feeds::FeedFetchOutcome same;
    feeds::FeedNotModified nm;
    nm.etag = "\"abc\"";
    nm.last_modified = "Sat, 01 Mar 2025 11:00:00 GMT";
    same.kind = nm;
    same.max_age_secs = 600;
    for (int i = 0; i < feeds_count; ++i) {
        due[i].feed.uid = "feed-" + std::to_string(i);
        due[i].feed.url = "https://h.test/" + std::to_string(i);
        if (!feeds::store_feed_fetch_result(cache, {}, due[i], same, 60, now))
            nt::bench::die("record");
    }
    std::vector<double> ours, bare;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < feeds_count; ++i)
            if (!feeds::store_feed_fetch_result(cache, {}, due[i], same, 60, now))
                nt::bench::die("record");
        ours.push_back(ms_since(start) / feeds_count);
        auto guard = cache.connection.lock();
        start = Clock::now();
        for (int i = 0; i < feeds_count; ++i)
            nt::bench::must((*guard)->execute("UPDATE feed_state SET fetched_at = ?2 WHERE feed_uid = ?1",
                                              due[i].feed.uid, format_timestamp_text(now)),
                            "bare update");
        bare.push_back(ms_since(start) / feeds_count);
    }
    std::printf("record_outcome_ms_median %.4f\n", nt::bench::median(ours));
    std::printf("bare_update_ms_median %.4f\n", nt::bench::median(bare));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}

int run(bool unchanged, const char* base, int hosts, int count) {
    const fs::path folder = fs::temp_directory_path() / ("nt-feed-refresh-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    int result = 0;
    {
        App app(folder);
        std::map<int, int> per_host;
        for (int i = 0; i < count; ++i) {
            app.follow(address(base, i % hosts, i / hosts));
            ++per_host[i % hosts];
        }
        const double idle = current_rss_mib();
        const double first = app.refresh();
        if (!unchanged) {
            std::printf("full_feeds %d\nfull_ms %.0f\nfull_feeds_per_s %.1f\n", count, first, count * 1000.0 / first);
            std::printf("idle_rss_mib %.1f\npeak_rss_mib %.1f\n", idle, peak_rss_mib());
        } else {
            const double second = app.refresh();
            int most = 0;
            for (const auto& [host, n] : per_host)
                most = std::max(most, n);
            std::printf("unchanged_feeds %d\nunchanged_hosts %d\nunchanged_ms %.0f\n", count, hosts, second);
            // The rules' bound: a host's feeds one after the other, a second apart.
            std::printf("rules_bound_ms %.0f\n", most * 1000.0);
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record")
        return record();
    if ((mode == "unchanged" || mode == "full") && argc == 5)
        return run(mode == "unchanged", argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: feed_refresh_bench record | unchanged|full <base> <hosts> <feeds>\n");
    return 2;
}
