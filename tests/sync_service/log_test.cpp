// The sync log on a real folder: the line form, the ring, the move to sync.log.1, the tail,
// and many threads at once.

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "sync/replica_id.hpp"
#include "sync_service/log.hpp"
#include "sync_service_support.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;
using Clock = std::chrono::system_clock;

const Clock::time_point k_t0 = Clock::time_point(std::chrono::seconds(1'700'000'000));

TEST(SyncLog, LineFormAndRing) {
    const fs::path folder = fresh_folder("log");
    auto log = new_sync_log(folder);
    EXPECT_FALSE(fs::exists(folder / "sync.log"));
    append_sync_log_line(*log, k_t0 + std::chrono::milliseconds(999), "a\r\nb");
    for (int i = 1; i <= 200; ++i)
        append_sync_log_line(*log, k_t0, "line " + std::to_string(i));
    const auto ring = log->ring();
    ASSERT_EQ(ring.size(), 200u);
    EXPECT_EQ(ring.front(), "2023-11-14T22:13:20Z line 1");
    flush_sync_log(*log);
    const std::string file = read_file(folder / "sync.log");
    EXPECT_TRUE(file.starts_with("2023-11-14T22:13:20Z a  b\n2023-11-14T22:13:20Z line 1\n")) << file;
    EXPECT_EQ(std::ranges::count(file, '\n'), 201);
    EXPECT_EQ(short_device_id(*sync::parse_replica_id("0190f3a2-1111-4000-8000-000000000000")),
              "0190f3a2");
}

TEST(SyncLog, MovesAsideBeforePassingTheLimit) {
    const fs::path folder = fresh_folder("rotate");
    detail::LogFileState state{folder / "sync.log", k_sync_log_limit, std::nullopt};
    write_file(folder / "sync.log", std::string(200 * 1024, 'a'));
    write_file(folder / "sync.log.1", "older");
    ASSERT_FALSE(detail::append_log_file_batch(state, std::string(70 * 1024, 'b')));
    EXPECT_EQ(read_file(folder / "sync.log"), std::string(70 * 1024, 'b'));
    EXPECT_EQ(fs::file_size(folder / "sync.log.1"), 200u * 1024);

    // A batch larger than the limit goes whole into an empty file.
    const fs::path other = fresh_folder("rotate-big");
    detail::LogFileState big{other / "sync.log", k_sync_log_limit, std::nullopt};
    ASSERT_FALSE(detail::append_log_file_batch(big, std::string(300 * 1024, 'c')));
    EXPECT_EQ(fs::file_size(other / "sync.log"), 300u * 1024);
    EXPECT_FALSE(fs::exists(other / "sync.log.1"));

    // The file deleted while the size is known: a batch that needed a move is lost, and the
    // size is read again for the next, which starts a new file.
    fs::remove(other / "sync.log");
    EXPECT_TRUE(detail::append_log_file_batch(big, "lost\n"));
    EXPECT_FALSE(big.size);
    ASSERT_FALSE(detail::append_log_file_batch(big, "kept\n"));
    EXPECT_EQ(read_file(other / "sync.log"), "kept\n");
}

TEST(SyncLog, TailReadsBothFilesOrTheRing) {
    const fs::path folder = fresh_folder("tail");
    {
        auto log = new_sync_log(folder);
        append_sync_log_line(*log, k_t0, "one");
        flush_sync_log(*log);
        // Neither file there: the ring.
        fs::remove_all(folder);
        auto lines = sync_log_tail(*log, 200);
        EXPECT_EQ(lines, std::vector<std::string>{"2023-11-14T22:13:20Z one"});
    }
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_file(folder / "sync.log.1", "a\nb\r\nc\n");
    auto log = new_sync_log(folder);
    EXPECT_EQ(sync_log_tail(*log, 2), (std::vector<std::string>{"b", "c"}));
    write_file(folder / "sync.log", "d\ne");
    EXPECT_EQ(sync_log_tail(*log, 4), (std::vector<std::string>{"b", "c", "d", "e"}));
    write_file(folder / "sync.log", "\xFF\n");
    EXPECT_EQ(sync_log_tail(*log, 1), std::vector<std::string>{"\xEF\xBF\xBD"});
}

// Every line of every thread is in the files in that thread's order, or was counted in a
// "lines dropped" line.
TEST(SyncLog, ManyThreadsLoseNothingUncounted) {
    const fs::path folder = fresh_folder("threads");
    constexpr int threads = 8;
    constexpr int per_thread = 1250;
    {
        auto log = new_sync_log(folder);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i)
                    append_sync_log_line(*log, Clock::now(),
                                         "t" + std::to_string(t) + " " + std::to_string(i));
            });
        for (auto& w : workers)
            w.join();
        // Lines lost at the very end are told with the next line that reaches the file.
        flush_sync_log(*log, std::chrono::seconds(60));
        append_sync_log_line(*log, Clock::now(), "the end");
        flush_sync_log(*log, std::chrono::seconds(60));
    }
    std::string text = read_file(folder / "sync.log");
    if (fs::exists(folder / "sync.log.1"))
        text = read_file(folder / "sync.log.1") + text;
    const std::regex line_form(R"(^\S+ t(\d) (\d+)$)");
    const std::regex dropped_form(R"(^\S+ (\d+) lines dropped: the log fell behind$)");
    std::vector<int> next(threads, 0);
    long seen = 0;
    long dropped = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (line.ends_with(" the end"))
            continue;
        if (std::regex_match(line, m, dropped_form)) {
            dropped += std::stol(m[1]);
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
        const int t = std::stoi(m[1]);
        const int i = std::stoi(m[2]);
        EXPECT_GE(i, next[t]) << line;
        next[t] = i + 1;
        ++seen;
    }
    EXPECT_EQ(seen + dropped, long{threads} * per_thread);
}

}  // namespace
}  // namespace nt::sync_service
