#include "web/thumbs/picture_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/runtime_asio.hpp"
#include "core/utf8.hpp"

namespace nt::web::thumbs {

namespace asio = boost::asio;
using SystemTime = std::chrono::system_clock::time_point;

std::optional<CachedPictureName> parse_cached_picture_name(std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot != 64) return std::nullopt;
    const std::string_view key = name.substr(0, 64);
    for (const char c : key) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return std::nullopt;
    }
    const std::string_view extension = name.substr(65);
    for (const std::string_view allowed : {"jpg", "png", "miss", "icon.png", "icon.svg", "icon.miss"})
        if (extension == allowed) return CachedPictureName{std::string(key), std::string(extension)};
    return std::nullopt;
}

namespace {

SystemTime time_of(const struct stat& info) {
    return SystemTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Two levels by hand: one fstatat per entry, without following links, so a link to a
// folder or file is passed over and nothing deeper than a subfolder is ever read.
std::vector<ListedPictureFile> list_cached_picture_files(const fs::path& folder) {
    std::vector<ListedPictureFile> out;
    std::unique_ptr<DIR, DirCloser> top(::opendir(folder.c_str()));
    if (!top) return out;
    const int top_fd = ::dirfd(top.get());
    while (const dirent* entry = ::readdir(top.get())) {
        const std::string_view sub_name = entry->d_name;
        if (sub_name == "." || sub_name == "..") continue;
        const int sub_fd = ::openat(top_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub_fd < 0) continue;
        std::unique_ptr<DIR, DirCloser> sub(::fdopendir(sub_fd));
        if (!sub) {
            ::close(sub_fd);
            continue;
        }
        const fs::path sub_path = folder / entry->d_name;
        while (const dirent* file = ::readdir(sub.get())) {
            if (file->d_type != DT_REG && file->d_type != DT_UNKNOWN) continue;
            struct stat info{};
            if (::fstatat(sub_fd, file->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(info.st_mode)) continue;
            ListedPictureFile listed;
            listed.path = sub_path / file->d_name;
            listed.name = utf8::to_valid(file->d_name);
            listed.modified = time_of(info);
            listed.size = static_cast<std::uint64_t>(info.st_size);
            out.push_back(std::move(listed));
        }
    }
    return out;
}

namespace {

db::DbResult<std::vector<std::string>> collect_picture_url_rows(db::Connection& connection,
                                                                 std::string_view sql) {
    auto statement = NT_TRY(connection.prepare(sql));
    std::vector<std::string> out;
    while (NT_TRY(statement.step())) {
        if (NT_TRY(statement.column_is_null(0))) continue;
        out.push_back(NT_TRY(statement.column_text(0)));
    }
    return out;
}

// Reads one side's addresses with its own connection; none on any failure, which also
// closes the connection.
std::optional<std::vector<std::string>> load_side(
    PictureSourceSide& side,
    db::DbResult<std::vector<std::string>> (*load)(db::Connection&)) {
    auto guard = side.connection.lock();
    if (!guard) return std::nullopt;
    std::optional<db::Connection>& connection = **guard;
    if (!ensure_side_connection(side, connection)) return std::nullopt;
    auto urls = load(*connection);
    if (!urls) {
        connection.reset();
        return std::nullopt;
    }
    return std::move(*urls);
}

std::optional<std::string> read_marker(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Young: modified at most a day ago, or in the future by no more than a day. A file dated
// further ahead was written under a clock that has since been set back; it would stay
// young for ever.
bool is_young(SystemTime modified, SystemTime now) {
    if (modified > now) return modified - now <= k_young_age;
    return now - modified <= k_young_age;
}

}  // namespace

db::DbResult<std::vector<std::string>> load_bookmark_picture_urls(db::Connection& connection) {
    return collect_picture_url_rows(connection,
                                    "SELECT image_url FROM bookmarks WHERE image_url IS NOT NULL\n"
                                    "         UNION SELECT favicon_url FROM bookmarks WHERE favicon_url IS NOT NULL");
}

db::DbResult<std::vector<std::string>> load_feed_picture_urls(db::Connection& connection) {
    return collect_picture_url_rows(connection,
                                    "SELECT thumbnail_url FROM feed_items WHERE thumbnail_url IS NOT NULL\n"
                                    "         UNION SELECT icon_url FROM feed_state WHERE icon_url IS NOT NULL");
}

std::optional<SweepResult> picture_cache_sweep(PictureStore& store, SystemTime now) {
    std::vector<ListedPictureFile> files = list_cached_picture_files(store.folder);
    auto library_urls = load_side(store.library, &load_bookmark_picture_urls);
    if (!library_urls) return std::nullopt;
    // Without a feed cache the feed pictures cannot be told apart from unwanted ones, so
    // only the reference test is left out; expired markers, stale partial files and the
    // size limit still apply.
    std::optional<std::vector<std::string>> feed_urls;
    if (store.feed) {
        feed_urls = load_side(*store.feed, &load_feed_picture_urls);
        if (!feed_urls) return std::nullopt;
    }
    const bool reference_test = feed_urls.has_value();
    std::unordered_set<std::string> referenced;
    for (const auto& url : *library_urls) referenced.insert(sha256_hex(url));
    if (feed_urls)
        for (const auto& url : *feed_urls) referenced.insert(sha256_hex(url));

    SweepResult result;
    auto remove = [&](const ListedPictureFile& file) {
        if (::unlink(file.path.c_str()) == 0) {
            ++result.files;
            result.bytes += file.size;
        }
    };
    std::vector<const ListedPictureFile*> kept;
    for (const ListedPictureFile& file : files) {
        const bool young = is_young(file.modified, now);
        if (file.name.find(".partial-") != std::string::npos) {
            if (!young) remove(file);
            continue;
        }
        const auto name = parse_cached_picture_name(file.name);
        if (!name) continue;
        if (name->extension.ends_with("miss")) {
            const auto content = read_marker(file.path);
            const auto lifetime = marker_lifetime(marker_reason(content.value_or(std::string())));
            // A marker dated further ahead than its lifetime has expired as well.
            const bool expired = file.modified <= now ? now - file.modified > lifetime
                                                      : file.modified - now > lifetime;
            if (expired) {
                remove(file);
                continue;
            }
        }
        if (young || !reference_test || referenced.contains(name->key)) {
            kept.push_back(&file);
            continue;
        }
        remove(file);
    }

    std::uint64_t total = 0;
    for (const auto* file : kept) total += file->size;
    if (total > k_picture_folder_limit) {
        std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
            return a->modified < b->modified;
        });
        for (const auto* file : kept) {
            if (total <= k_picture_folder_target) break;
            remove(*file);
            total -= std::min(total, file->size);
        }
    }
    return result;
}

std::optional<SweepResult> picture_cache_sweep(PictureStore& store) {
    return picture_cache_sweep(store, std::chrono::system_clock::now());
}

namespace {

using SweepSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Made on first use with an executor of its own kind: a system executor works from any
// thread, and the loop's receive resumes on the loop's own executor.
SweepSignal& sweep_signal() {
    static SweepSignal signal(asio::system_executor(), 1);
    return signal;
}

}  // namespace

void request_picture_cache_sweep() {
    // A full slot already holds a request: this one collapses into it.
    sweep_signal().try_send(boost::system::error_code{});
}

asio::awaitable<bool> wait_on_runtime_clock(std::chrono::steady_clock::duration delay) {
    co_await sleep_for(delay);
    co_return true;
}

asio::awaitable<void> run_picture_sweep_loop(std::shared_ptr<PictureStore> store, SweepWait wait) {
    for (;;) {
        // Named, not a temporary of the co_await expression (g++ 12).
        auto sweep = [store] { return picture_cache_sweep(*store); };
        const auto swept = co_await run_blocking(*store->pool, std::move(sweep));
        if (swept && *swept && (*swept)->files > 0) {
            const std::string line = "Picture cache: removed " + std::to_string((*swept)->files) +
                                     " files, " + std::to_string((*swept)->bytes) + " bytes\n";
            std::fputs(line.c_str(), stderr);
        }
        co_await sweep_signal().async_receive(asio::as_tuple(asio::use_awaitable));
        const std::chrono::steady_clock::duration delay = k_sweep_delay;
        auto waited = wait(delay);
        if (!co_await std::move(waited)) co_return;
    }
}

}  // namespace nt::web::thumbs
