// The in-process peer of the host's bookmark listing: `generate DIR` writes the shared
// 100,000-bookmark library into DIR; `pages DIR` times, on that library, what the
// get_bookmarks body and reply do without the host around them: query_bookmark_page and the
// JSON writing of the page, for the first page of the newest order, the title order and a
// search of a word of 3+ characters. Prints "name ms" lines (medians).

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "library_fixture.hpp"
#include "records/bookmark_records.hpp"
#include "store/bookmark_query.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        die("usage: testhost_commands_bench generate|pages DIR");
    const std::string_view mode = argv[1];
    const fs::path folder = argv[2];
    if (mode == "generate") {
        fs::create_directories(folder);
        auto c = open_at(folder);
        generate(c);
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
