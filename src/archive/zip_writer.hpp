#pragma once

// A ZIP writer for backup archives, where the byte layout is ours to fix: every entry has
// the time 1980-01-01 00:00, mode 0100644 and the UTF-8 flag when its name needs it, no
// comment, and is stored or deflated (raw DEFLATE, level 6) by its name. The ZIP64 form is
// used for exactly the values that do not fit the ordinary fields: an entry's sizes or local
// offset, and the entry count and directory size and offset at the end.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_format.hpp"

namespace nt::archive {

struct WrittenEntry {
    std::uint64_t size = 0;
    std::string sha256;
};

class ZipWriter {
  public:
    // Writes to `fd` (opened for writing, empty) from offset 0; `path` names it in errors.
    ZipWriter(int fd, std::filesystem::path path);
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    ~ZipWriter();

    // An entry whose bytes are read from `source` (at its start) through a HashingReader.
    // `size` is what the file measured before: a file that gives another number of bytes
    // (one more is read to tell) is ChangedDuringBuild.
    ArchiveResult<WrittenEntry> add_file(std::string_view name, int source,
                                         const std::filesystem::path& source_path,
                                         std::uint64_t size);
    // An entry from bytes in memory.
    ArchiveResult<WrittenEntry> add_bytes(std::string_view name, std::span<const std::uint8_t> bytes);

    // The central directory and the end records. The file is then complete (not yet synced).
    ArchiveResult<void> finish();

    std::uint64_t bytes_written() const { return offset_; }

  private:
    struct Central {
        std::string name;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };
    class Source;

    ArchiveResult<WrittenEntry> add(std::string_view name, Source& source, std::uint64_t size);
    ArchiveResult<void> put(std::span<const std::uint8_t> bytes);
    ArchiveResult<void> flush();
    ArchiveResult<void> patch(std::uint64_t at, std::span<const std::uint8_t> bytes);

    int fd_;
    std::filesystem::path path_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t offset_ = 0;  // bytes written or buffered
    std::uint64_t flushed_ = 0;
    std::vector<Central> entries_;
};

}  // namespace nt::archive
