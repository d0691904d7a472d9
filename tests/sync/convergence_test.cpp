// Convergence: several replicas edit at random through the store and its triggers, sync in
// random pairs with small budgets, batches reordered, repeated and held back among new
// edits; once everything has travelled, every replica's canonical dump (tests/sync/
// convergence_dump.sql, run by the sqlite3 program) is the same, no record is lost or
// doubled, and a brute-force model of the logged edits predicts every live field.
//
// The same through the sessions of three devices and the in-memory relay, which loses and
// swaps frames now and then.
//
// Seeded and replayable: NT_CONVERGENCE_SEED=N runs one seed (NT_CONVERGENCE_OPS=K operations);
// NT_CONVERGENCE_LONG=1 runs many seeds with more operations (the `long` test). A failing seed
// is printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/collection_moves.hpp"
#include "store/collections.hpp"
#include "store/sync_batch.hpp"
#include "store/tags.hpp"
#include "session_router.hpp"
#include "store/trash.hpp"
#include "sync/baseline.hpp"
#include "sync/store.hpp"
#include "sync_library_support.hpp"

namespace nt::sync {
namespace {

using db::testing::TempFolder;
using namespace nt::sync::testing;

using Rng = std::mt19937_64;

// Builds a version 4 UUID from the seeded generator, so a replay makes the same uids. The constant
// 4 is the version digit, and 0x8000 with 14 random bits keeps the fourth group within 8000 to
// bfff. The result has 36 characters, a length check_dump relies on when it cuts uids out of
// quoted values.
std::string random_uid(Rng& rng) {
    std::uniform_int_distribution<std::uint64_t> d;
    const auto a = d(rng), b = d(rng);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx",
                  static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xffff),
                  static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return buf;
}

// Gives 0 to n - 1; the distribution's bounds are inclusive. n must be at least 1, so callers that
// choose from a list test for an empty one first.
int pick(Rng& rng, int n) {
    return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng));
}

// Draws from the generator whatever p is, even 0. Adding, removing or moving a call shifts every
// later draw, and a seed noted from an earlier failure then runs a different history.
bool chance(Rng& rng, double p) {
    return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

// Plain lower-case words without quotes, '@' or '='. check_dump splits the dump at those signs and
// puts titles inside a quoted search phrase, so a word holding one of them would upset both.
const std::vector<std::string> k_words = {"alpha", "birch", "cedar", "delta", "ember", "fjord",
                                          "grove", "harbor", "indigo", "juniper", "kelp", "lumen"};

// Joins n words with spaces and ends with a number from 0 to 999, for example "cedar kelp 417".
// Values therefore contain spaces, which the reader of the dump has to put back together.
std::string words(Rng& rng, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? " " : "") + k_words[static_cast<std::size_t>(pick(rng, static_cast<int>(k_words.size())))];
    return out + " " + std::to_string(pick(rng, 1000));
}

std::string time_text(Rng& rng) {
    char buf[64];
    // The day stops at 28 so that the date exists in every month.
    std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:00.000Z", 1 + pick(rng, 12),
                  1 + pick(rng, 28), pick(rng, 24), pick(rng, 60));
    return buf;
}

// The value of each synced field as the dump prints it, per entity, for reading back what
// an edit wrote.
const std::map<int, std::vector<std::string>> k_value_sql = {
    {0,
     {"quote(name)", "quote(color)", "quote(icon)", "quote(position_key)",
      "quote((SELECT p.uid FROM collections p WHERE p.id = x.parent_id))"}},
    {1, {"quote(name)"}},
    {2,
     {"quote(url)", "quote(title)", "quote(description)", "quote(image_url)",
      "quote(favicon_url)", "quote(notes)", "quote(is_favorite)",
      "quote((SELECT c.uid FROM collections c WHERE c.id = x.collection_id))",
      "quote(triaged_at)", "quote(deleted_at)", "quote(source)", "quote(source_name)",
      "quote(created_at)", "quote(reading_at)", "quote(reading_progress)", "quote(read_at)",
      "quote(site_name)"}},
    {4, {"quote(url)", "quote(title)", "quote(destination)"}},
};
// Entity 3, the link between a bookmark and a tag, is missing from these maps: its clock is keyed
// by two row ids and has no list of fields. log_new_clocks handles it before it looks anything up
// here, since at() throws for an unknown key.
const std::map<int, std::string> k_table = {{0, "collections"}, {1, "tags"}, {2, "bookmarks"},
                                            {4, "feeds"}};
// The position in each list is the field number used in sync_clock, and must match the position of
// its expression in k_value_sql. Bookmark field 7, for example, is "collection" here and the
// subquery for the collection's uid there. Inserting a name in one list only would pair edits with
// the wrong values.
const std::map<int, std::vector<std::string>> k_field_names = {
    {0, {"name", "color", "icon", "position", "parent"}},
    {1, {"name"}},
    {2,
     {"url", "title", "description", "image_url", "favicon_url", "notes", "is_favorite",
      "collection", "triaged_at", "deleted_at", "source", "source_name", "created_at",
      "reading_at", "reading_progress", "read_at", "site_name"}},
    {4, {"url", "title", "destination"}},
};
const std::map<std::string, int> k_entity_of_dump = {
    {"collection", 0}, {"tag", 1}, {"bookmark", 2}, {"feed", 4}};

// hlc:replica:counter, ordered as clocks are: hlc unsigned, then the replica's bytes.
struct ClockText {
    // Milliseconds sit above the lowest 16 bits, which is why Model::log shifts by 16 before it
    // compares with a time.
    std::uint64_t hlc = 0;
    std::string replica;
    std::string text;
    // Cuts at the first and the last colon: "5:abc:9" gives hlc 5 and replica "abc". Text with
    // fewer than two colons gives nullopt. Text that has them must begin with a number, because
    // std::stoll throws otherwise.
    static std::optional<ClockText> parse(const std::string& t) {
        const auto a = t.find(':');
        const auto b = t.rfind(':');
        if (a == std::string::npos || b == a)
            return std::nullopt;
        ClockText c;
        // SQLite integers are signed, so an hlc with its top bit set is printed as a negative
        // number. Reading it as signed and casting brings back the unsigned order.
        c.hlc = static_cast<std::uint64_t>(std::stoll(t.substr(0, a)));
        c.replica = t.substr(a + 1, b - a - 1);
        c.text = t;
        return c;
    }
    // A strict order in which the counter plays no part: of two clocks with equal hlc and replica,
    // neither beats the other.
    bool beats(const ClockText& o) const {
        return hlc != o.hlc ? hlc > o.hlc : replica > o.replica;
    }
};

// The value is kept as the SQL literal that quote() prints, so NULL and the text 'NULL' stay
// apart; for links it is "present" or "absent".
struct Edit {
    std::string value;
    ClockText clock;
};

constexpr std::int64_t k_day_ms = 24LL * 3600 * 1000;
// 3652 days are ten years with two leap days.
constexpr std::int64_t k_ten_years_ms = 3652LL * k_day_ms;

// Every edit every replica made, as read back from its tables and its sync_clock.
struct Model {
    // The order within a list doesn't matter, since check_dump searches it for the greatest clock.
    std::map<std::string, std::vector<Edit>> edits;  // "uid field" -> edits
    std::set<std::string> uids;                      // every record uid ever made
    // Clocks from here on were stamped while a clock ran years ahead. Each receiver takes such
    // a change as its own, made when it comes, under a clock the model cannot foresee; those
    // clocks are logged where they are stamped.
    std::uint64_t ahead_from_ms = std::numeric_limits<std::uint64_t>::max();

    // Drops a clock that doesn't parse or whose milliseconds reach ahead_from_ms. With the limit a
    // year past the start, an edit stamped ten years ahead is left out, while the ordinary offsets
    // and drift of a run stay far below it.
    void log(const std::string& key, const std::string& value, const std::string& clock) {
        if (auto c = ClockText::parse(clock); c && (c->hlc >> 16) < ahead_from_ms)
            edits[key].push_back({value, *c});
    }
};

// Small pools make replicas pick the same address or name independently, which is what brings
// about merges and name clashes.
constexpr int k_pool_urls = 60;
constexpr int k_pool_names = 14;

// One library together with the simulated clock of its device. Code that edits through it first
// sets the wall time, then edits, then calls log_new_clocks, so that the model learns each edit
// with the value it wrote.
struct Replica {
    // The library: its own, or one a session of the in-memory relay works on.
    std::unique_ptr<TempFolder> folder;
    // The order of these members matters. The folder is made first and destroyed last, so the
    // connection closes before its folder goes, and c can only be bound once own exists.
    std::unique_ptr<db::Connection> own;
    db::Connection& c;
    std::string id;
    std::string file;
    // Offset in milliseconds and drift as a factor on the time elapsed; Run::tick combines them.
    std::int64_t wall_offset = 0;
    double drift = 1.0;
    int behind_ticks = 0;  // while above 0, this replica's clock reads a day behind
    std::uint64_t seen_counter = 0;  // own clocks up to here are logged

    explicit Replica(const std::string& replica_id)
        : folder(std::make_unique<TempFolder>()),
          own(std::make_unique<db::Connection>(open_real_library(folder->file("")))),
          c(*own),
          id(replica_id),
          file(folder->file("noraltac.db")) {}
    // Borrows a connection: folder and own stay null, and the library must outlive this object.
    Replica(db::Connection& library, std::string replica_id, std::string path)
        : c(library), id(std::move(replica_id)), file(std::move(path)) {}

    std::string path() { return file; }

    // An SQL NULL counts as 0. A failed query also gives 0, but marks the test as failed.
    std::int64_t number(const std::string& sql) {
        auto r = c.query_row(sql, [](const db::Row& row) -> db::DbResult<std::int64_t> {
            auto v = NT_TRY(row.get<std::optional<std::int64_t>>(0));
            return v.value_or(0);
        });
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
        return r ? *r : 0;
    }
    std::vector<std::int64_t> ids(const std::string& sql) {
        auto st = c.prepare(sql);
        EXPECT_TRUE(st) << sql;
        auto r = st->query_all([](const db::Row& row) { return row.get<std::int64_t>(0); });
        return r ? *r : std::vector<std::int64_t>{};
    }
    // Draws only when there is a row to choose, so the sequence of random numbers depends on what
    // the libraries hold as well as on the seed.
    std::optional<std::int64_t> any(Rng& rng, const std::string& sql) {
        const auto all = ids(sql);
        if (all.empty())
            return std::nullopt;
        return all[static_cast<std::size_t>(pick(rng, static_cast<int>(all.size())))];
    }
    // Sets the time that later stamps on this connection read, until the next call. A failing
    // ASSERT leaves only this function; the caller goes on.
    void set_wall(std::int64_t ms) {
        auto r = c.exec_batch("SELECT nt_sync_control('wall', " + std::to_string(ms) + ")");
        ASSERT_TRUE(r) << r.error().message;
    }

    // Logs every clock of this replica's own origin stamped since the last call, with the
    // value the field holds now.
    void log_new_clocks(Model& model) {
        // sync_origins maps a replica's UUID to a small integer local to this library. Filtering
        // by it keeps changes received from peers out of the log, since their makers log them.
        // Reading the current value is right only if this runs before the field changes again,
        // hence the call after every operation.
        const auto origin = number("SELECT id FROM sync_origins WHERE origin = '" + id + "'");
        const auto counter_sql = std::to_string(static_cast<std::int64_t>(seen_counter));
        // Joins hlc, replica and counter in the form ClockText::parse reads, so that check_dump
        // can compare the text with the clock in the dump.
        auto st = c.prepare("SELECT entity, row, field, hlc || ':' || ?1 || ':' || counter, counter "
                            "FROM sync_clock WHERE origin = ?2 AND counter > ?3");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind_all(id, origin, static_cast<std::int64_t>(seen_counter)));
        struct Row {
            std::int64_t entity, row, field;
            std::string clock;
            std::int64_t counter;
        };
        auto rows = st->query_all([](const db::Row& r) -> db::DbResult<Row> {
            return Row{NT_TRY(r.get<std::int64_t>(0)), NT_TRY(r.get<std::int64_t>(1)),
                       NT_TRY(r.get<std::int64_t>(2)), NT_TRY(r.get<std::string>(3)),
                       NT_TRY(r.get<std::int64_t>(4))};
        });
        ASSERT_TRUE(rows);
        // The new high mark is collected apart and stored only at the end, because the query on
        // tombstones below still needs the old one.
        std::uint64_t top = seen_counter;
        for (const auto& r : *rows) {
            top = std::max(top, static_cast<std::uint64_t>(r.counter));
            // For a link, row is the bookmark's id and field the tag's id. Both are turned into
            // uids because row ids differ between replicas. A missing row in bookmark_tags is an
            // edit too, and is logged as "absent".
            if (r.entity == 3) {
                const auto text = [&](const std::string& sql) {
                    auto v = c.query_row(sql, [](const db::Row& row) { return row.get<std::string>(0); });
                    return v ? *v : std::string();
                };
                const auto b = text("SELECT uid FROM bookmarks WHERE id = " + std::to_string(r.row));
                const auto t = text("SELECT uid FROM tags WHERE id = " + std::to_string(r.field));
                const bool present = number("SELECT count(*) FROM bookmark_tags WHERE bookmark_id = " +
                                            std::to_string(r.row) + " AND tag_id = " +
                                            std::to_string(r.field)) > 0;
                model.log(b + " link " + t, present ? "present" : "absent", r.clock);
                continue;
            }
            // Reads the uid and all fields of the record in one row. The alias x is needed by the
            // subqueries in k_value_sql, which refer to x.parent_id and x.collection_id.
            const auto& values = k_value_sql.at(static_cast<int>(r.entity));
            std::string sql = "SELECT uid";
            for (const auto& v : values)
                sql += ", " + v;
            sql += " FROM " + k_table.at(static_cast<int>(r.entity)) + " x WHERE id = " +
                   std::to_string(r.row);
            auto vst = c.prepare(sql);
            ASSERT_TRUE(vst) << sql;
            auto found = vst->step();
            ASSERT_TRUE(found);
            // The record is gone although its clock remains; its uid comes from the tombstones
            // read further down.
            if (!*found)
                continue;
            const std::string uid(*vst->column_text_view(0));
            model.uids.insert(uid);
            const auto& names = k_field_names.at(static_cast<int>(r.entity));
            // A record clock (-1) stands only for the fields without a clock of their own.
            std::set<std::int64_t> own_clock;
            // Example: a new bookmark has one record clock for its 17 fields. If its title has a
            // clock too, field 1 is in own_clock and the record clock is logged for the other 16.
            // Logging it for the title as well would claim that this clock wrote the present
            // title.
            if (r.field == -1)
                for (const auto f : ids("SELECT field FROM sync_clock WHERE entity = " +
                                        std::to_string(r.entity) + " AND row = " +
                                        std::to_string(r.row) + " AND field >= 0"))
                    own_clock.insert(f);
            for (std::size_t j = 0; j < values.size(); ++j) {
                if (r.field != -1 && r.field != static_cast<std::int64_t>(j))
                    continue;
                if (r.field == -1 && own_clock.contains(static_cast<std::int64_t>(j)))
                    continue;
                // Column 0 is the uid, so field j is in column j + 1.
                model.log(uid + " " + names[j], std::string(*vst->column_text_view(static_cast<int>(j + 1))),
                          r.clock);
            }
        }
        // Deletions carry counters of their own. Their uids are added so that the final check
        // demands a trace of a record that was made and purged between two calls, and the high
        // mark has to pass their counters as well.
        auto tombs = c.prepare("SELECT uid, counter FROM tombstones WHERE origin = ?1 AND counter > ?2");
        ASSERT_TRUE(tombs);
        ASSERT_TRUE(tombs->bind_all(origin, static_cast<std::int64_t>(seen_counter)));
        ASSERT_TRUE(tombs->for_each_row([&](const db::Row& r) -> db::DbResult<void> {
            model.uids.insert(NT_TRY(r.get<std::string>(0)));
            top = std::max(top, static_cast<std::uint64_t>(NT_TRY(r.get<std::int64_t>(1))));
            return {};
        }));
        seen_counter = top;
    }
};

// One extraction from one replica for another, its batches delivered at random.
struct Flight {
    std::size_t from = 0, to = 0;
    // The receiver's version vector at the moment the flight began. It stays fixed for all
    // extractions of the flight, even while the receiver takes in other changes.
    VersionVector peer;
    // The place where the next extraction goes on, taken from the latest batch; empty for the
    // first one.
    std::optional<DeltaResume> resume;
    std::uint64_t budget = 0, limit = 1;
    bool extracted = false;  // the batch with `last` has been made
    std::vector<DeltaBatch> batches;
    // Runs parallel to batches: entry i tells whether batch i has been applied at least once.
    std::vector<bool> applied;
    bool held = false;  // an apply left something unresolved
};

// One seeded history: the constructor sets up the replicas, go() mixes edits with syncs and then
// lets everything travel. Random choices come from rng, in program order. The object must stay
// where it is, because the relay's callback holds a pointer to it.
struct Run {
    std::uint64_t seed;
    int operations;
    Rng rng;
    std::vector<std::unique_ptr<Replica>> replicas;
    Model model;
    std::vector<Flight> flights;
    // The model's time starts at the system's: the libraries were installed under the system
    // clock, and a wall set far below it would be a clock stepping back past the drift limit.
    const std::int64_t base_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    // The true time shared by all replicas. It only moves forward, in tick(); offsets, drift and
    // steps back are applied to the reading of a replica, not to this.
    std::int64_t now_ms = base_ms;
    // Empty while all is well. Whoever returns false sets it first, and run_seed passes it on as
    // the result.
    std::string failure;
    std::size_t applies = 0;
    // The relay loses a batch now and then: its receiver notices and takes the whole
    // extraction again later, so nothing of that flight lands.
    double loss_chance = 0.02;
    std::size_t lost = 0;
    int same_address = 0;  // addresses added on every replica at once

    // With sessions, the replicas sync as devices through the in-memory relay, which loses
    // and swaps frames now and then; without, batches are carried by hand (flights).
    std::unique_ptr<testing::Router> router;
    // Still 0 while the constructor runs; run_seed sets it afterwards, and the relay's callback
    // reads the current value on each call.
    double lie_chance = 0;
    // Edits and syncs of the devices run at the same time: the relay moves at most this many
    // steps between two edits.
    int router_steps = 60;

    Run(std::uint64_t s, int n, int ops, bool sessions = false) : seed(s), operations(ops), rng(s) {
        // One year lies well between the clocks of ordinary edits, which stay near the start, and
        // those of the edit ten years ahead.
        model.ahead_from_ms = static_cast<std::uint64_t>(base_ms + 365 * k_day_ms);
        if (sessions) {
            router = std::make_unique<testing::Router>(s);
            router->describe_outputs = false;
        }
        start(n);
    }

    void start(int n) {
        // Some replicas start from libraries that share addresses and names with others.
        for (int i = 0; i < n; ++i) {
            if (router) {
                const auto d = router->add(static_cast<std::uint8_t>(i + 1));
                auto& lib = router->devices[d]->lib->replica;
                replicas.push_back(std::make_unique<Replica>(lib.c, testing::replica_text(i + 1),
                                                             lib.folder.file("noraltac.db")));
            } else {
                char id[40];
                std::snprintf(id, sizeof id, "5a5a5a5a-0000-4000-8000-%012llx",
                              static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
                replicas.push_back(std::make_unique<Replica>(id));
            }
            auto& r = *replicas.back();
            // Between 10 seconds slow and just under 10 seconds fast, with a clock that runs at
            // 0.9 to 1.1 of the true speed.
            r.wall_offset = pick(rng, 20'000) - 10'000;
            r.drift = 0.9 + 0.2 * std::uniform_real_distribution<double>(0, 1)(rng);
            // Replica 0 starts without these rows. The others, with a chance of 0.6, get up to
            // four addresses from the pool and the same two collections and tag, each under uids
            // of their own, so that the first sync already has records to merge.
            if (i > 0 && chance(rng, 0.6)) {
                for (int k = 0; k < 4; ++k)
                    add_bookmark_sql(r, pick(rng, k_pool_urls));
                for (int k = 0; k < 2; ++k)
                    (void)store::create_collection_checked(r.c, "Shared " + std::to_string(k),
                                                           std::nullopt, std::nullopt, std::nullopt);
                (void)store::get_or_create_tag(r.c, "shared", "2025-01-01T00:00:00.000Z");
            }
            if (!router) {
                // Without a router, the rows above were written before sync was installed, so the
                // baseline has to deal with data that predates it. One transaction holds both
                // steps, so the library isn't committed with only the first of them done.
                ASSERT_TRUE(r.c.exec_batch("BEGIN IMMEDIATE"));
                auto installed = install_sync_replica(r.c, *parse_replica_id(r.id));
                ASSERT_TRUE(installed) << installed.error().message();
                auto baseline = run_sync_baseline(r.c);
                ASSERT_TRUE(baseline) << baseline.error().message();
                ASSERT_TRUE(r.c.exec_batch("COMMIT"));
            }
            // Brings the starting records into the model; without this their uids would go
            // unchecked at the end.
            r.log_new_clocks(model);
        }
        if (router) {
            // The first device is the hub; the others pair with it one by one.
            for (std::size_t i = 0; i < replicas.size(); ++i) {
                // Settling after each connect finishes one pairing before the next device appears,
                // and has the hub in place before the others.
                router->connect(i);
                router->settle();
            }
            for (std::size_t i = 1; i < replicas.size(); ++i)
                if (router->account[router->devices[i]->who.id].status != DeviceStatus::active)
                    failure = "device " + std::to_string(i) + " did not pair";
            // Installed after pairing, so that losses strike only the syncing and not the set-up.
            // It draws from the run's generator, which makes the losses part of the replay.
            router->lie = [this](std::size_t, std::size_t, const std::vector<std::uint8_t>&) {
                if (!chance(rng, lie_chance))
                    return testing::Router::Lie::Pass;
                return chance(rng, 0.5) ? testing::Router::Lie::Drop : testing::Router::Lie::Swap;
            };
        }
    }

    static std::string url_of(int k) {
        return "https://site" + std::to_string(k % 7) + ".example/page/" + std::to_string(k);
    }

    // Writes straight to the table, leaving the stamping to the triggers. If the address is
    // already held, OR IGNORE turns the call into no edit at all, though its random values are
    // drawn regardless.
    void add_bookmark_sql(Replica& r, int k) {
        (void)r.c.execute(
            "INSERT OR IGNORE INTO bookmarks (uid, url, title, domain, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 'site.example', ?4, ?4)",
            random_uid(rng), url_of(k), words(rng, 2), time_text(rng));
    }

    void tick(Replica& r) {
        // Adds 0 to 3 milliseconds, so two operations in a row can share a time.
        now_ms += pick(rng, 4);
        // Now and then every replica reads the same time: ties go to the replica ids.
        const bool tie = chance(rng, 0.1);
        // Only the time since the start is stretched by the drift. With 1,000 ms elapsed, a drift
        // of 1.1 and an offset of -500, the replica reads base_ms + 600.
        auto wall = tie ? now_ms
                        : static_cast<std::int64_t>(static_cast<double>(now_ms - base_ms) * r.drift) +
                              base_ms + r.wall_offset;
        if (r.behind_ticks > 0) {
            --r.behind_ticks;
            wall -= k_day_ms;
        }
        r.set_wall(wall);
    }

    // The library holds one collection name once whatever its letter case.
    std::optional<std::string> collection_name() {
        // "Coll 3" and "COLL 3" are one name to the library, so the spellings provoke clashes that
        // a plain comparison would miss. The first is chosen 70 times in 100. A name is returned
        // on every path, which is why callers dereference the result without a test.
        static const char* const spellings[] = {"Coll ", "coll ", "COLL "};
        return spellings[chance(rng, 0.7) ? 0 : 1 + pick(rng, 2)] + std::to_string(pick(rng, k_pool_names));
    }

    // Tag names as the library makes them, and now and then capitalised as another program
    // or an older version may have written them.
    std::string tag_name(int pool) {
        return (chance(rng, 0.2) ? "Tag" : "tag") + std::to_string(pick(rng, pool));
    }

    // Row ids are local to a library. To touch the same record elsewhere, its uid is read here and
    // looked up there with id_of, which gives nullopt if that replica doesn't hold the record.
    std::optional<std::string> uid_of(Replica& r, const std::string& table, std::int64_t id) {
        auto uid = r.c.query_row("SELECT uid FROM " + table + " WHERE id = ?1",
                                 [](const db::Row& row) { return row.get<std::string>(0); }, id);
        return uid ? std::optional(*uid) : std::nullopt;
    }
    std::optional<std::int64_t> id_of(Replica& r, const std::string& table, const std::string& uid) {
        auto id = r.c.query_row("SELECT id FROM " + table + " WHERE uid = ?1",
                                [](const db::Row& row) { return row.get<std::int64_t>(0); }, uid);
        return id ? std::optional(*id) : std::nullopt;
    }
    // Draws until it meets a different replica, so it needs at least two of them to end.
    Replica& other_than(const Replica& r) {
        for (;;) {
            auto& o = *replicas[static_cast<std::size_t>(pick(rng, static_cast<int>(replicas.size())))];
            if (&o != &r)
                return o;
        }
    }
    // One edit on another replica at about the same time, logged there.
    template <typename F>
    void meanwhile_on(Replica& o, F&& edit) {
        // The other replica's clock is set before its edit and the edit logged right after,
        // because go() does both only for the replica it chose itself.
        tick(o);
        edit(o);
        o.log_new_clocks(model);
    }

    // The cases where replicas meet head on, and clocks that go wrong.
    void hard_case(Replica& r) {
        // Cases 0 to 7 have one chance in ten each; 8 and 9 both fall to the default, the rename
        // in two letter cases.
        switch (pick(rng, 10)) {
            case 0:
                // A feed's address edited, perhaps to one another feed holds elsewhere.
                if (auto f = r.any(rng, "SELECT id FROM feeds"))
                    (void)r.c.execute("UPDATE feeds SET url = ?1 WHERE id = ?2",
                                      "https://feed.example/" + std::to_string(pick(rng, 16)), *f);
                break;
            case 1:
                // A collection put in front of a sibling: position keys between neighbours.
                if (auto cl = r.any(rng, "SELECT id FROM collections")) {
                    // A sibling is chosen first and its parent read from it, so the two arguments
                    // of the move agree. It can turn out to be the moved collection itself, or to
                    // lie beneath it; the result of the move is ignored, so a refusal just means
                    // no edit.
                    const auto before = r.any(rng, "SELECT id FROM collections");
                    const auto parent = r.c.query_row(
                        "SELECT parent_id FROM collections WHERE id = ?1",
                        [](const db::Row& row) { return row.get<std::optional<std::int64_t>>(0); }, *before);
                    (void)store::move_collection_in_tree(r.c, *cl, parent ? *parent : std::nullopt, before);
                }
                break;
            case 2:
                // This replica's clock steps back a day for a while.
                r.behind_ticks = 20 + pick(rng, 200);
                break;
            case 3: {
                // One edit while this replica's clock runs ten years ahead.
                if (auto b = r.any(rng, "SELECT id FROM bookmarks")) {
                    // The wall stays ahead until this replica's next tick sets it again. The clock
                    // stamped here lies beyond ahead_from_ms, so the model leaves the edit out.
                    r.set_wall(now_ms + k_ten_years_ms);
                    edit_bookmark_field(r, *b);
                }
                break;
            }
            case 4: {
                // Purged here while another replica edits it.
                const auto b = r.any(rng, "SELECT id FROM bookmarks WHERE deleted_at IS NOT NULL");
                const auto uid = b ? uid_of(r, "bookmarks", *b) : std::nullopt;
                if (!uid)
                    break;
                // The other replica edits before the purge here, and nothing is exchanged between
                // the two steps. Each side therefore acts without knowledge of the other, and the
                // later syncs have to settle it.
                meanwhile_on(other_than(r), [&](Replica& o) {
                    if (auto there = id_of(o, "bookmarks", *uid))
                        edit_bookmark_field(o, *there);
                });
                (void)store::purge_trashed_bookmarks(r.c, store::PurgeOne{*b});
                break;
            }
            case 5: {
                // Restored here while another replica purges it.
                const auto b = r.any(rng, "SELECT id FROM bookmarks WHERE deleted_at IS NOT NULL");
                const auto uid = b ? uid_of(r, "bookmarks", *b) : std::nullopt;
                if (!uid)
                    break;
                // The other replica may still hold the bookmark as live, so it goes to the trash
                // there before it is purged.
                meanwhile_on(other_than(r), [&](Replica& o) {
                    if (auto there = id_of(o, "bookmarks", *uid)) {
                        (void)store::move_bookmark_to_trash(o.c, *there);
                        (void)store::purge_trashed_bookmarks(o.c, store::PurgeOne{*there});
                    }
                });
                (void)store::restore_bookmark_from_trash(r.c, *b, false);
                break;
            }
            case 6: {
                // The same address added on every replica at once, under uids of their own.
                const std::string url = "https://same.example/" + std::to_string(same_address++);
                for (auto& o : replicas)
                    if (o.get() != &r)
                        meanwhile_on(*o, [&](Replica& each) {
                            (void)each.c.execute(
                                "INSERT OR IGNORE INTO bookmarks (uid, url, title, domain, created_at, "
                                "updated_at) VALUES (?1, ?2, ?3, 'same.example', ?4, ?4)",
                                random_uid(rng), url, words(rng, 2), time_text(rng));
                        });
                (void)r.c.execute(
                    "INSERT OR IGNORE INTO bookmarks (uid, url, title, domain, created_at, updated_at) "
                    "VALUES (?1, ?2, ?3, 'same.example', ?4, ?4)",
                    random_uid(rng), url, words(rng, 2), time_text(rng));
                break;
            }
            case 7: {
                // One tag renamed on every replica at once, each to a name of its choosing.
                const auto t = r.any(rng, "SELECT id FROM tags");
                const auto uid = t ? uid_of(r, "tags", *t) : std::nullopt;
                if (!uid)
                    break;
                for (auto& o : replicas)
                    if (o.get() != &r)
                        meanwhile_on(*o, [&](Replica& each) {
                            (void)each.c.execute("UPDATE tags SET name = ?1 WHERE uid = ?2", tag_name(14), *uid);
                        });
                (void)r.c.execute("UPDATE tags SET name = ?1 WHERE uid = ?2", tag_name(14), *uid);
                break;
            }
            default:
                // A collection named on two replicas at once, in two letter cases.
                if (auto cl = r.any(rng, "SELECT id FROM collections")) {
                    const auto uid = uid_of(r, "collections", *cl);
                    const auto name = *collection_name();
                    if (uid)
                        meanwhile_on(other_than(r), [&](Replica& o) {
                            if (auto there = id_of(o, "collections", *uid))
                                (void)store::rename_collection_checked(o.c, *there, name);
                        });
                    // If the other replica takes "Coll 5", this one takes "COLL 5": the same name
                    // to the library, but two different values for the field.
                    std::string upper = name;
                    for (auto& ch : upper)
                        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    (void)store::rename_collection_checked(r.c, *cl, upper);
                }
                break;
        }
    }

    // Changes one field of a bookmark by plain SQL. deleted_at is absent, as trashing and
    // restoring go through the store's functions. Errors are ignored: an update the library turns
    // down changes nothing and so adds nothing to the log.
    void edit_bookmark_field(Replica& r, std::int64_t b) {
        const auto id = std::to_string(b);
        // A column name can't be bound as a parameter, so it is joined into the statement and must
        // come from the literals below. An empty optional is bound as NULL.
        const auto set = [&](const std::string& column, const std::optional<std::string>& v) {
            (void)r.c.execute("UPDATE bookmarks SET " + column + " = ?1 WHERE id = ?2", v, b);
        };
        switch (pick(rng, 15)) {
            case 0: set("url", url_of(pick(rng, k_pool_urls))); break;
            case 1: set("title", words(rng, 2)); break;
            case 2: set("description", chance(rng, 0.3) ? std::nullopt : std::optional(words(rng, 4))); break;
            case 3: set("image_url", chance(rng, 0.3) ? std::nullopt : std::optional("https://img.example/" + std::to_string(pick(rng, 50)))); break;
            case 4: set("favicon_url", "https://icon.example/" + std::to_string(pick(rng, 50))); break;
            case 5: set("notes", chance(rng, 0.3) ? std::nullopt : std::optional(words(rng, 3))); break;
            case 6: (void)r.c.execute("UPDATE bookmarks SET is_favorite = ?1 WHERE id = ?2", pick(rng, 2), b); break;
            case 7: {
                // Chosen before the chance is drawn, so the generator advances for it even when
                // the bookmark ends up in no collection.
                const auto coll = r.any(rng, "SELECT id FROM collections");
                (void)r.c.execute("UPDATE bookmarks SET collection_id = ?1 WHERE id = ?2",
                                  chance(rng, 0.2) ? std::nullopt : coll, b);
                break;
            }
            case 8: set("triaged_at", chance(rng, 0.3) ? std::nullopt : std::optional(time_text(rng))); break;
            case 9: {
                static const std::vector<std::string> sources = {"app", "chrome", "firefox", "import"};
                set("source", sources[static_cast<std::size_t>(pick(rng, 4))]);
                break;
            }
            case 10: set("source_name", words(rng, 1)); break;
            case 11: set("created_at", time_text(rng)); break;
            case 12: set("reading_at", chance(rng, 0.5) ? std::nullopt : std::optional(time_text(rng))); break;
            // Gives 0, 0.25, 0.5, 0.75 or 1. A double holds these values exactly, so their printed
            // form can't differ between replicas by rounding.
            case 13:
                (void)r.c.execute("UPDATE bookmarks SET reading_progress = ?1 WHERE id = ?2",
                                  pick(rng, 5) / 4.0, b);
                break;
            default: set(chance(rng, 0.5) ? "read_at" : "site_name", chance(rng, 0.3) ? std::nullopt : std::optional(words(rng, 1))); break;
        }
        (void)id;
    }

    void one_operation(Replica& r) {
        // The bands are weights out of 112: 14 for a new bookmark, 26 for a field edit, and so on
        // up to 99, with the last 12 for the hard cases. Each branch ends where the next begins,
        // so widening one narrows its neighbour.
        const int op = pick(rng, 112);
        if (op >= 100) {
            hard_case(r);
        } else if (op < 14) {
            add_bookmark_sql(r, pick(rng, k_pool_urls));
        } else if (op < 40) {
            if (auto b = r.any(rng, "SELECT id FROM bookmarks"))
                edit_bookmark_field(r, *b);
        } else if (op < 45) {
            if (auto b = r.any(rng, "SELECT id FROM bookmarks WHERE deleted_at IS NULL"))
                (void)store::move_bookmark_to_trash(r.c, *b);
        } else if (op < 48) {
            if (auto b = r.any(rng, "SELECT id FROM bookmarks WHERE deleted_at IS NOT NULL"))
                (void)store::restore_bookmark_from_trash(r.c, *b, false);
        } else if (op < 51) {
            if (auto b = r.any(rng, "SELECT id FROM bookmarks WHERE deleted_at IS NOT NULL"))
                (void)store::purge_trashed_bookmarks(r.c, store::PurgeOne{*b});
        } else if (op < 61) {
            if (auto b = r.any(rng, "SELECT id FROM bookmarks")) {
                // Attaching draws from 10 names and renaming from 14, so some names arise only
                // through renames and others come from both sides.
                const auto tag = store::get_or_create_tag(r.c, tag_name(10), "2025-01-01T00:00:00.000Z");
                if (tag)
                    (void)r.c.execute("INSERT OR IGNORE INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2)", *b, *tag);
            }
        } else if (op < 65) {
            // Links are chosen by rowid, as this removes one pair and leaves the bookmark and the
            // tag alone.
            if (auto b = r.any(rng, "SELECT rowid FROM bookmark_tags"))
                (void)r.c.execute("DELETE FROM bookmark_tags WHERE rowid = ?1", *b);
        } else if (op < 68) {
            if (auto t = r.any(rng, "SELECT id FROM tags"))
                (void)r.c.execute("UPDATE tags SET name = ?1 WHERE id = ?2", tag_name(14), *t);
        } else if (op < 69) {
            if (auto t = r.any(rng, "SELECT id FROM tags"))
                (void)r.c.execute("DELETE FROM tags WHERE id = ?1", *t);
        } else if (op < 75) {
            const auto parent = chance(rng, 0.5) ? r.any(rng, "SELECT id FROM collections") : std::nullopt;
            (void)store::create_collection_checked(r.c, *collection_name(), parent, std::nullopt, std::nullopt);
        } else if (op < 78) {
            if (auto cl = r.any(rng, "SELECT id FROM collections"))
                (void)store::rename_collection_checked(r.c, *cl, *collection_name());
        } else if (op < 81) {
            static const std::vector<std::string> colours = {"terracotta", "green", "ochre", "blue", "lilac"};
            static const std::vector<std::string> icons = {"folder", "code", "palette", "star", "heart"};
            if (auto cl = r.any(rng, "SELECT id FROM collections"))
                (void)store::update_collection_style(
                    r.c, *cl,
                    chance(rng, 0.2) ? std::nullopt : std::optional(colours[static_cast<std::size_t>(pick(rng, 5))]),
                    chance(rng, 0.2) ? std::nullopt : std::optional(icons[static_cast<std::size_t>(pick(rng, 5))]));
        } else if (op < 83) {
            if (auto cl = r.any(rng, "SELECT id FROM collections"))
                (void)store::delete_collection_lift_children(r.c, *cl);
        } else if (op < 89) {
            // Moves that are fine here may close a loop with another replica's moves.
            if (auto cl = r.any(rng, "SELECT id FROM collections")) {
                const auto parent = chance(rng, 0.3) ? std::nullopt : r.any(rng, "SELECT id FROM collections");
                (void)store::move_collection_in_tree(r.c, *cl, parent, std::nullopt);
            }
        } else if (op < 93) {
            (void)r.c.execute(
                "INSERT OR IGNORE INTO feeds (uid, url, title, destination, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, 'feeds', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
                random_uid(rng), "https://feed.example/" + std::to_string(pick(rng, 12)), words(rng, 1));
        } else if (op < 96) {
            if (auto f = r.any(rng, "SELECT id FROM feeds"))
                (void)r.c.execute("UPDATE feeds SET title = ?1, destination = ?2 WHERE id = ?3", words(rng, 1),
                                  chance(rng, 0.5) ? "feeds" : "inbox", *f);
        } else if (op < 97) {
            if (auto f = r.any(rng, "SELECT id FROM feeds"))
                (void)r.c.execute("DELETE FROM feeds WHERE id = ?1", *f);
        } else {
            // The same field edited on two replicas at about the same time.
            if (auto b = r.any(rng, "SELECT id FROM bookmarks")) {
                const auto uid = r.c.query_row("SELECT uid FROM bookmarks WHERE id = ?1",
                                               [](const db::Row& row) { return row.get<std::string>(0); }, *b);
                // The loop visits each replica, r among them, and gives each a title of its own;
                // one that lacks the uid updates no row. Each is logged here at once, so the call
                // in go() finds nothing new for r unless something else was stamped.
                for (auto& other : replicas) {
                    if (!uid)
                        break;
                    tick(*other);
                    (void)other->c.execute("UPDATE bookmarks SET title = ?1 WHERE uid = ?2", words(rng, 2), *uid);
                    other->log_new_clocks(model);
                }
            }
        }
    }

    bool apply(Flight& f, std::size_t i) {
        auto& to = *replicas[f.to];
        // A batch may come in any order and more than once, so applying it has to be repeatable;
        // applied[i] is simply set again.
        auto outcome = store::apply_sync_batch_to_library(to.c, f.batches[i].groups);
        if (!outcome) {
            failure = "apply from " + std::to_string(f.from) + " to " + std::to_string(f.to) + ": " +
                      outcome.error().message();
            return false;
        }
        ++applies;
        // Once set, this stays set for the flight, and land() then leaves the receiver's vector
        // alone. A later extraction starts from that lower vector and brings the changes again.
        if (outcome->unresolved != 0)
            f.held = true;
        f.applied[i] = true;
        return true;
    }

    bool extract_more(Flight& f) {
        // The call starts from the vector the flight began with, and the resume point tells how
        // far earlier calls came. Dropping the resume point would begin the extraction anew.
        auto r = collect_changes_since_vector(replicas[f.from]->c, f.peer, f.resume, f.budget, f.limit);
        if (!r) {
            failure = "extraction: " + r.error().message();
            return false;
        }
        for (auto& b : r->batches) {
            // resume and last are read before the batch is moved away. After the loop f.resume
            // belongs to the newest batch.
            f.resume = b.resume;
            f.extracted = f.extracted || b.last;
            f.batches.push_back(std::move(b));
            f.applied.push_back(false);
        }
        return true;
    }

    // Merges `covers` once every batch of a finished extraction went in with nothing held.
    bool land(Flight& f) {
        // True means that nothing failed, not that the flight has landed. Merging sooner would let
        // the receiver claim changes it doesn't have, and its peers would stop sending them.
        // back() has an element here, as extracted is set only when a batch is stored.
        if (!f.extracted || f.held || !std::all_of(f.applied.begin(), f.applied.end(), [](bool a) { return a; }))
            return true;
        auto merged = merge_into_sync_vector(replicas[f.to]->c, f.batches.back().covers);
        if (!merged) {
            failure = "merge covers: " + merged.error().message();
            return false;
        }
        return true;
    }

    bool step_flights() {
        // Several flights are open at a time, so their batches interleave with edits and with each
        // other.
        if (flights.empty() || chance(rng, 0.3)) {
            Flight f;
            f.from = static_cast<std::size_t>(pick(rng, static_cast<int>(replicas.size())));
            // Steps 1 to n - 1 places on from the sender, so the receiver is another replica. With
            // four replicas, sender 2 and a draw of 1, this is (2 + 1 + 1) % 4 = 0.
            f.to = (f.from + 1 + static_cast<std::size_t>(pick(rng, static_cast<int>(replicas.size()) - 1))) % replicas.size();
            auto v = load_sync_vector(replicas[f.to]->c);
            if (!v) {
                failure = "vector: " + v.error().message();
                return false;
            }
            f.peer = *v;
            // Budgets from 0 to 3999 and limits from 1 to 4 cut an extraction into many small
            // batches, giving the random order something to mix.
            f.budget = static_cast<std::uint64_t>(pick(rng, 4000));
            f.limit = static_cast<std::uint64_t>(1 + pick(rng, 4));
            flights.push_back(std::move(f));
            return true;
        }
        auto& f = flights[static_cast<std::size_t>(pick(rng, static_cast<int>(flights.size())))];
        // With batches in hand, it extracts further in 4 of 10 steps and delivers otherwise, so
        // early batches can be applied before the last one exists.
        if (!f.extracted && (f.batches.empty() || chance(rng, 0.4)))
            return extract_more(f);
        if (f.batches.empty())
            return true;
        // Any batch, in any order, now and then one already applied again; now and then one
        // lost on the way, and the flight with it.
        if (chance(rng, loss_chance)) {
            ++lost;
            // The distance from the start of the vector is the index of f. The reference ends with
            // the erase, so the function returns right after it.
            flights.erase(flights.begin() + (&f - flights.data()));
            return true;
        }
        if (!apply(f, static_cast<std::size_t>(pick(rng, static_cast<int>(f.batches.size())))))
            return false;
        if (!land(f))
            return false;
        // In 3 of 10 cases a finished flight stays open, so its batches are applied again after
        // its covers were merged.
        if (f.extracted && std::all_of(f.applied.begin(), f.applied.end(), [](bool a) { return a; }) &&
            chance(rng, 0.7))
            flights.erase(flights.begin() + (&f - flights.data()));
        return true;
    }

    // Every pair in turn, whole extractions in order, until a round changes nothing.
    bool settle() {
        // What these flights carried isn't lost: an unfinished one never merged its covers, so the
        // vectors loaded below still ask for its changes.
        flights.clear();
        for (int round = 0; round < 12; ++round) {
            bool moved = false;
            for (std::size_t a = 0; a < replicas.size(); ++a)
                for (std::size_t b = 0; b < replicas.size(); ++b) {
                    if (a == b)
                        continue;
                    Flight f;
                    f.from = a;
                    f.to = b;
                    // Loaded anew for each pair, so changes that reached b from another replica in
                    // this round are accounted for.
                    f.peer = *load_sync_vector(replicas[b]->c);
                    f.budget = 1 << 16;
                    f.limit = 4;
                    while (!f.extracted)
                        if (!extract_more(f))
                            return false;
                    for (std::size_t i = 0; i < f.batches.size(); ++i) {
                        // Any batch with content counts as movement, and a round in which all
                        // batches were empty proves that no replica has news for another. Changes
                        // pass on from replica to replica, which is why one round may not be
                        // enough.
                        if (!f.batches[i].groups.empty())
                            moved = true;
                        if (!apply(f, i))
                            return false;
                    }
                    if (!land(f))
                        return false;
                }
            if (!moved)
                return true;
        }
        failure = "no quiescence after 12 rounds";
        return false;
    }

    // The devices tell their peers of their changes, or one asks for everything again, and
    // the relay moves a little.
    bool step_sessions() {
        const auto i = static_cast<std::size_t>(pick(rng, static_cast<int>(replicas.size())));
        if (chance(rng, 0.1))
            router->act(i, action::SyncNow{});
        else
            router->act(i, action::LocalChanges{});
        // Between 1 and router_steps steps, so messages are often still under way when the next
        // edit comes.
        router->settle(1 + pick(rng, router_steps));
        return true;
    }

    // Every device online, nothing lost any more, each asking its peers again until a round
    // moves nothing.
    bool settle_sessions() {
        // Without its callback the relay passes on all it gets. This has to come first, or a frame
        // lost in the last round could leave the devices apart.
        router->lie = nullptr;
        for (int round = 0; round < 6; ++round) {
            for (std::size_t i = 0; i < replicas.size(); ++i)
                if (!router->devices[i]->connected)
                    router->connect(i);
            for (std::size_t i = 0; i < replicas.size(); ++i)
                router->act(i, action::SyncNow{});
            router->settle();
            // A breach the relay noted fails the run even if the devices agree in the end.
            if (!router->violations.empty()) {
                failure = "the relay saw: " + router->violations.front();
                return false;
            }
            bool alike = true;
            // Compares each device with device 0, which is enough as equality carries over. A
            // match ends the rounds early.
            const auto content = router->devices[0]->lib->replica.content();
            for (std::size_t i = 1; i < replicas.size(); ++i)
                alike = alike && router->devices[i]->lib->replica.content() == content;
            if (alike)
                return true;
        }
        return true;  // the dumps tell what differs
    }

    bool go() {
        // Problems from the set-up, such as a device that didn't pair, are held in failure until
        // now because a constructor can't return them.
        if (!failure.empty())
            return false;
        for (int i = 0; i < operations; ++i) {
            // About one step in four syncs and the rest edit, so changes pile up between exchanges
            // and conflicts become common.
            if (chance(rng, 0.25)) {
                if (!(router ? step_sessions() : step_flights()))
                    return false;
                continue;
            }
            auto& r = *replicas[static_cast<std::size_t>(pick(rng, static_cast<int>(replicas.size())))];
            // The order is fixed: the clock first, so the edit is stamped with this time, and the
            // log last, while the field still holds what the edit wrote.
            tick(r);
            one_operation(r);
            r.log_new_clocks(model);
        }
        // Every clock reads the model's time again before the end: a replica whose last
        // operation was the edit ten years ahead would otherwise settle with its wall still
        // there, keep the clocks it gave as within its bound and refuse the ones its peers gave
        // that edit; the devices agree on clocks only once such a wall is back.
        for (auto& r : replicas)
            tick(*r);
        return router ? settle_sessions() : settle();
    }
};

// Runs the sqlite3 program on the file, so the dump shows what is committed rather than what the
// connection under test believes. Error output is joined to the text, which lets a failure show
// its reason. The path stands between single quotes and must not contain one.
std::string dump_of(const std::string& path) {
    const std::string query = std::string(NT_SOURCE_DIR) + "/tests/sync/convergence_dump.sql";
    const std::string command = "sqlite3 -readonly '" + path + "' < '" + query + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return "popen failed";
    std::string out;
    char buf[65536];
    while (const auto n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    const int rc = pclose(p);
    // run_seed looks for this prefix; without it, the same error from every replica would look
    // like equal dumps.
    if (rc != 0)
        out = "sqlite3 failed: " + out;
    return out;
}

// Two separators in a row give an empty part, so joining the parts again restores the spaces of a
// value. A separator at the very end adds no part: "a\n" split at '\n' is just "a".
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(text);
    while (std::getline(in, cur, by))
        out.push_back(cur);
    return out;
}

// The checks on one replica's dump (all dumps are equal by then).
std::vector<std::string> check_dump(const std::string& dump, const Model& model, Replica& r) {
    std::vector<std::string> problems;
    std::set<std::string> live, gone_plain;
    std::map<std::string, std::string> merged;
    std::map<std::string, std::string> parent;  // collection uid -> parent uid
    std::set<std::string> gone_uids;
    // Deleted uids are gathered in a pass of their own, because the line of a record that refers
    // to one may come before its tombstone.
    for (const auto& line : split(dump, '\n')) {
        const auto parts = split(line, ' ');
        if (parts.size() > 2 && parts[0] == "gone")
            gone_uids.insert(parts[1]);
    }
    for (const auto& line : split(dump, '\n')) {
        const auto parts = split(line, ' ');
        if (parts.size() < 2)
            continue;
        const auto& kind = parts[0];
        const auto& uid = parts[1];
        if (kind == "gone") {
            // The fourth part of a "gone" line tells a plain deletion from a merge. "merged_into="
            // has 12 characters and the quote is the 13th, so the uid is the 36 characters from
            // position 13.
            const auto m = parts.size() > 3 ? parts[3] : "";
            if (m == "merged_into=NULL")
                gone_plain.insert(uid);
            else if (m.size() > 14)
                merged[uid] = m.substr(13, 36);  // merged_into='uid'
            continue;
        }
        // Links are left to the comparison between the dumps.
        if (kind == "link")
            continue;
        if (!k_entity_of_dump.contains(kind))
            continue;
        live.insert(uid);
        // Each field: name=value@clock; a value never holds a space-free '@' by itself, so
        // the clock is after the last '@'.
        std::string rest;
        // Splitting at spaces also cut up the values, so the fields are joined again and then
        // searched by name.
        for (std::size_t i = 2; i < parts.size(); ++i)
            rest += (i > 2 ? " " : "") + parts[i];
        for (const auto& name : k_field_names.at(k_entity_of_dump.at(kind))) {
            // The first match is taken, and "url=" is also the tail of "image_url=". The dump
            // therefore has to print url ahead of the longer names that end in it.
            const auto at = rest.find(name + "=");
            if (at == std::string::npos)
                continue;
            // The next field starts at " <name>="; find the end of this one by the '@' of a
            // clock (digits, ':', replica) followed by a space or the end.
            auto end = rest.find('@', at);
            while (end != std::string::npos) {
                const auto after = rest.find(' ', end);
                const auto clock = rest.substr(end + 1, after == std::string::npos ? std::string::npos : after - end - 1);
                // A lone "-" marks a field without a clock. In "title='cedar 417'@9:r:7
                // notes=NULL@-" the text after the first '@', up to the space, is 9:r:7; it
                // parses, so the title's value ends there.
                if (clock == "-" || ClockText::parse(clock))
                    break;
                end = rest.find('@', end + 1);
            }
            if (end == std::string::npos)
                continue;
            const auto value = rest.substr(at + name.size() + 1, end - at - name.size() - 1);
            const auto after = rest.find(' ', end);
            const auto clock_text = rest.substr(end + 1, after == std::string::npos ? std::string::npos : after - end - 1);
            // The value is a quoted uid, so position 1 skips the quote.
            if (kind == "collection" && name == "parent" && value != "NULL")
                parent[uid] = value.substr(1, 36);
            const auto it = model.edits.find(uid + " " + name);
            // Without a logged edit there is nothing to predict, for instance when the only clock
            // was one stamped years ahead.
            if (it == model.edits.end())
                continue;
            const Edit* best = nullptr;
            for (const auto& e : it->second)
                if (!best || e.clock.beats(best->clock))
                    best = &e;
            const auto clock = ClockText::parse(clock_text);
            if (!clock) {
                problems.push_back(uid + " " + name + ": no clock, edits were made");
                continue;
            }
            // The same clock means the same edit won, so the value must be the one it wrote. A
            // quoted uid has 38 characters, 36 and two quotes, which keeps NULL and short values
            // out of the exception for references.
            if (clock->text == best->clock.text) {
                // A reference to a record deleted since reads as null under the same clock.
                const bool reference_deleted =
                    value == "NULL" && (name == "parent" || name == "collection") &&
                    best->value.size() == 38 && gone_uids.contains(best->value.substr(1, 36));
                if (value != best->value && !reference_deleted)
                    problems.push_back(uid + " " + name + " = " + value + ", the greatest edit wrote " +
                                       best->value + " at " + best->clock.text);
            } else if (!clock->beats(best->clock)) {
                // Only a clock that doesn't beat the greatest logged edit is a problem, as that
                // edit was lost. A greater one is accepted, because a change from years ahead is
                // taken in under clocks that aren't in the model.
                problems.push_back(uid + " " + name + " holds clock " + clock->text +
                                   ", the greatest edit was " + best->value + " at " + best->clock.text);
            }
        }
    }
    // Each record ever logged has to be accounted for as live, deleted or merged into another;
    // otherwise it vanished without a trace that peers could follow.
    for (const auto& uid : model.uids)
        if (!live.contains(uid) && !gone_plain.contains(uid) && !merged.contains(uid))
            problems.push_back("uid " + uid + " is neither live nor tombstoned");
    for (const auto& uid : live)
        if (gone_plain.contains(uid) || merged.contains(uid))
            problems.push_back("uid " + uid + " is live and tombstoned");
    for (const auto& [uid, into] : merged) {
        std::string at = into;
        int steps = 0;
        // Follows merges from record to record. In a ring the walk stops after 64 steps on a uid
        // that is itself merged, so unless that uid is also live or plainly deleted, the ring is
        // reported as a bad end.
        while (merged.contains(at) && steps < 64) {
            at = merged.at(at);
            ++steps;
        }
        if (!live.contains(at) && !gone_plain.contains(at))
            problems.push_back("merge chain of " + uid + " ends at " + at);
    }
    for (const auto& [uid, p] : parent) {
        std::string at = p;
        int steps = 0;
        // A path without a loop can't take more steps than there are entries. With a under b and b
        // under a there are two entries; from a the walk goes b, a, b, a, and the third step
        // exceeds the two, which shows the loop.
        while (parent.contains(at) && steps <= static_cast<int>(parent.size()))
            at = parent.at(at), ++steps;
        if (steps > static_cast<int>(parent.size()))
            problems.push_back("collection " + uid + " is in a loop");
    }
    // Each query gives 0 when no key is repeated; five bookmarks with four addresses give 1.
    // Collections are compared without regard to letter case, tags with it, so "Tag3" and "tag3"
    // may both exist.
    for (const char* sql : {"SELECT count(*) - count(DISTINCT url) FROM bookmarks",
                            "SELECT count(*) - count(DISTINCT lower(name)) FROM collections",
                            "SELECT count(*) - count(DISTINCT name) FROM tags",
                            "SELECT count(*) - count(DISTINCT url) FROM feeds"})
        if (r.number(sql) != 0)
            problems.push_back(std::string("held twice: ") + sql);
    auto integrity = r.c.query_row("PRAGMA integrity_check", [](const db::Row& row) { return row.get<std::string>(0); });
    if (!integrity || *integrity != "ok")
        problems.push_back("integrity_check: " + (integrity ? *integrity : integrity.error().message));
    if (r.number("SELECT count(*) FROM pragma_foreign_key_check") != 0)
        problems.push_back("foreign_key_check finds rows");
    auto titles = r.c.prepare("SELECT id, title FROM bookmarks");
    std::vector<std::pair<std::int64_t, std::string>> all;
    // The titles are read to the end before the searches begin, so no open statement overlaps with
    // them.
    if (titles)
        (void)titles->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            all.emplace_back(NT_TRY(row.get<std::int64_t>(0)), NT_TRY(row.get<std::string>(1)));
            return {};
        });
    for (const auto& [id, title] : all) {
        // Searches for the whole title as one phrase in the title column, such as title : "cedar
        // kelp 417". Several bookmarks can share a title, so the rowid limits the count to this
        // one, and 1 shows that its index entry kept up with the changes.
        auto found = r.c.query_row(
            "SELECT count(*) FROM bookmarks_search WHERE bookmarks_search MATCH ?1 AND rowid = ?2",
            [](const db::Row& row) { return row.get<std::int64_t>(0); },
            "title : \"" + title + "\"", id);
        if (!found || *found != 1)
            problems.push_back("search does not find \"" + title + "\"");
    }
    return problems;
}

// Runs one seed and returns an empty string on success, else a description of what went wrong. A
// negative lie_chance carries batches by hand; zero or more uses sessions and the relay, so 0
// means a relay that loses nothing.
std::string run_seed(std::uint64_t seed, int replicas, int operations, double lie_chance = -1) {
    // HasFatalFailure covers the whole running test. Without this note of the earlier state, one
    // seed that failed would make each later one look like a failed set-up. The check is needed
    // because an ASSERT inside start() leaves only start().
    const bool failed_before = ::testing::Test::HasFatalFailure();
    Run run(seed, replicas, operations, lie_chance >= 0);
    run.lie_chance = std::max(lie_chance, 0.0);
    if (!failed_before && ::testing::Test::HasFatalFailure())
        return "set-up failed";
    if (!run.go())
        return run.failure;
    // The dumps are taken while run, and with it the folders and connections, still exists.
    const auto first = dump_of(run.replicas[0]->path());
    if (first.rfind("sqlite3 failed", 0) == 0)
        return first;
    for (std::size_t i = 1; i < run.replicas.size(); ++i) {
        const auto other = dump_of(run.replicas[i]->path());
        if (other != first) {
            const auto a = split(first, '\n'), b = split(other, '\n');
            std::string diff;
            int shown = 0;
            // Shows at most six differing lines. They are compared by position, so a line missing
            // on one side makes those after it appear as differences too.
            for (std::size_t k = 0; k < std::max(a.size(), b.size()) && shown < 6; ++k) {
                const auto la = k < a.size() ? a[k] : "(end)";
                const auto lb = k < b.size() ? b[k] : "(end)";
                if (la != lb) {
                    diff += "\n  0: " + la + "\n  " + std::to_string(i) + ": " + lb;
                    ++shown;
                }
            }
            return "dumps of replicas 0 and " + std::to_string(i) + " differ:" + diff;
        }
    }
    const auto problems = check_dump(first, run.model, *run.replicas[0]);
    std::size_t edits = 0;
    for (const auto& [key, list] : run.model.edits)
        edits += list.size();
    // Printed for passing seeds as well, so that a run with few applies or edits can be told from
    // one that tested much.
    std::fprintf(stderr, "seed %llu: %zu replicas, %d operations, %zu applies, %zu batches lost, %d frames "
                 "lost or swapped, %zu logged edits, %zu uids, dump %zu lines\n",
                 static_cast<unsigned long long>(seed), run.replicas.size(), operations, run.applies, run.lost,
                 run.router ? run.router->lies_told : 0, edits, run.model.uids.size(), split(first, '\n').size());
    std::string out;
    for (std::size_t i = 0; i < problems.size() && i < 8; ++i)
        out += (i ? "\n" : "") + problems[i];
    if (problems.size() > 8)
        out += "\n... " + std::to_string(problems.size() - 8) + " more";
    return out;
}

// An unset variable gives the default, but one that is set without digits gives 0, as strtoull
// does.
std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : otherwise;
}

// Batches carried by hand: 3 seeds of 600 operations; the long run 40 seeds of 4,000 and
// three replicas through 10,000 operations under 3 seeds more.
TEST(Convergence, RandomReplicasAgree) {
    // Only the presence of the variable counts, so setting it to 0 turns the long run on as well.
    const bool long_run = std::getenv("NT_CONVERGENCE_LONG") != nullptr;
    struct Seed {
        std::uint64_t seed;
        int replicas, operations;
    };
    std::vector<Seed> seeds;
    if (const char* s = std::getenv("NT_CONVERGENCE_SEED")) {
        const auto seed = std::strtoull(s, nullptr, 10);
        // The number of replicas follows from the seed, 3 to 5 of them: seed 4 gives 3 + 4 % 3 =
        // 4. It uses the same formula as the numbered loop below, as the history depends on the
        // replica count as much as on the seed.
        seeds.push_back({seed, 3 + static_cast<int>(seed % 3),
                         static_cast<int>(env_number("NT_CONVERGENCE_OPS", long_run ? 4000 : 600))});
    } else {
        for (std::uint64_t k = 1; k <= (long_run ? 40u : 3u); ++k)
            seeds.push_back({k, 3 + static_cast<int>(k % 3), long_run ? 4000 : 600});
        if (long_run)
            for (std::uint64_t k = 101; k <= 103; ++k)
                seeds.push_back({k, 3, 10'000});
    }
    for (const auto& s : seeds) {
        const auto result = run_seed(s.seed, s.replicas, s.operations);
        // An EXPECT, so the remaining seeds still run after one has failed.
        EXPECT_EQ(result, "") << "seed " << s.seed << " (" << s.replicas << " replicas, " << s.operations
                              << " operations; replay with NT_CONVERGENCE_SEED=" << s.seed
                              << " NT_CONVERGENCE_OPS=" << s.operations << ")";
    }
}

// Three devices whose sessions sync through the in-memory relay while they edit, the relay
// losing or swapping one frame in a hundred: 1 seed of 1,500 operations; the long run 3 seeds
// of 10,000.
TEST(Convergence, ThroughALyingRelay) {
    const bool long_run = std::getenv("NT_CONVERGENCE_LONG") != nullptr;
    std::vector<std::uint64_t> seeds;
    if (const char* s = std::getenv("NT_CONVERGENCE_SEED"))
        seeds.push_back(std::strtoull(s, nullptr, 10));
    else
        for (std::uint64_t k = 1; k <= (long_run ? 3u : 1u); ++k)
            seeds.push_back(k);
    // Here the number of operations can be set without naming a seed; RandomReplicasAgree reads it
    // only together with one.
    const int operations = static_cast<int>(env_number("NT_CONVERGENCE_OPS", long_run ? 10'000 : 1'500));
    for (const auto seed : seeds) {
        // Any value from 0 up selects sessions; 0.01 is the chance that a frame is dropped or
        // swapped, half of them each way.
        const auto result = run_seed(seed, 3, operations, 0.01);
        EXPECT_EQ(result, "") << "seed " << seed << " (3 devices, " << operations
                              << " operations; replay with NT_CONVERGENCE_SEED=" << seed
                              << " NT_CONVERGENCE_OPS=" << operations << ")";
    }
}

}  // namespace
}  // namespace nt::sync
