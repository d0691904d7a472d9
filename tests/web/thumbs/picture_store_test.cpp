// The picture folder, its markers and lookups, and the ntimg answers, on real files and
// real SQLite databases.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "web/thumbs/picture_answer.hpp"
#include "web/thumbs/picture_cache_fixture.hpp"
#include "web/thumbs/picture_fetch.hpp"

namespace nt::web::thumbs {
namespace {

using test_support::PictureCacheFixture;
using test_support::reference_now;
using test_support::set_age;

// The key most folder tests share. Previews and icons use the same key and differ only by the flag
// passed with it.
const std::string k_key = sha256_hex("https://example.com/a.png");

// The address is hashed without trimming, so a leading space gives another key. The digest of
// "abc" also fixes the output as lower-case hex.
TEST(PictureKey, Sha256OfTheAddressTextAsStored) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(sha256_hex(" https://example.com/a.png"), k_key);
}

TEST(PicturePath, SubfolderAndNames) {
    // The first two hex digits of the key name the subfolder. Icons get ".icon" before the
    // extension, so a preview and an icon of one address can lie side by side.
    EXPECT_EQ(picture_file_path("/t", k_key, false, "jpg"), fs::path("/t") / k_key.substr(0, 2) / (k_key + ".jpg"));
    EXPECT_EQ(picture_file_path("/t", k_key, true, "miss"),
              fs::path("/t") / k_key.substr(0, 2) / (k_key + ".icon.miss"));
    EXPECT_EQ(picture_cache_folder("/data/library.db"), fs::path("/data/thumbs"));
    // A database path without a folder gives a relative thumbs folder, not one at the root.
    EXPECT_EQ(picture_cache_folder("library.db"), fs::path("thumbs"));
}

using PictureFolder = PictureCacheFixture;

// Files are added from the least to the most preferred and none is removed, so each lookup has to
// choose among all that are there. The first icon lookup also has to pass over the preview files
// of the same key.
TEST_F(PictureFolder, LookupOrderPrefersJpegForPreviewsAndPngForIcons) {
    const auto now = std::chrono::system_clock::now();
    put(k_key, false, "png", "p");
    EXPECT_EQ(find_cached_picture_file(folder, k_key, false, now),
              CachedPicture(Found{picture_file_path(folder, k_key, false, "png"), PictureKind::png}));
    put(k_key, false, "jpg", "j");
    EXPECT_EQ(find_cached_picture_file(folder, k_key, false, now),
              CachedPicture(Found{picture_file_path(folder, k_key, false, "jpg"), PictureKind::jpg}));
    put(k_key, true, "svg", "<svg/>");
    EXPECT_EQ(find_cached_picture_file(folder, k_key, true, now),
              CachedPicture(Found{picture_file_path(folder, k_key, true, "svg"), PictureKind::svg}));
    put(k_key, true, "png", "p");
    EXPECT_EQ(find_cached_picture_file(folder, k_key, true, now),
              CachedPicture(Found{picture_file_path(folder, k_key, true, "png"), PictureKind::png}));
}

TEST_F(PictureFolder, MarkerLifetimes) {
    struct Row {
        const char* content;
        long long age;
        CachedPicture expected;
    };
    // Ages are in seconds. A timeout marker holds for 86,400 (one day), the others for 604,800
    // (seven days), and at exactly the limit it no longer counts. The text is compared exactly:
    // "Timeout" or a trailing newline reads as the empty reason, and 200,000 seconds, past one day
    // but within seven, shows that the longer lifetime goes with it. A negative age is a marker
    // dated in the future, which holds for as long as its lifetime reaches in that direction.
    const std::vector<Row> rows{
        {"timeout", 86'399, Missed{MissReason::timeout}},
        {"timeout", 86'400, Absent{}},
        {"refused", 604'799, Missed{MissReason::refused}},
        {"refused", 604'800, Absent{}},
        {"", 604'799, Missed{MissReason::empty}},
        {"", 604'801, Absent{}},
        {"Timeout", 200'000, Missed{MissReason::empty}},
        {"timeout\n", 200'000, Missed{MissReason::empty}},
        {"timeout", -3'600, Missed{MissReason::timeout}},
        // Written before the clock was set back by more than the marker's lifetime.
        {"timeout", -86'401, Absent{}},
        {"refused", -604'801, Absent{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.content) + " aged " + std::to_string(row.age));
        const fs::path marker = put(k_key, false, "miss", row.content);
        // The age has to be set after the marker is written, because writing the file gives it a
        // new modification time.
        set_age(marker, row.age);
        EXPECT_EQ(find_cached_picture_file(folder, k_key, false, reference_now()), row.expected);
    }
    // The preview marker left by the last row must not answer for the icon of the same key.
    EXPECT_EQ(find_cached_picture_file(folder, k_key, true, std::chrono::system_clock::now()),
              CachedPicture(Absent{}));
}

TEST_F(PictureFolder, StoringRemovesOnlyTheMarkerOfTheSameFlag) {
    const fs::path preview_marker = put(k_key, false, "miss", "");
    const fs::path icon_marker = put(k_key, true, "miss", "");
    // Given a prepared picture, this call writes the picture file and removes the marker; given a
    // FetchFailed, as in the rows below, it writes the marker that belongs to the reason.
    const auto stored = write_picture_miss_marker(folder, k_key, false, PreparedPicture{"jpeg", PictureKind::jpg});
    EXPECT_EQ(stored, StoreResult(Stored{picture_file_path(folder, k_key, false, "jpg"), PictureKind::jpg}));
    EXPECT_FALSE(fs::exists(preview_marker));
    EXPECT_TRUE(fs::exists(icon_marker));
    EXPECT_EQ(nt::test::read_file(picture_file_path(folder, k_key, false, "jpg")), "jpeg");

    struct Row {
        MissReason reason;
        std::optional<std::string> marker;
        StoreResult result;
    };
    const std::string other = sha256_hex("other");
    // Only a refusal is reported as StoreRefused; the other three reasons give NotStored. The
    // empty reason still leaves a marker, a file of zero bytes, while no_marker leaves no file.
    // That is why the expected marker is optional and not just an empty string.
    for (const Row& row : std::vector<Row>{{MissReason::refused, "refused", StoreRefused{}},
                                           {MissReason::timeout, "timeout", NotStored{}},
                                           {MissReason::empty, "", NotStored{}},
                                           {MissReason::no_marker, std::nullopt, NotStored{}}}) {
        // Without this the marker of the row before would still be there, and the no_marker row
        // could not show that nothing was written. The call then has to create the folders itself.
        fs::remove_all(folder);
        EXPECT_EQ(write_picture_miss_marker(folder, other, true, FetchFailed{row.reason}), row.result);
        const fs::path marker = picture_file_path(folder, other, true, "miss");
        EXPECT_EQ(fs::exists(marker), row.marker.has_value());
        if (row.marker) {
            EXPECT_EQ(nt::test::read_file(marker), *row.marker);
        }
    }
}

TEST_F(PictureFolder, AtomicWritesLeaveNoPartialFileWhenTheRenameFails) {
    EXPECT_EQ(write_picture_file_atomically("bare-name", "x").error(), "no folder");
    // A folder where the file should go: the rename fails.
    const fs::path target = picture_file_path(folder, k_key, false, "jpg");
    fs::create_directories(target);
    // The entry inside keeps the target from being an empty folder that could simply be removed or
    // replaced.
    fs::create_directories(target / "inside");
    EXPECT_FALSE(write_picture_file_atomically(target, "bytes"));
    // A rename is atomic only within one file system, so the place for a partial file is the
    // target's own folder, and leftovers are looked for there.
    for (const auto& entry : fs::directory_iterator(target.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
    // The same failure seen through the storing call: the caller gets NotStored, not an error
    // text.
    EXPECT_EQ(write_picture_miss_marker(folder, k_key, false, PreparedPicture{"x", PictureKind::jpg}),
              StoreResult(NotStored{}));
}

TEST_F(PictureFolder, SourceLookups) {
    add_bookmark(1, "https://example.com/a.png ", "  ");
    add_bookmark(2, std::nullopt, "");
    feed_sql("INSERT INTO feed_items VALUES (7, 'https://example.com/t.jpg');"
             "INSERT INTO feed_state VALUES ('feed-1', 'https://example.com/f.ico');");
    // The address comes back as stored, with its trailing space, which matters because the key is
    // the hash of that very text. Blanks only, an empty string, NULL and a missing row all count
    // as no address.
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{1}), "https://example.com/a.png ");
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkIcon{1}), std::nullopt);
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{2}), std::nullopt);
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkIcon{2}), std::nullopt);
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{3}), std::nullopt);
    EXPECT_EQ(look_up_picture_source_url(*store, PostThumb{7}), "https://example.com/t.jpg");
    EXPECT_EQ(look_up_picture_source_url(*store, FeedIcon{"feed-1"}), "https://example.com/f.ico");

    // A failed statement closes the connection; the next lookup opens a new one.
    feed_sql("ALTER TABLE feed_items RENAME TO feed_items_old;");
    EXPECT_EQ(look_up_picture_source_url(*store, PostThumb{7}), std::nullopt);
    feed_sql("ALTER TABLE feed_items_old RENAME TO feed_items;");
    EXPECT_EQ(look_up_picture_source_url(*store, PostThumb{7}), "https://example.com/t.jpg");

    // With false, lookups of posts and feed icons find nothing, although their rows are still in
    // the feed database.
    make_store(false);
    EXPECT_EQ(look_up_picture_source_url(*store, PostThumb{7}), std::nullopt);
    EXPECT_EQ(look_up_picture_source_url(*store, FeedIcon{"feed-1"}), std::nullopt);
}

// The app's writers: one connection per file in WAL mode, watched by the store, as the
// library lock's and the feed cache lock's are.
class WatchedSources : public PictureCacheFixture {
  protected:
    // The order matters: WAL mode has to be on before watch_picture_source is called, since it
    // returns false for a writer in rollback mode. The rows are inserted before watching starts,
    // so each test begins with a filled database and no lookup made yet.
    void SetUp() override {
        PictureCacheFixture::SetUp();
        for (auto* writer : {&library_writer, &feed_writer}) {
            *writer = test_support::open_write(writer == &library_writer ? library_path : feed_path);
            ASSERT_TRUE(writer->exec_batch("PRAGMA journal_mode = WAL;"));
        }
        ASSERT_TRUE(library_writer.exec_batch(
            "INSERT INTO bookmarks VALUES (1, 'https://example.com/a.png', 'https://example.com/a.ico');"
            "INSERT INTO bookmarks VALUES (2, 'https://example.com/b.png', NULL);"));
        ASSERT_TRUE(feed_writer.exec_batch(
            "INSERT INTO feed_items VALUES (7, 'https://example.com/t.jpg');"
            "INSERT INTO feed_state VALUES ('feed-1', 'https://example.com/f.ico');"));
        ASSERT_TRUE(watch_picture_source(store->library, library_writer));
        ASSERT_TRUE(watch_picture_source(*store->feed, feed_writer));
    }

    // The tests change the databases through these very connections, because they are the ones
    // being watched.
    db::Connection library_writer;
    db::Connection feed_writer;
};

TEST_F(WatchedSources, ChangedOrRemovedSourcesAreNeverServedStale) {
    struct Row {
        const char* name;
        PictureRef ref;
        bool feed;
        const char* change;
        std::optional<std::string> after;
    };
    // The rows share one pair of databases and build on each other, so their order counts: the
    // fifth adds bookmark 3 and the sixth sets its icon, and the thumbnail is changed before its
    // post is removed. Bookmark 3 also covers a kept "no address", which has to be dropped like
    // any other answer once the row exists.
    const std::vector<Row> rows{
        {"image changed", BookmarkImage{1}, false, "UPDATE bookmarks SET image_url = 'https://example.com/c.png' WHERE id = 1",
         "https://example.com/c.png"},
        {"icon cleared", BookmarkIcon{1}, false, "UPDATE bookmarks SET favicon_url = NULL WHERE id = 1", std::nullopt},
        {"icon blanked", BookmarkIcon{1}, false, "UPDATE bookmarks SET favicon_url = ' ' WHERE id = 1", std::nullopt},
        {"bookmark purged", BookmarkImage{2}, false, "DELETE FROM bookmarks WHERE id = 2", std::nullopt},
        {"bookmark added", BookmarkImage{3}, false, "INSERT INTO bookmarks VALUES (3, 'https://example.com/n.png', NULL)",
         "https://example.com/n.png"},
        {"icon set", BookmarkIcon{3}, false, "UPDATE bookmarks SET favicon_url = 'https://example.com/b.ico' WHERE id = 3",
         "https://example.com/b.ico"},
        {"thumbnail changed", PostThumb{7}, true, "UPDATE feed_items SET thumbnail_url = 'https://example.com/u.jpg'",
         "https://example.com/u.jpg"},
        {"feed cleared", FeedIcon{"feed-1"}, true, "DELETE FROM feed_state", std::nullopt},
        {"post removed", PostThumb{7}, true, "DELETE FROM feed_items", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = look_up_picture_source_url(*store, row.ref);
        // Asked twice, as views do: the second is the kept answer.
        EXPECT_EQ(look_up_picture_source_url(*store, row.ref), before);
        ASSERT_TRUE((row.feed ? feed_writer : library_writer).exec_batch(row.change));
        // The first lookup after the commit must go back to the database; the second shows that
        // what is kept from then on is the new answer.
        EXPECT_EQ(look_up_picture_source_url(*store, row.ref), row.after);
        EXPECT_EQ(look_up_picture_source_url(*store, row.ref), row.after);
    }

    // A change inside an explicit transaction counts once it has committed, and one rolled
    // back changes nothing.
    ASSERT_TRUE(library_writer.exec_batch("BEGIN; UPDATE bookmarks SET image_url = 'https://example.com/x.png' WHERE id = 1;"));
    // In WAL mode a reader does not wait for an open write transaction and sees the last committed
    // state, here c.png from the first row of the table.
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{1}), "https://example.com/c.png");
    ASSERT_TRUE(library_writer.exec_batch("ROLLBACK;"));
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{1}), "https://example.com/c.png");
    ASSERT_TRUE(library_writer.exec_batch("BEGIN; UPDATE bookmarks SET image_url = 'https://example.com/y.png' WHERE id = 1;"));
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{1}), "https://example.com/c.png");
    // The lookup made while the transaction was open must not leave c.png behind as the kept
    // answer after this commit.
    ASSERT_TRUE(library_writer.exec_batch("COMMIT;"));
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{1}), "https://example.com/y.png");
}

TEST_F(WatchedSources, ContentReplacedByAnOnlineBackupIsReadAgain) {
    // A restore copies a whole library into the open connection page by page; SQLite
    // reports that commit once the connection's next statement has run.
    const fs::path other = dir.path() / "other.db";
    {
        auto source = test_support::open_write(other);
        ASSERT_TRUE(source.exec_batch(
            "CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, image_url TEXT, favicon_url TEXT);"
            "INSERT INTO bookmarks VALUES (1, 'https://example.com/restored.png', NULL);"));
    }
    // Both lookups give the store answers to keep, so that the copy has something to make stale.
    // Bookmark 2 is not in the other database, so its address has to turn into none.
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{1}), "https://example.com/a.png");
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{2}), "https://example.com/b.png");
    auto source = db::Connection::open(other.string(), db::OpenFlags::read_only);
    ASSERT_TRUE(source);
    ASSERT_TRUE(db::copy_database(*source, library_writer));
    // This is the next statement that makes SQLite report the commit of the copy. Without it the
    // lookups below could still get the kept addresses.
    ASSERT_TRUE(library_writer.exec_batch("SELECT count(*) FROM bookmarks;"));
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{1}), "https://example.com/restored.png");
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{2}), std::nullopt);
}

TEST_F(WatchedSources, ReadersRacingCommitsNeverSeeAnOlderAddress) {
    // The writer publishes n once its commit of address n has returned; every lookup that
    // starts after that must answer n or later.
    std::atomic<int> committed{0};
    // The readers race the writer until it stops, also after a failed commit, which is then
    // reported instead of the readers waiting for a value that never comes.
    std::atomic<bool> writer_done{false};
    constexpr int k_commits = 400;
    std::thread writer([&] {
        // ASSERT_TRUE returns from the function it stands in. The inner lambda limits that return
        // to itself, so writer_done is set even after a failed statement and the readers' loops
        // end.
        [&] {
            auto st = library_writer.prepare("UPDATE bookmarks SET image_url = ?1 WHERE id = 1");
            ASSERT_TRUE(st);
            for (int n = 1; n <= k_commits; ++n) {
                // The address is just the number of the commit, so a reader can tell from an
                // answer how old it is.
                ASSERT_TRUE(st->bind_text(1, std::to_string(n)));
                ASSERT_TRUE(st->execute());
                // Stored only after execute has returned. The release pairs with the readers'
                // acquire load: whoever sees n starts its lookup after commit n.
                committed.store(n, std::memory_order_release);
            }
        }();
        writer_done.store(true, std::memory_order_release);
    });
    std::vector<std::thread> readers;
    std::atomic<int> stale{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!writer_done.load(std::memory_order_acquire)) {
                // The floor has to be read before the lookup. Read afterwards, it could blame a
                // correct answer: the lookup gives 41, commit 42 follows, the floor reads 42, and
                // 41 would count as stale.
                const int floor = committed.load(std::memory_order_acquire);
                const auto got = look_up_picture_source_url(*store, BookmarkImage{1});
                // The address from the setup starts with 'h' and counts as 0, and so does no
                // address at all. Once the first commit is published, either of them is below the
                // floor and counts as stale.
                const int value = got && (*got)[0] != 'h' ? std::stoi(*got) : 0;
                if (value < floor) stale.fetch_add(1);
            }
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(stale.load(), 0);
    // With all threads joined the answer must be the last commit, 400. This also fails if the
    // writer stopped early.
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{1}), std::to_string(k_commits));
}

TEST_F(PictureFolder, SourcesOutsideWalModeAreNotKept) {
    // Commits are only reported in WAL mode: a writer in rollback mode leaves the side
    // reading its file every time.
    auto writer = test_support::open_write(library_path);
    ASSERT_TRUE(writer.exec_batch("PRAGMA journal_mode = DELETE; INSERT INTO bookmarks VALUES (1, 'https://example.com/a.png', NULL);"));
    // False only means that no answers are kept for this side; the lookups below still work by
    // reading the file.
    EXPECT_FALSE(watch_picture_source(store->library, writer));
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{1}), "https://example.com/a.png");
    // Had the answer above been kept, the next lookup would still give a.png, as nothing reports
    // this commit.
    ASSERT_TRUE(writer.exec_batch("UPDATE bookmarks SET image_url = 'https://example.com/b.png';"));
    EXPECT_EQ(look_up_picture_source_url(*store, BookmarkImage{1}), "https://example.com/b.png");
}

TEST(PicturePathParse, Table) {
    struct Row {
        const char* path;
        std::optional<PictureRef> ref;
    };
    // The leading slash is optional, escapes are decoded before the path is split, so %2F
    // separates parts, and a query or fragment is ignored. Ids are plain digits without a sign or
    // space; leading zeros are allowed, so 007 is 7. Eighteen digits pass and nineteen do not,
    // which keeps each accepted id within a signed 64-bit integer. Feed ids may hold letters,
    // digits, '-' and '_', but not a dot, and their length is limited. The last part must fit the
    // first: a post has a thumb but no icon.
    const std::vector<Row> rows{
        {"/b/42/image", BookmarkImage{42}},
        {"b/42/image", BookmarkImage{42}},
        {"/b%2F12%2Fimage", BookmarkImage{12}},
        {"/b/12/image?v=abcd1234", BookmarkImage{12}},
        {"/b/12/image#x", BookmarkImage{12}},
        {"/b/007/icon", BookmarkIcon{7}},
        {"/b/0012/image", BookmarkImage{12}},
        {"/p/5/thumb", PostThumb{5}},
        {"/f/feed%2D1/icon", FeedIcon{"feed-1"}},
        {"/f/feed_1-A/icon", FeedIcon{"feed_1-A"}},
        {"/b/999999999999999999/image", BookmarkImage{999'999'999'999'999'999}},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/b/42/image/", std::nullopt},
        {"/b/-42/image", std::nullopt},
        {"/b/+12/image", std::nullopt},
        {"/b//image", std::nullopt},
        {"/b/1234567890123456789/image", std::nullopt},
        {"/bb/1/image", std::nullopt},
        {"/p/1/icon", std::nullopt},
        {"/f/x/thumb", std::nullopt},
        {"/b/1/thumb", std::nullopt},
        {"/f/feed.1/icon", std::nullopt},
        {"/f/" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "/icon", std::nullopt},
        {"/f/%FF/icon", std::nullopt},
        {"/b/%31%FE/image", std::nullopt},
        {"/b/ 1/image", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(parse_picture_path(row.path), row.ref) << row.path;
}

using Headers = std::vector<std::pair<std::string, std::string>>;
// Expected on errors as well as on pictures. nosniff keeps a browser from guessing another type,
// and the sandbox policy keeps scripts in a stored SVG from running when it is opened as a page.
const Headers k_security{{"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", "sandbox; default-src 'none'"}};

// The headers are compared as a vector, so order and repeats count; the security headers have to
// come first.
Headers with_security(Headers extra) {
    Headers all = k_security;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

TEST(PictureResponse, SecurityHeadersFirstAndInvalidAnswersBecome500) {
    // Two headers of the same name must stay two entries in the order given, not be merged.
    const auto ok = picture_response(200, {{"A", "1"}, {"A", "2"}}, "body");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers, with_security({{"A", "1"}, {"A", "2"}}));
    EXPECT_EQ(ok.body, "body");
    // A space in a name, a line break in a value, an empty name and a status of 42. The line break
    // would otherwise start a header of its own. None of the caller's headers or body may be left
    // in the answer, only the security headers.
    for (const auto& bad : std::vector<std::pair<std::uint16_t, Headers>>{
             {200, {{"Bad Name", "x"}}}, {200, {{"X", "a\r\nInjected: 1"}}}, {200, {{"", "x"}}}, {42, {}}}) {
        const auto answer = picture_response(bad.first, bad.second, "body");
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.headers, k_security);
        EXPECT_EQ(answer.body, "");
    }
    // A refusal is answered with status 200 and a blank PNG; the X-Ntimg header is what tells it
    // from a real picture. no-store keeps the blank one out of the browser's cache.
    const auto refused = refused_picture_response();
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.headers, with_security({{"Content-Type", "image/png"},
                                              {"Cache-Control", "no-store"},
                                              {"X-Ntimg", "refused"}}));
    EXPECT_EQ(refused.body, blank_picture_png());
    // The body is the same on each call, which lets the table below compare refusals as whole
    // answers.
    EXPECT_EQ(refused_picture_response().body, refused.body);
}

class PictureAnswers : public PictureCacheFixture {
  protected:
    // TearDown runs before the fixture's members are destroyed, so the runtime's threads have
    // ended while the objects they use still exist.
    void TearDown() override { runtime.stop_and_join(); }
    // Waits for the answer and returns it. With with_store false the request gets a null store,
    // the case of an app without a picture cache.
    PictureAnswer answer(const std::string& path, bool with_store = true) {
        return run(answer_picture_request(path, with_store ? store : nullptr));
    }
};

TEST_F(PictureAnswers, EveryRowOfTheTable) {
    const std::string served_source = "https://example.com/served.jpg";
    const std::string icon_source = "https://example.com/icon.svg";
    // Each source asked for below is blank, has a picture or marker in the folder, or is not http
    // or https, so no row needs a download.
    add_bookmark(1, served_source, icon_source);
    add_bookmark(2, "   ", std::nullopt);
    add_bookmark(3, "https://example.com/refused.png", "https://example.com/timeout.png");
    add_bookmark(4, "ftp://example.com/x.png", "data:image/png;base64,AAAA");
    add_bookmark(5, "https://example.com/empty-marker.png", "https://example.com/expired.png");
    put(sha256_hex(served_source), false, "jpg", "JPEG BYTES");
    put(sha256_hex(icon_source), true, "svg", "<svg/>");
    put(sha256_hex("https://example.com/refused.png"), false, "miss", "refused");
    put(sha256_hex("https://example.com/timeout.png"), true, "miss", "timeout");
    put(sha256_hex("https://example.com/empty-marker.png"), false, "miss", "");

    // 31,536,000 seconds are 365 days: a stored picture may stay in the browser's own cache for a
    // year without being asked for again.
    const Headers jpeg = with_security({{"Content-Type", "image/jpeg"},
                                        {"Cache-Control", "private, max-age=31536000, immutable"}});
    const Headers svg = with_security({{"Content-Type", "image/svg+xml"},
                                       {"Cache-Control", "private, max-age=31536000, immutable"}});
    const PictureAnswer refused = refused_picture_response();
    const PictureAnswer not_found{404, k_security, ""};
    const PictureAnswer invalid{400, k_security, ""};
    struct Row {
        const char* path;
        PictureAnswer expected;
        bool with_store = true;
    };
    // A refused marker gives the blank picture with status 200, while a timeout or empty marker
    // gives 404. The missing store is noticed before the path is parsed: "/" is 404 without a
    // store and 400 with one.
    const std::vector<Row> rows{
        {"/b/1/image", {200, jpeg, "JPEG BYTES"}},
        {"/b%2F1%2Fimage", {200, jpeg, "JPEG BYTES"}},
        {"/b/1/icon", {200, svg, "<svg/>"}},
        {"/b/3/image", refused},
        {"/b/4/image", refused},
        {"/b/4/icon", refused},
        {"/b/3/icon", not_found},
        {"/b/5/image", not_found},
        {"/b/2/image", not_found},
        {"/b/2/icon", not_found},
        {"/b/99/image", not_found},
        {"/p/1/thumb", not_found},
        {"/b/1/image", not_found, false},
        {"/", not_found, false},
        {"/b/x/image", invalid},
        {"/", invalid},
        {"/b/1/image/", invalid},
        {"/f/a.b/icon", invalid},
    };
    for (const Row& row : rows) {
        const PictureAnswer got = answer(row.path, row.with_store);
        EXPECT_EQ(got, row.expected) << row.path << (row.with_store ? "" : " without a cache");
    }
    // A source that is not http or https leaves a refused marker at once.
    EXPECT_EQ(find_cached_picture_file(folder, sha256_hex("ftp://example.com/x.png"), false,
                                       std::chrono::system_clock::now()),
              CachedPicture(Missed{MissReason::refused}));
}

TEST_F(PictureAnswers, PausedFetchingAnswers404WithoutAMarker) {
    add_bookmark(1, "https://example.com/new.png", std::nullopt);
    // Five failures in a row start the pause of one minute, so the request below arrives while it
    // lasts.
    for (int i = 0; i < 5; ++i) record_picture_fetch_result(*store, false);
    ASSERT_TRUE(picture_fetch_paused(*store));
    EXPECT_EQ(answer("/b/1/image").status, 404);
    // A marker here would outlive the pause: even the shortest-lived kind would go on answering
    // for a day, although this address was never tried.
    EXPECT_EQ(find_cached_picture_file(folder, sha256_hex("https://example.com/new.png"), false,
                                       std::chrono::system_clock::now()),
              CachedPicture(Absent{}));
}

}  // namespace
}  // namespace nt::web::thumbs
