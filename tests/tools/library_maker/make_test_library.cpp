// Writes the benchmarks' generated library into a data folder for the browser tests and the
// front-end benchmarks: several scripts, tags, collections three deep, Inbox, Reading and
// Trash rows, and times that end now, so the date groups of the view are all filled.
//
// With --hostile it adds a few rows whose texts are markup, bidirectional controls or
// 10,000 characters long, and one imported javascript: address, newest of all. With
// --duplicate-groups N, N pairs of live bookmarks share one address (the second with a
// tracking tag), so the Duplicates page has N groups.
//
//   make_test_library DATA_FOLDER [ROWS] [--hostile] [--duplicate-groups N]

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "store/url_key.hpp"

namespace {

using nt::bench::must;

// Texts a page must show as text and never run, nest or reorder.
void add_hostile_rows(nt::db::Connection& c, int first_id, long newest) {
    const std::string long_title = [] {
        std::string text;
        while (text.size() < 10000)
            text += "Long <b>title</b> ";
        return text.substr(0, 10000);
    }();
    struct Row {
        std::string url, title, notes, tag, site;
    };
    const std::vector<Row> rows = {
        {"https://hostile.example/markup", "<img src=x onerror=\"window.__pwned=1\">Markup title",
         "<script>window.__pwned=2</script>note", "<b>bold-tag</b>", "<i>Site</i>"},
        {"https://hostile.example/bidi", "\u202Egnp.exe\u202C bidi \u2067isolate\u2069",
         "\u202Enote reversed", "\u202Etag", "\u202Esite"},
        {"https://hostile.example/long", long_title, std::string(10000, 'n'), std::string(300, 't'),
         std::string(500, 's')},
        {"javascript:window.__pwned=3", "Imported script address", "", "script-link", ""},
    };
    must(c.execute("INSERT INTO collections (id, uid, name, created_at) VALUES (900, ?1, "
                   "'<img src=x onerror=\"window.__pwned=4\">\u202Ecollection', ?2)",
                   nt::bench::fixture_uid(4, 900), nt::bench::stamp(newest)),
         "hostile collection");
    int id = first_id;
    for (std::size_t i = 0; i < rows.size(); ++i, ++id) {
        const auto& row = rows[i];
        const std::string when = nt::bench::stamp(newest + 1 + static_cast<long>(i));
        must(c.execute("INSERT INTO bookmarks (id, uid, url, title, description, domain, "
                       "is_favorite, collection_id, source, created_at, updated_at, notes, "
                       "site_name, triaged_at) VALUES (?1, ?2, ?3, ?4, ?5, 'hostile.example', 0, "
                       "900, 'import', ?6, ?6, ?7, ?8, ?6)",
                       id, nt::bench::fixture_uid(5, id), row.url, row.title,
                       "<u>description</u> \u202E", when, row.notes, row.site),
             "hostile row");
        must(c.execute("INSERT OR IGNORE INTO tags (uid, name, created_at) VALUES (?1, ?2, ?3)",
                       nt::bench::fixture_uid(6, id), row.tag, when),
             "hostile tag");
        must(c.execute("INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT ?1, id FROM tags "
                       "WHERE name = ?2",
                       id, row.tag),
             "hostile tag link");
    }
}

// Pairs of live bookmarks, each second one saved again with "?utm_source=dup", both with the
// normalised address of the first, as two saves of one page are.
void add_duplicate_groups(nt::db::Connection& c, int groups) {
    auto select = must(c.prepare("SELECT id, url FROM bookmarks WHERE deleted_at IS NULL AND url "
                                 "LIKE 'https://%' ORDER BY id LIMIT ?1"),
                       "prepare");
    must(select.bind_all(2 * groups), "bind");
    struct Live {
        std::int64_t id;
        std::string url;
    };
    std::vector<Live> live;
    while (must(select.step(), "step"))
        live.push_back({must(select.column_int64(0), "id"), must(select.column_text(1), "url")});
    auto update = must(c.prepare("UPDATE bookmarks SET url = ?1, url_key = ?2 WHERE id = ?3"), "prepare");
    for (std::size_t i = 0; i + 1 < live.size(); i += 2) {
        const auto key = nt::store::compute_url_key(live[i].url);
        if (!key)
            continue;
        must(update.bind_all(live[i].url, *key, live[i].id), "bind");
        must(update.execute(), "update");
        must(update.bind_all(live[i].url + "?utm_source=dup", *key, live[i + 1].id), "bind");
        must(update.execute(), "update");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool hostile = false;
    std::erase_if(args, [&](const std::string& a) { return a == "--hostile" && (hostile = true); });
    int duplicate_groups = 0;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--duplicate-groups")
            continue;
        duplicate_groups = std::atoi(args[i + 1].c_str());
        if (duplicate_groups <= 0) {
            std::cerr << "--duplicate-groups takes a positive number\n";
            return 2;
        }
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        break;
    }
    if (args.empty() || args.size() > 2) {
        std::cerr << "usage: make_test_library DATA_FOLDER [ROWS] [--hostile] [--duplicate-groups N]\n";
        return 2;
    }
    const nt::bench::fs::path folder = args[0];
    nt::bench::LibraryShape shape;
    if (args.size() == 2) {
        shape.rows = std::atoi(args[1].c_str());
        if (shape.rows <= 0) {
            std::cerr << "ROWS must be a positive number\n";
            return 2;
        }
    }
    std::error_code ec;
    nt::bench::fs::create_directories(folder, ec);
    if (nt::bench::fs::exists(folder / "noraltac.db")) {
        std::cerr << "a library exists already in " << folder << "\n";
        return 1;
    }
    const long now = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    // The generator's times count from its own epoch (1,700,000,000) in minutes per row.
    shape.time_offset = now - 1'700'000'000L - static_cast<long>(shape.rows) * 60L;
    shape.nested_collections = true;
    shape.trash_within_days = 25;
    auto connection = nt::bench::open_at(folder);
    nt::bench::generate(connection, shape);
    // A library of this size is one in use: the first-run starter set is not offered.
    must(connection.execute("DELETE FROM app_settings WHERE key = 'starter_collections'"),
         "starter set");
    if (duplicate_groups > 0)
        add_duplicate_groups(connection, duplicate_groups);
    if (hostile)
        add_hostile_rows(connection, shape.rows + 1,
                         static_cast<long>(shape.rows) * 60L + shape.time_offset);
    std::cout << "wrote " << shape.rows << " bookmarks to " << (folder / "noraltac.db").string()
              << "\n";
    return 0;
}
