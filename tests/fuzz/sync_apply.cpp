// A batch of change groups built from the bytes, applied to a small library by the store's
// batch routine: every batch applies (what cannot be used is skipped, never a failure), the
// library stays sound (integrity and foreign keys), and the same batch applies again.
//
// The bytes are read one after another (0 once they run out):
//   groups: count (byte % 12), then per group: entity (% 5), uid (% 9 of a pool: the small
//   library's own records, uids it has never seen, the replica ids), gone (bit 0; its
//   merged_into % 10 of the pool or none, so also the group's own uid), fields (% 6);
//   per field: name (% the entity's fields, or a pool uid for links, or raw text), value (a
//   JSON value of any kind), clock (hlc and counter from 8 bytes or a picked edge value up
//   to 2^64-1, replica % 3).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "fuzz_target.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "store/sync_batch.hpp"
#include "sync/baseline.hpp"
#include "sync/protocol.hpp"
#include "sync/schema.hpp"

namespace {

namespace fs = std::filesystem;

struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
    std::uint64_t wide() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | next();
        return v;
    }
};

const char* const k_pool[] = {
    "10000000-0000-4000-8000-000000000001",  // collection in the library
    "20000000-0000-4000-8000-000000000001",  // tag in the library
    "30000000-0000-4000-8000-000000000001",  // bookmark in the library
    "30000000-0000-4000-8000-000000000002",  // trashed bookmark in the library
    "40000000-0000-4000-8000-000000000001",  // feed in the library
    "00000000-0000-4000-8000-000000000009",  // never seen, orders first
    "ffffffff-ffff-4fff-bfff-ffffffffffff",  // never seen, orders last
    "5a5a5a5a-0000-4000-8000-000000000001",  // the library's replica
    "5a5a5a5a-0000-4000-8000-000000000002",  // another replica
};
constexpr std::size_t k_pool_size = sizeof k_pool / sizeof k_pool[0];

nt::sync::SyncId pool_uid(std::uint8_t b) {
    return *nt::sync::parse_replica_id(k_pool[b % k_pool_size]);
}

std::uint64_t clock_value(Bytes& in) {
    switch (in.next() % 8) {
        case 0: return 0;
        case 1: return (std::uint64_t{1} << 62) - 1;
        case 2: return std::uint64_t{1} << 62;
        case 3: return std::uint64_t{1} << 63;
        case 4: return std::numeric_limits<std::uint64_t>::max();
        case 5: return (std::uint64_t{1'800'000'000'000} << 16) + in.next();
        default: return in.wide();
    }
}

nlohmann::json value(Bytes& in, int depth = 0) {
    switch (in.next() % (depth < 2 ? 10 : 8)) {
        case 0: return nullptr;
        case 1: return (in.next() & 1) != 0;
        case 2: return static_cast<std::int64_t>(in.wide());
        case 3: return in.wide();
        case 4: {
            double d;
            const auto bits = in.wide();
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        case 5: return static_cast<double>(in.next()) / 255.0;
        case 6: return std::string(k_pool[in.next() % k_pool_size]);
        case 7: {
            std::string s;
            const auto n = in.next() % 24;
            for (int i = 0; i < n; ++i)
                s += static_cast<char>(in.next() % 95 + 32);
            return s;
        }
        case 8: {
            auto a = nlohmann::json::array();
            for (int i = in.next() % 3; i > 0; --i)
                a.push_back(value(in, depth + 1));
            return a;
        }
        default: {
            auto o = nlohmann::json::object();
            for (int i = in.next() % 3; i > 0; --i)
                o["k" + std::to_string(i)] = value(in, depth + 1);
            return o;
        }
    }
}

nt::sync::Clock clock(Bytes& in) {
    nt::sync::Clock c;
    c.hlc = clock_value(in);
    c.replica = *nt::sync::parse_replica_id(k_pool[7 + in.next() % 2]);
    if (in.next() % 3 == 0)
        c.replica = pool_uid(5);
    c.counter = clock_value(in);
    return c;
}

const nt::sync::EntitySpec* spec_of(nt::sync::EntityKind kind) {
    for (const auto* spec : nt::sync::k_entity_specs)
        if (spec->entity == static_cast<int>(kind))
            return spec;
    return nullptr;
}

std::vector<nt::sync::Group> groups_from(Bytes& in) {
    std::vector<nt::sync::Group> out;
    for (int n = in.next() % 12; n > 0; --n) {
        nt::sync::Group g;
        g.entity = static_cast<nt::sync::EntityKind>(in.next() % 5);
        g.uid = pool_uid(in.next());
        const auto flags = in.next();
        if ((flags & 1) != 0) {
            nt::sync::Gone gone{clock(in), std::nullopt};
            const auto into = in.next() % (k_pool_size + 1);
            if (into < k_pool_size)
                gone.merged_into = pool_uid(static_cast<std::uint8_t>(into));
            g.gone = gone;
        }
        const auto* spec = spec_of(g.entity);
        for (int f = in.next() % 6; f > 0; --f) {
            nt::sync::FieldChange change;
            const auto pick = in.next();
            if (g.entity == nt::sync::EntityKind::link || !spec || pick % 8 == 7)
                change.field = pick % 8 == 7 ? "field" + std::to_string(pick) : k_pool[pick % k_pool_size];
            else
                change.field = std::string(spec->wire_names[pick % spec->wire_names.size()]);
            change.value = value(in);
            change.clock = clock(in);
            g.fields.push_back(std::move(change));
        }
        out.push_back(std::move(g));
    }
    return out;
}

// The made folders go when the process ends.
struct Folders {
    std::vector<fs::path> made;
    ~Folders() {
        std::error_code ignored;
        for (const auto& f : made)
            fs::remove_all(f, ignored);
    }
};
Folders& folders() {
    static Folders f;
    return f;
}

nt::db::Connection open_library(const fs::path& folder) {
    auto opened = nt::store::open_library({folder / "noraltac.db", folder / "backups"},
                                          nt::store::library_migrations(), 15,
                                          nt::store::library_sql_hooks());
    NT_FUZZ_CHECK(opened.has_value());
    return std::move(opened->connection);
}

// The small library, made once: two collections (one nested), a tag, a live and a trashed
// bookmark with the tag, a feed, a tombstone; installed as a replica with its baseline.
const fs::path& template_library() {
    static const fs::path path = [] {
        char dir[] = "/tmp/nt-fuzz-sync-apply-XXXXXX";
        NT_FUZZ_CHECK(mkdtemp(dir) != nullptr);
        const fs::path folder(dir);
        folders().made.push_back(folder);
        {
            auto c = open_library(folder);
            NT_FUZZ_CHECK(c.exec_batch(
                               "INSERT INTO collections (id, uid, name, created_at) VALUES (1, "
                               "'10000000-0000-4000-8000-000000000001', 'One', "
                               "'2024-01-01T00:00:00.000Z');"
                               "INSERT INTO collections (id, uid, name, created_at, parent_id) "
                               "VALUES (2, '10000000-0000-4000-8000-000000000002', 'Two', "
                               "'2024-01-01T00:00:00.000Z', 1);"
                               "INSERT INTO tags (id, uid, name, created_at) VALUES (1, "
                               "'20000000-0000-4000-8000-000000000001', 'tag', "
                               "'2024-01-01T00:00:00.000Z');"
                               "INSERT INTO bookmarks (id, uid, url, title, domain, created_at, "
                               "updated_at, collection_id) VALUES (1, "
                               "'30000000-0000-4000-8000-000000000001', 'https://example.com/a', "
                               "'A', 'example.com', '2024-01-01T00:00:00.000Z', "
                               "'2024-01-01T00:00:00.000Z', 2);"
                               "INSERT INTO bookmarks (id, uid, url, title, domain, created_at, "
                               "updated_at, deleted_at) VALUES (2, "
                               "'30000000-0000-4000-8000-000000000002', 'https://example.com/b', "
                               "'B', 'example.com', '2024-01-01T00:00:00.000Z', "
                               "'2024-01-01T00:00:00.000Z', '2024-02-01T00:00:00.000Z');"
                               "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (1, 1), (2, 1);"
                               "INSERT INTO feeds (uid, url, title, destination, created_at, "
                               "updated_at) VALUES ('40000000-0000-4000-8000-000000000001', "
                               "'https://example.com/feed', 'Feed', 'feeds', "
                               "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z');"
                               "INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES "
                               "('30000000-0000-4000-8000-000000000003', 'bookmark', "
                               "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z');")
                              .has_value());
            NT_FUZZ_CHECK(c.exec_batch("BEGIN IMMEDIATE").has_value());
            NT_FUZZ_CHECK(nt::sync::install_sync_replica(c, pool_uid(7)).has_value());
            NT_FUZZ_CHECK(nt::sync::run_sync_baseline(c).has_value());
            NT_FUZZ_CHECK(c.exec_batch("COMMIT").has_value());
            NT_FUZZ_CHECK(c.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
        }
        return folder / "noraltac.db";
    }();
    return path;
}

std::string text_of(nt::db::Connection& c, const char* sql) {
    auto r = c.query_row(sql, [](const nt::db::Row& row) { return row.get<std::string>(0); });
    return r ? *r : std::string("(") + r.error().message + ")";
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    const auto groups = groups_from(in);
    // A fresh copy of the small library for every input.
    static const fs::path work = [] {
        char dir[] = "/tmp/nt-fuzz-sync-apply-work-XXXXXX";
        NT_FUZZ_CHECK(mkdtemp(dir) != nullptr);
        folders().made.push_back(dir);
        return fs::path(dir);
    }();
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(work / (std::string("noraltac.db") + suffix));
    fs::copy_file(template_library(), work / "noraltac.db");
    auto c = open_library(work);
    auto applied = nt::store::apply_sync_batch_to_library(c, groups);
    NT_FUZZ_CHECK(applied.has_value());
    NT_FUZZ_CHECK(text_of(c, "PRAGMA integrity_check") == "ok");
    NT_FUZZ_CHECK(text_of(c, "SELECT CAST(count(*) AS TEXT) FROM pragma_foreign_key_check") == "0");
    NT_FUZZ_CHECK(!c.in_transaction());
    // Applying it again changes nothing that fails either.
    NT_FUZZ_CHECK(nt::store::apply_sync_batch_to_library(c, groups).has_value());
    NT_FUZZ_CHECK(text_of(c, "PRAGMA integrity_check") == "ok");
}
