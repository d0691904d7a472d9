/*
 * Runs the restore of offline copies and of the feed cache against real folders and real SQLite
 * files below a temporary root. Each offline test lays out a live folder and an unpacked archive,
 * performs the swap and compares the folder names and file texts left on both sides. Failures are
 * provoked through the file system itself: a second device, a path that grows too long, a folder
 * in the way of a file. The cache tests restore once into an open connection and once onto a
 * closed file, and read the post titles back to see whose data won.
 */
#include "backup/archive_restore.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "feeds/cache.hpp"

namespace nt::backup {
namespace {

namespace fs = std::filesystem;

// Names that begin with a dot are included, so an equality check on the result also proves that no
// hidden working folder was left behind. A missing folder throws.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

std::set<std::string> hidden_starting(const fs::path& folder, std::string_view prefix) {
    std::set<std::string> out;
    for (const auto& name : names_in(folder))
        if (name.starts_with(prefix))
            out.insert(name);
    return out;
}

// The stream is a temporary that closes at the end of its statement, so the text can be read back
// as soon as this returns.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so comparing with a non-empty text also checks that the
// file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ArchiveRestore : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep tests that run side by side apart. The folder is cleared
        // first because a process id can come round again.
        root_ = fs::temp_directory_path() /
                ("nt-archive-restore-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        data_ = root_ / "data";
        // The unpacked archive lies below the data folder, so entries can be renamed from one to
        // the other without crossing file systems. The live folder is not created here; a test
        // that wants one writes into it.
        unpacked_ = root_ / "data" / "archive-staging" / "restore-1" / "unpacked";
        fs::create_directories(unpacked_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path live() const { return data_ / "offline"; }

    fs::path root_, data_, unpacked_;
};

TEST_F(ArchiveRestore, SwapPutsTheArchivesCopiesInAndKeepsTheReplacedOnesAside) {
    write_file(unpacked_ / "offline" / "3" / "article.html", "archive 3");
    write_file(unpacked_ / "offline" / "4" / "article.html", "archive 4");
    // Hidden entries take no part in the swap on either side: this one has to stay in the archive,
    // as the last check shows.
    write_file(unpacked_ / "offline" / ".hidden-in-archive", "left");
    write_file(live() / "3" / "article.html", "live 3");
    write_file(live() / "9" / "article.html", "live 9");
    write_file(live() / ".old-restore-earlier" / "1" / "article.html", "earlier");

    EXPECT_TRUE(put_back_offline_copies(data_, unpacked_));

    EXPECT_EQ(read_file(live() / "3" / "article.html"), "archive 3");
    EXPECT_EQ(read_file(live() / "4" / "article.html"), "archive 4");
    EXPECT_FALSE(fs::exists(live() / "9"));
    EXPECT_TRUE(hidden_starting(live(), ".partial-").empty());
    const auto old = hidden_starting(live(), ".old-restore-");
    ASSERT_EQ(old.size(), 2u);  // the earlier one untouched, and this swap's
    EXPECT_TRUE(old.contains(".old-restore-earlier"));
    for (const auto& name : old) {
        if (name == ".old-restore-earlier") {
            EXPECT_EQ(names_in(live() / name), (std::set<std::string>{"1"}));
        } else {
            // Everything visible was set aside, not just the clash: 3 had a successor in the
            // archive, 9 had none.
            EXPECT_EQ(names_in(live() / name), (std::set<std::string>{"3", "9"}));
            EXPECT_EQ(read_file(live() / name / "3" / "article.html"), "live 3");
        }
    }
    EXPECT_EQ(names_in(unpacked_ / "offline"), (std::set<std::string>{".hidden-in-archive"}));
}

// An archive with no offline folder counts as one with zero copies, so the call succeeds and still
// sets the live entry aside.
TEST_F(ArchiveRestore, AnArchiveWithoutCopiesEmptiesTheVisibleOnes) {
    write_file(live() / "5" / "article.html", "live 5");
    write_file(live() / ".keep", "kept");
    EXPECT_TRUE(put_back_offline_copies(data_, unpacked_));
    EXPECT_FALSE(fs::exists(live() / "5"));
    EXPECT_TRUE(fs::exists(live() / ".keep"));
    EXPECT_EQ(hidden_starting(live(), ".old-restore-").size(), 1u);
    // No live folder yet: one is made.
    fs::remove_all(live());
    write_file(unpacked_ / "offline" / "6" / "article.html", "archive 6");
    EXPECT_TRUE(put_back_offline_copies(data_, unpacked_));
    EXPECT_EQ(read_file(live() / "6" / "article.html"), "archive 6");
}

TEST_F(ArchiveRestore, AFailedSwapMovesEverythingBack) {
    // The archive's copies on another file system: the first rename fails, nothing moved.
    const fs::path elsewhere = fs::path("/dev/shm") / root_.filename();
    if (::access("/dev/shm", W_OK) != 0 || fs::status(elsewhere.parent_path()).type() == fs::file_type::not_found)
        GTEST_SKIP() << "no second file system";
    fs::remove_all(elsewhere);
    write_file(elsewhere / "offline" / "3" / "article.html", "archive 3");
    write_file(live() / "3" / "article.html", "live 3");
    const std::error_code failed = swap_in_offline_copies(data_, elsewhere / "offline");
    const bool same_device = !failed;
    // The second folder is outside the fixture's root, so TearDown would miss it. It is removed
    // before the skip and the checks, either of which can end the test.
    fs::remove_all(elsewhere);
    if (same_device)
        GTEST_SKIP() << "/dev/shm is on the data folder's file system";
    EXPECT_EQ(failed, std::errc::cross_device_link);
    // The exact set shows that neither a partial nor an old folder survives the failed swap.
    EXPECT_EQ(names_in(live()), (std::set<std::string>{"3"}));
    EXPECT_EQ(read_file(live() / "3" / "article.html"), "live 3");
}

// A live entry whose name fits in the live folder but not in the swap's ".old-" folder
// beside it: setting the live copies aside fails half way, without any privilege.
TEST_F(ArchiveRestore, AFailureAfterTheArchivesCopiesMovedLeavesThemForTheSecondTry) {
    fs::path data = root_ / "long";
    // Linux limits a path to 4096 bytes with its terminator. The 60-byte name directly in the live
    // folder gives 4000 + 1 + 60 = 4061, which fits; below the old folder that folder's own name
    // comes on top and breaks the limit.
    const std::size_t live_length = 4000;
    // Each round adds 201 bytes, a slash and 200 letters, so no single name comes near the usual
    // limit of 255. If the loop stops at 3900, the last component gets 4000 - 3900 - 1 = 99
    // letters, and its slash makes up the rest.
    while ((data / "offline").native().size() + 201 < live_length)
        data /= std::string(200, 'd');
    data /= std::string(live_length - (data / "offline").native().size() - 1, 'e');
    const fs::path live_folder = data / "offline";
    ASSERT_EQ(live_folder.native().size(), live_length);
    const std::string long_name(60, 'n');
    write_file(live_folder / long_name, "live, long");
    write_file(live_folder / "9" / "article.html", "live 9");
    write_file(unpacked_ / "offline" / "3" / "article.html", "archive 3");

    EXPECT_EQ(swap_in_offline_copies(data, unpacked_ / "offline"), std::errc::filename_too_long);
    // By this time the archive's copies had been moved, so the undo has to cover both directions:
    // 3 is back in the archive, and no old folder is left here.
    EXPECT_EQ(names_in(live_folder), (std::set<std::string>{long_name, "9"}));
    EXPECT_EQ(read_file(live_folder / "9" / "article.html"), "live 9");
    EXPECT_EQ(read_file(unpacked_ / "offline" / "3" / "article.html"), "archive 3");

    fs::remove(live_folder / long_name);
    // The result is an error code, so false means success, the reverse of put_back_offline_copies.
    EXPECT_FALSE(swap_in_offline_copies(data, unpacked_ / "offline"));
    EXPECT_EQ(read_file(live_folder / "3" / "article.html"), "archive 3");
    const auto old = hidden_starting(live_folder, ".old-restore-");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(names_in(live_folder / *old.begin()), (std::set<std::string>{"9"}));
}

TEST_F(ArchiveRestore, MovesAreUndoneLastFirst) {
    const fs::path from = root_ / "from", to = root_ / "to";
    write_file(from / "a", "a");
    write_file(from / "b", "b");
    write_file(to / "b" / "inside", "a folder in the way");  // a file cannot replace it
    std::vector<fs::path> moved;
    // Entries move in the order given. The move of "a" succeeds and is noted in moved; "b" then
    // meets a folder that is not empty and fails. The list thus holds exactly what has to be
    // undone.
    const std::error_code failed = move_named_entries({"a", "b"}, from, to, moved);
    EXPECT_TRUE(failed);
    EXPECT_EQ(moved, (std::vector<fs::path>{"a"}));
    move_entries_back(moved, from, to);
    EXPECT_EQ(names_in(from), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(names_in(to), (std::set<std::string>{"b"}));
}

// ---- The feed cache ----

std::string post_titles(db::Connection& c) {
    std::string out;
    // Ordering by key makes the joined text predictable, and the semicolon after each title shows
    // the number of posts: "Mine;" is exactly one.
    auto st = c.prepare("SELECT title FROM feed_items ORDER BY key");
    EXPECT_TRUE(st);
    auto rows = st->query_all([](const db::Row& r) { return r.get<std::string>(0); });
    EXPECT_TRUE(rows);
    for (const auto& t : *rows)
        out += t + ";";
    return out;
}

void add_post(db::Connection& c, std::string_view key, std::string_view title) {
    ASSERT_TRUE(c.execute("INSERT INTO feed_items (feed_uid, key, title, fetched_at) VALUES ('f', ?1, ?2, 'x')",
                          std::string(key), std::string(title)));
}

fs::path make_cache_file(const fs::path& path, std::string_view title, std::string_view extra_sql = {}) {
    {
        // The inner scope ends this connection before the extra SQL runs on one of its own, so the
        // finished file has no open connection when it is returned.
        auto made = feeds::open_feed_cache(path);
        EXPECT_TRUE(made) << made.error();
        add_post(*made, "k", title);
    }
    if (!extra_sql.empty()) {
        auto c = db::Connection::open(path.string());
        EXPECT_TRUE(c);
        EXPECT_TRUE(c->exec_batch(extra_sql));
    }
    return path;
}

TEST_F(ArchiveRestore, FeedCacheGoesIntoTheRunningCacheOnlyWhenItPassesTheChecks) {
    auto live_connection = feeds::open_feed_cache(data_ / "feeds.db");
    ASSERT_TRUE(live_connection);
    add_post(*live_connection, "mine", "Mine");
    auto cache = std::make_shared<feeds::FeedCache>(data_ / "feeds.db", std::move(*live_connection));

    // Each case adds one thing that a newly made feed cache does not have, and that alone must get
    // the file refused.
    struct Case {
        const char* what;
        const char* sql;
    };
    for (const Case& c : {Case{"trigger", "CREATE TRIGGER spy AFTER INSERT ON feed_items BEGIN DELETE FROM feed_state; END;"},
                          Case{"table", "CREATE TABLE extra (x);"},
                          Case{"view", "CREATE VIEW peek AS SELECT 1;"},
                          Case{"index", "CREATE INDEX more ON feed_items (title);"},
                          Case{"application id", "PRAGMA application_id = 7;"}}) {
        // Without a new file, the trigger of the first case would still be there in the later ones
        // and hide what they test.
        fs::remove(unpacked_ / "feeds.db");
        make_cache_file(unpacked_ / "feeds.db", "Hostile", c.sql);
        EXPECT_FALSE(restore_feed_cache_from_archive(cache, data_, unpacked_)) << c.what;
        // The guard lives until the end of the loop body, so the connection is free again when the
        // next restore needs it.
        auto live = cache->connection.lock();
        ASSERT_TRUE(live);
        EXPECT_EQ(post_titles(**live), "Mine;") << c.what;
    }
    fs::remove(unpacked_ / "feeds.db");
    EXPECT_TRUE(restore_feed_cache_from_archive(cache, data_, unpacked_));  // nothing to put back
    make_cache_file(unpacked_ / "feeds.db", "From the archive");
    EXPECT_TRUE(restore_feed_cache_from_archive(cache, data_, unpacked_));
    auto live = cache->connection.lock();
    ASSERT_TRUE(live);
    // "Mine" is gone, so the archive's posts replace the running ones and are not merged with
    // them.
    EXPECT_EQ(post_titles(**live), "From the archive;");
}

TEST_F(ArchiveRestore, FeedCacheFileReplacesTheClosedOneOnlyWhenItPassesTheChecks) {
    make_cache_file(data_ / "feeds.db", "Mine");
    // SQLite keeps its write-ahead index under this name. The text is no valid index, yet the
    // cache must open with the right posts after the refusal and after the replacement.
    write_file(data_ / "feeds.db-shm", "stale");
    make_cache_file(unpacked_ / "feeds.db", "Hostile", "CREATE TABLE extra (x);");
    // With no running cache to write into, the restore works on the database file itself, so no
    // connection may be open on it. That is why the check below closes its own in a scope.
    EXPECT_FALSE(restore_feed_cache_from_archive(nullptr, data_, unpacked_));
    {
        auto c = feeds::open_feed_cache(data_ / "feeds.db");
        ASSERT_TRUE(c);
        EXPECT_EQ(post_titles(*c), "Mine;");
    }
    fs::remove(unpacked_ / "feeds.db");
    make_cache_file(unpacked_ / "feeds.db", "From the archive");
    EXPECT_TRUE(restore_feed_cache_from_archive(nullptr, data_, unpacked_));
    // The checked file is moved into place, or removed after use; it does not stay in the unpacked
    // folder.
    EXPECT_FALSE(fs::exists(unpacked_ / "feeds.db"));
    auto c = feeds::open_feed_cache(data_ / "feeds.db");
    ASSERT_TRUE(c);
    EXPECT_EQ(post_titles(*c), "From the archive;");
}

}  // namespace
}  // namespace nt::backup
