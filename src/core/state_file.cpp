/*
 * Replaces state files as a whole, reads them back as UTF-8 text and moves damaged ones aside. A
 * write fills a temporary beside the target, flushes and closes it, renames it over the target and
 * then flushes the folder; only this order keeps the old version complete until the new one is.
 * System calls report through errno, so a failure has to be captured before another call runs.
 * Reading tells absence, text and error apart, and the listing of set-aside files depends on that.
 */
#include "core/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/result.hpp"
#include "core/utf8.hpp"

namespace nt {

namespace fs = std::filesystem;

namespace {

std::error_code os_error(int code) {
    return {code, std::system_category()};
}

std::error_code last_error() {
    return os_error(errno);
}

// The error is copied into the return value before the caller's locals are destroyed, so the close
// in ~Fd cannot replace the errno being reported.
std::unexpected<std::error_code> fail() {
    return std::unexpected(last_error());
}

// Only the last extension goes: "a.b.json" with "json.tmp" gives "a.b.json.tmp", and "state" gives
// "state.json.tmp". Names that differ only in their last extension therefore share one result.
fs::path with_last_extension(const fs::path& path, std::string_view extension) {
    std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        name.push_back('.');
    } else {
        name.resize(dot + 1);
    }
    name.append(extension);
    return path.parent_path() / name;
}

// The folder that holds path, as something open() and mkdir() accept.
fs::path folder_of(const fs::path& path) {
    // A bare file name has an empty parent, which open() would refuse with ENOENT.
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Like create_directories, but new folders are private to the user: the data folder holds
// secrets.
std::expected<void, std::error_code> create_folders(const fs::path& folder) {
    if (folder.empty())
        return {};
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return std::unexpected(os_error(ENOTDIR));
    }
    if (errno != ENOENT)
        return fail();
    const fs::path parent = folder.parent_path();
    // The parent of the root is the root itself; without the second test the recursion would not
    // end there.
    if (!parent.empty() && parent != folder) {
        NT_TRY(create_folders(parent));
    }
    // EEXIST is accepted because another process may create the folder between the stat above and
    // this call.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail();
    return {};
}

// Owns one descriptor. A negative value means none, so the result of a failed open can be wrapped
// first and tested afterwards. Copying is deleted because two owners would close the same number
// twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and answers whether the close reported an error.
    bool close() {
        const int fd = fd_;
        // Cleared first so that the destructor does not close the number again, when it may
        // already belong to another file.
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// One write may take only part of the bytes: if 4096 of 10000 are accepted, the loop goes on with
// the remaining 5904. An interrupted call wrote nothing and is repeated unchanged.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return fail();
    if (::fsync(dir.get()) != 0)
        return fail();
    return {};
}

}  // namespace

fs::path state_temp_path(const fs::path& path) {
    return with_last_extension(path, "json.tmp");
}

fs::path state_set_aside_path(const fs::path& path) {
    return with_last_extension(path, "json.damaged");
}

// Both modes use the same temporary name, so callers must not let two writes to one path overlap.
// An early return can leave the temporary behind; the next write unlinks or truncates it.
std::expected<void, std::error_code> write_json_file(const fs::path& path, std::string_view bytes,
                                                     WriteMode mode, FileAccess access) {
    NT_TRY(create_folders(path.parent_path()));
    const fs::path temp = state_temp_path(path);

    // A leftover temporary could be a link planted by someone else: never follow one, and
    // in the durable mode never reuse one.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (mode == WriteMode::durable) {
        (void)::unlink(temp.c_str());
        // If the unlink failed or the name reappeared since, the open fails with EEXIST and
        // nothing existing is written to.
        flags |= O_EXCL;
    } else {
        flags |= O_TRUNC;
    }
    const bool secret = access == FileAccess::secret;
    Fd file(::open(temp.c_str(), flags, secret ? 0600 : 0644));
    if (file.get() < 0)
        return fail();
    // A reused temporary keeps its old mode, and the umask may have taken the owner's bits:
    // fix the mode while the file is still empty.
    if (secret && ::fchmod(file.get(), 0600) != 0)
        return fail();

    NT_TRY(write_all(file.get(), bytes));
    // Must come before the rename; otherwise the new name could reach the disk ahead of the
    // content.
    if (::fsync(file.get()) != 0)
        return fail();
    // Closed by hand because the destructor drops the result, and some file systems report a
    // failed write only here.
    if (!file.close())
        return fail();

    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail();
    // The rename lives in the folder: without this a power loss may bring back the old
    // name, or neither.
    return sync_folder(folder_of(path));
}

std::expected<std::optional<std::string>, std::error_code> read_text_if_present(
    const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return fail();
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail();
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Checked once on the whole text, since a character may be split between two reads of the
    // buffer.
    if (!utf8::is_valid(text)) {
        return std::unexpected(os_error(EILSEQ));
    }
    return std::optional<std::string>(std::move(text));
}

void set_aside_damaged(const fs::path& path) {
    (void)::rename(path.c_str(), state_set_aside_path(path).c_str());
}

std::vector<SetAsideFile> list_set_aside_files(std::span<const fs::path> paths) {
    std::vector<SetAsideFile> entries;
    for (const fs::path& path : paths) {
        const fs::path aside = state_set_aside_path(path);
        const auto read = read_text_if_present(aside);
        // Only a confirmed absence is skipped. A read error, such as EILSEQ for ill-formed
        // content, still yields an entry.
        if (read && !*read)
            continue;
        SetAsideFile entry{utf8::to_valid(aside.filename().string()), std::nullopt};
        struct stat st;
        if (::stat(aside.c_str(), &st) == 0) {
            using namespace std::chrono;
            entry.modified = system_clock::time_point(duration_cast<system_clock::duration>(
                seconds{st.st_mtim.tv_sec} + nanoseconds{st.st_mtim.tv_nsec}));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace nt
