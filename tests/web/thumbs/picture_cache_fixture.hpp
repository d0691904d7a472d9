#pragma once

// A picture cache on real files: a library database and a feed cache database with the
// columns the cache reads, a picture folder, the runtime and a blocking pool.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "core/runtime_asio.hpp"
#include "core/sqlite.hpp"
#include "support/https_server.hpp"
#include "web/thumbs/picture_store.hpp"

namespace nt::web::thumbs::test_support {

namespace fs = std::filesystem;

// A writer that waits for the readers' short locks as the library's own connections do: in
// WAL mode a commit can still meet one while readers begin and end their reads.
inline db::Connection open_write(const fs::path& path) {
    auto c = db::Connection::open(path.string());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->busy_timeout(5000));
    return std::move(*c);
}

// The "now" of the age tests: a whole second, fixed for the run, so ages are exact.
inline std::chrono::system_clock::time_point reference_now() {
    static const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return now;
}

// Sets a file's modification time to `seconds_ago` before reference_now() (negative:
// ahead) with touch.
inline void set_age(const fs::path& path, long long seconds_ago) {
    const long long epoch =
        std::chrono::duration_cast<std::chrono::seconds>(reference_now().time_since_epoch()).count() -
        seconds_ago;
    ASSERT_TRUE(nt::test::run_program({"/usr/bin/touch", "-d", "@" + std::to_string(epoch), path.string()}));
}

class PictureCacheFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        library_path = dir.path() / "library.db";
        feed_path = dir.path() / "feeds.db";
        folder = dir.path() / "thumbs";
        auto lib = open_write(library_path);
        ASSERT_TRUE(lib.exec_batch(
            "CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, image_url TEXT, favicon_url TEXT);"));
        auto feed = open_write(feed_path);
        ASSERT_TRUE(feed.exec_batch(
            "CREATE TABLE feed_items (id INTEGER PRIMARY KEY, thumbnail_url TEXT);"
            "CREATE TABLE feed_state (feed_uid TEXT PRIMARY KEY, icon_url TEXT);"));
        make_store(true);
    }

    void make_store(bool with_feed) {
        auto made = new_picture_store(folder, library_path,
                                      with_feed ? std::optional<fs::path>(feed_path) : std::nullopt,
                                      PICTURE_FETCH);
        ASSERT_TRUE(made);
        store = *made;
        store->pool = &pool;
    }

    void add_bookmark(std::int64_t id, std::optional<std::string> image, std::optional<std::string> icon) {
        auto lib = open_write(library_path);
        auto st = lib.prepare("INSERT INTO bookmarks (id, image_url, favicon_url) VALUES (?1, ?2, ?3)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind_int64(1, id));
        ASSERT_TRUE(image ? st->bind_text(2, *image) : st->bind_null(2));
        ASSERT_TRUE(icon ? st->bind_text(3, *icon) : st->bind_null(3));
        ASSERT_TRUE(st->execute());
    }

    void feed_sql(const std::string& sql) {
        auto feed = open_write(feed_path);
        ASSERT_TRUE(feed.exec_batch(sql));
    }

    // Puts a file of the cache straight into the folder.
    fs::path put(std::string_view key, bool icon, std::string_view extension, std::string_view bytes) {
        const fs::path path = picture_file_path(folder, key, icon, extension);
        fs::create_directories(path.parent_path());
        nt::test::write_file(path, bytes);
        return path;
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        auto result = spawn_future(runtime, std::move(task)).get();
        EXPECT_TRUE(result);
        return std::move(*result);
    }

    nt::test::TempDir dir;
    fs::path library_path;
    fs::path feed_path;
    fs::path folder;
    Runtime runtime{2};
    BlockingPool pool{2};
    std::shared_ptr<PictureStore> store;
};

}  // namespace nt::web::thumbs::test_support
