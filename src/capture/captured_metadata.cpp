/*
 * Fetches page metadata for a saved link in a detached task and writes it to the bookmark. The
 * fetch runs with no lock held, the write goes to the blocking pool under the library lock, and
 * the announcement and the picture fetch follow only when the write gives back a bookmark. The id,
 * url and revision handed over at the start travel with the task to the store's update, so it can
 * tell whether the bookmark changed meanwhile.
 */
#include "capture/captured_metadata.hpp"

#include "capture/capture.hpp"
#include "core/runtime_asio.hpp"
#include "feeds/discover.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "shell/library_writes.hpp"
#include "shell/managed_states.hpp"
#include "store/bookmark_writes.hpp"
#include "web/page_fetch.hpp"
#include "web/thumbs/picture_cache_app.hpp"

namespace nt::capture {

boost::asio::awaitable<web::PageMetadata> captured_page_metadata(std::string url) {
    // A link previewed in the follow form a moment ago is not fetched a second time.
    if (auto preview = feeds::get_cached_discovery(url, feeds::DiscoveryClock::now());
        preview && !preview->is_feed) {
        // A cached preview whose stored text cannot be read falls through to the fetch instead of
        // failing.
        if (auto kept = web::read_page_metadata_json(preview->metadata))
            co_return std::move(*kept);
    }
    auto fetched = co_await web::fetch_page_metadata(std::move(url));
    co_return std::move(fetched.metadata);
}

namespace {

// The parameters are taken by value: they live in the coroutine's frame and so outlast the
// caller's references across each suspension.
boost::asio::awaitable<void> metadata_task(shell::AppHandle app, std::string url, std::int64_t id,
                                           std::int64_t revision) {
    web::PageMetadata found_metadata = co_await captured_page_metadata(url);
    auto db = app.states().get<shell::DbState>();
    BlockingPool* pool = app.services().blocking_pool();
    if (!db || pool == nullptr)
        co_return;
    // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto job = [db, url, id, revision, metadata = std::move(found_metadata)]()
        -> std::optional<store::Bookmark> {
            auto connection = shell::lock_library_for_writing(*db);
            if (!connection)
                return std::nullopt;
            const store::PageMetadata found{metadata.title, metadata.description,
                                            metadata.image_url, metadata.favicon_url,
                                            metadata.site_name};
            auto changed = store::apply_capture_metadata(**connection, id, url, revision, found);
            if (!changed)
                return std::nullopt;
            return std::move(*changed);
        };
    co_await shell::wait_for_beside_writers(db);
    auto written = co_await run_blocking(*pool, std::move(job));
    // Two layers: the outer one is empty when the job gave no result, the inner one when the lock
    // or the update failed. Either way nothing is announced.
    if (!written || !*written)
        co_return;
    emit_bookmark_changed(app, records::BookmarkChangeKind::updated, **written);
    web::thumbs::queue_picture_fetch_for_bookmark(app, **written);
}

}  // namespace

void fill_captured_metadata(const shell::AppHandle& app, std::string url, std::int64_t id,
                            std::int64_t revision) {
    // Reports nothing: a failed fetch or write leaves the bookmark as it was saved.
    spawn(app.runtime(), metadata_task(app, std::move(url), id, revision), [](TaskResult<void>) {});
}

void install_captured_metadata(shell::AppServices& services) {
    services.set_captured_metadata_fetch(&fill_captured_metadata);
}

}  // namespace nt::capture
