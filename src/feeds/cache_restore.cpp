#include "feeds/cache_restore.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/error.hpp"
#include "feeds/cache.hpp"

namespace nt::feeds {

namespace {

// open_feed_cache makes a missing file and would follow a link: an outside file must be a
// regular file already.
std::expected<db::Connection, std::string> open_outside_cache(const std::filesystem::path& source) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::string("not a feed cache (not a regular file)"));
    return open_feed_cache(source);
}

}  // namespace

std::expected<void, std::string> check_outside_feed_cache_file(const std::filesystem::path& source) {
    auto checked = open_outside_cache(source);
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    return {};
}

std::expected<void, std::string> restore_feed_cache_from_file(FeedCache& cache,
                                                              const std::filesystem::path& source) {
    // The checked connection is the copy's source: nothing can change the file between the
    // check and the copy.
    auto checked = open_outside_cache(source);
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    auto live = cache.connection.lock();
    if (!live)
        return std::unexpected(std::string(k_poisoned_lock_message));
    if (auto copied = db::copy_database(*checked, **live); !copied)
        return std::unexpected(std::move(copied.error().message));
    return {};
}

}  // namespace nt::feeds
