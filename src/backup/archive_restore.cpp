#include "backup/archive_restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/uid.hpp"
#include "feeds/cache_restore.hpp"

namespace nt::backup {

namespace {

namespace fs = std::filesystem;

void write_error_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_if_empty(const fs::path& folder) {
    std::error_code ignored;
    if (is_folder(folder))
        fs::remove(folder, ignored);  // refuses a folder that is not empty
}

void remove_with_content(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

fs::path new_archive_restore_folder(const fs::path& staging) {
    return staging / (std::string(k_restore_folder_prefix) + new_uuid_v4_text());
}

std::expected<std::vector<fs::path>, std::error_code> visible_entry_names(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return std::unexpected(ec);
    std::vector<fs::path> names;
    for (const fs::directory_iterator end; it != end;) {
        fs::path name = it->path().filename();
        if (!name.empty() && !name.native().starts_with('.'))
            names.push_back(std::move(name));
        it.increment(ec);
        if (ec)
            break;  // the entries that cannot be read are left out
    }
    // In one order whatever the file system's: moves and their undoing repeat alike.
    std::ranges::sort(names);
    return names;
}

std::error_code move_named_entries(const std::vector<fs::path>& names, const fs::path& from,
                                   const fs::path& to, std::vector<fs::path>& moved) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec)
        return ec;
    for (const auto& name : names) {
        fs::rename(from / name, to / name, ec);
        if (ec)
            return ec;
        moved.push_back(name);
    }
    return {};
}

void move_entries_back(const std::vector<fs::path>& moved, const fs::path& came_from,
                       const fs::path& moved_to) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code ignored;
        fs::rename(moved_to / *it, came_from / *it, ignored);
    }
}

std::error_code swap_in_offline_copies(const fs::path& data_folder, const fs::path& source) {
    const fs::path live = data_folder / "offline";
    std::error_code ec;
    fs::create_directories(live, ec);
    if (ec)
        return ec;
    // Both inside the live folder, so every move is a rename on one file system, and hidden,
    // so neither counts among its visible names.
    const std::string tag = "restore-" + new_uuid_v4_text();
    const fs::path partial = live / (".partial-" + tag);
    const fs::path old = live / (".old-" + tag);

    std::vector<fs::path> incoming;
    if (is_folder(source)) {
        auto listed = visible_entry_names(source);
        if (!listed)
            return listed.error();
        incoming = std::move(*listed);
    }
    std::vector<fs::path> staged_in;  // A
    // The archive's copies go back where they came from on every failure, so that the
    // second try a second later has them to put in again (emptied, it would "succeed" with
    // no copies at all and the live ones set aside).
    auto return_incoming = [&] {
        move_entries_back(staged_in, source, partial);
        remove_with_content(partial);
    };
    if (auto failed = move_named_entries(incoming, source, partial, staged_in)) {
        move_entries_back(staged_in, source, partial);
        remove_if_empty(partial);
        return failed;
    }

    auto current = visible_entry_names(live);
    if (!current) {
        remove_if_empty(old);
        return_incoming();
        return current.error();
    }
    std::vector<fs::path> set_aside;  // B
    auto undo_set_aside = [&] {
        move_entries_back(set_aside, live, old);
        remove_if_empty(old);
        return_incoming();
    };
    if (auto failed = move_named_entries(*current, live, old, set_aside)) {
        undo_set_aside();
        return failed;
    }

    auto staged = visible_entry_names(partial);
    if (!staged) {
        undo_set_aside();
        return staged.error();
    }
    std::vector<fs::path> placed;  // C
    if (auto failed = move_named_entries(*staged, partial, live, placed)) {
        move_entries_back(placed, partial, live);
        undo_set_aside();
        return failed;
    }
    remove_if_empty(partial);
    return {};
}

bool put_back_offline_copies(const fs::path& data_folder, const fs::path& unpacked) {
    const fs::path source = unpacked / "offline";
    if (!swap_in_offline_copies(data_folder, source))
        return true;
    // A copy being written at that moment, or a scanner holding a folder, may be gone a
    // second later.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::error_code again = swap_in_offline_copies(data_folder, source);
    if (!again)
        return true;
    write_error_line(std::string(k_offline_left_out_line) + again.message());
    return false;
}

std::error_code replace_feed_cache_file(const fs::path& data_folder, const fs::path& source) {
    const fs::path target = data_folder / "feeds.db";
    // The old file's logs go with it: a rollback journal left by a crash would otherwise be
    // played back into the new file at its first open, and take its content.
    for (const char* suffix : {"-wal", "-journal", "-shm"}) {
        std::error_code ignored;
        fs::remove(target.native() + suffix, ignored);
    }
    std::error_code ec;
    fs::rename(source, target, ec);
    return ec;
}

bool restore_feed_cache_from_archive(const std::shared_ptr<feeds::FeedCache>& cache,
                                     const fs::path& data_folder, const fs::path& unpacked) {
    const fs::path source = unpacked / "feeds.db";
    if (!is_plain_file(source))
        return true;
    std::expected<void, std::string> done;
    if (cache) {
        done = feeds::restore_feed_cache_from_file(*cache, source);
    } else {
        // The file is the cache at the next start: it is checked now, so that a file the
        // cache would refuse never takes the place of the current one.
        done = feeds::check_outside_feed_cache_file(source);
        if (done) {
            // The check's connection left its log folded into the file; stray companions
            // would belong to no database.
            for (const char* suffix : {"-wal", "-journal", "-shm"}) {
                std::error_code ignored;
                fs::remove(source.native() + suffix, ignored);
            }
            if (const std::error_code ec = replace_feed_cache_file(data_folder, source))
                done = std::unexpected(ec.message());
        }
    }
    if (!done) {
        write_error_line(std::string(k_feeds_left_out_line) + done.error());
        return false;
    }
    return true;
}

}  // namespace nt::backup
