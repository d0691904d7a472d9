// Shareable lists: reading a 2 MiB list of 5,000 links beside the bare JSON parse of the same
// text, its preview and its import against the 100,000-bookmark library beside the same
// inserts and tag links done bare in one transaction, and a list built from 5,000 bookmarks.
//
//     lists_bench            every figure, one "name value" line each

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_read.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "core/url/domain.hpp"
#include "library_fixture.hpp"
#include "lists/bundle.hpp"
#include "lists/format.hpp"
#include "lists/import.hpp"
#include "lists/preview.hpp"
#include "store/tags.hpp"
#include "store/url_key.hpp"

namespace {

using namespace nt;
using nt::bench::Clock;
using nt::bench::ms_since;
using nt::bench::must;
namespace fs = std::filesystem;

// Builds one list text in memory and uses it for every list reading, preview and import figure,
// while the bundle figure draws on bookmarks of the generated library. The base library is
// generated once, checkpointed and closed, then opened again for the preview and bundle
// measurements. Imports change the library, so each timed import and each bare peer works on its
// own copy of that base. Repeated operations report their fastest run, and a step that fails ends
// the benchmark rather than yielding a figure.
constexpr int k_links = 5000;
constexpr int k_runs = 5;

// 5,000 links, half of them already in the generated library, padded to just under 2 MiB.
std::string make_list_text(std::size_t description_chars) {
    const char* domains[] = {"example.com", "www.example.org", "ёлка.рф",  "news.site",
                             "blog.io",     "docs.dev",        "shop.net", "video.tv"};
    nlohmann::json items = nlohmann::json::array();
    for (int i = 1; i <= k_links; ++i) {
        // Even positions get ids up to 5000 * 17 = 85000, inside the 100,000 generated bookmarks,
        // and odd ones get ids past 200000, outside them. Position 2 gives id 34, and 34 % 8 = 2
        // selects the third domain; position 3 gives 200003.
        const int id = i % 2 == 0 ? i * 17 : 200000 + i;
        nlohmann::json link{{"type", "link"},
                            {"url", "https://" + std::string(domains[id % 8]) + "/" + std::to_string(id)},
                            {"title", "Link number " + std::to_string(i) + " with a title"},
                            {"description", std::string(description_chars, 'd')},
                            {"tags", {"news", "tag" + std::to_string(i % 30)}}};
        items.push_back(std::move(link));
    }
    nlohmann::json doc{{"format", "noral"}, {"app", "tac"},  {"kind", "list"},
                       {"version", "1.0"},  {"title", "Big"}, {"items", std::move(items)}};
    std::string text = doc.dump(1);
    // An empty string tells the caller that these descriptions are too long and a shorter length
    // has to be tried.
    if (text.size() >= lists::k_max_list_bytes)
        return {};
    // The spaces go just before the closing brace, where JSON allows whitespace, so the document
    // still parses. The result is exactly one byte below the limit, whatever the length before.
    text.insert(text.size() - 1, std::string(lists::k_max_list_bytes - 1 - text.size(), ' '));
    return text;
}

template <typename F>
double best_ms(F&& f, int runs = k_runs) {
    // Starts above any real time so that the first run replaces it. The minimum is kept because
    // disturbance from other work only adds time.
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, ms_since(start));
    }
    return best;
}

// A fresh copy of the generated library for every import run.
db::Connection copy_of(const fs::path& from, const fs::path& to) {
    // Clearing the target first removes the links a previous run added, which would otherwise be
    // found as already present.
    fs::remove_all(to);
    fs::create_directories(to);
    // Only the main database file is copied, so everything must already have been moved into it
    // from the write-ahead log.
    fs::copy_file(from / "noraltac.db", to / "noraltac.db");
    return bench::open_at(to);
}

}  // namespace

int main() {
    // The longest descriptions that keep the whole text within 2 MiB.
    std::string text;
    // Tries 400 characters, then 390, and so on, stopping at the first text that fits. As 400 is a
    // multiple of 10, the unsigned counter lands exactly on 0 and cannot wrap.
    for (std::size_t chars = 400; text.empty() && chars > 0; chars -= 10)
        text = make_list_text(chars);
    std::printf("list_bytes %zu\n", text.size());
    const double parse = best_ms([&] {
        if (!lists::parse_list_file(text))
            bench::die("the list was refused");
    });
    // Uses the list reader's own depth limit, so both sides parse under the same bound.
    const double bare_parse = best_ms([&] {
        if (!json::parse_json_to_depth(text, lists::k_max_list_depth))
            bench::die("bare parse failed");
    });
    std::printf("parse_list_file_ms %.2f\nbare_json_parse_ms %.2f\n", parse, bare_parse);

    const fs::path root = fs::temp_directory_path() / ("nt-lists-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "base");
    {
        auto c = bench::open_at(root / "base");
        bench::generate(c);
        // Moves the log's content into the main file and empties the log, which copy_of relies on.
        must(c.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    }
    // The dereference rests on the timed runs above, which end the program if this same text is
    // refused.
    const auto list = *lists::parse_list_file(text);
    {
        auto c = bench::open_at(root / "base");
        const double preview = best_ms([&] { must(lists::build_list_preview(c, list, "bench"), "preview"); });
        // The peer: the same exact-address lookups, bare.
        const double bare_lookups = best_ms([&] {
            // Preparing is part of the timed work, but happens once per run and not once per link.
            auto st = must(c.prepare("SELECT id, deleted_at IS NOT NULL FROM bookmarks WHERE url = ?1"), "prepare");
            for (const auto& link : list.links) {
                must(st.bind_all(link.url), "bind");
                must(st.query_optional([](const db::Row& r) { return r.get<std::int64_t>(0); }), "lookup");
            }
        });
        std::printf("preview_5000_against_100000_ms %.2f\nbare_lookups_5000_ms %.2f\n", preview, bare_lookups);

        records::BundleModel model;
        model.title = "Bench";
        model.feeds_section = "Feeds";
        model.links_word = "links";
        records::BundleSection section;
        section.name = "All";
        section.origin = {records::BundleOrigin::Links{}};
        // Takes every seventh bookmark: 1, 8, 15 and so on up to 1 + 4999 * 7 = 34994, which
        // spreads the reads yet stays within the library's 100,000 rows.
        for (int id = 1; section.items.size() < k_links; id += 7)
            section.items.push_back({records::BundleItem::Bookmark{id, false}});
        model.sections.push_back(std::move(section));
        const double bundle = best_ms([&] {
            must(lists::build_list_bundle(c, model, {}, "Noral Tac 0", "en", "2024-01-01"), "bundle");
        });
        // The peer: the row and the tags of each bookmark read bare.
        const double bare_reads = best_ms([&] {
            auto row = must(c.prepare("SELECT url, title, description, notes FROM bookmarks WHERE id = ?1 AND "
                                      "deleted_at IS NULL"),
                            "prepare");
            auto tags = must(c.prepare("SELECT t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id WHERE "
                                       "bt.bookmark_id = ?1 ORDER BY t.name"),
                             "prepare");
            // Walks the same ids the bundle was built from, so both figures cover the same
            // bookmarks.
            for (const auto& item : model.sections[0].items) {
                const auto id = std::get<records::BundleItem::Bookmark>(item.value).id;
                must(row.bind_all(id), "bind");
                must(row.query_optional([](const db::Row& r) { return r.get<std::string>(0); }), "row");
                must(tags.bind_all(id), "bind");
                must(tags.for_each_row([](const db::Row&) {}), "tags");
            }
        });
        std::printf("build_bundle_5000_ms %.2f\nbare_bookmark_reads_5000_ms %.2f\n", bundle, bare_reads);
    }

    records::ListImportOptions options;
    options.collection = {records::ListCollection::New{"Imported"}};
    options.sections_as_tags = true;
    double import = 1e300;
    double bare = 1e300;
    // Both sides start from a fresh copy in each round. On a shared one, the second would find the
    // first one's links present and have almost nothing to insert.
    for (int run = 0; run < 3; ++run) {
        {
            // The copy is made before the clock starts, so file copying is not counted.
            auto c = copy_of(root / "base", root / "run");
            const auto start = Clock::now();
            auto done = must(lists::import_list_into_library(c, list, options, nullptr), "import");
            import = std::min(import, ms_since(start));
            // An import that added nothing would give a fast but meaningless time.
            if (done.report.added == 0)
                bench::die("nothing imported");
        }
        {
            // The peer: the rows the import adds, inserted and tagged directly.
            auto c = copy_of(root / "base", root / "run");
            const std::string now = "2024-01-01T00:00:00.000Z";
            const auto start = Clock::now();
            auto tx = must(db::Transaction::begin(c), "begin");
            auto exists = must(c.prepare("SELECT id FROM bookmarks WHERE url = ?1"), "prepare");
            auto insert = must(c.prepare("INSERT INTO bookmarks (uid, url, title, description, domain, collection_id, "
                                         "source, source_name, created_at, updated_at, triaged_at, url_key) VALUES "
                                         "(?1, ?2, ?3, ?4, ?5, NULL, 'list', 'Big', ?6, ?6, ?6, ?7)"),
                               "prepare");
            for (const auto& link : list.links) {
                // The lookup runs inside the open transaction and so also sees rows inserted
                // earlier in this loop, which means a repeated address would be skipped too.
                must(exists.bind_all(link.url), "bind");
                if (must(exists.query_optional([](const db::Row& r) { return r.get<std::int64_t>(0); }), "exists"))
                    continue;
                // A link without a title is stored under its address. The one time bound as ?6
                // fills the created, updated and triaged columns.
                must(insert.bind_all(new_uuid_text(), link.url, link.title.value_or(link.url), link.description,
                                     url::domain_of_url(link.url), now, store::compute_url_key(link.url)),
                     "bind");
                must(insert.execute(), "insert");
                // The row id has to be read straight after the bookmark's insert, since a later
                // insert on this connection would change it.
                must(store::add_tag_to_bookmark(c, c.last_insert_rowid(), link.tags, now), "tags");
            }
            // The commit is timed as well, because writing the transaction out is part of the cost
            // being compared.
            must(tx.commit(), "commit");
            bare = std::min(bare, ms_since(start));
        }
    }
    std::printf("import_5000_into_100000_ms %.1f\nbare_inserts_and_tags_ms %.1f\n", import, bare);
    fs::remove_all(root);
    return 0;
}
