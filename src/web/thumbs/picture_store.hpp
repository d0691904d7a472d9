#pragma once

// The picture cache's shared state and its folder: where a picture's file lives, how a
// requested picture's source address is looked up, how the folder is searched and how a
// fetch result is written. Everything that touches files or databases blocks; callers run
// it on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/lock.hpp"
#include "core/sqlite.hpp"
#include "web/http_client.hpp"
#include "web/thumbs/picture_prepare.hpp"

namespace nt {
class BlockingPool;
}

namespace nt::web::thumbs {

namespace fs = std::filesystem;

// 64 lowercase hexadecimal digits of the SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

// Why a picture is not there. `empty`, `timeout` and `refused` are the three markers (an
// empty file, "timeout", "refused"); `no_marker` writes nothing, so the next request tries
// again.
enum class MissReason : std::uint8_t { empty, timeout, refused, no_marker };

inline constexpr std::chrono::seconds k_timeout_marker_lifetime{86'400};
inline constexpr std::chrono::seconds k_marker_lifetime{604'800};
std::chrono::seconds marker_lifetime(MissReason reason);

struct Found {
    fs::path path;
    PictureKind kind;
    friend bool operator==(const Found&, const Found&) = default;
};
struct Missed {
    MissReason reason;
    friend bool operator==(const Missed&, const Missed&) = default;
};
struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
};
using CachedPicture = std::variant<Found, Missed, Absent>;

struct FetchFailed {
    MissReason reason;
};
using FetchOutcome = std::variant<PreparedPicture, FetchFailed>;

struct Stored {
    fs::path path;
    PictureKind kind;
    friend bool operator==(const Stored&, const Stored&) = default;
};
struct StoreRefused {
    friend bool operator==(const StoreRefused&, const StoreRefused&) = default;
};
struct NotStored {
    friend bool operator==(const NotStored&, const NotStored&) = default;
};
using StoreResult = std::variant<Stored, StoreRefused, NotStored>;

struct BookmarkImage {
    std::int64_t id;
    friend bool operator==(const BookmarkImage&, const BookmarkImage&) = default;
};
struct BookmarkIcon {
    std::int64_t id;
    friend bool operator==(const BookmarkIcon&, const BookmarkIcon&) = default;
};
struct PostThumb {
    std::int64_t id;
    friend bool operator==(const PostThumb&, const PostThumb&) = default;
};
struct FeedIcon {
    std::string uid;
    friend bool operator==(const FeedIcon&, const FeedIcon&) = default;
};
using PictureRef = std::variant<BookmarkImage, BookmarkIcon, PostThumb, FeedIcon>;

bool picture_ref_is_icon(const PictureRef& ref);

// Consecutive failed fetches and the instant until which fetching is paused.
struct PictureFetchPause {
    std::mutex mutex;
    std::uint32_t failures = 0;
    std::optional<std::chrono::steady_clock::time_point> until;
};

struct PictureRefHash {
    std::size_t operator()(const PictureRef& ref) const noexcept;
};

// The addresses last read from one database file. Every view asks for each of its pictures
// again, and an SQLite read transaction costs more than reading a small cached file, so an
// answer is kept for as long as nothing has been committed to the file since it was read.
// Only a watched side keeps answers: the connection that writes the file counts its commits
// into `commits` (watch_picture_source).
struct PictureSourceAnswers {
    std::shared_ptr<std::atomic<std::uint64_t>> commits =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<bool> watched{false};
    std::mutex mutex;
    // The commit count the kept answers were read at.
    std::uint64_t read_at = 0;
    std::unordered_map<PictureRef, std::optional<std::string>, PictureRefHash> answers;
};

// A view shows a few hundred pictures; a long scroll through a large library starts over.
inline constexpr std::size_t k_kept_source_answers = 8192;

// One database file read through a read-only connection of the cache's own, opened on
// first use and closed after a statement fails.
struct PictureSourceSide {
    explicit PictureSourceSide(fs::path file) : path(std::move(file)) {}
    fs::path path;
    PoisonableMutex<std::optional<db::Connection>> connection;
    PictureSourceAnswers kept;
};

// Lets the side keep the addresses it reads. `writer` must be the one connection through
// which this process changes the side's file (the library lock's, the feed cache lock's):
// it tells the side after every commit, and what was kept before is read again. False, and
// nothing kept, when the file is not in WAL mode (only there are commits reported).
bool watch_picture_source(PictureSourceSide& side, db::Connection& writer);

class PictureStore {
  public:
    PictureStore(fs::path folder, fs::path library_path, std::optional<fs::path> feed_path,
                 HttpClient client, const FetchSettings& settings);

    fs::path folder;
    PictureSourceSide library;
    std::unique_ptr<PictureSourceSide> feed;
    HttpClient client;
    const FetchSettings& settings;
    PictureFetchPause pause;
    // Where the file and database work runs (the application's blocking pool).
    BlockingPool* pool = nullptr;
    // The monotonic clock of the pause; tests replace it.
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
        return std::chrono::steady_clock::now();
    };
};

std::expected<std::shared_ptr<PictureStore>, std::string> new_picture_store(
    fs::path folder, fs::path library_path, std::optional<fs::path> feed_path,
    const FetchSettings& settings);

// `thumbs` beside the library file, which on this platform is the data folder.
fs::path picture_cache_folder(const fs::path& library_db_path);

// Opens the side's connection when none is open; false when that fails. The caller
// holds the side's lock.
bool ensure_side_connection(PictureSourceSide& side, std::optional<db::Connection>& connection);

std::optional<std::string> look_up_picture_source_url(PictureStore& store, const PictureRef& ref);

fs::path picture_file_path(const fs::path& folder, std::string_view key, bool icon,
                           std::string_view extension);

CachedPicture find_cached_picture_file(const fs::path& folder, std::string_view key, bool icon,
                                       std::chrono::system_clock::time_point now);

StoreResult write_picture_miss_marker(const fs::path& folder, std::string_view key, bool icon,
                                      const FetchOutcome& outcome);

std::expected<void, std::string> write_picture_file_atomically(const fs::path& path,
                                                               std::string_view bytes);

// The modification time of a file as system time; none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> file_modified_at(const fs::path& path);

// A marker's reason from its content ("timeout", "refused", anything else empty).
MissReason marker_reason(std::string_view content);

// Whether a marker modified at `modified` still counts at `now`. A marker dated further in
// the future than its lifetime (the clock was set back) has expired.
bool marker_is_honoured(std::chrono::system_clock::time_point modified,
                        std::chrono::system_clock::time_point now, std::chrono::seconds lifetime);

}  // namespace nt::web::thumbs
