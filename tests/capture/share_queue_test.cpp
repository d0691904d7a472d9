/*
 * Tests how a folder of shared links is drained into the library: a .json file is saved, moved to
 * the rejected subfolder or left waiting. The tests write files into the queue folder, call
 * drain() and compare its three counts with what is then on disk and in the bookmarks table. The
 * drain gets a fixed clock, so the age of a temporary file is exact to the second.
 */
#include "capture/share_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/runtime.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "shell/state_registry.hpp"
#include "store/library_test_support.hpp"

namespace nt::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ShareQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lib.make_folder();
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        db = std::make_shared<shell::DbState>(std::move(opened->connection));
        queue.folder = lib.folder / "share";
        fs::create_directories(queue.folder);
    }
    // The age counts back from the fixture's now, not from the wall clock; from_sys is needed
    // because file times have a clock of their own.
    void put(const std::string& name, const std::string& text,
             std::optional<std::chrono::seconds> age = std::nullopt) {
        const fs::path p = queue.folder / name;
        std::ofstream(p, std::ios::binary) << text;
        if (age)
            fs::last_write_time(p, fs::file_time_type::clock::from_sys(now - *age));
    }
    // The values go in unescaped, so none may hold a quote or a backslash.
    static std::string item(const std::string& id, const std::string& url,
                            const std::string& at = "2026-05-01T10:00:00+02:00") {
        return R"({"request_id":")" + id + R"(","url":")" + url + R"(","created_at":")" + at +
               R"(","title":null})";
    }
    Drained drain() { return drain_share_queue(queue, *db, app, now); }
    std::int64_t bookmarks() {
        auto guard = db->connection.lock();
        return (**guard)
            .query_row("SELECT count(*) FROM bookmarks WHERE source='share'",
                       [](const db::Row& r) { return r.get<std::int64_t>(0); })
            .value();
    }

    store::testing::LibraryFolder lib;
    std::shared_ptr<shell::DbState> db;
    Queue queue;
    Runtime runtime{1};
    shell::AppHandle app{std::make_shared<shell::StateRegistry>(), runtime};
    std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2026} / 5 / 2};
};

TEST_F(ShareQueueTest, EmptyOrMissingFolderDrainsNothing) {
    EXPECT_EQ(drain(), (Drained{0, 0, 0}));
    fs::remove_all(queue.folder);
    EXPECT_EQ(drain(), (Drained{0, 0, 0}));
    EXPECT_EQ(describe_drained({2, 1, 0}), "Drained { saved: 2, rejected: 1, left: 0 }");
}

TEST_F(ShareQueueTest, SavesInOrderAndPutsAsideWhatIsRefused) {
    put("b.json", item("r1", "https://share.example/a", "2026-05-01T09:00:00Z"));
    // Earlier by its offset, though later by its text: saved first.
    put("a.json", item("r1", "https://share.example/a", "2026-05-01T10:30:00+02:00"));
    // Refused because r1 already stands for another address. It is the latest of the three at
    // 11:00Z, after 08:30Z and 09:00Z; drained first, it would be saved and the other two refused.
    put("c.json", item("r1", "https://share.example/other", "2026-05-01T11:00:00Z"));
    put("d.json", R"({"request_id":"r4","url":"https://share.example/d"})");
    put("e.json", item("r5", "https://share.example/e", "yesterday"));
    put("f.json", item("r6", "ftp://files.example/"));
    put("g.json", item("r7", "https://share.example/g") + " x");
    // A .tmp file goes once it is more than an hour old: 3601 s is past the limit, 3600 s is not.
    // Suffixes match by case, so h.JSON is not read and i.TMP stays at any age.
    put("old.tmp", "{", 3601s);
    put("fresh.tmp", "{", 3600s);
    put("h.JSON", item("r8", "https://share.example/h"));
    put("i.TMP", "{", 100000s);
    const Drained d = drain();
    // a.json and b.json carry the same request, so both count as saved but make one bookmark. c to
    // g are the five refused; the deleted old.tmp is in no count.
    EXPECT_EQ(d, (Drained{2, 5, 0}));
    EXPECT_EQ(bookmarks(), 1);
    for (const char* gone : {"a.json", "b.json", "old.tmp", "c.json", "d.json", "e.json", "f.json", "g.json"})
        EXPECT_FALSE(fs::exists(queue.folder / gone)) << gone;
    for (const char* kept : {"fresh.tmp", "h.JSON", "i.TMP"})
        EXPECT_TRUE(fs::exists(queue.folder / kept)) << kept;
    for (const char* aside : {"c.json", "d.json", "e.json", "f.json", "g.json"})
        EXPECT_TRUE(fs::exists(queue.folder / "rejected" / aside)) << aside;

    EXPECT_EQ(read_shared_link_file(R"({"request_id":"x","url":"u"})").error().substr(0, 13), "not a share: ");
    EXPECT_EQ(read_shared_link_file(item("x", "u", "2026-13-01T00:00:00Z")).error().substr(0, 11), "created_at ");
    EXPECT_FALSE(read_shared_link_file(R"(["x","u","2026-05-01T00:00:00Z"])").has_value());
    EXPECT_FALSE(read_shared_link_file(R"({"request_id":"x","request_id":"y","url":"u","created_at":"2026-05-01T00:00:00Z"})").has_value());
    auto ok = read_shared_link_file(item("x", "https://a.example/") + "\n  ");
    ASSERT_TRUE(ok.has_value());
    // The default time of item(), 10:00 at +02:00, is 08:00Z. White space after the object is
    // accepted, unlike the x after g.json's.
    EXPECT_EQ(ok->created.seconds, 1777622400);
}

TEST_F(ShareQueueTest, RejectedKeepsTheFiftyNewest) {
    const fs::path rejected = queue.folder / "rejected";
    fs::create_directories(rejected);
    for (int i = 0; i < 50; ++i) {
        const fs::path p = rejected / ("old" + std::to_string(i) + ".json");
        std::ofstream(p) << "x";
        // old0 is 100 hours old and old49 is 51. bad.json makes 51 files, so the oldest, old0, is
        // removed to come back to 50.
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
    put("bad.json", "not json");
    EXPECT_EQ(drain(), (Drained{0, 1, 0}));
    EXPECT_TRUE(fs::exists(rejected / "bad.json"));
    EXPECT_FALSE(fs::exists(rejected / "old0.json"));
    EXPECT_TRUE(fs::exists(rejected / "old1.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(rejected), fs::directory_iterator()), 50);
}

TEST_F(ShareQueueTest, AReadOnlyLibraryLeavesEverythingWaiting) {
    put("a.json", item("r1", "https://share.example/a"));
    put("b.json", item("r2", "https://share.example/b"));
    {
        // With query_only the database refuses writes. That says nothing against the files, so
        // they are not rejected but stay for a later drain and count as left.
        auto guard = db->connection.lock();
        ASSERT_TRUE((**guard).exec_batch("PRAGMA query_only = 1;"));
    }
    EXPECT_EQ(drain(), (Drained{0, 0, 2}));
    EXPECT_TRUE(fs::exists(queue.folder / "a.json"));
    EXPECT_TRUE(fs::exists(queue.folder / "b.json"));
}

}  // namespace
}  // namespace nt::capture
