#include "platform/file_trees.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace nt::platform {

namespace {

// Folders opened at once during one removal; a tree deeper than this keeps its deepest
// part (the removal reports it) rather than run out of descriptors.
constexpr std::size_t k_max_open_folders = 256;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

struct OpenFolder {
    DIR* dir = nullptr;
    // Its name in the folder below it on the stack; empty for the top.
    std::string name;
    bool removed_any = false;
};

int open_folder_at(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_folder_at(int parent, const dirent* entry) {
    if (entry->d_type == DT_DIR)
        return true;
    if (entry->d_type != DT_UNKNOWN)
        return false;
    struct stat info{};
    return ::fstatat(parent, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
}

// Empties the open folder at the bottom of `stack` and everything below it, descending
// without recursion.
std::error_code empty_folder_tree(std::vector<OpenFolder>& stack) {
    std::error_code first;
    const auto note = [&first](std::error_code ec) {
        if (!first)
            first = ec;
    };
    while (!stack.empty()) {
        OpenFolder& top = stack.back();
        const int fd = ::dirfd(top.dir);
        errno = 0;
        const dirent* entry = ::readdir(top.dir);
        if (entry != nullptr) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (!is_folder_at(fd, entry)) {
                if (::unlinkat(fd, entry->d_name, 0) == 0)
                    top.removed_any = true;
                else if (errno != ENOENT)
                    note(last_error());
                continue;
            }
            if (stack.size() >= k_max_open_folders) {
                note(std::make_error_code(std::errc::too_many_files_open));
                continue;
            }
            const int sub = open_folder_at(fd, entry->d_name);
            if (sub < 0) {
                // Replaced by a link or a file since it was listed: unlink whatever is there.
                if (errno == ENOTDIR || errno == ELOOP) {
                    if (::unlinkat(fd, entry->d_name, 0) == 0)
                        top.removed_any = true;
                    else
                        note(last_error());
                } else if (errno != ENOENT) {
                    note(last_error());
                }
                continue;
            }
            DIR* dir = ::fdopendir(sub);
            if (dir == nullptr) {
                note(last_error());
                ::close(sub);
                continue;
            }
            stack.push_back(OpenFolder{dir, std::string(name), false});
            continue;
        }
        if (errno != 0)
            note(last_error());
        // Entries removed while the folder was read may hide others from this pass.
        if (top.removed_any && errno == 0) {
            top.removed_any = false;
            ::rewinddir(top.dir);
            continue;
        }
        std::string name = std::move(top.name);
        ::closedir(top.dir);
        stack.pop_back();
        if (stack.empty())
            break;
        OpenFolder& parent = stack.back();
        if (::unlinkat(::dirfd(parent.dir), name.c_str(), AT_REMOVEDIR) == 0)
            parent.removed_any = true;
        else if (errno != ENOENT)
            note(last_error());
    }
    return first;
}

}  // namespace

std::error_code remove_tree_no_follow(const std::filesystem::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? std::error_code{} : last_error();
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return last_error();
        return {};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_error();
        return last_error();
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const auto ec = last_error();
        ::close(fd);
        return ec;
    }
    std::vector<OpenFolder> stack;
    stack.push_back(OpenFolder{dir, {}, false});
    std::error_code first = empty_folder_tree(stack);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first)
        first = last_error();
    return first;
}

std::optional<std::string> read_file_up_to(const std::filesystem::path& path, std::uint64_t cap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > cap)
        return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t have = 0;
    // The file may grow while it is read: one byte past the cap is enough to refuse it.
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() > cap)
                return std::nullopt;
            bytes.resize(bytes.size() + 1);
        }
        const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    if (bytes.size() > cap)
        return std::nullopt;
    return bytes;
}

}  // namespace nt::platform
