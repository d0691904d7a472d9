// The import of a browser's bookmark file through its command: it writes in one
// transaction on a connection of its own, so the library's other commands answer while it
// runs and see the library as it was until it commits, their writes wait for that commit;
// change capture and sort keys go on as on the library connection; a kill at any moment
// leaves nothing of it.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "commands/bookmark_import.hpp"
#include "commands_fixture.hpp"
#include "core/json_write.hpp"
#include "shell/db_state.hpp"
#include "store/db.hpp"
#include "store/library_state.hpp"
#include "support/import_beside.hpp"
#include "support/self_child.hpp"
#include "sync/baseline.hpp"
#include "sync/schema.hpp"

namespace nt::commands::testing {
namespace {

namespace fs = std::filesystem;

using nt::testing::bookmark_file;

std::string import_args(const std::string& html) {
    std::string args = "{\"htmlContent\":";
    json::write_json_string_value(args, html);
    return args + ",\"toInbox\":false}";
}

class BookmarkImportCommand : public CommandsFixture {};

TEST_F(BookmarkImportCommand, ReadsAnswerWhileItWritesAndSeeNoneOfItBeforeItCommits) {
    add("https://kept.example/", "Kept");
    constexpr int k_links = 2000;
    const std::size_t from =
        start_call("import_html_bookmarks", import_args(bookmark_file(k_links)));
    wait_for_log(from, [](const Logged& e) { return !e.is_answer && e.name == "import-progress"; });

    // The import holds the library's write lock now, not the library lock.
    const auto counts = ok("get_counts");
    EXPECT_EQ(counts["total"], 1);
    const auto page = ok("get_bookmarks", R"({"query":{}})");
    EXPECT_EQ(page["total"], 1);

    auto import_answer = [](const Logged& e) {
        return e.is_answer && e.answer.json.find("\"added\"") != std::string::npos;
    };
    const auto log = wait_for_log(from, import_answer);
    // Both reads answered before the import wrote its last link.
    const std::string last_progress =
        "{\"done\":" + std::to_string(k_links) + ",\"total\":" + std::to_string(k_links) + "}";
    int reads_answered = 0;
    bool last_seen = false;
    for (const auto& entry : log) {
        if (!entry.is_answer && entry.name == "import-progress" && entry.payload == last_progress)
            last_seen = true;
        if (entry.is_answer && !import_answer(entry) && !last_seen)
            ++reads_answered;
    }
    EXPECT_TRUE(last_seen);
    EXPECT_EQ(reads_answered, 2) << "the reads waited for the import";

    const auto answer = std::find_if(log.begin(), log.end(), import_answer);
    ASSERT_NE(answer, log.end());
    ASSERT_TRUE(answer->answer.resolved) << answer->answer.json;
    EXPECT_EQ(nlohmann::json::parse(answer->answer.json)["added"], k_links);
    EXPECT_EQ(ok("get_counts")["total"], k_links + 1);
    EXPECT_EQ(ok("get_tags").size(), 2u);
}

TEST_F(BookmarkImportCommand, WritesMeanwhileWaitForItsCommitWhileReadsGoOnBesideThem) {
    const std::int64_t kept = add("https://kept.example/", "Kept", {"old"});
    constexpr int k_links = 4000;
    const std::size_t from =
        start_call("import_html_bookmarks", import_args(bookmark_file(k_links)));
    wait_for_log(from, [](const Logged& e) { return !e.is_answer && e.name == "import-progress"; });

    // A write of each kind of job (plain and undoable) while the import's transaction holds
    // the write lock, then two reads. The answers are told apart by what they hold.
    start_call("add_bookmark", R"({"url":"https://typed.example/","tags":["typed"]})");
    start_call("update_bookmark", "{\"id\":" + std::to_string(kept) +
                                      R"(,"patch":{"tags":["new"],"is_favorite":true}})");
    start_call("get_counts");
    start_call("get_bookmarks", R"({"query":{}})");
    struct Expected {
        std::string name, mark;
    };
    const std::vector<Expected> calls = {{"import", "\"added\""},
                                         {"add_bookmark", "typed.example"},
                                         {"update_bookmark", "\"is_favorite\":true"},
                                         {"get_counts", "\"inbox_imported\""},
                                         {"get_bookmarks", "\"items\""}};
    const auto log = wait_for_answers(from, calls.size());
    const std::string last_progress =
        "{\"done\":" + std::to_string(k_links) + ",\"total\":" + std::to_string(k_links) + "}";
    bool last_seen = false;
    std::map<std::string, std::pair<bool, nlohmann::json>> answers;  // after the last link?
    for (const auto& entry : log) {
        if (!entry.is_answer && entry.name == "import-progress" && entry.payload == last_progress)
            last_seen = true;
        if (!entry.is_answer)
            continue;
        EXPECT_TRUE(entry.answer.resolved) << entry.answer.json;
        for (const auto& call : calls)
            if (entry.answer.json.find(call.mark) != std::string::npos)
                answers[call.name] = {last_seen, nlohmann::json::parse(entry.answer.json)};
    }
    ASSERT_TRUE(last_seen);
    ASSERT_EQ(answers.size(), calls.size()) << "a call failed";
    // The reads answered before the import's last link, and saw neither it nor the writes;
    // the writes answered after it, once it had committed.
    EXPECT_FALSE(answers["get_counts"].first) << "the reads waited for the import or the writes";
    EXPECT_FALSE(answers["get_bookmarks"].first);
    EXPECT_EQ(answers["get_counts"].second["total"], 1);
    EXPECT_EQ(answers["get_bookmarks"].second["total"], 1);
    EXPECT_TRUE(answers["add_bookmark"].first);
    EXPECT_TRUE(answers["update_bookmark"].first);
    EXPECT_EQ(answers["import"].second["added"], k_links);

    EXPECT_EQ(ok("get_counts")["total"], k_links + 2);
    const auto after = ok("get_bookmarks", R"({"query":{"search":"kept.example"}})");
    ASSERT_EQ(after["items"].size(), 1u);
    EXPECT_EQ(after["items"][0]["tags"], nlohmann::json::array({"new"}));
    EXPECT_EQ(after["items"][0]["is_favorite"], true);
    const auto typed = ok("get_bookmarks", R"({"query":{"search":"typed.example"}})");
    ASSERT_EQ(typed["items"].size(), 1u);
    EXPECT_EQ(typed["items"][0]["tags"], nlohmann::json::array({"typed"}));
}

TEST_F(BookmarkImportCommand, ChangeCaptureGoesOnFromTheLibraryConnection) {
    {
        auto connection = db->connection.lock();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(sync::install_sync_replica(**connection, sync::new_random_replica_id()));
    }
    // Changes the library connection has stamped but not yet stored its counter for.
    add("https://before.example/1", "Before 1");
    add("https://before.example/2", "Before 2", {"old"});
    const auto answer = ok("import_html_bookmarks", import_args(bookmark_file(30)));
    EXPECT_EQ(answer["added"], 30);
    add("https://after.example/", "After");

    auto connection = db->connection.lock();
    ASSERT_TRUE(connection);
    auto& c = **connection;
    // Every change of this replica has a counter of its own, and each later change a
    // greater counter and clock than every earlier one.
    auto count = [&](std::string_view sql) {
        auto n = c.query_row(sql, [](const db::Row& row) { return row.get<std::int64_t>(0); });
        EXPECT_TRUE(n) << sql;
        return n ? *n : -1;
    };
    const std::int64_t own = count(
        "SELECT id FROM sync_origins WHERE origin = (SELECT value FROM sync_meta WHERE "
        "key = 'replica')");
    const std::string mine = " FROM sync_clock WHERE origin = " + std::to_string(own);
    EXPECT_GT(count("SELECT count(*)" + mine), 33);
    EXPECT_EQ(count("SELECT count(DISTINCT counter)" + mine), count("SELECT count(*)" + mine));
    const std::string bookmark_row = mine +
                                     " AND entity = " + std::to_string(sync::k_entity_bookmark) +
                                     " AND row = (SELECT id FROM bookmarks WHERE url = ";
    auto least = [&](std::string_view url, std::string_view column) {
        return count("SELECT min(" + std::string(column) + ")" + bookmark_row + "'" +
                     std::string(url) + "')");
    };
    auto most = [&](std::string_view url, std::string_view column) {
        return count("SELECT max(" + std::string(column) + ")" + bookmark_row + "'" +
                     std::string(url) + "')");
    };
    for (const char* column : {"counter", "hlc"}) {
        SCOPED_TRACE(column);
        EXPECT_GT(least("https://import.example/0", column),
                  most("https://before.example/2", column));
        EXPECT_GT(least("https://after.example/", column),
                  most("https://import.example/29", column));
    }
}

TEST_F(BookmarkImportCommand, NewBookmarksGetSortKeysOfTheLibrarysLanguage) {
    // Swedish puts Ä after Z, English beside A.
    EXPECT_EQ(ok("set_sort_language", R"({"language":"sv"})"), true);
    const std::string html =
        "<DL><p><DT><A HREF=\"https://sv.example/1\">Äpple</A><DT><A "
        "HREF=\"https://sv.example/2\">Zebra</A><DT><A "
        "HREF=\"https://sv.example/3\">Apple</A></DL>";
    EXPECT_EQ(ok("import_html_bookmarks", import_args(html))["added"], 3);
    const auto page = ok("get_bookmarks", R"({"query":{"sort":"title"}})");
    std::vector<std::string> titles;
    for (const auto& item : page["items"])
        titles.push_back(item["title"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"Apple", "Zebra", "Äpple"}));
}

// ---- A kill during the import ----------------------------------------------------------
//
// This program started with NT_IMPORT_KILL_LIBRARY writes the import of 20,000 links into
// that library through write_import_beside_library, and tells the descriptor
// NT_IMPORT_KILL_PIPE "<done>\n" at each progress report.

constexpr int k_kill_links = 3000;

[[noreturn]] void run_importer(const char* folder, const char* pipe_text) {
    const int out = std::atoi(pipe_text);
    store::Library library(fs::path(folder) / "noraltac.db");
    auto opened = store::open_current_library(library);
    if (!opened)
        std::_Exit(3);
    auto state = shell::create_db_state(std::move(opened->connection));
    const auto file = library_io::parse_netscape_bookmarks_html(
        bookmark_file(k_kill_links, "kill.example"), std::chrono::system_clock::now());
    auto written = write_import_beside_library(
        *state, file, false, [out](const records::ImportProgress& progress) {
            const std::string line = std::to_string(progress.done) + "\n";
            if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                std::_Exit(7);
        });
    std::_Exit(written ? 0 : 4);
}

[[maybe_unused]] const bool k_importer_checked = [] {
    const char* folder = std::getenv("NT_IMPORT_KILL_LIBRARY");
    const char* pipe = std::getenv("NT_IMPORT_KILL_PIPE");
    if (folder && pipe)
        run_importer(folder, pipe);
    return true;
}();

std::pair<pid_t, int> start_importer(const fs::path& folder) {
    std::vector<std::string> env = {"NT_IMPORT_KILL_LIBRARY=" + folder.string(),
                                    "NT_IMPORT_KILL_PIPE=3"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep))
            env.push_back(std::string(keep) + "=" + value);
    return nt::testing::start_self_child(std::move(env));
}

// The last progress count the importer reported, reading what came within `wait`.
int read_done(int fd, std::string& received, std::chrono::milliseconds wait) {
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = received.rfind('\n');
    if (end == std::string::npos)
        return 0;
    const auto begin = received.rfind('\n', end - 1);
    return std::stoi(received.substr(begin == std::string::npos ? 0 : begin + 1, end));
}

TEST_F(BookmarkImportCommand, AKillWhileItWritesLeavesNothingOfIt) {
    add("https://kept.example/", "Kept", {"kept"});
    const fs::path library_folder = folder;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> reports_first(1, 25);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto [pid, fd] = start_importer(library_folder);
        ASSERT_GT(pid, 0);
        // Killed after a random number of the 30 progress reports: among the writes on a
        // machine of any speed.
        const int kill_after = reports_first(random) * 100;
        std::string received;
        const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int done = 0;
        while (done < kill_after && std::chrono::steady_clock::now() < by)
            done = read_done(fd, received, std::chrono::milliseconds(100));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(fd);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the importer ended with " << WEXITSTATUS(status);
        ASSERT_GE(done, kill_after) << "the importer did not get that far";

        EXPECT_EQ(ok("get_counts")["total"], 1);
        EXPECT_EQ(ok("get_collections").size(), 0u);
        EXPECT_EQ(ok("get_tags").size(), 1u);
        auto connection = db->connection.lock();
        ASSERT_TRUE(connection);
        auto check = (*connection)->query_row("PRAGMA integrity_check", [](const db::Row& row) {
            return row.get<std::string>(0);
        });
        ASSERT_TRUE(check);
        EXPECT_EQ(*check, "ok");

        // Opened afresh, as the next start opens it after the crash: the log the importer
        // left is read, and it holds nothing of the import.
        store::Library reopened(library_folder / "noraltac.db");
        auto fresh = store::open_current_library(reopened);
        ASSERT_TRUE(fresh.has_value());
        auto count = [&](std::string_view sql) {
            auto n = fresh->connection.query_row(
                sql, [](const db::Row& row) { return row.get<std::int64_t>(0); });
            EXPECT_TRUE(n.has_value()) << sql;
            return n.value_or(-1);
        };
        EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE url LIKE 'https://kill.example/%'"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM collections"), 0);
        for (const auto& [site, rows] :
             std::vector<std::pair<std::string, int>>{{"kept.example", 1}, {"kill.example", 0}})
            EXPECT_EQ(count("SELECT count(*) FROM bookmarks_search WHERE bookmarks_search "
                            "MATCH '\"" + site + "\"'"),
                      rows)
                << site;
        auto fresh_check = fresh->connection.query_row(
            "PRAGMA integrity_check", [](const db::Row& row) { return row.get<std::string>(0); });
        ASSERT_TRUE(fresh_check.has_value());
        EXPECT_EQ(*fresh_check, "ok");
    }
}

}  // namespace
}  // namespace nt::commands::testing
