// The library survives its process being killed at any moment: a writer child commits
// bookmarks in transactions and reports each commit over a pipe; it is killed with SIGKILL
// at random points, and after each kill the file is sound and holds every reported commit,
// each one whole.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction.hpp"
#include "store/bookmark_writes.hpp"
#include "store/library_test_support.hpp"
#include "support/self_child.hpp"

namespace nt::store::testing {
namespace {

namespace fs = std::filesystem;

constexpr int k_bookmarks_per_commit = 3;
constexpr std::string_view k_open_line = "open\n";

std::string commit_url(int run, int commit, int k) {
    return "https://crash.example/" + std::to_string(run) + "/" + std::to_string(commit) + "/" +
           std::to_string(k);
}

// ---- The writer, when this program is started as one ----------------------------------
//
// NT_CRASH_LIBRARY names the library folder, NT_CRASH_RUN the run number and NT_CRASH_PIPE
// the descriptor that hears "open\n" once the library is open and "<commit>\n" after each
// commit. It writes until it is killed.

[[noreturn]] void run_writer(const char* folder, const char* run_text, const char* pipe_text) {
    const int run = std::atoi(run_text);
    const int out = std::atoi(pipe_text);
    const fs::path root(folder);
    auto opened = open_library({root / "noraltac.db", root / "backups"}, library_migrations(), 15,
                               library_sql_hooks());
    if (!opened)
        std::_Exit(3);
    db::Connection& c = opened->connection;
    if (::write(out, k_open_line.data(), k_open_line.size()) !=
        static_cast<ssize_t>(k_open_line.size()))
        std::_Exit(7);
    for (int commit = 0;; ++commit) {
        auto transaction = db::Transaction::begin(c);
        if (!transaction)
            std::_Exit(4);
        for (int k = 0; k < k_bookmarks_per_commit; ++k) {
            NewBookmark link;
            link.url = commit_url(run, commit, k);
            link.title = "Crash " + std::to_string(commit);
            link.domain = "crash.example";
            link.tags = std::vector<std::string>{"crash", "run " + std::to_string(run)};
            if (!insert_bookmark_unless_url_exists(c, link))
                std::_Exit(5);
        }
        if (!transaction->commit())
            std::_Exit(6);
        const std::string line = std::to_string(commit) + "\n";
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::_Exit(7);
    }
}

[[maybe_unused]] const bool k_writer_checked = [] {
    const char* folder = std::getenv("NT_CRASH_LIBRARY");
    const char* run = std::getenv("NT_CRASH_RUN");
    const char* pipe = std::getenv("NT_CRASH_PIPE");
    if (folder && run && pipe)
        run_writer(folder, run, pipe);
    return true;
}();

// ---- The test ----------------------------------------------------------------------------

// Starts the writer with the write end of a fresh pipe; answers its pid and the read end.
std::pair<pid_t, int> start_writer(const fs::path& folder, int run) {
    return nt::testing::start_self_child({"NT_CRASH_LIBRARY=" + folder.string(),
                                          "NT_CRASH_RUN=" + std::to_string(run), "NT_CRASH_PIPE=3"});
}

// Reads what the pipe holds now (or, with wait_for_end, until the writer is gone).
void read_reports(int fd, std::string& received, bool wait_for_end) {
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_for_end ? 10000 : 0) <= 0)
            return;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<int> complete_lines(const std::string& received) {
    std::vector<int> commits;
    std::size_t start = 0;
    for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1)
        commits.push_back(std::stoi(received.substr(start, end - start)));
    return commits;
}

TEST(LibraryCrash, EveryReportedCommitSurvivesAKill) {
    const TempFolder temp;
    const fs::path folder(temp.file("library"));
    fs::create_directories(folder);
    {
        auto created = open_library({folder / "noraltac.db", folder / "backups"},
                                    library_migrations(), 15, library_sql_hooks());
        ASSERT_TRUE(created.has_value()) << created.error().detail;
    }
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Each kill comes a random time after a random number of reported commits: counted in
    // commits, not only in time, so that on a machine of any speed the kills land among the
    // writes.
    std::uniform_int_distribution<int> commits_first(2, 4);
    std::uniform_int_distribution<int> delay_ms(0, 300);

    int reported_total = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto [pid, fd] = start_writer(folder, run);
        ASSERT_GT(pid, 0);
        // The kill time counts from the open library: starting a large instrumented program
        // can itself take longer than the longest delay on a loaded machine.
        std::string received;
        const auto open_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!received.starts_with(k_open_line) && std::chrono::steady_clock::now() < open_by) {
            read_reports(fd, received, false);
            ::usleep(1000);
        }
        if (!received.starts_with(k_open_line)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(fd);
            FAIL() << "the writer did not open the library";
        }
        received.erase(0, k_open_line.size());
        const std::size_t wanted = static_cast<std::size_t>(commits_first(random));
        const auto commits_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (complete_lines(received).size() < wanted && std::chrono::steady_clock::now() < commits_by) {
            read_reports(fd, received, false);
            ::usleep(1000);
        }
        const auto kill_at =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms(random));
        while (std::chrono::steady_clock::now() < kill_at) {
            read_reports(fd, received, false);
            ::usleep(1000);
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Killed, not ended on its own: an exit code tells where the writer gave up.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended with " << WEXITSTATUS(status);
        read_reports(fd, received, true);
        ::close(fd);
        const auto reported = complete_lines(received);
        reported_total += static_cast<int>(reported.size());

        auto c = open_fixture((folder / "noraltac.db").string());
        EXPECT_EQ(text_of(c, "PRAGMA integrity_check"), "ok");
        // Every reported commit is there, and no commit is there in part.
        std::set<int> present;
        auto st = c.prepare("SELECT url FROM bookmarks WHERE url LIKE ?1");
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(st->bind_all("https://crash.example/" + std::to_string(run) + "/%"));
        std::map<int, int> rows_of_commit;
        ASSERT_TRUE(st->for_each_row([&](const db::Row& row) {
            const std::string url = *row.get<std::string>(0);
            const auto tail = url.substr(url.find('/', std::string("https://crash.example/").size()) + 1);
            ++rows_of_commit[std::stoi(tail.substr(0, tail.find('/')))];
        }));
        for (const auto& [commit, rows] : rows_of_commit) {
            EXPECT_EQ(rows, k_bookmarks_per_commit) << "commit " << commit << " is there in part";
            present.insert(commit);
        }
        for (const int commit : reported)
            EXPECT_TRUE(present.contains(commit)) << "reported commit " << commit << " is lost";
        // Commits happen in order: what is there is a prefix, at most one past the reports.
        if (!present.empty()) {
            EXPECT_EQ(*present.rbegin() + 1, static_cast<int>(present.size()));
            EXPECT_LE(present.size(), reported.size() + 1);
        }
        EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM bookmark_tags bt JOIN bookmarks b ON "
                                "b.id = bt.bookmark_id WHERE b.domain = 'crash.example'"),
                  2 * scalar_int(c, "SELECT count(*) FROM bookmarks WHERE domain = 'crash.example'"));
        if (::testing::Test::HasFailure())
            return;
    }
    // The kills must have landed among the writes, not only before the first commit.
    EXPECT_GT(reported_total, 20);
}

}  // namespace
}  // namespace nt::store::testing
