#pragma once

// Saving an article offline: the bookmark and the article's size are checked, the copy is
// built in a staging folder (images downloaded through the address guard, the HTML pointed
// at them, the article's other fields as JSON), and the finished folder is installed in
// place of any earlier copy. The library lock is held only for the check and the install.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "records/offline_records.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "web/http_client.hpp"
#include "web/offline/offline_store.hpp"

namespace nt::web::offline {

struct OfflineSaveLimits {
    std::uint64_t max_images = 80;
    std::uint64_t max_image_bytes = 41'943'040;
    int download_slots = 4;
    std::uint64_t max_html_bytes = 8'388'608;
    std::chrono::milliseconds download_time = std::chrono::seconds(60);
};
inline constexpr OfflineSaveLimits OFFLINE_SAVE_LIMITS{};

// Registered by a host that needs other limits (the test host shortens the download time);
// the save uses OFFLINE_SAVE_LIMITS without it.
struct OfflineSaveTuning {
    OfflineSaveLimits limits = OFFLINE_SAVE_LIMITS;
};

boost::asio::awaitable<OfflineResult<InstalledOfflineCopy>> save_article_offline(
    shell::AppHandle app, std::shared_ptr<shell::DbState> state, std::int64_t bookmark_id,
    records::OfflineArticle article, OfflineSaveLimits limits = OFFLINE_SAVE_LIMITS,
    FetchSettings fetch = ARTICLE_FETCH);

}  // namespace nt::web::offline
