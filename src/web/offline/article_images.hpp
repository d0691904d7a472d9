#pragma once

// The images of an article saved offline: the download of one image through the address
// guard (only the five kinds a copy keeps, the declared kind confirmed by the bytes, a cap
// on the size, one deadline for the whole save) and the task that keeps it within the
// copy's byte budget and writes it into the copy's images folder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "core/url/url.hpp"
#include "web/http_client.hpp"
#include "web/offline/offline_store.hpp"
#include "web/permits.hpp"

namespace nt::web::offline {

std::optional<OfflineImageKind> image_kind_from_content_type(std::string_view value);
// From the first bytes: PNG, JPEG, GIF, WebP, or AVIF by its file-type box.
std::optional<OfflineImageKind> sniff_image_kind(std::string_view bytes);

struct FetchedImage {
    std::string bytes;
    OfflineImageKind kind;
};

using ImageClock = std::chrono::steady_clock;

// None for every failure. A download still running at the deadline is abandoned there: its
// slot goes back and its reading stops.
boost::asio::awaitable<std::optional<FetchedImage>> fetch_article_image(
    url::Url address, std::shared_ptr<const HttpClient> client, FetchSettings settings,
    std::shared_ptr<Permits> slots, ImageClock::time_point deadline);

struct SavedImage {
    url::Url address;
    std::string file_name;
    std::uint64_t bytes = 0;
};

// What the images of one copy share.
struct ImageSaveShared {
    std::filesystem::path images_folder;
    ImageClock::time_point deadline;
    std::shared_ptr<Permits> slots;
    std::shared_ptr<const HttpClient> client;
    FetchSettings settings;
    std::shared_ptr<std::atomic<std::uint64_t>> total_bytes;
    std::uint64_t byte_budget = 0;
    BlockingPool* pool = nullptr;
};

// Never fails: an image that is late, refused, too large, over the budget or not written
// gives none (and a failed write gives its bytes back to the budget).
boost::asio::awaitable<std::optional<SavedImage>> save_article_image(url::Url address,
                                                                     std::uint64_t position,
                                                                     std::shared_ptr<const ImageSaveShared> shared);

}  // namespace nt::web::offline
