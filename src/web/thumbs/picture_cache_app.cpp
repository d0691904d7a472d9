#include "web/thumbs/picture_cache_app.hpp"

#include <cstdio>
#include <optional>

#include <sqlite3.h>

#include "core/runtime_asio.hpp"
#include "core/text.hpp"
#include "feeds/feed_cache_state.hpp"
#include "shell/managed_states.hpp"
#include "shell/db_state.hpp"
#include "store/library_state.hpp"
#include "web/thumbs/picture_fetch.hpp"
#include "web/thumbs/picture_sweep.hpp"

namespace nt::web::thumbs {

namespace {

// The feed cache's file, when it runs on one: SQLite names the main database's file, and an
// empty name is the in-memory cache the run fell back to. No feed cache registered, or its
// lock poisoned: none, and the store runs without a feed side.
std::optional<fs::path> feed_cache_file(const shell::AppHandle& app) {
    const auto cache = app.states().get<shell::FeedCache>();
    if (!cache) return std::nullopt;
    auto guard = cache->connection.lock();
    if (!guard) return std::nullopt;
    const char* name = ::sqlite3_db_filename((*guard)->raw(), "main");
    if (name == nullptr || *name == '\0') return std::nullopt;
    return cache->path;
}

// The library lock's connection and the feed cache lock's are the only ones through which
// the application changes the two files; a side whose writer cannot be reached keeps
// nothing and reads its database for every answer.
void watch_picture_sources(const shell::AppHandle& app, PictureStore& store) {
    if (const auto db = app.states().get<shell::DbState>()) {
        if (auto guard = db->connection.lock()) (void)watch_picture_source(store.library, **guard);
    }
    if (!store.feed) return;
    if (const auto cache = app.states().get<shell::FeedCache>()) {
        if (auto guard = cache->connection.lock()) (void)watch_picture_source(*store.feed, **guard);
    }
}

}  // namespace

void start_picture_cache(const shell::AppHandle& app) {
    const auto library = app.states().get<store::Library>();
    if (!library || !app.states().has<shell::DbState>()) return;
    if (app.states().has<PictureCacheState>()) return;
    BlockingPool* pool = app.services().blocking_pool();
    if (pool == nullptr) return;
    const fs::path folder = picture_cache_folder(library->db_path());
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto made = new_picture_store(folder, library->db_path(), feed_cache_file(app), PICTURE_FETCH);
    if (!made) {
        const std::string line = "The picture cache cannot start: " + made.error() + "\n";
        std::fputs(line.c_str(), stderr);
        return;
    }
    std::shared_ptr<PictureStore> store = std::move(*made);
    store->pool = pool;
    watch_picture_sources(app, *store);
    auto state = std::make_shared<PictureCacheState>();
    state->store = store;
    if (!app.states().manage(state)) return;
    app.services().set_picture_cleanup(&request_picture_cache_sweep);
    spawn(app.runtime(), run_picture_sweep_loop(store), [](TaskResult<void> done) {
        if (!done) report_unhandled_task_error(done.error());
    });
}

void install_picture_cache(shell::AppServices& services) {
    services.add_library_open_hook(&start_picture_cache);
}

std::shared_ptr<PictureStore> registered_picture_store(const shell::AppHandle& app) {
    const auto state = app.states().get<PictureCacheState>();
    return state ? state->store : nullptr;
}

void queue_picture_fetch_for_bookmark(const shell::AppHandle& app, const store::Bookmark& bookmark) {
    auto store = registered_picture_store(app);
    if (!store) return;
    std::vector<std::pair<std::string, bool>> sources;
    if (bookmark.image_url && !trim_white_space(*bookmark.image_url).empty())
        sources.emplace_back(*bookmark.image_url, false);
    if (bookmark.favicon_url && !trim_white_space(*bookmark.favicon_url).empty())
        sources.emplace_back(*bookmark.favicon_url, true);
    if (sources.empty()) return;
    spawn(app.runtime(), prefetch_bookmark_pictures(std::move(store), std::move(sources)),
          [](TaskResult<void>) {});
}

}  // namespace nt::web::thumbs
