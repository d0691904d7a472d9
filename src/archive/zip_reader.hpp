#pragma once

// A ZIP reader for archives that come back from elsewhere: it reads the central directory
// (ZIP64 included) and streams one entry at a time, stored or deflated, checking the CRC-32
// at the end and never giving more bytes than the directory declared. Nothing here trusts
// the archive: every offset and length is checked against the file before it is used.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "archive/archive_format.hpp"

namespace nt::archive {

struct ZipEntryInfo {
    std::string raw_name;  // the bytes of the directory record
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t local_offset = 0;
    std::uint32_t external = 0;

    // The name as UTF-8 when it is, else read as code page 437.
    std::string name() const;
    // A Unix symbolic link, for an entry not made on MS-DOS.
    bool is_symbolic_link() const;
};

// Why reading an entry's bytes stopped: the data is wrong for what the directory says
// (checksum, more bytes than declared), or something else (a broken stream, the file).
struct EntryReadError {
    bool invalid_data = false;
    std::string message;
};

class ZipEntryStream {
  public:
    virtual ~ZipEntryStream() = default;
    // Decompressed bytes into `buffer`; 0 at the end, once the checksum was found right.
    virtual Result<std::size_t, EntryReadError> read(std::span<std::uint8_t> buffer) = 0;
};

class ZipReader {
  public:
    // Reads the directory of the archive open at `fd`; ZipFailed when it is not one.
    static ArchiveResult<ZipReader> open(int fd);

    const std::vector<ZipEntryInfo>& entries() const { return entries_; }
    // A stream over entry `index`'s bytes; ZipFailed when its local header does not read.
    ArchiveResult<std::unique_ptr<ZipEntryStream>> open_entry(std::size_t index) const;

  private:
    int fd_ = -1;
    std::uint64_t file_size_ = 0;
    std::vector<ZipEntryInfo> entries_;
};

}  // namespace nt::archive
