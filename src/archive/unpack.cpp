/*
 * Unpacks an archive into a staging folder, accepting only what its manifest lists. The manifest
 * is parsed first and indexed by path; the other entries are then streamed through SHA-256 into a
 * temporary file in their target folder and renamed once size and hash agree. A last pass finds
 * listed files that had no entry. Files and folders made on the way are recorded in one
 * UnpackCleanup, which the public entry point uses to remove them when a step returns an error.
 */
#include "archive/unpack.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <string>

#include "archive/fd.hpp"
#include "archive/zip_reader.hpp"
#include "core/uid.hpp"
#include "core/utf8.hpp"

namespace nt::archive {

namespace fs = std::filesystem;

namespace {

// Must be called right after the failing system call, because a later library call may change
// errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

ArchiveResult<void> write_all(int fd, const fs::path& path, std::span<const std::uint8_t> bytes) {
    // write() may take only part of the bytes, so the span is cut by what went out and the rest is
    // tried again.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(archive_file_error(path, last_error()));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Copies an entry into the part file through SHA-256, asking for at most `cap` bytes, with a
// 64 KiB write buffer. Returns the count and the digest.
struct Copied {
    std::uint64_t count = 0;
    std::string sha256;
};

ArchiveResult<Copied> copy_entry(ZipEntryStream& entry, std::string_view name, int out,
                                 const fs::path& part, std::uint64_t cap) {
    Sha256 state;
    std::vector<std::uint8_t> step(k_copy_step);
    std::vector<std::uint8_t> pending;
    pending.reserve(1u << 16);
    std::uint64_t count = 0;
    while (count < cap) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(step.size(), cap - count));
        auto got = entry.read(std::span(step).first(want));
        if (!got) {
            // EntryStream sets invalid_data for surplus bytes or a wrong checksum, which count as
            // a mismatch; its other errors are reported as a file failure on the part file.
            if (got.error().invalid_data)
                return std::unexpected(ManifestMismatch{std::string(name) + " does not read: " + got.error().message});
            return std::unexpected(FileFailed{utf8::to_valid(part.native()), got.error().message});
        }
        if (*got == 0)
            break;
        state.update(std::span(step).first(*got));
        count += *got;
        pending.insert(pending.end(), step.begin(), step.begin() + static_cast<std::ptrdiff_t>(*got));
        if (pending.size() >= (1u << 16)) {
            NT_TRY(write_all(out, part, pending));
            pending.clear();
        }
    }
    NT_TRY(write_all(out, part, pending));
    return Copied{count, state.finish()};
}

void undo(const UnpackCleanup& cleanup) {
    std::error_code ignored;
    // Files go before folders and inner folders before outer ones, because rmdir() refuses a
    // folder that still holds something. Failures are ignored: a listed part file may never have
    // been created, and the error that started the undo is the one to report.
    for (auto it = cleanup.written_files.rbegin(); it != cleanup.written_files.rend(); ++it)
        fs::remove(*it, ignored);
    for (auto it = cleanup.created_folders.rbegin(); it != cleanup.created_folders.rend(); ++it)
        ::rmdir(it->c_str());  // only when empty
}

// The manifest entry read and parsed. Its text is read into a buffer of exactly its size
// (no growth, so never two buffers at once) and let go as soon as the records are made: at
// most the text and the records are held together.
ArchiveResult<records::Manifest> read_manifest_entry(ZipReader& zip) {
    const auto& entries = zip.entries();
    if (entries.empty())
        return std::unexpected(BadManifest{"the archive is empty"});
    if (entries[0].name() != "manifest.json")
        return std::unexpected(BadManifest{"the first entry is not manifest.json"});
    // The declared size decides how much is reserved below, so it is checked before memory is
    // taken.
    if (entries[0].size > k_manifest_limit)
        return std::unexpected(BadManifest{"too large"});

    std::string text;
    text.reserve(static_cast<std::size_t>(entries[0].size) + 1);
    {
        auto stream = NT_TRY(zip.open_entry(0));
        std::vector<std::uint8_t> step(k_copy_step);
        while (text.size() <= k_manifest_limit) {
            // At exactly the limit one more byte is still requested, which tells a text that ends
            // there from one that goes on.
            const std::size_t want = std::min<std::size_t>(step.size(), k_manifest_limit + 1 - text.size());
            auto got = stream->read(std::span(step).first(want));
            if (!got)
                return std::unexpected(BadManifest{got.error().message});
            if (*got == 0)
                break;
            text.append(reinterpret_cast<const char*>(step.data()), *got);
        }
        if (text.size() > k_manifest_limit)
            return std::unexpected(BadManifest{"too large"});
    }
    auto parsed = records::parse_json_Manifest(text);
    // clear() would keep the capacity; the swap gives the memory back.
    std::string().swap(text);
    if (!parsed)
        return std::unexpected(BadManifest{parsed.error().message});
    return std::move(*parsed);
}

ArchiveResult<records::Manifest> unpack(const fs::path& archive, const fs::path& staging,
                                        UnpackCleanup& cleanup) {
    // The reader and its streams use this descriptor by number, so it has to stay open until the
    // unpack ends.
    Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(archive_file_error(archive, last_error()));
    auto zip = NT_TRY(ZipReader::open(file.get()));
    const auto& entries = zip.entries();
    auto parsed = read_manifest_entry(zip);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    records::Manifest manifest = std::move(*parsed);
    if (manifest.schema != 1)
        return std::unexpected(BadManifest{"schema " + std::to_string(manifest.schema) + " is not supported"});

    // One index over the manifest's own paths (no copies of them): each listed file and
    // whether an entry has been unpacked for it. The files do not move while it lives.
    struct Listed {
        const records::ManifestFile* file;
        bool unpacked = false;
    };
    std::unordered_map<std::string_view, Listed> index;
    index.reserve(manifest.files.size());
    for (const auto& listed : manifest.files) {
        // The whole manifest is checked before anything is created on disk. It cannot list itself:
        // the loop over the entries skips entry 0, so it would count as missing.
        if (listed.path == "manifest.json" || !safe_relative_archive_path(listed.path))
            return std::unexpected(UnsafePath{listed.path});
        if (!index.emplace(listed.path, Listed{&listed}).second)
            return std::unexpected(ManifestMismatch{listed.path + " is listed twice"});
    }
    NT_TRY(create_missing_folders_outermost_first(cleanup, staging));

    for (std::size_t i = 1; i < entries.size(); ++i) {
        const ZipEntryInfo& entry = entries[i];
        const std::string name = entry.name();
        const auto relative = safe_relative_archive_path(name);
        if (!relative)
            return std::unexpected(UnsafePath{name});
        if (name.ends_with('/') || name.ends_with('\\') || entry.is_symbolic_link())
            return std::unexpected(ManifestMismatch{name + " is not a plain file"});
        // The lookup uses the entry's name, not the built path, so both sides must spell a path
        // the same way.
        const auto listed = index.find(name);
        if (listed == index.end())
            return std::unexpected(ManifestMismatch{name + " is not in the manifest"});
        // Sets the mark and yields its former value: false for the first entry of this name, true
        // for a repeat.
        if (std::exchange(listed->second.unpacked, true))
            return std::unexpected(ManifestMismatch{name + " is in the archive twice"});
        const records::ManifestFile& want = *listed->second.file;
        if (entry.size != want.size)
            return std::unexpected(ManifestMismatch{name + " has another size"});

        const fs::path target = staging / *relative;
        NT_TRY(create_missing_folders_outermost_first(cleanup, target.parent_path()));
        // A name no entry can have in advance: "<target>.part" could be another entry's name
        // in an archive from elsewhere, and writing it would overwrite that entry unnoticed.
        const fs::path part = target.parent_path() / ("." + new_uuid_v4_text() + ".part");
        // Recorded before the open, so that every later failure finds the part file in the list.
        cleanup.written_files.push_back(part);
        Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (out.get() < 0)
            return std::unexpected(archive_file_error(part, last_error()));
        auto stream = NT_TRY(zip.open_entry(i));
        // With a listed size of 10 the cap is 11: after ten bytes one more read is made, which
        // returns 0 and has the checksum compared. Without the extra byte the copy would stop
        // before that check.
        const Copied copied = NT_TRY(copy_entry(*stream, name, out.get(), part, want.size + 1));
        // Closed explicitly and checked, since some file systems report a failed write only at
        // close.
        if (out.close() != 0)
            return std::unexpected(archive_file_error(part, last_error()));
        if (copied.count != want.size || copied.sha256 != want.sha256)
            return std::unexpected(ManifestMismatch{name + " has another size or hash"});
        if (::rename(part.c_str(), target.c_str()) != 0)
            return std::unexpected(archive_file_error(target, last_error()));
        // The back of the list is still this entry's part file, as folder creation writes to the
        // other list. From here on an undo must remove the final name instead.
        cleanup.written_files.back() = target;
    }
    // The loop above proves that each entry is listed; this proves the reverse.
    for (const auto& listed : manifest.files)
        if (!index.at(listed.path).unpacked)
            return std::unexpected(ManifestMismatch{listed.path + " is missing"});
    return manifest;
}

}  // namespace

// Leaves the schema number unchecked: only unpack refuses one other than 1.
ArchiveResult<records::Manifest> read_archive_manifest(const fs::path& archive) {
    Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(archive_file_error(archive, last_error()));
    auto zip = NT_TRY(ZipReader::open(file.get()));
    return read_manifest_entry(zip);
}

std::optional<fs::path> safe_relative_archive_path(std::string_view name) {
    if (name.empty() || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || name.starts_with('/'))
        return std::nullopt;
    fs::path path;
    // The loop runs once more when `at` equals the size, so a trailing slash is caught: "a/" gives
    // "a", then an empty component, and is refused. "a/b" gives two components and ends with `at`
    // at 4.
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        const std::string_view component = name.substr(at, end - at);
        if (component.empty() || component == "." || component == ".." ||
            component.find(':') != std::string_view::npos)
            return std::nullopt;
        path /= std::string(component);
        at = end + 1;
    }
    if (path.has_root_path())
        return std::nullopt;
    for (const auto& part : path)
        if (part == "." || part == ".." || part.empty())
            return std::nullopt;
    return path;
}

ArchiveResult<void> create_missing_folders_outermost_first(UnpackCleanup& cleanup, const fs::path& folder) {
    // Collected from the inside out and created in reverse: for "/s/a/b" with only "/s" present,
    // the list is "/s/a/b", "/s/a", and "/s/a" is made first.
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0)
            break;
        missing.push_back(at);
        // The parent of "/" is "/" itself, so an absolute path needs this stop; a relative one
        // ends at the empty path.
        if (at == at.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // A folder that appeared since the walk makes mkdir() fail, so the list holds only folders
        // made here and an undo never touches older ones.
        if (::mkdir(it->c_str(), 0755) != 0)
            return std::unexpected(archive_file_error(*it, last_error()));
        cleanup.created_folders.push_back(*it);
    }
    return {};
}

ArchiveResult<records::Manifest> unpack_archive_to_staging(const fs::path& archive, const fs::path& staging) {
    UnpackCleanup cleanup;
    auto result = unpack(archive, staging, cleanup);
    if (!result)
        undo(cleanup);
    return result;
}

}  // namespace nt::archive
