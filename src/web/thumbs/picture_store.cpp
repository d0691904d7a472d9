#include "web/thumbs/picture_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "core/text.hpp"
#include "core/uid.hpp"
#include "core/overloaded.hpp"

namespace nt::web::thumbs {

std::string sha256_hex(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const unsigned char byte : digest) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::chrono::seconds marker_lifetime(MissReason reason) {
    return reason == MissReason::timeout ? k_timeout_marker_lifetime : k_marker_lifetime;
}

bool picture_ref_is_icon(const PictureRef& ref) {
    return std::holds_alternative<BookmarkIcon>(ref) || std::holds_alternative<FeedIcon>(ref);
}

PictureStore::PictureStore(fs::path folder_path, fs::path library_path,
                           std::optional<fs::path> feed_path, HttpClient picture_client,
                           const FetchSettings& fetch_settings)
    : folder(std::move(folder_path)),
      library(std::move(library_path)),
      client(std::move(picture_client)),
      settings(fetch_settings) {
    if (feed_path) feed = std::make_unique<PictureSourceSide>(std::move(*feed_path));
}

std::expected<std::shared_ptr<PictureStore>, std::string> new_picture_store(
    fs::path folder, fs::path library_path, std::optional<fs::path> feed_path,
    const FetchSettings& settings) {
    auto client = build_page_http_client(settings);
    if (!client) return std::unexpected(client.error());
    return std::make_shared<PictureStore>(std::move(folder), std::move(library_path),
                                          std::move(feed_path), std::move(*client), settings);
}

fs::path picture_cache_folder(const fs::path& library_db_path) {
    const fs::path parent = library_db_path.parent_path();
    if (parent.empty()) return fs::path("thumbs");
    return parent / "thumbs";
}

bool ensure_side_connection(PictureSourceSide& side, std::optional<db::Connection>& connection) {
    if (connection) return true;
    auto opened = db::Connection::open(side.path.string(),
                                       db::OpenFlags::read_only | db::OpenFlags::no_mutex);
    if (!opened) return false;
    // A failure to set the wait is no reason to go without the connection.
    static_cast<void>(opened->busy_timeout(2000));
    connection.emplace(std::move(*opened));
    return true;
}

std::size_t PictureRefHash::operator()(const PictureRef& ref) const noexcept {
    const std::size_t kind = ref.index();
    const std::size_t value = std::visit(
        Overloaded{[](const FeedIcon& icon) { return std::hash<std::string>{}(icon.uid); },
                   [](const auto& row) { return std::hash<std::int64_t>{}(row.id); }},
        ref);
    return value ^ (kind * 0x9E3779B97F4A7C15ULL);
}

bool watch_picture_source(PictureSourceSide& side, db::Connection& writer) {
    // Commits are only reported in WAL mode; a file in another mode is read every time.
    auto mode = writer.query_row("PRAGMA main.journal_mode",
                                 [](const db::Row& row) { return row.get<std::string>(0); });
    if (!mode || *mode != "wal") return false;
    std::weak_ptr<std::atomic<std::uint64_t>> commits = side.kept.commits;
    writer.set_commit_listener([commits] {
        if (auto count = commits.lock()) count->fetch_add(1, std::memory_order_release);
    });
    // Whatever was read before the writer was watched may be stale already.
    side.kept.commits->fetch_add(1, std::memory_order_release);
    side.kept.watched.store(true, std::memory_order_release);
    return true;
}

namespace {

struct SourceQuery {
    PictureSourceSide* side = nullptr;
    std::string_view sql;
};

// The answer kept for `ref` when nothing has been committed since it was read.
std::optional<std::optional<std::string>> kept_source_answer(PictureSourceAnswers& kept,
                                                            const PictureRef& ref,
                                                            std::uint64_t commits) {
    std::lock_guard lock(kept.mutex);
    if (kept.read_at != commits) return std::nullopt;
    const auto found = kept.answers.find(ref);
    if (found == kept.answers.end()) return std::nullopt;
    return found->second;
}

// Keeps an answer read after `commits` commits. One read before a later commit than the
// kept ones is dropped; the first read after a commit drops all the others.
void keep_source_answer(PictureSourceAnswers& kept, const PictureRef& ref, std::uint64_t commits,
                        const std::optional<std::string>& answer) {
    std::lock_guard lock(kept.mutex);
    if (commits < kept.read_at) return;
    if (commits > kept.read_at || kept.answers.size() >= k_kept_source_answers) {
        kept.answers.clear();
        kept.read_at = commits;
    }
    kept.answers.insert_or_assign(ref, answer);
}

// The side's address for `ref`, none for a missing row, NULL or blank text; no value at all
// when the database could not be read (nothing to keep).
std::optional<std::optional<std::string>> read_picture_source_url(PictureSourceSide& side,
                                                                  std::string_view sql,
                                                                  const PictureRef& ref) {
    auto guard = side.connection.lock();
    if (!guard) return std::nullopt;
    std::optional<db::Connection>& connection = **guard;
    if (!ensure_side_connection(side, connection)) return std::nullopt;
    auto run = [&]() -> db::DbResult<std::optional<std::string>> {
        // Kept prepared on the side's connection: every picture a view shows asks again.
        auto cached = NT_TRY(connection->cached(sql));
        db::Statement& statement = *cached;
        if (const auto* uid = std::get_if<FeedIcon>(&ref)) {
            NT_TRY(statement.bind_text(1, uid->uid));
        } else {
            const std::int64_t id = std::visit(
                Overloaded{[](const FeedIcon&) -> std::int64_t { return 0; },
                           [](const auto& r) -> std::int64_t { return r.id; }},
                ref);
            NT_TRY(statement.bind_int64(1, id));
        }
        if (!NT_TRY(statement.step())) return std::optional<std::string>();
        if (NT_TRY(statement.column_is_null(0))) return std::optional<std::string>();
        // Whatever the column holds, read as text.
        std::string value = NT_TRY(statement.column_text(0));
        return std::optional<std::string>(std::move(value));
    };
    auto value = run();
    if (!value) {
        connection.reset();
        return std::nullopt;
    }
    if (!*value || trim_white_space(**value).empty()) return std::optional<std::string>();
    return std::move(*value);
}

}  // namespace

std::optional<std::string> look_up_picture_source_url(PictureStore& store, const PictureRef& ref) {
    SourceQuery query = std::visit(
        Overloaded{
            [&](const BookmarkImage&) {
                return SourceQuery{&store.library, "SELECT image_url FROM bookmarks WHERE id = ?1"};
            },
            [&](const BookmarkIcon&) {
                return SourceQuery{&store.library, "SELECT favicon_url FROM bookmarks WHERE id = ?1"};
            },
            [&](const PostThumb&) {
                return SourceQuery{store.feed.get(), "SELECT thumbnail_url FROM feed_items WHERE id = ?1"};
            },
            [&](const FeedIcon&) {
                return SourceQuery{store.feed.get(), "SELECT icon_url FROM feed_state WHERE feed_uid = ?1"};
            },
        },
        ref);
    if (query.side == nullptr) return std::nullopt;
    PictureSourceAnswers& kept = query.side->kept;
    const bool watched = kept.watched.load(std::memory_order_acquire);
    // Read before the database is: a commit after this point makes what is read stale.
    const std::uint64_t commits = kept.commits->load(std::memory_order_acquire);
    if (watched) {
        if (auto answer = kept_source_answer(kept, ref, commits)) return std::move(*answer);
    }
    auto answer = read_picture_source_url(*query.side, query.sql, ref);
    if (!answer) return std::nullopt;
    if (watched) keep_source_answer(kept, ref, commits, *answer);
    return std::move(*answer);
}

fs::path picture_file_path(const fs::path& folder, std::string_view key, bool icon,
                           std::string_view extension) {
    std::string name(key);
    if (icon) name += ".icon";
    name += '.';
    name += extension;
    return folder / std::string(key.substr(0, 2)) / name;
}

std::optional<std::chrono::system_clock::time_point> file_modified_at(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

MissReason marker_reason(std::string_view content) {
    if (content == "timeout") return MissReason::timeout;
    if (content == "refused") return MissReason::refused;
    return MissReason::empty;
}

bool marker_is_honoured(std::chrono::system_clock::time_point modified,
                        std::chrono::system_clock::time_point now, std::chrono::seconds lifetime) {
    if (modified > now) return modified - now <= lifetime;
    return now - modified < lifetime;
}

namespace {

// The content of a small file; none when it cannot be read. Markers are a few bytes;
// anything longer is no known reason, so reading stops early.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out(limit, '\0');
    std::size_t have = 0;
    while (have < limit) {
        const ssize_t n = ::read(fd, out.data() + have, limit - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(have);
    return out;
}

bool exists_with_metadata(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

CachedPicture find_cached_picture_file(const fs::path& folder, std::string_view key, bool icon,
                                       std::chrono::system_clock::time_point now) {
    const PictureKind first = icon ? PictureKind::png : PictureKind::jpg;
    const PictureKind second = icon ? PictureKind::svg : PictureKind::png;
    for (const PictureKind kind : {first, second}) {
        fs::path path = picture_file_path(folder, key, icon, picture_kind_extension(kind));
        if (exists_with_metadata(path)) return Found{std::move(path), kind};
    }
    const fs::path marker = picture_file_path(folder, key, icon, "miss");
    const auto modified = file_modified_at(marker);
    if (!modified) return Absent{};
    const MissReason reason = marker_reason(read_small_file(marker, 16).value_or(std::string()));
    if (marker_is_honoured(*modified, now, marker_lifetime(reason))) return Missed{reason};
    return Absent{};
}

std::expected<void, std::string> write_picture_file_atomically(const fs::path& path,
                                                               std::string_view bytes) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return std::unexpected(std::string("no folder"));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    std::string uuid = new_uuid_v4_text();
    std::erase(uuid, '-');
    const fs::path temporary = folder / (path.filename().string() + ".partial-" + uuid);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string message = std::strerror(errno);
            ::close(fd);
            return std::unexpected(message);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string message = std::strerror(errno);
        ::unlink(temporary.c_str());
        return std::unexpected(message);
    }
    return {};
}

StoreResult write_picture_miss_marker(const fs::path& folder, std::string_view key, bool icon,
                                      const FetchOutcome& outcome) {
    if (const auto* picture = std::get_if<PreparedPicture>(&outcome)) {
        fs::path path = picture_file_path(folder, key, icon, picture_kind_extension(picture->kind));
        if (!write_picture_file_atomically(path, picture->bytes)) return NotStored{};
        ::unlink(picture_file_path(folder, key, icon, "miss").c_str());
        return Stored{std::move(path), picture->kind};
    }
    const MissReason reason = std::get<FetchFailed>(outcome).reason;
    if (reason == MissReason::no_marker) return NotStored{};
    const std::string_view content = reason == MissReason::timeout   ? "timeout"
                                     : reason == MissReason::refused ? "refused"
                                                                     : "";
    static_cast<void>(write_picture_file_atomically(picture_file_path(folder, key, icon, "miss"), content));
    if (reason == MissReason::refused) return StoreRefused{};
    return NotStored{};
}

}  // namespace nt::web::thumbs
