#pragma once

// Keeping the picture folder from growing without end: pictures and markers nobody refers
// to any more, expired markers, files left by interrupted writes, and the oldest files
// when the folder holds more than 1 GiB.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "web/thumbs/picture_store.hpp"

namespace nt::web::thumbs {

inline constexpr std::uint64_t k_picture_folder_limit = 1'073'741'824;
inline constexpr std::uint64_t k_picture_folder_target = k_picture_folder_limit / 10 * 9;
inline constexpr std::chrono::seconds k_young_age{86'400};
inline constexpr std::chrono::seconds k_sweep_delay{60};

struct ListedPictureFile {
    fs::path path;
    std::string name;
    std::chrono::system_clock::time_point modified;
    std::uint64_t size = 0;
};

struct CachedPictureName {
    std::string key;
    std::string extension;
    friend bool operator==(const CachedPictureName&, const CachedPictureName&) = default;
};

struct SweepResult {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const SweepResult&, const SweepResult&) = default;
};

std::optional<CachedPictureName> parse_cached_picture_name(std::string_view name);
std::vector<ListedPictureFile> list_cached_picture_files(const fs::path& folder);
db::DbResult<std::vector<std::string>> load_bookmark_picture_urls(db::Connection& connection);
db::DbResult<std::vector<std::string>> load_feed_picture_urls(db::Connection& connection);

// None when the address lists could not be read (then nothing is removed).
std::optional<SweepResult> picture_cache_sweep(PictureStore& store,
                                               std::chrono::system_clock::time_point now);
std::optional<SweepResult> picture_cache_sweep(PictureStore& store);

// Raises the one-slot sweep request; requests made while the sweep loop is busy collapse
// into one.
void request_picture_cache_sweep();

// How the sweep loop waits the delay after a request: true to go on and sweep, false to end
// the loop. The process waits on the runtime's clock (wait_on_runtime_clock); tests give a
// wait that answers when they say, so that the schedule is tested without the minute.
using SweepWait = std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::duration)>;
boost::asio::awaitable<bool> wait_on_runtime_clock(std::chrono::steady_clock::duration delay);

// Sweeps at once, then 60 seconds after each request, for the life of the process.
boost::asio::awaitable<void> run_picture_sweep_loop(std::shared_ptr<PictureStore> store,
                                                    SweepWait wait = &wait_on_runtime_clock);

}  // namespace nt::web::thumbs
