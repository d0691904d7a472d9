/*
 * Saves an article as an offline copy: finds the folder for the bookmark, builds the copy in a
 * staging folder, and installs it. Database work goes through under_library_lock, once before the
 * downloads and once after, so the library is not locked while pictures arrive. download_images
 * runs one coroutine per picture and gathers their results over a channel. The order matters: the
 * rewritten html needs the map of saved pictures, and the install needs the finished files with
 * the counts gathered in StagedOfflineCopy.
 */
#include "web/offline/offline_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/runtime_asio.hpp"
#include "core/uid.hpp"
#include "web/offline/article_images.hpp"
#include "web/offline/offline_html.hpp"

namespace nt::web::offline {

namespace asio = boost::asio;

namespace {

// fn(db::Connection&) -> OfflineResult<T> on the blocking pool under the library lock.
template <typename T, typename F>
asio::awaitable<OfflineResult<T>> under_library_lock(const shell::AppHandle& app,
                                                     std::shared_ptr<shell::DbState> state, F fn) {
    // app is held by reference across the wait below, so a caller has to keep it alive until this
    // coroutine is done; the callers here await it in place.
    BlockingPool* pool = app.services().blocking_pool();
    if (pool == nullptr)
        co_return std::unexpected(internal_error("no blocking pool to run the command on"));
    // Named, not a temporary: g++ 12 destroys lambda temporaries of a co_await expression
    // twice.
    auto job = [state = std::move(state), fn = std::move(fn)]() mutable -> OfflineResult<T> {
        // The guard lives until the job returns, so the lock covers the whole of fn and is not
        // held while the job is still queued.
        auto connection = state->connection.lock();
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        return fn(**connection);
    };
    auto done = co_await run_blocking(*pool, std::move(job));
    // Two layers of failure: this one means the job did not complete on the pool, while an error
    // from fn itself is inside *done and is passed on as it is.
    if (!done)
        co_return std::unexpected(internal_error(done.error().message));
    co_return std::move(*done);
}

// A new file with the text; one that exists already is an error (the folder is new).
std::error_code write_new_file(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return {errno, std::generic_category()};
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Kept before the close, which can overwrite errno.
            const std::error_code ec{errno, std::generic_category()};
            ::close(fd);
            return ec;
        }
        // A write may take fewer bytes than offered, so the next round continues at the new
        // offset.
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return {errno, std::generic_category()};
    return {};
}

using Results = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                            std::optional<SavedImage>)>;

asio::awaitable<OfflineImageMap> download_images(const shell::AppHandle& app,
                                                 const std::vector<url::Url>& list,
                                                 const fs::path& images_folder,
                                                 std::shared_ptr<const HttpClient> client,
                                                 const OfflineSaveLimits& limits,
                                                 const FetchSettings& fetch, StagedOfflineCopy& staged) {
    auto shared = std::make_shared<ImageSaveShared>();
    shared->images_folder = images_folder;
    // Fixed once for the whole list: time a picture spends waiting for a slot uses up the same
    // allowance.
    shared->deadline = ImageClock::now() + limits.download_time;
    shared->slots = std::make_shared<Permits>(limits.download_slots);
    shared->client = std::move(client);
    shared->settings = fetch;
    shared->total_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    shared->byte_budget = limits.max_image_bytes;
    shared->pool = app.services().blocking_pool();

    const auto executor = co_await asio::this_coro::executor;
    // Room for a result from every picture, so no try_send is refused while this coroutine is
    // still starting others. A lost message would leave the loop below waiting for one that never
    // comes.
    auto results = std::make_shared<Results>(executor, list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        asio::co_spawn(
            executor,
            [](url::Url address, std::uint64_t position, std::shared_ptr<const ImageSaveShared> common,
               std::shared_ptr<Results> out) -> asio::awaitable<void> {
                std::optional<SavedImage> saved;
                // Each task has to send exactly one message, even after an exception, because the
                // receiver counts on list.size() of them.
                try {
                    saved = co_await save_article_image(std::move(address), position, std::move(common));
                } catch (...) {
                    saved.reset();
                }
                out->try_send(boost::system::error_code{}, std::move(saved));
            }(list[i], i, shared, results),
            asio::detached);
    }
    OfflineImageMap map;
    // Results arrive in the order they finish, not in list order, which is why each SavedImage
    // carries its own address.
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto [ec, saved] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !saved)
            continue;
        // Only this coroutine touches staged and map, so they need no lock although the downloads
        // overlap.
        staged.bytes += static_cast<std::int64_t>(saved->bytes);
        // Keyed by the same href text that the rewrite of the html looks up.
        map.emplace(saved->address.href(), std::move(saved->file_name));
    }
    co_return map;
}

}  // namespace

asio::awaitable<OfflineResult<InstalledOfflineCopy>> save_article_offline(
    shell::AppHandle app, std::shared_ptr<shell::DbState> state, std::int64_t bookmark_id,
    records::OfflineArticle article, OfflineSaveLimits limits, FetchSettings fetch) {
    auto check = [bookmark_id](db::Connection& c) {
        return offline_folder_for_existing_bookmark(c, bookmark_id);
    };
    auto folder = co_await under_library_lock<fs::path>(app, state, std::move(check));
    if (!folder)
        co_return std::unexpected(std::move(folder.error()));
    // Measures the html as received, before addresses are rewritten, and refuses before any folder
    // is made.
    if (article.html.size() > limits.max_html_bytes)
        co_return std::unexpected(invalid_request_error("The article is too large to keep"));

    // The fresh identifier gives each attempt its own folder, so two saves of one bookmark do not
    // mix files, and write_new_file can insist that its files do not exist yet.
    const fs::path staging =
        *folder / (".partial-" + std::to_string(bookmark_id) + "-" + new_uuid_v4_text());
    {
        std::error_code ec;
        // Creates the staging folder along with the images folder inside it.
        fs::create_directories(staging / "images", ec);
        if (ec)
            co_return std::unexpected(internal_error(ec.message()));
    }
    StagedOfflineCopy staged(staging);

    const auto list = collect_article_image_urls(article.html, article.url, limits.max_images);
    OfflineImageMap map;
    // An article without pictures needs no HTTP client, so it is saved without building one. When
    // one is needed, failing to build it ends the save, whereas a single failed picture does not.
    if (!list.empty()) {
        auto client = build_page_http_client(fetch);
        if (!client)
            co_return std::unexpected(internal_error(std::move(client.error())));
        auto shared_client = std::make_shared<const HttpClient>(std::move(*client));
        const fs::path images = staging / "images";
        map = co_await download_images(app, list, images, std::move(shared_client), limits, fetch,
                                       staged);
    }
    // Counts the pictures that were saved, not those that were listed.
    staged.images = static_cast<std::int64_t>(map.size());

    // A picture missing from the map is pointed at its web address, so a partial download still
    // gives a usable article.
    const std::string html = point_article_images_to_offline_copy(article.html, article.url, map);
    // Built from the article as it came in; only article.html holds the rewritten addresses.
    const std::string json = records::article_json_file_text(article);
    for (const auto& [name, text] : {std::pair{"article.html", std::string_view(html)},
                                     std::pair{"article.json", std::string_view(json)}}) {
        if (const auto ec = write_new_file(staging / name, text))
            co_return std::unexpected(internal_error(ec.message()));
    }
    // Added to the picture bytes counted during the download, which completes the size of the
    // copy.
    staged.bytes += static_cast<std::int64_t>(html.size() + json.size());

    // staged is moved from here on. The install job holds a share of the new object, so it stays
    // alive for as long as the job does.
    auto shared_staged = std::make_shared<StagedOfflineCopy>(std::move(staged));
    // The article can be moved now, because both texts made from it are already on disk.
    auto install = [offline = *folder, bookmark_id, article = std::move(article),
                    shared_staged](db::Connection& c) {
        return install_offline_copy_and_reload_bookmark(c, offline, bookmark_id, article, *shared_staged);
    };
    auto installed =
        co_await under_library_lock<InstalledOfflineCopy>(app, std::move(state), std::move(install));
    co_return installed;
}

}  // namespace nt::web::offline
