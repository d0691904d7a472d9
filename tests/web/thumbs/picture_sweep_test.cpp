// The sweep on a real picture folder and real databases.

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "web/thumbs/picture_cache_fixture.hpp"
#include "web/thumbs/picture_sweep.hpp"

namespace nt::web::thumbs {
namespace {

using test_support::PictureCacheFixture;
using test_support::reference_now;
using test_support::set_age;

// Checks which files a sweep of the picture cache deletes, what totals it returns, and when the
// background loop runs one. Most sweep tests put files of set ages into the fixture's folder, name
// the wanted addresses in the library and feed databases, then call the sweep with the same
// reference time the ages are measured from. The loop test instead hands the loop a wait that
// blocks until the test answers it, and learns that a sweep ran by seeing an old partial file
// disappear. Ages are in seconds.
constexpr long long k_day = 86'400;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A name is accepted only with exactly 64 hex digits and a known extension: 63 digits, 65 digits
// or a "g" among them all give nullopt. The extension depends on the kind of picture, so "svg" is
// valid only after ".icon" and "jpg" only without it. Uppercase digits are accepted and returned
// unchanged, not lowered.
TEST(PictureCacheName, Table) {
    const std::string key(64, 'a');
    struct Row {
        std::string name;
        std::optional<CachedPictureName> parsed;
    };
    const std::vector<Row> rows{
        {key + ".jpg", CachedPictureName{key, "jpg"}},
        {key + ".png", CachedPictureName{key, "png"}},
        {key + ".miss", CachedPictureName{key, "miss"}},
        {key + ".icon.png", CachedPictureName{key, "icon.png"}},
        {key + ".icon.svg", CachedPictureName{key, "icon.svg"}},
        {key + ".icon.miss", CachedPictureName{key, "icon.miss"}},
        {upper(key) + ".jpg", CachedPictureName{upper(key), "jpg"}},
        {key + ".svg", std::nullopt},
        {key + ".icon.jpg", std::nullopt},
        {key.substr(1) + ".jpg", std::nullopt},
        {key + "a.jpg", std::nullopt},
        {key + ".jpg.partial-0123456789abcdef0123456789abcdef", std::nullopt},
        {std::string(63, 'a') + "g.jpg", std::nullopt},
        {key, std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(parse_cached_picture_name(row.name), row.parsed) << row.name;
}

class PictureSweep : public PictureCacheFixture {
  protected:
    // Puts a cache file in place and sets its age in seconds before the reference time. A negative
    // age dates the file in the future.
    fs::path aged(std::string_view key, bool icon, std::string_view extension, std::string_view bytes,
                  long long age) {
        const fs::path path = put(key, icon, extension, bytes);
        set_age(path, age);
        return path;
    }
};

TEST_F(PictureSweep, FirstPassCases) {
    const std::string kept_url = "https://example.com/kept.jpg";
    const std::string post_url = "https://example.com/post.jpg";
    add_bookmark(1, kept_url, "https://example.com/icon.png");
    feed_sql("INSERT INTO feed_items VALUES (1, '" + post_url + "');");
    const std::string kept = sha256_hex(kept_url);
    const std::string icon = sha256_hex("https://example.com/icon.png");
    const std::string post = sha256_hex(post_url);
    const std::string gone = sha256_hex("https://example.com/gone.jpg");
    const std::string young_gone = sha256_hex("https://example.com/young.jpg");

    struct Row {
        fs::path path;
        bool stays;
        const char* why;
    };
    // Each row differs from a neighbour in what decides its fate. An unreferenced picture of 30
    // days goes but one of exactly one day stays, so the age limit itself still counts as young.
    // Markers are judged by content and age even when their address is referenced: "refused" lasts
    // three days here, "timeout" does not last two. A timeout marker dated an hour ahead is
    // tolerated, while one dated two days ahead goes, so a wrong clock cannot keep it for long.
    std::vector<Row> rows{
        {aged(kept, false, "jpg", "k", 30 * k_day), true, "old, referenced"},
        {aged(icon, true, "png", "i", 30 * k_day), true, "old icon, referenced"},
        {aged(post, false, "jpg", "p", 30 * k_day), true, "old, referenced by a post"},
        {aged(gone, false, "jpg", "g", 30 * k_day), false, "old, unreferenced"},
        {aged(young_gone, false, "jpg", "y", k_day), true, "exactly at the young boundary"},
        {aged(upper(kept), false, "png", "u", 30 * k_day), false, "uppercase key of a referenced address"},
        {aged(kept, false, "svg", "s", 300 * k_day), true, "not a cache name"},
        {aged(kept, false, "miss", "refused", 3 * k_day), true, "refused marker, three days, referenced"},
        {aged(icon, true, "miss", "timeout", 2 * k_day), false, "timeout marker, two days, referenced"},
        {aged(gone, true, "miss", "", 8 * k_day), false, "empty marker past its week"},
        {aged(gone, true, "jpg", "x", 300 * k_day), true, "an icon as JPEG is no cache name"},
        {aged(post, true, "miss", "timeout", -2 * k_day), false, "timeout marker dated two days ahead"},
        {aged(post, false, "miss", "timeout", -3600), true, "timeout marker an hour ahead"},
    };
    const fs::path sub = folder / kept.substr(0, 2);
    // Both partial files belong to a referenced key, so their age alone must decide: 86,400
    // seconds stays and 86,401 goes.
    const fs::path partial_kept = sub / (kept + ".jpg.partial-00112233445566778899aabbccddeeff");
    const fs::path partial_gone = sub / (kept + ".png.partial-00112233445566778899aabbccddeeff");
    nt::test::write_file(partial_kept, "p");
    nt::test::write_file(partial_gone, "pp");
    set_age(partial_kept, k_day);
    set_age(partial_gone, k_day + 1);
    rows.push_back({partial_kept, true, "partial, one day"});
    rows.push_back({partial_gone, false, "partial, one day and a second"});
    const fs::path loose = folder / (gone + ".jpg");
    nt::test::write_file(loose, "l");
    set_age(loose, 300 * k_day);
    rows.push_back({loose, true, "directly in the folder"});
    const fs::path deep = sub / "deeper" / (gone + ".jpg");
    fs::create_directories(deep.parent_path());
    nt::test::write_file(deep, "d");
    set_age(deep, 300 * k_day);
    rows.push_back({deep, true, "deeper than one subfolder"});
    // The link has a valid cache name that nothing references, and its target is 300 days old. A
    // sweep that followed links would take it for an old unwanted picture.
    const fs::path link = sub / (sha256_hex("link") + ".jpg");
    fs::create_symlink(loose, link);

    // The expected totals are gathered before the sweep, since the size of a deleted file can no
    // longer be read. Here that is 6 files and 18 bytes: 1 for "g", 1 for "u", 7 for each of the
    // two timeout markers, 0 for the empty marker and 2 for "pp".
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    for (const Row& row : rows) {
        if (!row.stays) {
            ++files;
            bytes += fs::file_size(row.path);
        }
    }
    const auto result = picture_cache_sweep(*store, reference_now());
    ASSERT_TRUE(result);
    for (const Row& row : rows) EXPECT_EQ(fs::exists(row.path), row.stays) << row.why;
    EXPECT_TRUE(fs::is_symlink(link)) << "links are passed over";
    EXPECT_EQ(*result, (SweepResult{files, bytes}));
}

// A failed query must not look like an empty list of references, which would make every old
// picture unwanted. Each database is broken in turn while the other is intact, and the last sweep
// shows that the same files do go once both can be read.
TEST_F(PictureSweep, NothingIsRemovedWhenAStatementFails) {
    const fs::path old = aged(sha256_hex("https://example.com/gone.jpg"), false, "jpg", "g", 30 * k_day);
    // The part before ".partial-" is no valid key, yet the last sweep removes the file, so partial
    // files are recognised without one.
    const fs::path partial = folder / old.parent_path().filename() / "x.jpg.partial-00112233445566778899aabbccddeeff";
    nt::test::write_file(partial, "p");
    set_age(partial, 30 * k_day);
    {
        auto lib = test_support::open_write(library_path);
        ASSERT_TRUE(lib.exec_batch("ALTER TABLE bookmarks RENAME TO bookmarks_old;"));
    }
    EXPECT_FALSE(picture_cache_sweep(*store, reference_now()));
    EXPECT_TRUE(fs::exists(old));
    // A partial file needs no reference test, so its survival shows that the queries come before
    // any deletion.
    EXPECT_TRUE(fs::exists(partial));
    {
        // The guard sits in its own block so that the connection's lock is released before the
        // next sweep.
        auto guard = store->library.connection.lock();
        ASSERT_TRUE(guard);
        EXPECT_FALSE((**guard).has_value()) << "the failed statement closes the connection";
    }
    {
        auto lib = test_support::open_write(library_path);
        ASSERT_TRUE(lib.exec_batch("ALTER TABLE bookmarks_old RENAME TO bookmarks;"));
    }
    feed_sql("DROP TABLE feed_state;");
    EXPECT_FALSE(picture_cache_sweep(*store, reference_now()));
    EXPECT_TRUE(fs::exists(old));
    feed_sql("CREATE TABLE feed_state (feed_uid TEXT PRIMARY KEY, icon_url TEXT);");
    // The connection closed by the earlier failure does not stop this sweep, which succeeds on the
    // same store.
    EXPECT_TRUE(picture_cache_sweep(*store, reference_now()));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(partial));
}

// Without a feed cache, feed pictures cannot be told from unwanted ones, so the reference
// test is left out; everything else still runs.
TEST_F(PictureSweep, WithoutAFeedCacheOnlyTheReferenceTestIsLeftOut) {
    make_store(false);
    const std::string key = sha256_hex("https://example.com/post-or-gone.jpg");
    const fs::path old = aged(key, false, "jpg", "o", 30 * k_day);
    const fs::path marker = aged(key, true, "miss", "timeout", 2 * k_day);
    const fs::path partial = folder / key.substr(0, 2) / (key + ".png.partial-00112233445566778899aabbccddeeff");
    nt::test::write_file(partial, "p");
    set_age(partial, 2 * k_day);
    const auto result = picture_cache_sweep(*store, reference_now());
    ASSERT_TRUE(result);
    // The two files are the marker, 7 bytes of "timeout", and the partial file, 1 byte.
    EXPECT_EQ(*result, (SweepResult{2, 8}));
    EXPECT_TRUE(fs::exists(old));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(partial));
}

// Sparse files: their sizes count, they take no disk.
TEST_F(PictureSweep, OverTheLimitTheOldestGoUntilUnderNineTenths) {
    // Every file is referenced and less than a day old, so only the total size can be a reason to
    // delete. Ten files would still hold 1,048,576,000 bytes, so the sweep has to take a third one
    // before it stops.
    const std::uint64_t size = 100ull << 20;  // 100 MiB each, 12 of them: 1.2 GiB
    std::vector<fs::path> files;
    for (int i = 0; i < 12; ++i) {
        const std::string url = "https://example.com/" + std::to_string(i) + ".jpg";
        add_bookmark(i + 1, url, std::nullopt);
        const fs::path path = put(sha256_hex(url), false, "jpg", "");
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        // Ages run from 20 hours for file 0 down to 9 hours for file 11, all different, so the
        // order of deletion is fixed.
        set_age(path, (20 - i) * 3600);  // file 0 the oldest
        files.push_back(path);
    }
    // 12 x 100 MiB = 1,258,291,200; removing the three oldest leaves 943,718,400.
    const auto result = picture_cache_sweep(*store, reference_now());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (SweepResult{3, 3 * size}));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(fs::exists(files[i]), i >= 3) << i;
}

// The schedule of the sweep loop with a wait the test answers: a sweep at once, none while
// the delay after a request runs, one when it ends, and requests made meanwhile kept as
// one more round. Old partial files show which sweeps ran.
class SweepGate {
  public:
    explicit SweepGate(BlockingPool& pool) : pool_(pool) {}

    SweepWait wait() {
        return [this](std::chrono::steady_clock::duration delay) -> boost::asio::awaitable<bool> {
            {
                std::lock_guard lock(mutex_);
                delays_.push_back(delay);
            }
            // One condition variable serves both the test waiting for a delay and the pool job
            // waiting for an answer, so all waiters are woken. Waking just one could pick the
            // wrong side.
            changed_.notify_all();
            // The answer is waited for on the pool, so the runtime's threads stay free.
            auto answer = [this] {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !answers_.empty(); });
                const bool go_on = answers_.front();
                answers_.erase(answers_.begin());
                return go_on;
            };
            auto answered = co_await run_blocking(pool_, std::move(answer));
            // If the pool job yields no value, the wait reports false, the same as an answer to
            // stop.
            co_return answered && *answered;
        };
    }

    // Waits until the loop has asked for its nth wait; false after 30 s.
    bool asked(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Recorded delays are never removed, so this returns at once if the nth wait was already
        // asked for.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return delays_.size() >= n; });
    }
    std::vector<std::chrono::steady_clock::duration> delays() {
        std::lock_guard lock(mutex_);
        return delays_;
    }
    void answer(bool go_on) {
        {
            std::lock_guard lock(mutex_);
            answers_.push_back(go_on);
        }
        changed_.notify_all();
    }

  private:
    BlockingPool& pool_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::steady_clock::duration> delays_;
    std::vector<bool> answers_;
};

// Polls every 5 ms, as the loop gives no signal when a sweep has finished.
bool gone_within(const fs::path& path, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (fs::exists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(PictureSweep, LoopSweepsAtOnceThenAfterTheDelayOfEachRequest) {
    const std::string key = sha256_hex("https://example.com/partial.jpg");
    int made = 0;
    // The counter gives each file its own name. The suffix keeps 32 digits, 31 zeros and one more,
    // as long as fewer than eleven files are made.
    const auto old_partial = [&] {
        const fs::path path = folder / key.substr(0, 2) /
                              (key + ".jpg.partial-" + std::string(31, '0') + std::to_string(made++));
        fs::create_directories(path.parent_path());
        nt::test::write_file(path, "p");
        set_age(path, 2 * k_day);
        return path;
    };
    SweepGate gate(pool);
    // Made before the loop starts, so that the first sweep, which asks for no wait, finds it.
    const fs::path first = old_partial();
    auto loop = spawn_future(runtime, run_picture_sweep_loop(store, gate.wait()));
    EXPECT_TRUE(gone_within(first, std::chrono::seconds(30))) << "no sweep at start";

    const fs::path second = old_partial();
    request_picture_cache_sweep();
    // Once the first wait is recorded the loop is inside its delay, so the requests that follow
    // surely fall within it.
    ASSERT_TRUE(gate.asked(1));
    EXPECT_EQ(gate.delays().front(), std::chrono::steady_clock::duration(k_sweep_delay));
    // While the delay runs nothing is swept, and requests made now are kept as one.
    request_picture_cache_sweep();
    request_picture_cache_sweep();
    EXPECT_TRUE(fs::exists(second));
    gate.answer(true);
    EXPECT_TRUE(gone_within(second, std::chrono::seconds(30))) << "no sweep after the delay";

    // No request was made after the answer, so this second wait can come only from the two kept
    // ones.
    ASSERT_TRUE(gate.asked(2)) << "the requests made during the delay were lost";
    const fs::path third = old_partial();
    gate.answer(true);
    EXPECT_TRUE(gone_within(third, std::chrono::seconds(30)));
    // Two rounds for three requests: the loop waits for the next request now.
    request_picture_cache_sweep();
    ASSERT_TRUE(gate.asked(3));
    // Had the two requests been kept separately, they would have used up waits two and three and
    // the latest request would add a fourth.
    EXPECT_EQ(gate.delays().size(), 3u);
    // A false answer ends the loop, and its future becomes ready while the gate still exists.
    gate.answer(false);
    EXPECT_EQ(loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace nt::web::thumbs
