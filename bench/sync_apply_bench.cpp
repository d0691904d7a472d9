// Applying sync batches, each figure beside its bare peer:
//  - 10,000 new bookmarks with 3 tag links each in one batch, against bare INSERTs of the
//    same rows and links (capture triggers on, search index paused and caught up, one
//    transaction);
//  - 10,000 one-field edits in one batch, against bare UPDATEs of the same field, and 10,000
//    six-field edits against one bare UPDATE a bookmark of the same six fields;
//  - a first sync end to end (extraction at 2 MiB and 4 batches a call, every batch applied,
//    covers merged) at 10k, 50k and 100k bookmarks, per bookmark;
//  - the largest batch the session hands over (about 110,000 groups): time and peak memory.
//
// With "largest" only the last runs, in a process of its own, so that its peak is its own;
// with "first-sync N" only the first sync at N bookmarks (for profiling); with "edits" only
// the edits.

#include <cstdio>
#include <malloc.h>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "store/search_index.hpp"
#include "store/sync_batch.hpp"
#include "sync/store.hpp"
#include "sync_fixture.hpp"

namespace nt::bench {
namespace {

const sync::ReplicaId k_receiver = *sync::parse_replica_id("7c1d0e2f-3a4b-4c5d-8e6f-aabbccddeeff");

// Every change of the library as groups, in one list.
std::vector<sync::Group> all_groups(db::Connection& c) {
    std::vector<sync::Group> out;
    std::optional<sync::DeltaResume> resume;
    for (;;) {
        auto r = sync::collect_changes_since_vector(c, {}, resume, 64u << 20, 64);
        if (!r)
            die(r.error().message());
        for (auto& b : r->batches) {
            for (auto& g : b.groups)
                out.push_back(std::move(g));
            resume = b.resume;
            if (b.last)
                return out;
        }
    }
}

void apply_or_die(db::Connection& c, const std::vector<sync::Group>& groups) {
    auto r = store::apply_sync_batch_to_library(c, groups);
    if (!r)
        die("apply: " + r.error().message());
    if (r->unresolved != 0)
        die("apply left " + std::to_string(r->unresolved) + " unresolved");
}

struct Source {
    TempDir dir;
    db::Connection c;
    std::vector<sync::Group> groups;
    Source(int bookmarks, int links_per, int collections, int tags) : c(open_at(dir.path)) {
        generate(c, bookmarks, links_per, collections, tags, 0);
        install(c);
        groups = all_groups(c);

    }
};

struct Receiver {
    TempDir dir;
    db::Connection c;
    Receiver() : c(open_at(dir.path)) { install(c, k_receiver); }
};

// The same rows and links written by plain statements into an installed library.
double bare_inserts(const std::vector<sync::Group>& groups) {
    Receiver r;
    auto& c = r.c;
    const auto start = Clock::now();
    must(c.exec_batch("BEGIN"), "begin");
    auto pause = must(store::pause_search_index(c), "pause");
    auto coll = must(c.prepare("INSERT INTO collections (uid, name, created_at) VALUES (?1, ?2, "
                               "'2024-01-01T00:00:00.000Z')"),
                     "p");
    auto tag = must(c.prepare("INSERT INTO tags (uid, name, created_at) VALUES (?1, ?2, "
                              "'2024-01-01T00:00:00.000Z')"),
                    "p");
    auto bm = must(c.prepare("INSERT INTO bookmarks (uid, url, title, description, domain, "
                             "is_favorite, collection_id, created_at, updated_at, deleted_at, "
                             "notes, reading_progress) VALUES (?1, ?2, ?3, ?4, 'example.com', ?5, "
                             "(SELECT id FROM collections WHERE uid = ?6), ?7, ?7, ?8, ?9, ?10)"),
                   "p");
    auto link = must(c.prepare("INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT b.id, t.id "
                               "FROM bookmarks b, tags t WHERE b.uid = ?1 AND t.uid = ?2"),
                     "p");
    const auto text = [](const sync::Group& g, const char* field) -> std::optional<std::string> {
        for (const auto& f : g.fields)
            if (f.field == field && f.value.is_string())
                return std::string(f.value.text());
        return std::nullopt;
    };
    const auto number = [](const sync::Group& g, const char* field) -> double {
        for (const auto& f : g.fields)
            if (f.field == field && f.value.is_number())
                return f.value.number();
        return 0;
    };
    const auto flag = [](const sync::Group& g, const char* field) -> std::int64_t {
        for (const auto& f : g.fields)
            if (f.field == field && f.value.is_boolean())
                return f.value.boolean() ? 1 : 0;
        return 0;
    };
    for (const auto& g : groups) {
        if (g.gone)
            continue;  // the generated library's one tombstone
        const auto uid = sync::replica_id_text(g.uid);
        switch (g.entity) {
            // The bound texts must outlive the statement's run: they are kept here.
            case sync::EntityKind::collection: {
                const auto name = text(g, "name");
                must(coll.bind_all(uid, *name), "bind");
                must(coll.execute(), "collection");
                coll.reset();
                break;
            }
            case sync::EntityKind::tag: {
                const auto name = text(g, "name");
                must(tag.bind_all(uid, *name), "bind");
                must(tag.execute(), "tag");
                tag.reset();
                break;
            }
            case sync::EntityKind::bookmark: {
                const auto url = text(g, "url"), title = text(g, "title"),
                           description = text(g, "description"), collection = text(g, "collection"),
                           created = text(g, "created_at"), deleted = text(g, "deleted_at"),
                           notes = text(g, "notes");
                must(bm.bind_all(uid, *url, *title, description, flag(g, "is_favorite"), collection,
                                 *created, deleted, notes, number(g, "reading_progress")),
                     "bind");
                must(bm.execute(), "bookmark");
                bm.reset();
                break;
            }
            case sync::EntityKind::link:
                for (const auto& f : g.fields) {
                    must(link.bind_all(uid, f.field), "bind");
                    must(link.execute(), "link");
                    link.reset();
                }
                break;
            default:
                break;
        }
    }
    must(store::resume_search_index(std::move(pause), c), "catch up after the bare inserts");
    must(c.exec_batch("COMMIT"), "commit");
    return ms_since(start);
}

void new_bookmarks() {
    Source source(10000, 3, 50, 100);
    std::vector<double> ours, peer;
    for (int run = 0; run < 3; ++run) {
        Receiver r;
        const auto start = Clock::now();
        apply_or_die(r.c, source.groups);
        ours.push_back(ms_since(start));
        if (run == 0) {
            const auto n = must(r.c.query_row("SELECT count(*) FROM bookmark_tags",
                                              [](const db::Row& row) { return row.get<std::int64_t>(0); }),
                                "count");
            if (n != 30000)
                die("the batch made " + std::to_string(n) + " links");
        }
        peer.push_back(bare_inserts(source.groups));
    }
    std::printf("10,000 new bookmarks (30,000 links) in one batch: %.0f ms; bare INSERTs %.0f ms "
                "(%.2fx)\n",
                median(ours), median(peer), median(ours) / median(peer));
}

// Edits made at the source, so that they come with clocks that win, applied to a peer that
// has all of the creation and lacks only them; beside the same fields written by one plain
// UPDATE a bookmark on the same library. `edit` is the source's statement, `bare` the peer's
// (?1 the uid, then the edited fields in wire order).
void edits(const char* name, const char* edit, const char* bare, std::size_t fields) {
    Source source(10000, 0, 10, 10);
    const auto created = sync::load_sync_vector(source.c);
    if (!created)
        die(created.error().message());
    must(source.c.exec_batch(edit), "edit");
    std::vector<sync::Group> edits;
    std::optional<sync::DeltaResume> resume;
    for (bool over = false; !over;) {
        auto d = sync::collect_changes_since_vector(source.c, *created, resume, 64u << 20, 64);
        if (!d)
            die(d.error().message());
        for (auto& b : d->batches) {
            for (auto& g : b.groups)
                edits.push_back(std::move(g));
            resume = b.resume;
            over = over || b.last;
        }
    }
    if (edits.size() != 10000)
        die("expected 10,000 edit groups, got " + std::to_string(edits.size()));
    for (const auto& g : edits)
        if (g.fields.size() != fields)
            die("an edit group has " + std::to_string(g.fields.size()) + " fields");
    std::vector<double> ours, peer;
    for (int run = 0; run < 3; ++run) {
        Receiver r;
        apply_or_die(r.c, source.groups);
        auto start = Clock::now();
        apply_or_die(r.c, edits);
        ours.push_back(ms_since(start));

        // The bare peer: the same fields written by plain UPDATEs, on the same library.
        must(r.c.exec_batch("BEGIN"), "begin");
        auto pause = must(store::pause_search_index(r.c), "pause");
        auto up = must(r.c.prepare(bare), "p");
        start = Clock::now();
        for (const auto& g : edits) {
            up.clear_bindings();
            must(up.bind(1, sync::replica_id_text(g.uid)), "bind");
            int index = 1;
            for (const auto& f : g.fields) {
                const auto& v = f.value;
                if (v.is_string())
                    must(up.bind(++index, std::string(v.text()) + " again"), "bind");
                else if (v.is_boolean())
                    must(up.bind(++index, std::int64_t{v.boolean() ? 0 : 1}), "bind");
                else if (v.is_number())
                    must(up.bind(++index, v.number() / 2), "bind");
                else
                    ++index;
            }
            must(up.execute(), "update");
            up.reset();
        }
        must(store::resume_search_index(std::move(pause), r.c), "catch up after the bare updates");
        must(r.c.exec_batch("COMMIT"), "commit");
        peer.push_back(ms_since(start));
    }
    std::printf("10,000 %s in one batch: %.0f ms; bare UPDATEs %.0f ms (%.2fx)\n", name,
                median(ours), median(peer), median(ours) / median(peer));
}

void one_field_edits() {
    edits("one-field edits", "UPDATE bookmarks SET title = title || ' edited'",
          "UPDATE bookmarks SET title = ?2 WHERE uid = ?1", 1);
}

// Most fields of each bookmark at once, as a bulk change or a restore on another device
// sends them.
void many_field_edits() {
    edits("six-field edits",
          "UPDATE bookmarks SET title = title || ' edited', description = 'Another description ' "
          "|| id, notes = 'other notes ' || id, is_favorite = 1 - is_favorite, "
          "source = 'source ' || id, reading_progress = 0.3",
          "UPDATE bookmarks SET title = ?2, description = ?3, notes = ?4, is_favorite = ?5, "
          "source = ?6, reading_progress = ?7 WHERE uid = ?1",
          6);
}

void first_sync(std::vector<int> sizes = {10000, 50000, 100000}) {
    double per_10k = 0;
    for (const int size : sizes) {
        TempDir dir;
        auto a = open_at(dir.path);
        generate(a, size, 3, 500, 2000, size / 10);
        install(a);
        Receiver b;
        const auto start = Clock::now();
        const auto peer = *sync::load_sync_vector(b.c);
        std::optional<sync::DeltaResume> resume;
        std::size_t batches = 0;
        for (bool over = false; !over;) {
            auto r = sync::collect_changes_since_vector(a, peer, resume, 2u << 20, 4);
            if (!r)
                die(r.error().message());
            for (auto& batch : r->batches) {
                apply_or_die(b.c, batch.groups);
                ++batches;
                resume = batch.resume;
                if (batch.last) {
                    if (!sync::merge_into_sync_vector(b.c, batch.covers))
                        die("covers");
                    over = true;
                }
            }
        }
        const double ms = ms_since(start);
        const double per = ms * 1000.0 / size;
        if (size == 10000)
            per_10k = per;
        std::printf("first sync end to end, %d bookmarks: %.0f ms, %zu batches, %.2f us per "
                    "bookmark (%.2fx of 10k)\n",
                    size, ms, batches, per, per_10k > 0 ? per / per_10k : 1.0);
    }
}

void largest_batch() {
    // 55,000 bookmarks and their link groups: about 110,000 groups in one batch.
    std::vector<sync::Group> groups = Source(55000, 2, 100, 500).groups;
    // The receiving process holds the batch but not the library it came from: the source and
    // what building it freed are given back, and the peak counts from here ("5" resets it).
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    const long before_kib = rss_kib("VmRSS:");
    Receiver r;
    const auto start = Clock::now();
    apply_or_die(r.c, groups);
    const double ms = ms_since(start);
    std::printf("largest batch: %zu groups in %.0f ms; peak resident %.1f MiB with the batch in "
                "memory (%.1f MiB above the batch alone)\n",
                groups.size(), ms, rss_kib("VmHWM:") / 1024.0,
                (rss_kib("VmHWM:") - before_kib) / 1024.0);
}

}  // namespace
}  // namespace nt::bench

int main(int argc, char** argv) {
    using namespace nt::bench;
    if (argc == 3 && std::string(argv[1]) == "first-sync") {
        first_sync({std::atoi(argv[2])});
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "largest") {
        largest_batch();
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "edits") {
        one_field_edits();
        many_field_edits();
        return 0;
    }
    new_bookmarks();
    one_field_edits();
    many_field_edits();
    first_sync();
}
