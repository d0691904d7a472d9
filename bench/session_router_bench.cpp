// A first sync of 100,000 bookmarks between two sessions on real libraries through the
// in-memory relay of the session tests: the hub holds the library, a new device pairs and
// pulls all of it. It reports the time, the time inside each side's steps and the process's
// RSS rise (the limit, 128 MiB, is the receiver's; the figure holds both sides and the relay,
// so it bounds the receiver's from above). Beside it, the bare operation: the same library
// extracted in 2 MiB batches, each packed, unpacked and applied to an empty library, without
// a session. Each part runs in a child process of its own, so that one's heap does not hide
// the other's rise.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "core/transaction.hpp"
#include "sync/session_types.hpp"
#include "sync/sync_messages.hpp"
#include "sync/session_router.hpp"

namespace nt::bench {
namespace {

using namespace nt::sync;
using namespace nt::sync::testing;

constexpr int k_bookmarks = 100'000;

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// Restarts the peak (VmHWM) at the present RSS.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void fill(db::Connection& c) {
    auto tx = must(db::Transaction::begin(c), "begin");
    must(c.exec_batch("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                      std::to_string(k_bookmarks) +
                      ") INSERT INTO bookmarks (uid, url, title, description, domain, created_at, "
                      "updated_at) SELECT printf('00000003-0000-4000-8000-%012x', i), "
                      "'https://example.com/page/' || i, 'A bookmark title number ' || i, "
                      "'Some description of the page ' || i, 'example.com', "
                      "'2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z' FROM k"),
         "insert");
    must(tx.commit(), "commit");
}

std::int64_t count(db::Connection& c) {
    return must(c.query_row("SELECT count(*) FROM bookmarks", [](const db::Row& row) { return row.get<std::int64_t>(0); }),
                "count");
}

void routed() {
    Router r(1);
    r.describe_outputs = false;
    const auto hub = r.add(1), joiner = r.add(2);
    fill(r.devices[hub]->lib->replica.c);
    r.connect(hub);
    r.settle();
    r.devices[hub]->step_ms = 0;
    const long before = status_kib("VmRSS");
    reset_peak();
    const auto start = Clock::now();
    r.connect(joiner);
    r.settle(10'000'000);
    const double ms = ms_since(start);
    const long peak = status_kib("VmHWM");
    const auto got = count(r.devices[joiner]->lib->replica.c);
    if (got != k_bookmarks || !r.violations.empty())
        die("the first sync did not complete: " + std::to_string(got) + " bookmarks");
    std::printf("router first sync of %d bookmarks: %.0f ms (receiver steps %.0f ms, hub steps %.0f ms; %.1f MiB "
                "of frames); RSS rise %.1f MiB (limit 128 MiB, both sides and the relay)\n",
                k_bookmarks, ms, r.devices[joiner]->step_ms, r.devices[hub]->step_ms,
                static_cast<double>(r.frame_bytes) / 1048576.0, static_cast<double>(peak - before) / 1024.0);
}

void bare() {
    Replica source(1), target(2);
    fill(source.c);
    const long before = status_kib("VmRSS");
    reset_peak();
    const auto start = Clock::now();
    double extract_ms = 0, apply_ms = 0, pack_ms = 0, unpack_ms = 0;
    std::vector<std::pair<std::size_t, double>> applies;  // groups and time of each batch
    std::optional<DeltaResume> resume;
    for (bool last = false; !last;) {
        auto t = Clock::now();
        auto r = collect_changes_since_vector(source.c, {}, resume, k_batch_byte_budget, k_batch_limit);
        if (!r || r->batches.empty())
            die("extract");
        extract_ms += ms_since(t);
        for (auto& b : r->batches) {
            t = Clock::now();
            auto body = pack_sync_message(session::Changes{b.groups, b.covers, b.last});
            if (!body)
                die("pack");
            pack_ms += ms_since(t);
            t = Clock::now();
            auto back = unpack_sync_message(*body);
            if (!back)
                die("unpack");
            unpack_ms += ms_since(t);
            auto& groups = std::get<session::Changes>(*back).groups;
            const auto a = Clock::now();
            if (!store::apply_sync_batch_to_library(target.c, groups))
                die("apply");
            if (b.last && !merge_into_sync_vector(target.c, b.covers))
                die("merge");
            applies.emplace_back(groups.size(), ms_since(a));
            apply_ms += applies.back().second;
            resume = b.resume;
            last = b.last;
        }
    }
    const double ms = ms_since(start);
    const long peak = status_kib("VmHWM");
    if (count(target.c) != k_bookmarks)
        die("bare apply incomplete");
    std::printf("bare: extraction in 2 MiB batches %.0f ms + packing %.0f ms + unpacking %.0f ms + apply %.0f ms = "
                "%.0f ms (%zu batches); RSS rise %.1f MiB\n",
                extract_ms, pack_ms, unpack_ms, apply_ms, ms, applies.size(),
                static_cast<double>(peak - before) / 1024.0);
    // Whether applying slows as the library grows.
    std::printf("  bare apply of the first batch: %zu groups in %.0f ms; of the last full one: %zu in %.0f ms\n",
                applies.front().first, applies.front().second, applies[applies.size() - 2].first,
                applies[applies.size() - 2].second);
}

void in_child(void (*part)()) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        part();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("a part failed");
}

}  // namespace
}  // namespace nt::bench

// `session_router_bench router` runs the routed sync alone in this process (for a profiler).
int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "router") {
        nt::bench::routed();
        return 0;
    }
    nt::bench::in_child(nt::bench::routed);
    nt::bench::in_child(nt::bench::bare);
}
