/*
 * Checks how offline copies are kept on disk and in the database: installing, loading, deleting
 * and sweeping them. A copy is a folder named after its bookmark id plus a row in offline_copies,
 * and most tests check that the two agree after success or failure. The fixture opens a library,
 * adds bookmarks and builds staging folders, which an install then moves into place. Two further
 * groups test the tree removal by itself and a library that has no file.
 */
#include "web/offline/offline_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/file_trees.hpp"
#include "store/library_test_support.hpp"
#include "store/trash.hpp"
#include "support/https_server.hpp"
#include "web/offline/offline_sweep.hpp"

namespace nt::web::offline {
namespace {

namespace fs = std::filesystem;
using store::testing::LibraryFolder;
using store::testing::scalar_int;

// Every file below a folder with its bytes, links by their target: what must stay
// byte-identical when an install fails.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The iterator does not descend into linked folders by default, so files outside the tree stay
    // out of the result. An error ends the walk early instead of throwing, and a missing folder
    // gives an empty map.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto rel = it->path().lexically_relative(folder).string();
        // Links are tested first because is_regular_file follows them and would record the
        // target's bytes as if they lay here. Folders get a trailing slash, so an empty folder
        // also shows up in a comparison.
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[rel] = test::read_file(it->path());
        else
            out[rel + "/"] = "";
    }
    return out;
}

class OfflineStoreTest : public ::testing::Test {
  protected:
    // A failed assertion here ends the setup, and GoogleTest then skips the test body, so tests
    // can use the connection without checking it.
    void SetUp() override {
        auto opened = lib.open();
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        c = std::move(opened->connection);
        offline = lib.folder / "offline";
    }

    // The uid also ends the address, which keeps addresses apart as long as uids differ. The row
    // id must be read before another insert on this connection replaces it.
    std::int64_t add_bookmark(const std::string& uid, bool trashed = false) {
        auto r = c.execute(
            "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) "
            "VALUES (?1, 'https://example.com/' || ?1, 't', 'example.com', 'x', 'x', ?2)",
            uid, trashed ? std::optional<std::string>("2000-01-01T00:00:00.000Z") : std::nullopt);
        EXPECT_TRUE(r.has_value());
        return c.last_insert_rowid();
    }

    // A staging folder as the save leaves it.
    StagedOfflineCopy stage(std::int64_t id, const std::string& html, int images) {
        // The counter keeps names apart when one test stages several copies for the same bookmark,
        // such as .partial-1-1 and .partial-1-2.
        const fs::path folder = offline / (".partial-" + std::to_string(id) + "-" + std::to_string(++staged_));
        fs::create_directories(folder / "images");
        test::write_file(folder / "article.html", html);
        test::write_file(folder / "article.json", R"({"url": "https://example.com/"})");
        for (int i = 1; i <= images; ++i)
            test::write_file(folder / "images" / offline_image_file_name(i, OfflineImageKind::png), "png" + std::to_string(i));
        // From here the object owns the folder: if no install takes it, the folder is deleted with
        // the object. The byte count is a fixed 100 and not measured, so the row checks can expect
        // that number.
        StagedOfflineCopy staged(folder);
        staged.bytes = 100;
        staged.images = images;
        return staged;
    }

    records::OfflineArticle article(std::string url = "https://example.com/", std::int64_t words = 5) {
        return {std::move(url), "Title", {}, {}, {}, {}, {}, "<p>x</p>", words};
    }

    // Joins the row into one string, so a single comparison notices a change in any of these
    // columns, the save time included. A missing row and a failed query both read as "none".
    std::string row_text(std::int64_t id) {
        auto r = c.query_row("SELECT saved_at || '|' || url || '|' || bytes || '|' || images || '|' || words "
                             "FROM offline_copies WHERE bookmark_id = ?1",
                             [](const db::Row& row) { return row.get<std::string>(0); }, id);
        return r ? *r : "none";
    }

    // Members are destroyed in reverse order, so the connection declared after this one closes
    // while the library folder object still exists.
    LibraryFolder lib;
    db::Connection c;
    fs::path offline;
    int staged_ = 0;
};

TEST_F(OfflineStoreTest, InstallReplacesTheEarlierCopyAndLeavesNoTemporaryFolder) {
    const auto id = add_bookmark("a");
    auto first = stage(id, "<p>first</p>", 2);
    ASSERT_TRUE(install_offline_copy(c, offline, id, article(), first));
    auto second = stage(id, "<p>second</p>", 1);
    // The word count of -4 is stored as 0, both in the returned copy and in the row.
    auto copy = install_offline_copy(c, offline, id, article("https://example.com/moved", -4), second);
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_EQ(copy->words, 0);
    EXPECT_EQ(copy->url, "https://example.com/moved");
    EXPECT_EQ(copy->images, 1);
    EXPECT_EQ((std::vector<std::string>{fs::path(id == 0 ? "" : std::to_string(id)).string()}),
              [&] {
                  // The listing must hold just the folder named after the id. A leftover .partial-
                  // or .old- folder would add a second name.
                  std::vector<std::string> names;
                  for (const auto& e : fs::directory_iterator(offline))
                      names.push_back(e.path().filename().string());
                  return names;
              }());
    EXPECT_EQ(test::read_file(offline / std::to_string(id) / "article.html"), "<p>second</p>");
    // The first copy had images 01 and 02 and the second has only 01, so a surviving 02.png would
    // mean the folders were merged instead of replaced.
    EXPECT_FALSE(fs::exists(offline / std::to_string(id) / "images" / "02.png"));
    EXPECT_EQ(row_text(id), copy->saved_at + "|https://example.com/moved|100|1|0");
    // The staging folder was taken: a second install of it is refused.
    auto again = install_offline_copy(c, offline, id, article(), second);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "the copy was installed already");
}

TEST_F(OfflineStoreTest, AnInstallFailingAtAnyStepLeavesThePreviousCopyAndRowAsTheyWere) {
    const auto id = add_bookmark("a");
    auto first = stage(id, "<p>first</p>", 3);
    ASSERT_TRUE(install_offline_copy(c, offline, id, article(), first));
    const auto before_files = snapshot(offline);
    const auto before_row = row_text(id);
    // The last argument of the install makes it fail at the given step. These are setting the old
    // folder aside, moving the new one in and writing the row, so each round has a different
    // amount of work to undo.
    for (const auto step : {InstallStep::set_aside, InstallStep::move_in, InstallStep::write_row}) {
        auto next = stage(id, "<p>next</p>", 1);
        // The path is copied before the call because the staging folder is gone after a failed
        // install, even while the object is still in scope.
        const fs::path staging = *next.path();
        auto failed = install_offline_copy(c, offline, id, article("https://example.com/n"), next, step);
        ASSERT_FALSE(failed) << static_cast<int>(step);
        EXPECT_FALSE(fs::exists(staging));
        // The snapshot covers the whole offline folder, so it also catches an old copy left under
        // its temporary name.
        EXPECT_EQ(snapshot(offline), before_files) << static_cast<int>(step);
        EXPECT_EQ(row_text(id), before_row);
    }
}

TEST_F(OfflineStoreTest, AGoneBookmarkIsRefusedAndItsStagingFolderGoesWithTheCopyObject) {
    // A bookmark in the trash still has its row, so saving a copy for it is allowed; only a
    // missing row counts as gone.
    const auto trashed = add_bookmark("t", true);
    auto ok = stage(trashed, "<p/>", 0);
    EXPECT_TRUE(install_offline_copy(c, offline, trashed, article(), ok));
    fs::path staging;
    {
        // No bookmark 999 was added. The install refuses before it takes the staging folder, so
        // the folder is still there after the call and disappears when the object leaves this
        // block.
        auto staged = stage(999, "<p/>", 0);
        staging = *staged.path();
        auto gone = install_offline_copy(c, offline, 999, article(), staged);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().message, "The bookmark is gone");
        EXPECT_EQ(gone.error().code, ErrorCode::not_found);
        EXPECT_TRUE(fs::exists(staging));
    }
    EXPECT_FALSE(fs::exists(staging));
    auto folder = offline_folder_for_existing_bookmark(c, 999);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().detail, ErrorReason::bookmark_gone);
    EXPECT_EQ(offline_folder_for_existing_bookmark(c, trashed).value(), offline);
}

TEST_F(OfflineStoreTest, DeletesNeverFollowLinksOutOfTheOfflineFolder) {
    const auto id = add_bookmark("a");
    auto staged = stage(id, "<p/>", 1);
    ASSERT_TRUE(install_offline_copy(c, offline, id, article(), staged));
    // Outside files that links inside the copies point at.
    const fs::path outside = lib.folder / "precious";
    fs::create_directories(outside / "sub");
    test::write_file(outside / "keep.txt", "keep");
    test::write_file(outside / "sub" / "deep.txt", "deep");
    // One link points at a folder and one at a file. The delete must unlink both without touching
    // what they lead to.
    fs::create_directory_symlink(outside, offline / std::to_string(id) / "images" / "link");
    fs::create_symlink(outside / "keep.txt", offline / std::to_string(id) / "file-link");
    EXPECT_EQ(delete_offline_copy(c, offline, id).value(), true);
    EXPECT_FALSE(fs::exists(offline / std::to_string(id)));
    // Deleting again is no error: the value false says that there was nothing to delete.
    EXPECT_EQ(delete_offline_copy(c, offline, id).value(), false);

    // Temporary folders and a numbered folder without a row are removed too. The result is still
    // 0, since no bookmark has a recorded copy at this point. The plain file stays, and so does
    // "88", which is a link despite its numeric name.
    fs::create_directories(offline / ".partial-1-x" / "images");
    fs::create_directories(offline / ".old-1-y");
    fs::create_directories(offline / "77");
    test::write_file(offline / "stray.txt", "stray");
    fs::create_directory_symlink(outside, offline / "88");
    EXPECT_EQ(delete_all_offline_copies(c, offline).value(), 0);
    EXPECT_EQ(snapshot(offline), (std::map<std::string, std::string>{
                                     {"88", "-> " + outside.string()}, {"stray.txt", "stray"}}));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");
    EXPECT_EQ(test::read_file(outside / "sub" / "deep.txt"), "deep");

    // A purge removes the folders of the purged bookmarks the same way.
    const auto trashed = add_bookmark("t", true);
    // This folder has no row in offline_copies, so the purge has to find it by the bookmark id.
    fs::create_directories(offline / std::to_string(trashed));
    fs::create_directory_symlink(outside, offline / std::to_string(trashed) / "link");
    ASSERT_TRUE(store::purge_trashed_bookmarks(c, store::PurgeAll{}));
    EXPECT_FALSE(fs::exists(offline / std::to_string(trashed)));
    EXPECT_EQ(test::read_file(outside / "sub" / "deep.txt"), "deep");
}

TEST(RemoveTreeNoFollow, UnlinksALinkGivenAsThePathAndEmptiesDeepTrees) {
    test::TempDir dir;
    const fs::path target = dir.path() / "target";
    fs::create_directories(target);
    test::write_file(target / "f", "f");
    fs::create_directory_symlink(target, dir.path() / "link");
    // The function returns an error value, so false means success. Given a link, it removes the
    // link itself and leaves the target folder and its file in place.
    EXPECT_FALSE(platform::remove_tree_no_follow(dir.path() / "link"));
    EXPECT_TRUE(fs::exists(target / "f"));
    fs::path deep = dir.path() / "deep";
    fs::path p = deep;
    for (int i = 0; i < 300; ++i)
        p /= "d";
    fs::create_directories(p);
    test::write_file(p / "x", "x");
    // Deeper than the removal keeps folders open: reported, and the shallow part stays.
    EXPECT_TRUE(platform::remove_tree_no_follow(deep));
    fs::path shallow = dir.path() / "shallow";
    fs::create_directories(shallow / "a" / "b");
    // A wide tree instead of a deep one: 2000 entries in a single folder must all go, although the
    // listing shrinks while they are being removed.
    for (int i = 0; i < 2000; ++i)
        test::write_file(shallow / "a" / std::to_string(i), "x");
    EXPECT_FALSE(platform::remove_tree_no_follow(shallow));
    EXPECT_FALSE(fs::exists(shallow));
    // A path that does not exist counts as removed.
    EXPECT_FALSE(platform::remove_tree_no_follow(dir.path() / "missing"));
}

TEST_F(OfflineStoreTest, LoadingReadsCappedPartsAndSkipsTheRest) {
    const auto id = add_bookmark("a");
    auto staged = stage(id, "<p/>", 0);
    ASSERT_TRUE(install_offline_copy(c, offline, id, article(), staged));
    const fs::path images = offline / std::to_string(id) / "images";
    // Writes 01.gif to 12.gif with ten bytes each. The entries after them test one rule apiece: a
    // file one byte larger, a name that is not an image, an extension in capitals and a folder
    // with an image's name.
    for (int i = 1; i <= 12; ++i)
        test::write_file(images / offline_image_file_name(i, OfflineImageKind::gif), std::string(10, 'g'));
    test::write_file(images / "13.gif", std::string(11, 'g'));
    test::write_file(images / "notes.txt", "x");
    test::write_file(images / "14.GIF", "x");
    fs::create_directory(images / "15.png");
    {
        OfflineLoadLimits limits;
        limits.max_images = 10;
        limits.max_image_bytes = 10;
        limits.max_total_image_bytes = 95;
        auto loaded = load_offline_copy(c, offline, id, limits);
        // The outer value reports failure and the inner one says whether there is a usable copy. A
        // missing or unreadable copy is therefore a successful call with an empty result, which
        // the checks on value() below rely on.
        ASSERT_TRUE(loaded && *loaded);
        // Nine of ten bytes fit into 95; the tenth would pass it, the 11-byte one is too large.
        EXPECT_EQ((*loaded)->images.size(), 9U);
        EXPECT_EQ((*loaded)->images.begin()->first, "01.gif");
        EXPECT_FALSE((*loaded)->images.contains("13.gif"));
        // The page "<p/>" has four bytes, one more than this cap. An oversized page makes the
        // whole copy unavailable, while an oversized image is merely left out.
        limits.max_html_bytes = 3;
        EXPECT_FALSE(load_offline_copy(c, offline, id, limits).value());
    }
    auto all = load_offline_copy(c, offline, id);
    ASSERT_TRUE(all && *all);
    // With the default limits the 11-byte file fits as well, giving 12 + 1 = 13. The text file,
    // the capital extension and the folder are still skipped.
    EXPECT_EQ((*all)->images.size(), 13U);
    EXPECT_EQ((*all)->html, "<p/>");
    // These two bytes are not valid UTF-8, so the page is refused and the load gives no copy.
    test::write_file(offline / std::to_string(id) / "article.html", "\xFF\xFE");
    EXPECT_FALSE(load_offline_copy(c, offline, id).value());
    EXPECT_FALSE(load_offline_copy(c, offline, 12345).value());
}

TEST_F(OfflineStoreTest, TheSweepRepairsRowsAndFoldersThatDisagree) {
    // One fixed time in whole seconds serves both for setting folder ages and for the sweep, so
    // the one-second difference at the age limit below does not depend on how long the test runs.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto put = [&](const std::string& uid, std::string url) {
        const auto id = add_bookmark(uid);
        auto staged = stage(id, "<p/>", 0);
        EXPECT_TRUE(install_offline_copy(c, offline, id, article(std::move(url)), staged));
        return id;
    };
    const auto good = put("good", "https://example.com/");
    const auto no_html = put("nohtml", "https://example.com/");
    const auto stale = put("stale", "https://example.com/other");
    const auto bad_json = put("badjson", "https://example.com/");
    fs::remove(offline / std::to_string(no_html) / "article.html");
    // Unreadable JSON is not enough to drop a copy: this row and its folder are expected to
    // survive the sweep.
    test::write_file(offline / std::to_string(bad_json) / "article.json", "{not json");
    // Of these four entries only 4343 goes, being a numbered folder without a row. "notes" is not
    // a number, 4444 is not a folder, and a name with a plus sign is not the form an id is written
    // in, even though a lenient number parser might accept it.
    fs::create_directories(offline / "4343");
    fs::create_directories(offline / "notes");
    test::write_file(offline / "4444", "plain file");
    fs::create_directories(offline / ("+" + std::to_string(good)));
    // Sets the modification time through touch, after the folder is created, since creating it
    // would set the current time. A negative age puts the time in the future.
    const auto age = [&](const std::string& name, long long seconds) {
        fs::create_directories(offline / name);
        const long long at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - seconds;
        ASSERT_TRUE(test::run_program({"/usr/bin/touch", "-d", "@" + std::to_string(at), (offline / name).string()}));
    };
    // The limit is one day, 86,400 seconds: exactly that age is kept and one second more is
    // removed. A time in the future is kept too.
    age(".partial-1-day", 86'400);
    age(".partial-1-older", 86'401);
    age(".old-1-future", -3600);
    age(".old-1-older", 90'000);

    auto swept = sweep_broken_offline_copies(c, now);
    ASSERT_TRUE(swept) << swept.error().message;
    // Counts the copy without a page and the one with the wrong address. The removed orphan folder
    // and temporary folders are not part of the number.
    EXPECT_EQ(*swept, 2);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(offline))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{std::to_string(good), std::to_string(bad_json), "notes", "4444",
                                            "+" + std::to_string(good), ".partial-1-day", ".old-1-future"}));
    // Four copies were installed and two dropped. The second sweep then finds nothing, so
    // repeating it changes nothing more.
    EXPECT_EQ(scalar_int(c, "SELECT count(*) FROM offline_copies"), 2);
    EXPECT_EQ(sweep_broken_offline_copies(c, now).value(), 0);
    EXPECT_GT(stale, 0);
}

TEST(OfflineSweep, ALibraryWithoutAFileHasNothingToSweep) {
    // An in-memory database has no path from which an offline folder could be derived. The sweep
    // then succeeds with 0 instead of reporting an error.
    auto c = db::Connection::open(":memory:");
    ASSERT_TRUE(c);
    EXPECT_EQ(sweep_broken_offline_copies(*c).value(), 0);
    EXPECT_FALSE(store::offline_folder_of_library(*c));
}

}  // namespace
}  // namespace nt::web::offline
