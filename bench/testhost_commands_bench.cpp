// The in-process peer of the host's bookmark listing: `generate DIR` writes the shared
// 100,000-bookmark library into DIR; `pages DIR` times, on that library, what the
// get_bookmarks body and reply do without the host around them: query_bookmark_page and the
// JSON writing of the page, for the first page of the newest order, the title order and a
// search of a word of 3+ characters. Prints "name ms" lines (medians). `bulk DIR` is the
// peer of the host's bulk changes: the same journaled store calls (tag, then trash, of the
// 10,000 newest bookmarks, each with its undo) run in this process; prints "name ms" lines.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "library_fixture.hpp"
#include "records/bookmark_records.hpp"
#include "store/bookmark_query.hpp"
#include "store/bookmark_writes.hpp"
#include "store/undo_journal.hpp"

namespace {

using namespace nt;
using namespace nt::bench;

struct Case {
    const char* name;
    store::BookmarkQuery query;
};

std::vector<Case> cases() {
    store::BookmarkQuery newest;
    store::BookmarkQuery title;
    title.sort = store::BookmarkSort::title;
    store::BookmarkQuery search;
    search.search = "guide";
    return {{"newest", newest}, {"title", title}, {"search_guide", search}};
}

void bulk_peer(db::Connection& c) {
    auto st = must(c.prepare("SELECT id FROM bookmarks WHERE deleted_at IS NULL "
                             "ORDER BY created_at DESC, id DESC LIMIT 10000"),
                   "ids");
    const auto ids = must(st.query_all([](const db::Row& r) { return r.get<std::int64_t>(0); }),
                          "ids");
    store::UndoJournal journal;
    store::BulkChange trash;
    trash.action = store::BulkAction::trash;
    std::vector<double> t[4];
    // Medians of three rounds (each round's undos put the library back, but for a new tag).
    for (int round = 0; round < 3; ++round) {
        store::BulkChange tag;
        tag.action = store::BulkAction::tag;
        tag.name = "benchmark tag peer " + std::to_string(round);
        int at = 0;
        for (const auto* change : {&tag, &trash}) {
            auto start = Clock::now();
            auto done = must(store::bulk_update_recorded(journal, c, ids, *change), "bulk");
            t[at++].push_back(ms_since(start));
            if (done.result.result.bookmarks.size() != ids.size())
                die("the bulk change missed bookmarks");
            start = Clock::now();
            must(store::undo_journal_entry(journal, c, done.command), "undo");
            t[at++].push_back(ms_since(start));
        }
    }
    std::printf("bulk_tag_ms %.1f\nundo_tag_ms %.1f\nbulk_trash_ms %.1f\nundo_trash_ms %.1f\n",
                median(std::move(t[0])), median(std::move(t[1])), median(std::move(t[2])),
                median(std::move(t[3])));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        die("usage: testhost_commands_bench generate|pages|bulk DIR");
    const std::string_view mode = argv[1];
    const fs::path folder = argv[2];
    if (mode == "generate") {
        fs::create_directories(folder);
        auto c = open_at(folder);
        generate(c);
        return 0;
    }
    if (mode == "bulk") {
        auto c = open_at(folder);
        bulk_peer(c);
        return 0;
    }
    if (mode != "pages")
        die("unknown mode");
    auto c = open_at(folder);
    for (const auto& [name, query] : cases()) {
        std::size_t bytes = 0;
        std::vector<double> t;
        for (int i = 0; i < 31; ++i) {
            const auto start = Clock::now();
            auto page = must(store::query_bookmark_page(c, query), "page");
            const std::string json = records::respond_bookmark_page(page);
            t.push_back(ms_since(start));
            bytes = json.size();
        }
        std::printf("%s_ms %.3f bytes %zu\n", name, median(std::move(t)), bytes);
    }
    return 0;
}
