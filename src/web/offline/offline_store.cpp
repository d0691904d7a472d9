/*
 * Keeps two records of a saved article in step: a row in offline_copies and a folder named after
 * the bookmark id. An install takes the folder out of a StagedOfflineCopy, swaps it in by renames
 * and writes the row last, so a failure at any step can still be undone. Deleting goes the other
 * way, row first and folder second. Loading starts from the row, then reads the files within the
 * given limits. The image names built here and the parser that checks them must agree on one
 * format, since loading skips files whose names do not parse.
 */
#include "web/offline/offline_store.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uid.hpp"
#include "core/utf8.hpp"
#include "platform/file_trees.hpp"
#include "store/trash.hpp"

namespace nt::web::offline {

// The parser compares against these exact texts, so they are part of the saved format: jpeg is
// written as "jpg", and a file ending in ".jpeg" is not recognised.
std::string_view image_kind_extension(OfflineImageKind kind) {
    switch (kind) {
        case OfflineImageKind::png:
            return "png";
        case OfflineImageKind::jpeg:
            return "jpg";
        case OfflineImageKind::gif:
            return "gif";
        case OfflineImageKind::webp:
            return "webp";
        case OfflineImageKind::avif:
            return "avif";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "png";
}

std::string_view image_kind_media_type(OfflineImageKind kind) {
    switch (kind) {
        case OfflineImageKind::png:
            return "image/png";
        case OfflineImageKind::jpeg:
            return "image/jpeg";
        case OfflineImageKind::gif:
            return "image/gif";
        case OfflineImageKind::webp:
            return "image/webp";
        case OfflineImageKind::avif:
            return "image/avif";
    }
    return "image/png";
}

// Position 7 with png gives "07.png" and 12 gives "12.png". From 100 on the name simply grows to
// three digits, the longest the parser accepts.
std::string offline_image_file_name(std::uint64_t position_from_one, OfflineImageKind kind) {
    std::string name = std::to_string(position_from_one);
    if (name.size() < 2)
        name.insert(0, "0");
    name += '.';
    name += image_kind_extension(kind);
    return name;
}

// Cuts off the prefix, splits the rest at its first dot and checks both halves.
// "noral-offline:07.png" gives file name "07.png" and kind png. An accepted name holds only
// digits, one dot and a known extension, so it has no path separator and can be joined to a
// folder.
std::optional<OfflineImageAddress> parse_offline_image_address(std::string_view text) {
    if (text.size() <= k_offline_image_prefix.size() || !text.starts_with(k_offline_image_prefix))
        return std::nullopt;
    const std::string_view name = text.substr(k_offline_image_prefix.size());
    const std::size_t dot = name.find('.');
    // With the dot at index 0 there are no digits, and above 3 there are too many: "1234.png" has
    // it at 4 and is refused.
    if (dot == std::string_view::npos || dot == 0 || dot > 3)
        return std::nullopt;
    if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Everything after the first dot must match, so "01.x.png" yields "x.png" and fails.
    const std::string_view extension = name.substr(dot + 1);
    for (const auto kind : {OfflineImageKind::png, OfflineImageKind::jpeg, OfflineImageKind::gif,
                            OfflineImageKind::webp, OfflineImageKind::avif})
        if (extension == image_kind_extension(kind))
            return OfflineImageAddress{std::string(name), kind};
    return std::nullopt;
}

std::vector<fs::path> list_folder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // The error_code overloads keep this from throwing on file system errors. An error part-way
    // ends the loop, and the entries read up to then are returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    return entries;
}

fs::path copy_folder_path(const fs::path& offline_folder, std::int64_t bookmark_id) {
    return offline_folder / std::to_string(bookmark_id);
}

namespace {

CommandError bookmark_gone() {
    return command_error_with_reason(ErrorCode::not_found, ErrorReason::bookmark_gone,
                                     "The bookmark is gone");
}

CommandError file_error(const std::error_code& ec) {
    return internal_error(ec.message());
}

// SELECT EXISTS yields exactly one row, 0 or 1, so a missing bookmark is a false result and an
// error means the query itself failed.
db::DbResult<bool> bookmark_exists(db::Connection& connection, std::int64_t id) {
    auto st = NT_TRY(connection.cached("SELECT EXISTS (SELECT 1 FROM bookmarks WHERE id = ?1)"));
    NT_TRY(st->bind_int64(1, id));
    return st->query_row([](const db::Row& row) -> db::DbResult<bool> {
        return NT_TRY(row.get<std::int64_t>(0)) != 0;
    });
}

void remove_quietly(const fs::path& path) {
    static_cast<void>(platform::remove_tree_no_follow(path));
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

// Stands in for a rename that failed; the real rename is then not run, so the folders stay as they
// were.
std::error_code injected() {
    return std::make_error_code(std::errc::io_error);
}

// Puts the set-aside copy back; a failure leaves the ".old-" folder for the sweep and says
// so, as nothing else can.
void put_back(const std::optional<fs::path>& old, const fs::path& copy_folder) {
    if (!old)
        return;
    if (const auto ec = rename_path(*old, copy_folder)) {
        const std::string line = "The previous offline copy was not put back at " +
                                 copy_folder.string() + ": " + ec.message() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace

// A failed query, a missing bookmark and a library without a folder each give their own error, so
// a value means both the bookmark and the folder path were found.
OfflineResult<fs::path> offline_folder_for_existing_bookmark(db::Connection& connection,
                                                             std::int64_t bookmark_id) {
    const auto exists = bookmark_exists(connection, bookmark_id);
    if (!exists)
        return std::unexpected(database_error_to_command_error(exists.error()));
    if (!*exists)
        return std::unexpected(bookmark_gone());
    auto folder = store::offline_folder_of_library(connection);
    if (!folder)
        return std::unexpected(internal_error("the library has no folder"));
    return std::move(*folder);
}

// Goes through take_path because moving a std::optional leaves the source engaged. The source's
// destructor would then still act on a path and could remove the folder now owned here.
StagedOfflineCopy::StagedOfflineCopy(StagedOfflineCopy&& other) noexcept
    : bytes(other.bytes), images(other.images), path_(other.take_path()) {}

StagedOfflineCopy& StagedOfflineCopy::operator=(StagedOfflineCopy&& other) noexcept {
    // Without this check, assigning an object to itself would remove the very folder it holds.
    if (this != &other) {
        if (path_)
            remove_quietly(*path_);
        bytes = other.bytes;
        images = other.images;
        path_ = other.take_path();
    }
    return *this;
}

StagedOfflineCopy::~StagedOfflineCopy() {
    if (path_)
        remove_quietly(*path_);
}

// The steps run in a fixed order: check the bookmark, set the earlier folder aside, move the
// staged one in, write the row, drop the earlier folder. Each failing step undoes the ones before
// it.
OfflineResult<records::OfflineCopy> install_offline_copy(db::Connection& connection,
                                                         const fs::path& offline_folder,
                                                         std::int64_t bookmark_id,
                                                         const records::OfflineArticle& article,
                                                         StagedOfflineCopy& staged,
                                                         InstallStep fail_at) {
    const auto exists = bookmark_exists(connection, bookmark_id);
    if (!exists)
        return std::unexpected(database_error_to_command_error(exists.error()));
    if (!*exists)
        return std::unexpected(bookmark_gone());
    // From here on staged no longer cleans up, so each failing branch below has to remove the
    // folder itself. Taking the path only after the bookmark check leaves the folder with its
    // owner when the bookmark is gone. A second call with the same staged finds no path and stops
    // before touching the installed copy.
    const auto staging = staged.take_path();
    if (!staging)
        return std::unexpected(internal_error("the copy was installed already"));

    const fs::path copy_folder = copy_folder_path(offline_folder, bookmark_id);
    std::optional<fs::path> old;
    std::error_code probe;
    // Anything at that path, a dangling link included, is set aside.
    static_cast<void>(fs::symlink_status(copy_folder, probe));
    // A path with nothing there sets probe, so a first save skips this block and old stays empty.
    if (!probe) {
        // For bookmark 42 the name is ".old-42-" plus a new UUID, so leftovers of earlier installs
        // do not collide. The sweep finds such folders by the ".old-" prefix; change it in both
        // places.
        fs::path aside =
            offline_folder / (".old-" + std::to_string(bookmark_id) + "-" + new_uuid_v4_text());
        const auto ec = fail_at == InstallStep::set_aside ? injected()
                                                          : rename_path(copy_folder, aside);
        if (ec) {
            remove_quietly(*staging);
            return std::unexpected(file_error(ec));
        }
        old = std::move(aside);
    }
    // The earlier folder had to leave first, because a rename does not replace a folder that has
    // files in it.
    if (const auto ec = fail_at == InstallStep::move_in ? injected()
                                                        : rename_path(*staging, copy_folder)) {
        remove_quietly(*staging);
        put_back(old, copy_folder);
        return std::unexpected(file_error(ec));
    }

    // The sizes come from the staged copy and the address and word count from the article; a
    // negative word count is stored as 0.
    records::OfflineCopy copy{bookmark_id,   now_timestamp_text(), article.url,
                              staged.bytes,  staged.images,        std::max<std::int64_t>(article.words, 0)};
    // The lambda confines the early returns of NT_TRY, so a database error arrives in written and
    // the folders can be put back before this function returns.
    const auto written = [&]() -> db::DbResult<void> {
        if (fail_at == InstallStep::write_row)
            return std::unexpected(DbError::other("disk I/O error"));
        // The upsert lets a repeated save overwrite the bookmark's one row instead of failing on
        // the conflict.
        auto st = NT_TRY(connection.cached(
            "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(bookmark_id) DO UPDATE SET "
            "saved_at = excluded.saved_at, url = excluded.url, bytes = excluded.bytes, "
            "images = excluded.images, words = excluded.words"));
        NT_TRY(st->bind_all(copy.bookmark_id, copy.saved_at, copy.url, copy.bytes, copy.images,
                            copy.words));
        NT_TRY(st->execute());
        return {};
    }();
    if (!written) {
        // The new folder must go before the earlier one is put back, as both use the same path.
        remove_quietly(copy_folder);
        put_back(old, copy_folder);
        return std::unexpected(database_error_to_command_error(written.error()));
    }
    // Only now is the earlier copy no longer needed. If its removal fails, the install still
    // counts as done and the folder is left for the sweep.
    if (old)
        remove_quietly(*old);
    return copy;
}

OfflineResult<InstalledOfflineCopy> install_offline_copy_and_reload_bookmark(
    db::Connection& connection, const fs::path& offline_folder, std::int64_t bookmark_id,
    const records::OfflineArticle& article, StagedOfflineCopy& staged) {
    // The copy is installed once this succeeds. An error from the bookmark reload below is
    // returned without undoing it.
    auto copy = NT_TRY(install_offline_copy(connection, offline_folder, bookmark_id, article, staged));
    auto bookmark = store::load_bookmark_by_id(connection, bookmark_id);
    if (!bookmark)
        return std::unexpected(database_error_to_command_error(bookmark.error()));
    return InstalledOfflineCopy{std::move(copy), std::move(*bookmark)};
}

db::DbResult<bool> delete_offline_copy(db::Connection& connection, const fs::path& offline_folder,
                                       std::int64_t bookmark_id) {
    // The row goes first: if the database refuses, NT_TRY returns with the folder untouched. A
    // folder that then resists removal has no row, which is a state the sweep clears.
    auto st = NT_TRY(connection.cached("DELETE FROM offline_copies WHERE bookmark_id = ?1"));
    NT_TRY(st->bind_int64(1, bookmark_id));
    const auto deleted = NT_TRY(st->execute());
    remove_quietly(copy_folder_path(offline_folder, bookmark_id));
    return deleted > 0;
}

db::DbResult<std::int64_t> delete_all_offline_copies(db::Connection& connection,
                                                     const fs::path& offline_folder) {
    auto st = NT_TRY(connection.cached("DELETE FROM offline_copies"));
    const auto deleted = NT_TRY(st->execute());
    for (const fs::path& path : list_folder(offline_folder)) {
        std::error_code type_ec;
        // The entry itself: a link to a folder is no folder of ours.
        if (fs::symlink_status(path, type_ec).type() == fs::file_type::directory)
            remove_quietly(path);
    }
    // Counts deleted rows, not removed folders.
    return deleted;
}

// Reads by position, so the SELECT must list bookmark_id, saved_at, url, bytes, images and words
// in this order.
db::DbResult<records::OfflineCopy> read_offline_copy_row(const db::Row& row) {
    records::OfflineCopy copy;
    copy.bookmark_id = NT_TRY(row.get<std::int64_t>(0));
    copy.saved_at = NT_TRY(row.get<std::string>(1));
    copy.url = NT_TRY(row.get<std::string>(2));
    copy.bytes = NT_TRY(row.get<std::int64_t>(3));
    copy.images = NT_TRY(row.get<std::int64_t>(4));
    copy.words = NT_TRY(row.get<std::int64_t>(5));
    return copy;
}

// Missing text files make the whole copy absent, while a missing, oversized or surplus image is
// merely left out of the result.
db::DbResult<std::optional<LoadedOfflineCopy>> load_offline_copy(db::Connection& connection,
                                                                 const fs::path& offline_folder,
                                                                 std::int64_t bookmark_id,
                                                                 const OfflineLoadLimits& limits) {
    auto st = NT_TRY(connection.cached(
        "SELECT bookmark_id, saved_at, url, bytes, images, words FROM offline_copies WHERE "
        "bookmark_id = ?1"));
    NT_TRY(st->bind_int64(1, bookmark_id));
    auto row = NT_TRY(st->query_optional(&read_offline_copy_row));
    if (!row)
        return std::nullopt;
    const fs::path folder = copy_folder_path(offline_folder, bookmark_id);
    auto html = platform::read_file_up_to(folder / "article.html", limits.max_html_bytes);
    // The HTML must also be valid UTF-8; the JSON is handed on without such a check here.
    if (!html || !utf8::is_valid(*html))
        return std::nullopt;
    auto json = platform::read_file_up_to(folder / "article.json", limits.max_json_bytes);
    if (!json)
        return std::nullopt;
    LoadedOfflineCopy loaded{std::move(*row), std::move(*html), std::move(*json), {}};

    // By name, so that which images a capped copy keeps does not depend on the listing.
    std::vector<std::string> names;
    for (const fs::path& path : list_folder(folder / "images")) {
        std::string name = utf8::to_valid(path.filename().string());
        // Putting the prefix back lets the address parser judge the bare file name, so stray files
        // in the folder are passed over.
        if (parse_offline_image_address(std::string(k_offline_image_prefix) + name))
            names.push_back(std::move(name));
    }
    // The order is by text, not by number: "100.png" comes before "11.png".
    std::sort(names.begin(), names.end());
    std::uint64_t total = 0;
    for (const auto& name : names) {
        // Counts images kept so far, so files that were skipped do not use up the limit.
        if (loaded.images.size() >= limits.max_images)
            break;
        auto bytes = platform::read_file_up_to(folder / "images" / name, limits.max_image_bytes);
        // An image that does not fit is skipped and the loop goes on, as a later, smaller one may
        // fit. With the default total of 41,943,040 and 39,000,000 used, an image of 4,000,000 is
        // left out but a following one of 2,000,000 is kept.
        if (!bytes || total + bytes->size() > limits.max_total_image_bytes)
            continue;
        total += bytes->size();
        loaded.images.emplace(name, std::move(*bytes));
    }
    return loaded;
}

db::DbResult<records::OfflineStats> offline_copy_totals(db::Connection& connection) {
    // sum over no rows is NULL in SQL; COALESCE turns it into 0, so an empty table reads as zero
    // copies and zero bytes.
    auto st = NT_TRY(connection.cached("SELECT count(*), COALESCE(sum(bytes), 0) FROM offline_copies"));
    return st->query_row([](const db::Row& row) -> db::DbResult<records::OfflineStats> {
        return records::OfflineStats{NT_TRY(row.get<std::int64_t>(0)), NT_TRY(row.get<std::int64_t>(1))};
    });
}

}  // namespace nt::web::offline
