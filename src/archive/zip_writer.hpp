#pragma once

// A ZIP writer for the files whose byte layout is ours to fix. In the backup archives' style
// every entry has the time 1980-01-01 00:00, mode 0100644 and the UTF-8 flag when its name
// needs it, no comment, and is stored or deflated (raw DEFLATE, level 6) by its name; the
// ZIP64 form is used for exactly the values that do not fit the ordinary fields: an entry's
// sizes or local offset, and the entry count and directory size and offset at the end.
// Other files (the assistant bundle) choose another style: the date field, the UTF-8 flag
// on every entry, a mode per entry, and classic ZIP only.

#include <cstdint>
#include <filesystem>
#include <optional>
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

struct ZipStyle {
    std::uint16_t dos_time = 0x0000;
    std::uint16_t dos_date = 0x0021;  // 1980-01-01
    std::uint16_t made_by = (3u << 8) | 45;  // Unix, ZIP 4.5
    bool utf8_flag_always = false;
    // False: a file that would need ZIP64 (an entry, an offset or the whole file at 4 GiB or
    // more) is refused instead.
    bool allow_zip64 = true;
    // Values from this one on take the ZIP64 form; lowered only to test that form on small
    // files.
    std::uint64_t zip64_from = k_zip64_from;
};

// Whether an entry of `size` bytes has its sizes in the ZIP64 form, in its local header and
// its central record alike: chosen before its data is written, so for a deflated entry by
// the bound of its compressed size as well.
bool zip64_sizes_first(const ZipStyle& style, bool deflated, std::uint64_t size);

// The archives' style.
inline constexpr ZipStyle k_archive_zip_style{};

// How one entry is written.
struct EntryStyle {
    // None: by the name (is_stored_entry).
    std::optional<bool> deflate;
    // The Unix mode in the high half of the external attributes.
    std::uint32_t mode = 0100644;
};

class ZipWriter {
  public:
    // Writes to `fd` (opened for writing, empty) from offset 0; `path` names it in errors.
    ZipWriter(int fd, std::filesystem::path path, ZipStyle style = k_archive_zip_style);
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
    ArchiveResult<WrittenEntry> add_bytes(std::string_view name, std::span<const std::uint8_t> bytes,
                                          EntryStyle entry = {});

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
        std::uint32_t mode = 0100644;
        // The local header gave the sizes in the ZIP64 form.
        bool zip64_sizes = false;
    };
    class Source;

    bool needs_zip64(std::uint64_t value) const;
    std::uint32_t field32(std::uint64_t value) const;

    ArchiveResult<WrittenEntry> add(std::string_view name, Source& source, std::uint64_t size,
                                    const EntryStyle& style);
    std::uint16_t name_flags(std::string_view name) const;
    ArchiveResult<void> put(std::span<const std::uint8_t> bytes);
    ArchiveResult<void> flush();
    ArchiveResult<void> patch(std::uint64_t at, std::span<const std::uint8_t> bytes);

    int fd_;
    std::filesystem::path path_;
    ZipStyle style_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t offset_ = 0;  // bytes written or buffered
    std::uint64_t flushed_ = 0;
    std::vector<Central> entries_;
};

}  // namespace nt::archive
