// The sync engine's figures, each beside its bare peer:
//  - the baseline of a 100,000-bookmark library (300,000 links, 500 collections, 2,000 tags,
//    10,000 tombstones) against the same INSERT ... SELECTs with constant clocks;
//  - first-sync extraction (empty vector, 2 MiB, 4 batches, resumed to the end) at 10k, 50k
//    and 100k bookmarks, per bookmark, with peak memory, against a bare pass that reads the
//    same rows and clocks and writes the same JSON;
//  - the key listing on its own, and an extraction of 100 changed records of 100k.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "sync_fixture.hpp"
#include "core/sqlite.hpp"
#include "core/transaction.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "store/search_index.hpp"
#include "sync/baseline.hpp"
#include "sync/protocol.hpp"
#include "sync/schema.hpp"
#include "sync/store.hpp"

namespace nt::bench {
namespace {





// The baseline's own statements with constant clocks: the bare set-based work.
void constant_clock_peer(db::Connection& c) {
    // Each table gets one clock row per record, with field -1 marking the clock of the whole
    // record, as bare_pass reads it back. The delete clears the kind's earlier clocks first, so
    // the insert starts from none and the function can run on a library that already has some.
    for (const auto* spec : sync::k_entity_specs) {
        must(c.execute("DELETE FROM sync_clock WHERE entity = ?1", spec->entity), "delete");
        must(c.exec_batch("INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) SELECT " +
                          std::to_string(spec->entity) + ", id, -1, 1, 1, 1 FROM " +
                          std::string(spec->table) + " ORDER BY id"),
             "insert");
    }
    // Links have no clock with field -1: the row column holds the bookmark's id and the field
    // column the tag's id, so each link has its own clock. Bookmark 7 with tags 2 and 5 becomes
    // (3, 7, 2) and (3, 7, 5).
    must(c.exec_batch("DELETE FROM sync_clock WHERE entity = 3; INSERT INTO sync_clock (entity, "
                      "row, field, hlc, origin, counter) SELECT 3, bookmark_id, tag_id, 1, 1, 1 "
                      "FROM bookmark_tags ORDER BY bookmark_id, tag_id"),
         "links");
    // The uids are read in full, and the reading statement closed at the end of the block, before
    // any update. The updates set hlc, the very column the SELECT filters on, so running both at
    // once would change the rows under an open cursor.
    std::vector<std::string> uids;
    {
        auto st = must(c.prepare("SELECT uid FROM tombstones WHERE hlc IS NULL ORDER BY rowid"), "p");
        uids = must(st.query_all([](const db::Row& r) { return r.get<std::string>(0); }), "uids");
    }
    auto up = must(c.prepare("UPDATE tombstones SET hlc = 1, origin = 1, counter = 1 WHERE uid = ?1"), "p");
    for (const auto& u : uids) {
        must(up.bind_all(u), "bind");
        must(up.execute(), "update");
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next uid could not be bound without this.
        up.reset();
    }
}


// The result of one full pass, filled by both extract_all and bare_pass so that their times can be
// divided. The bytes are those of the serialized group text, not of the database, and ms includes
// the serializing.
struct Extraction {
    double ms;
    std::size_t groups;
    std::size_t calls;
    std::size_t bytes;
};

// Runs an extraction to its end, handing each call the position where the previous one stopped. An
// empty peer vector yields the whole library; a vector loaded earlier from the same library yields
// only what changed since.
Extraction extract_all(db::Connection& c, const sync::VersionVector& peer) {
    const auto start = Clock::now();
    std::optional<sync::DeltaResume> resume;
    Extraction e{0, 0, 0, 0};
    std::string text;
    for (;;) {
        // One call returns at most 4 batches of about 2 MiB each, so a large library takes several
        // calls, and only one call's batches are held at a time.
        auto r = sync::collect_changes_since_vector(c, peer, resume, 2 * 1024 * 1024, 4);
        if (!r)
            die(r.error().message());
        ++e.calls;
        bool over = false;
        for (auto& b : r->batches) {
            e.groups += b.groups.size();
            // What the session does next with the batch: one changes message text.
            text.clear();
            // The serializer appends to the text, which is why it is emptied for each batch;
            // otherwise earlier batches would be counted again in the bytes.
            for (const auto& g : b.groups)
                sync::serialize_sync_group(g, text);
            e.bytes += text.size();
            // Overwritten by each batch, so after the loop it holds the position of the call's
            // final batch, which is where the next call must continue.
            resume = b.resume;
            over = over || b.last;
        }
        if (over)
            break;
    }
    e.ms = ms_since(start);
    return e;
}

// Reads every record with its creation clock in one pass per table and writes the same
// group text: what extraction amounts to without keys, cursor, batches or savepoints.
Extraction bare_pass(db::Connection& c) {
    const auto start = Clock::now();
    Extraction e{0, 0, 1, 0};
    // Clock rows store their origin as a small integer; this table turns it back into the replica
    // id that a group's clock carries. It is loaded once, inside the timed span.
    auto origins = *sync::load_sync_origins(c);
    std::string text;
    for (const auto* spec : sync::k_entity_specs) {
        // The column order fixes the indexes used below: uid at 0, the n record columns at 1 to n,
        // then hlc, origin and counter at n + 1, n + 2 and n + 3. With three columns the clock is
        // at 4, 5 and 6.
        std::string sql = "SELECT t.uid";
        for (auto col : spec->columns)
            sql += ", t." + std::string(col);
        sql += ", c.hlc, c.origin, c.counter FROM " + std::string(spec->table) +
               " t JOIN sync_clock c ON c.entity = " + std::to_string(spec->entity) +
               " AND c.row = t.id AND c.field = -1 ORDER BY t.id";
        auto st = must(c.prepare(sql), "bare");
        const int n = static_cast<int>(spec->columns.size());
        // The callback ignores its row argument and reads through the statement itself, which
        // stands on the same row while the callback runs.
        must(st.for_each_row([&](const db::Row&) -> db::DbResult<void> {
            sync::Group g{static_cast<sync::EntityKind>(spec->entity),
                          *sync::parse_replica_id(*st.column_text_view(0)), {}, {}};
            const sync::Clock clock{static_cast<std::uint64_t>(*st.column_int64(n + 1)),
                                    origins.replica_of[*st.column_int64(n + 2)],
                                    static_cast<std::uint64_t>(*st.column_int64(n + 3))};
            for (int j = 0; j < n; ++j) {
                nlohmann::json v;
                // A NULL column matches none of the cases and leaves the value as JSON null, so
                // the field is still written and every group of a table has the same number of
                // fields.
                switch (*st.column_type(j + 1)) {
                    case db::ValueType::integer: v = *st.column_int64(j + 1); break;
                    case db::ValueType::real: v = *st.column_double(j + 1); break;
                    case db::ValueType::text: v = std::string(*st.column_text_view(j + 1)); break;
                    default: break;
                }
                // Every field takes the record's creation clock, since the join reads only field
                // -1. Clocks of later edits to single fields are not looked up.
                g.fields.push_back({std::string(spec->wire_names[j]), std::move(v), clock});
            }
            sync::serialize_sync_group(g, text);
            ++e.groups;
            // Keeps the text from growing to the size of the whole library. What is left below the
            // limit carries over to the next table and is added to the bytes at the very end.
            if (text.size() > (2u << 20)) {
                e.bytes += text.size();
                text.clear();
            }
            return {};
        }),
             "bare rows");
    }
    // The tag links of each bookmark as one group, as extraction sends them.
    auto links = must(c.prepare("SELECT b.uid, t.uid, c.hlc, c.origin, c.counter, l.tag_id IS NOT "
                                "NULL FROM sync_clock c JOIN bookmarks b ON b.id = c.row JOIN tags t "
                                "ON t.id = c.field LEFT JOIN bookmark_tags l ON l.bookmark_id = "
                                "c.row AND l.tag_id = c.field WHERE c.entity = 3 ORDER BY c.row, "
                                "c.field"),
                      "bare links");
    // The group being built lives across rows. The query orders by bookmark, so a bookmark's links
    // are adjacent and a new uid means the previous group is complete. Rows A-t1, A-t2, B-t1 write
    // A with two fields at the third row, and B only at the last flush.
    std::optional<sync::Group> group;
    const auto flush = [&] {
        if (!group)
            return;
        sync::serialize_sync_group(*group, text);
        ++e.groups;
        group.reset();
    };
    must(links.for_each_row([&](const db::Row&) -> db::DbResult<void> {
        const auto bookmark = *sync::parse_replica_id(*links.column_text_view(0));
        if (!group || group->uid != bookmark) {
            flush();
            group = sync::Group{sync::EntityKind::link, bookmark, {}, {}};
        }
        const sync::Clock clock{static_cast<std::uint64_t>(*links.column_int64(2)),
                                origins.replica_of[*links.column_int64(3)],
                                static_cast<std::uint64_t>(*links.column_int64(4))};
        // The field's name is the tag's uid and its value tells whether the link exists now. A
        // clock whose link row is gone finds nothing in the LEFT JOIN and is sent as false.
        group->fields.push_back({std::string(*links.column_text_view(1)),
                                 *links.column_int64(5) != 0, clock});
        if (text.size() > (2u << 20)) {
            e.bytes += text.size();
            text.clear();
        }
        return {};
    }),
         "bare link rows");
    // No later row closes the last bookmark's group, so it is written here, before the remaining
    // text is counted.
    flush();
    e.bytes += text.size();
    e.ms = ms_since(start);
    return e;
}

// One call that lists every key and makes one small batch: the listing an extraction starts
// with.
// A fresh connection each time: a connection keeps its listing between the calls of one
// extraction.
double listing_ms(const fs::path& folder) {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
        auto c = open_at(folder);
        const auto start = Clock::now();
        // The empty vector makes every record a candidate, while the zero budget and single batch
        // keep the work after the listing small.
        if (!sync::collect_changes_since_vector(c, {}, std::nullopt, 0, 1))
            die("listing");
        t.push_back(ms_since(start));
    }
    return median(t);
}


}  // namespace
}  // namespace nt::bench

// With "extraction N" only the first sync at N bookmarks runs (for profiling).
int main(int argc, char** argv) {
    using namespace nt;
    using namespace nt::bench;
    const bool only_extraction = argc == 3 && std::string(argv[1]) == "extraction";
    std::vector<int> sizes = {10000, 50000, 100000};
    if (only_extraction)
        sizes = {std::atoi(argv[2])};
    if (!only_extraction) {
        TempDir dir;
        auto c = open_at(dir.path);
        generate(c, 100000, 3, 500, 2000, 10000);
        const auto count = [&](const char* sql) {
            return must(c.query_row(sql, [](const db::Row& r) { return r.get<std::int64_t>(0); }),
                        "count");
        };
        std::printf("baseline library: %lld bookmarks, %lld links, %lld collections, %lld tags, "
                    "%lld tombstones\n",
                    static_cast<long long>(count("SELECT count(*) FROM bookmarks")),
                    static_cast<long long>(count("SELECT count(*) FROM bookmark_tags")),
                    static_cast<long long>(count("SELECT count(*) FROM collections")),
                    static_cast<long long>(count("SELECT count(*) FROM tags")),
                    static_cast<long long>(count("SELECT count(*) FROM tombstones")));
        std::vector<double> ours, peer;
        // Both sides start from the same library: each works in a transaction that is rolled back,
        // so neither finds the other's clocks or those of an earlier run. Neither time includes a
        // commit.
        for (int run = 0; run < 3; ++run) {
            must(c.exec_batch("BEGIN IMMEDIATE"), "begin");
            if (!sync::install_sync_replica(c, k_replica))
                die("install");
            // The timer starts after the replica is installed, so only the baseline itself is
            // measured.
            auto start = Clock::now();
            if (auto r = sync::run_sync_baseline(c); !r)
                die(r.error().message());
            ours.push_back(ms_since(start));
            must(c.exec_batch("ROLLBACK"), "rollback");
            must(c.exec_batch("BEGIN IMMEDIATE"), "begin");
            start = Clock::now();
            constant_clock_peer(c);
            peer.push_back(ms_since(start));
            must(c.exec_batch("ROLLBACK"), "rollback");
        }
        std::printf("baseline: %.0f ms, constant-clock INSERT ... SELECTs %.0f ms (%.2fx)\n",
                    median(ours), median(peer), median(ours) / median(peer));
    }
    double per_10k = 0;
    for (int size : sizes) {
        TempDir dir;
        auto c = open_at(dir.path);
        generate(c, size, 3, 500, 2000, size / 10);
        install(c);
        if (std::getenv("NT_SYNC_BENCH_PAUSE")) {
            // Time for a profiler to attach to the extraction alone.
            std::fprintf(stderr, "extracting in 3 s\n");
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        const long start_kib = rss_kib("VmRSS:");
        // The kernel's high-water mark cannot be reset here, so the resident size is sampled.
        std::atomic<bool> done{false};
        // After this initial value only the sampler writes the peak, so its separate load and
        // store cannot lose an update. A rise shorter than the 2 ms between samples can be missed.
        std::atomic<long> peak_kib{start_kib};
        std::thread sampler([&] {
            while (!done.load()) {
                const long now = rss_kib("VmRSS:");
                if (now > peak_kib.load())
                    peak_kib.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto e = extract_all(c, {});
        done.store(true);
        // Joined before the bare pass starts, so that its memory does not enter the extraction's
        // peak.
        sampler.join();
        const auto bare = bare_pass(c);
        const double listing = listing_ms(dir.path);
        const double per = e.ms * 1000.0 / size;
        // The first size run serves as the reference when it is not 10,000, so a single chosen
        // size prints 1.00x and nothing is divided by zero.
        if (size == 10000 || per_10k == 0)
            per_10k = per;
        std::printf("first sync, %d bookmarks: %.0f ms (%.2f us per bookmark, %.2fx of 10k), %zu "
                    "groups, %zu calls, %.1f MiB of group text, peak %+.1f MiB; bare pass %.0f ms "
                    "(%.2fx); the listing %.0f ms, %.0f%% of the extraction over %zu calls "
                    "(later calls reuse it)\n",
                    size, e.ms, per, per / per_10k, e.groups, e.calls, e.bytes / 1048576.0,
                    (peak_kib.load() - start_kib) / 1024.0, bare.ms, e.ms / bare.ms, listing,
                    100.0 * listing / e.ms, e.calls);
        if (size == 100000) {
            // Taken before the update, so that the vector covers the whole library except the
            // changes made next. Every thousandth id is touched: 1000, 2000 and so on.
            const auto vector = *sync::load_sync_vector(c);
            must(c.exec_batch("UPDATE bookmarks SET title = title || ' changed' WHERE id % 1000 = 0"),
                 "change");
            std::vector<double> times;
            // Extracting does not advance the vector passed in, so all five runs collect the same
            // changes.
            for (int i = 0; i < 5; ++i)
                times.push_back(extract_all(c, vector).ms);
            std::printf("100 changed records of 100k: %.1f ms\n", median(times));
        }
    }
}
