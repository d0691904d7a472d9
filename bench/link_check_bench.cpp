// The link-check view's answer with 10,000 broken links (gone, moved, failed) on a library of
// 20,000 bookmarks, and the write of one batch of 50 results, each beside its bare statement:
// the list query stepped through without loading bookmarks, and 50 plain upserts in one
// transaction. Prints "name value" lines (medians).

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "library_fixture.hpp"
#include "records/link_check_records.hpp"
#include "store/link_checks.hpp"

namespace {

using namespace nt;
using namespace nt::bench;

// One temporary library and one connection serve both measurements. The code generates the
// bookmarks, turns the first of them into broken results through results() and stores those as one
// batch, which has to happen before the summary loop because that loop reads the rows the batch
// leaves behind. The write loop then times a small batch of good results against hand-written
// upserts of the same rows. Each round times the application's way first and the bare way right
// after it, into separate vectors whose medians are printed.
constexpr int k_library = 20000;
constexpr int k_broken = 10000;
constexpr int k_runs = 9;

// Builds one result per bookmark, in id order from the given id, and returns fewer than count when
// the rows run out. The address is taken from the row itself, because the list query below keeps a
// result only while its url equals the bookmark's.
std::vector<store::LinkCheckResult> results(db::Connection& c, int from, int count,
                                            bool broken) {
    std::vector<store::LinkCheckResult> out;
    auto st = must(c.prepare("SELECT id, url FROM bookmarks WHERE id >= ?1 ORDER BY id LIMIT ?2"),
                   "prepare");
    must(st.bind_all(from, count), "bind");
    must(st.for_each_row([&](const db::Row& r) {
        store::LinkCheckResult x;
        x.bookmark_id = *r.get<std::int64_t>(0);
        x.url = *r.get<std::string>(1);
        // The id picks the kind, so the mix is the same on every run: id 3 is gone, id 4 is moved
        // to its address plus "/moved", and id 5 failed with a reason and no status set.
        const int kind = static_cast<int>(x.bookmark_id % 3);
        if (!broken) {
            x.outcome = store::LinkOutcome::ok;
            x.status = 200;
        } else if (kind == 0) {
            x.outcome = store::LinkOutcome::gone;
            x.status = 404;
        } else if (kind == 1) {
            x.outcome = store::LinkOutcome::moved;
            x.status = 301;
            x.target = x.url + "/moved";
        } else {
            x.outcome = store::LinkOutcome::failed;
            x.reason = store::LinkFailureReason::timeout;
        }
        out.push_back(std::move(x));
    }),
         "select");
    return out;
}

}  // namespace

int main() {
    const fs::path folder = fs::temp_directory_path() / ("nt-links-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    {
        auto c = open_at(folder);
        LibraryShape shape;
        shape.rows = k_library;
        generate(c, shape);
        const auto broken = results(c, 1, k_broken, true);
        must(store::write_link_check_batch(c, broken, "2026-01-01T00:00:00.000Z"), "write");

        std::vector<double> report, bare_list;
        std::size_t bytes = 0;
        for (int i = 0; i < k_runs; ++i) {
            auto start = Clock::now();
            const auto status = must(store::summarize_link_checks(c), "summary");
            // Serializing is inside the timed span, since the figure stands for the whole answer
            // and not just the query.
            bytes = records::serialize_link_check_status(status).size();
            report.push_back(ms_since(start));
            start = Clock::now();
            std::int64_t rows = 0;
            auto st = must(c.prepare("SELECT b.id, l.status, l.reason, l.target, l.checked_at "
                                     "FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
                                     "WHERE b.deleted_at IS NULL AND l.url = b.url "
                                     "ORDER BY l.checked_at DESC, b.id"),
                           "prepare");
            must(st.for_each_row([&](const db::Row&) { ++rows; }), "step");
            bare_list.push_back(ms_since(start));
        }

        // With ids running from 1 without gaps, this batch covers 10001 to 10050 and leaves the
        // broken rows alone.
        const auto batch = results(c, k_broken + 1, 50, false);
        std::vector<double> write, bare_write;
        for (int i = 0; i < k_runs; ++i) {
            auto start = Clock::now();
            must(store::write_link_check_batch(c, batch, stamp(i)), "batch");
            write.push_back(ms_since(start));
            start = Clock::now();
            auto tx = must(db::Transaction::begin(c), "begin");
            // Prepared once and bound again for each row, within the timed span. REPLACE is needed
            // because the store's write has just covered the same bookmarks.
            auto st = must(c.prepare("INSERT OR REPLACE INTO link_checks (bookmark_id, url, "
                                     "checked_at, outcome, status) VALUES (?1, ?2, ?3, 'ok', 200)"),
                           "prepare");
            for (const auto& r : batch) {
                must(st.bind_all(r.bookmark_id, r.url, stamp(i)), "bind");
                must(st.execute(), "upsert");
            }
            must(tx.commit(), "commit");
            bare_write.push_back(ms_since(start));
        }
        std::printf("get_link_check_10000_broken_ms %.3f\n", median(report));
        std::printf("get_link_check_answer_bytes %zu\n", bytes);
        std::printf("bare_list_statement_ms %.3f\n", median(bare_list));
        std::printf("link_check_batch_50_ms %.3f\n", median(write));
        std::printf("bare_upsert_50_ms %.3f\n", median(bare_write));
    }
    // The block above has closed the connection by now. The error_code overload keeps a failed
    // cleanup from throwing.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
