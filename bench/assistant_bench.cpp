// The assistant side's figures beside their bare peers, on the 100,000-bookmark library:
//   assistant_bench generate DIR        the library
//   assistant_bench search DIR          search_bookmarks as the request handler runs it,
//                                       beside the bare get_bookmarks command body for the
//                                       same page (the page query and its reply), same run;
//                                       the target is within 1.3x
//   assistant_bench through SOCKET      search_bookmarks through the running application
//   assistant_bench bundle SERVER OUT   the bundle file of a server program (the peer is
//                                       Python's zipfile, in assistant.py)

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/assistant_requests.hpp"
#include "assistant/mcpb_bundle.hpp"
#include "capture/mcp_settings.hpp"
#include "library_fixture.hpp"
#include "records/bookmark_records.hpp"
#include "relay/app_client.hpp"
#include "store/bookmark_query.hpp"

using namespace nt;
using namespace nt::bench;

namespace {

struct Search {
    const char* label;
    nlohmann::json arguments;
    store::BookmarkQuery query;
};

std::vector<Search> searches() {
    std::vector<Search> out;
    auto q = [](std::optional<std::string> text, bool reading) {
        store::BookmarkQuery query;
        query.search = std::move(text);
        query.only_reading = reading;
        query.limit = 20;
        return query;
    };
    out.push_back({"newest 20", nlohmann::json::object(), q(std::nullopt, false)});
    out.push_back({"words \"guide\"", {{"query", "guide"}}, q("guide", false)});
    out.push_back({"words \"Москва news\"", {{"query", "Москва news"}}, q("Москва news", false)});
    out.push_back({"Reading list", {{"filter", "reading"}}, q(std::nullopt, true)});
    // Named by its name, which is looked up among the collections first.
    store::BookmarkQuery in_collection = q(std::nullopt, false);
    in_collection.collection_id = 3;
    out.push_back({"in collection3 by name", {{"collection", "Collection3"}}, in_collection});
    return out;
}

double report(const std::string& what, std::vector<double> t) {
    const double m = median(t);
    std::printf("%-44s median %8.3f ms  max %8.3f ms  (%zu runs)\n", what.c_str(), m,
                *std::max_element(t.begin(), t.end()), t.size());
    return m;
}

nlohmann::json search_message(const nlohmann::json& arguments) {
    return {{"type", "mcp"}, {"protocol", 2}, {"client", "bench"}, {"tool", "search_bookmarks"},
            {"arguments", arguments}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        die("usage: assistant_bench generate|search DIR | through SOCKET | bundle SERVER OUT");
    const std::string_view mode = argv[1];
    if (mode == "generate") {
        fs::create_directories(argv[2]);
        auto c = open_at(argv[2]);
        generate(c);
        must(capture::save_mcp_access_setting(c, capture::Access::read), "access");
        return 0;
    }
    constexpr int k_runs = 40;
    if (mode == "search") {
        auto c = open_at(argv[2]);
        store::UndoJournal journal;
        for (const auto& s : searches()) {
            std::vector<double> tool, bare;
            for (int i = 0; i < k_runs; ++i) {
                auto start = Clock::now();
                const auto done = assistant::handle_assistant_tool_request(
                    c, journal, search_message(s.arguments), std::chrono::system_clock::now());
                tool.push_back(ms_since(start));
                if (done.reply.find("\"result\"") == std::string::npos)
                    die("search failed: " + done.reply);
                // What the get_bookmarks command does for the same page.
                start = Clock::now();
                auto page = must(store::query_bookmark_page(c, s.query), "page");
                const std::string text = records::respond_bookmark_page(page);
                bare.push_back(ms_since(start));
                if (text.empty())
                    die("empty page");
            }
            const double a = report(std::string("search_bookmarks ") + s.label, tool);
            const double b = report(std::string("peer: get_bookmarks ") + s.label, bare);
            std::printf("%-44s %.2fx (target: within 1.3x)\n", "  ratio", a / b);
        }
        return 0;
    }
    if (mode == "through") {
        const fs::path socket = argv[2];
        for (const auto& s : searches()) {
            std::vector<double> t;
            for (int i = 0; i < k_runs; ++i) {
                const auto start = Clock::now();
                auto r = relay::request_app_at(
                    socket, {{"caller", "mcp"}, {"message", search_message(s.arguments)}});
                t.push_back(ms_since(start));
                if (!r || !r->contains("result"))
                    die("search through the socket failed");
            }
            report(std::string("search_bookmarks via the socket ") + s.label, t);
        }
        return 0;
    }
    if (mode == "bundle" && argc == 4) {
        std::vector<double> t;
        for (int i = 0; i < 10; ++i) {
            const auto start = Clock::now();
            auto built = assistant::build_mcpb_bundle(argv[2], argv[3]);
            t.push_back(ms_since(start));
            if (!built)
                die("bundle: " + built.error());
        }
        report("bundle file", t);
        return 0;
    }
    die("unknown mode");
}
