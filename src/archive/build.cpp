#include "archive/build.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "archive/fd.hpp"
#include "archive/zip_writer.hpp"
#include "core/sqlite.hpp"
#include "core/uid.hpp"
#include "core/utf8.hpp"
#include "store/library_copies.hpp"
#include "store/library_inspection.hpp"

namespace nt::archive {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Sources are opened without following a link: a file that became one after the walk is
// not read through it. Nor is one that stopped being a regular file: opened without
// waiting (a FIFO would wait for a writer for ever), it is refused as ENXIO.
int open_source(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ENXIO;
        return -1;
    }
    return fd;
}

ArchiveResult<records::ManifestFile> measure(const ArchiveSource& source) {
    Fd file(open_source(source.path));
    if (file.get() < 0)
        return std::unexpected(archive_file_error(source.path, last_error()));
    HashingReader reader(file.get());
    std::vector<std::uint8_t> step(1u << 16);
    for (;;) {
        auto got = reader.read(step);
        if (!got)
            return std::unexpected(archive_file_error(source.path, got.error()));
        if (*got == 0)
            break;
    }
    const std::uint64_t count = reader.count();
    return records::ManifestFile{source.name, count, reader.finish()};
}

void copy_feed_cache(const fs::path& feeds, const fs::path& snapshot, std::vector<ArchiveSource>& sources) {
    auto note = [](const std::string& reason) {
        std::fprintf(stderr, "The archive leaves out the feed cache: %s\n", reason.c_str());
    };
    auto connection = db::Connection::open(feeds.string(), db::OpenFlags::read_only | db::OpenFlags::no_mutex);
    if (!connection)
        return note(connection.error().message);
    if (auto timeout = connection->busy_timeout(5000); !timeout)
        return note(timeout.error().message);
    const fs::path copy = snapshot / "feeds.db";
    if (auto copied = store::vacuum_library_into(*connection, copy); !copied)
        return note(copied.error().message);
    sources.push_back({"feeds.db", copy});
}

}  // namespace

ArchiveResult<void> collect_archive_files(const fs::path& folder, const std::string& prefix,
                                          std::vector<ArchiveSource>& sources, std::size_t& others) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return std::unexpected(archive_file_error(folder, last_error()));
    struct Entry {
        std::string name;
        unsigned char type;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name != "." && name != "..")
            entries.push_back({std::string(name), d->d_type});
        errno = 0;
    }
    const int read_error = errno;
    ::closedir(dir);
    if (read_error != 0)
        return std::unexpected(archive_file_error(folder, {read_error, std::system_category()}));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    for (const Entry& entry : entries) {
        const fs::path path = folder / entry.name;
        if (!utf8::is_valid(entry.name))
            return std::unexpected(FileFailed{utf8::to_valid(path.native()), "the name is not UTF-8"});
        const std::string name = prefix + "/" + entry.name;
        if (is_left_out_of_archive(name))
            continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(archive_file_error(path, last_error()));
        if (S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode)) {
            NT_TRY(collect_archive_files(path, name, sources, others));
            continue;
        }
        // FIFOs, sockets and devices are no offline copies: reading one could block for ever.
        if (!S_ISREG(st.st_mode)) {
            ++others;
            continue;
        }
        sources.push_back({name, path});
    }
    return {};
}

ArchiveResult<records::Manifest> build_archive(const fs::path& library, const records::Computer& computer,
                                               const fs::path& target) {
    const fs::path work = target.has_parent_path() && !target.parent_path().empty() ? target.parent_path() : fs::path(".");
    std::error_code made;
    fs::create_directories(work, made);
    if (made)
        return std::unexpected(archive_file_error(work, made));
    const std::string n = utf8::to_valid(target.filename().native());
    const fs::path snapshot = work / ("." + n + ".snapshots-" + new_uuid_v4_text() + ".tmp");
    const fs::path part = work / (n + ".part");
    const fs::path data = library.parent_path();

    struct Cleanup {
        fs::path snapshot;
        fs::path part;
        bool failed = true;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(snapshot, ignored);
            if (failed)
                fs::remove(part, ignored);
        }
    } cleanup{snapshot, part};

    std::vector<ArchiveSource> sources;
    const fs::path library_copy = snapshot / "noraltac.db";
    if (auto copied = store::copy_library_to_file_if_sound(store::LibraryPaths{library, data / "backups"}, library_copy);
        !copied)
        return std::unexpected(NoSnapshot{"noraltac.db", copied.error().message});
    sources.push_back({"noraltac.db", library_copy});

    const fs::path feeds = data / "feeds.db";
    struct stat st {};
    if (::stat(feeds.c_str(), &st) == 0)
        copy_feed_cache(feeds, snapshot, sources);

    const fs::path offline = data / "offline";
    std::size_t others = 0;
    if (::stat(offline.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        NT_TRY(collect_archive_files(offline, "offline", sources, others));
    if (others > 0)
        std::fprintf(stderr, "The archive leaves out offline entries that are not regular files: %zu\n",
                     others);
    std::erase_if(sources, [](const ArchiveSource& s) { return is_left_out_of_archive(s.name); });

    records::Manifest manifest;
    manifest.schema = 1;
    manifest.app_version = NT_APP_VERSION;
    manifest.computer = computer;
    manifest.created_at = std::chrono::system_clock::now();
    for (const ArchiveSource& source : sources)
        manifest.files.push_back(NT_TRY(measure(source)));
    const std::string text = records::serialize_Manifest(manifest);

    ::unlink(part.c_str());
    Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0)
        return std::unexpected(archive_file_error(part, last_error()));
    ZipWriter zip(out.get(), part);
    NT_TRY(zip.add_bytes("manifest.json", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const ArchiveSource& source = sources[i];
        const records::ManifestFile& measured = manifest.files[i];
        Fd in(open_source(source.path));
        if (in.get() < 0) {
            if (errno == ENOENT)
                return std::unexpected(ChangedDuringBuild{source.name});
            return std::unexpected(archive_file_error(source.path, last_error()));
        }
        const WrittenEntry written = NT_TRY(zip.add_file(source.name, in.get(), source.path, measured.size));
        if (written.size != measured.size || written.sha256 != measured.sha256)
            return std::unexpected(ChangedDuringBuild{source.name});
    }
    NT_TRY(zip.finish());
    if (::fsync(out.get()) != 0)
        return std::unexpected(archive_file_error(part, last_error()));
    if (out.close() != 0)
        return std::unexpected(archive_file_error(part, last_error()));
    if (::rename(part.c_str(), target.c_str()) != 0)
        return std::unexpected(archive_file_error(target, last_error()));
    cleanup.failed = false;
    return manifest;
}

}  // namespace nt::archive
