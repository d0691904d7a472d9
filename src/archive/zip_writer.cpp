/*
 * Builds a ZIP file front to back on one descriptor: each entry is put as a local header with
 * placeholder CRC and sizes, then its data, and the placeholders are patched once the data has
 * been counted. Source hides whether bytes come from a descriptor or from memory; add() pulls from
 * it, and put() gathers the output in a buffer that flush() writes at explicit offsets. What the
 * directory needs collects in entries_, so finish() has to come after the last entry. Until
 * finish() succeeds, the tail of the file may exist in memory alone.
 */
#include "archive/zip_writer.hpp"

#include <sodium.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "archive/zip_format.hpp"
#include "records/hex_text.hpp"

namespace nt::archive {

namespace {

using namespace zip;
constexpr std::uint16_t k_utf8_names = 1u << 11;
constexpr std::string_view k_too_large = "the file would reach 4 GiB, more than a classic ZIP file holds";
constexpr std::size_t k_buffer_size = 1u << 16;
constexpr std::uint16_t k_stored = 0;
constexpr std::uint16_t k_deflated = 8;


// ZIP fields are little-endian on every host, and shifting gives that order: 0x1234 goes out as 34
// 12.
void le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The cast matters where char is signed: the byte 0xC3 would be negative there, count as below
// 0x80, and cost its name the UTF-8 flag.
bool ascii_only(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& v) {
    return {v.data(), v.size()};
}

}  // namespace

// Where an entry's bytes come from: a file read through a HashingReader, or memory.
class ZipWriter::Source {
  public:
    // The constructor fixes the mode: reader_ holds a value for a descriptor and stays empty for
    // memory, and the methods branch on that. The path is used for error messages.
    Source(int fd, std::filesystem::path path) : reader_(HashingReader(fd)), path_(std::move(path)) {}
    explicit Source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    ArchiveResult<std::size_t> read(std::span<std::uint8_t> buffer) {
        if (reader_) {
            auto got = reader_->read(buffer);
            if (!got)
                return std::unexpected(archive_file_error(path_, got.error()));
            return *got;
        }
        // Takes from the front, so bytes_ is what remains, and gives 0 once it is empty, the end
        // signal add() waits for. The span is a view: the caller's memory has to stay valid until
        // add() returns.
        const std::size_t n = std::min(buffer.size(), bytes_.size());
        std::memcpy(buffer.data(), bytes_.data(), n);
        state_.update(bytes_.first(n));
        bytes_ = bytes_.subspan(n);
        count_ += n;
        return n;
    }
    std::uint64_t count() const { return reader_ ? reader_->count() : count_; }
    std::string finish() {
        if (reader_)
            return reader_->finish();
        return state_.finish();
    }

  private:
    std::optional<HashingReader> reader_;
    std::filesystem::path path_;
    std::span<const std::uint8_t> bytes_;
    Sha256 state_;
    std::uint64_t count_ = 0;
};

ZipWriter::ZipWriter(int fd, std::filesystem::path path, ZipStyle style)
    : fd_(fd), path_(std::move(path)), style_(style) {
    // put() lets the buffer grow to this size and no further, so filling it does not reallocate.
    buffer_.reserve(k_buffer_size);
}

ZipWriter::~ZipWriter() = default;

// The position comes from flushed_, not from the descriptor, so patch() can write elsewhere in
// between. A short write goes on from `done`. flushed_ and buffer_ change after the whole buffer
// is written, so after an error they still describe the same bytes.
ArchiveResult<void> ZipWriter::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                                   static_cast<off_t>(flushed_ + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(archive_file_error(path_, std::error_code(errno, std::system_category())));
        }
        done += static_cast<std::size_t>(n);
    }
    flushed_ += buffer_.size();
    buffer_.clear();
    return {};
}

ArchiveResult<void> ZipWriter::put(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // Keeps offset_ equal to flushed_ plus buffer_.size(). With 65,530 bytes buffered, a
        // 30-byte header goes in as 6 bytes, a flush, then 24.
        const std::size_t room = k_buffer_size - buffer_.size();
        const std::size_t n = std::min(room, bytes.size());
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        offset_ += n;
        if (buffer_.size() == k_buffer_size)
            NT_TRY(flush());
    }
    return {};
}

// Rewrites bytes already written (the local header's CRC and sizes, known at the end).
ArchiveResult<void> ZipWriter::patch(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    // The range must have gone through put() before. When it begins at or after flushed_, all of
    // it is still buffered: with flushed_ at 65,536, position 65,550 is index 14.
    if (at >= flushed_) {
        std::memcpy(buffer_.data() + (at - flushed_), bytes.data(), bytes.size());
        return {};
    }
    // The range begins in the file but may end in the buffer. Without this flush, a later one
    // would write the old placeholders over the patched bytes.
    NT_TRY(flush());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(archive_file_error(path_, std::error_code(errno, std::system_category())));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

ArchiveResult<WrittenEntry> ZipWriter::add_file(std::string_view name, int source,
                                                const std::filesystem::path& source_path,
                                                std::uint64_t size) {
    Source from(source, source_path);
    return add(name, from, size, EntryStyle{});
}

ArchiveResult<WrittenEntry> ZipWriter::add_bytes(std::string_view name, std::span<const std::uint8_t> bytes,
                                                 EntryStyle entry) {
    Source from(bytes);
    return add(name, from, bytes.size(), entry);
}

bool zip64_sizes_first(const ZipStyle& style, bool deflated, std::uint64_t size) {
    // Deflating can make a file a little larger, so the bound of its compressed size counts.
    const std::uint64_t bound = deflated ? size + size / 1000 + 1024 : size;
    // With zip64_from at 10,000, a stored entry of 9,000 bytes stays ordinary, while a deflated
    // one has the bound 9,000 + 9 + 1,024 = 10,033 and takes the ZIP64 form. Testing size as well
    // covers a size so large that the bound wraps round.
    return size >= style.zip64_from || bound >= style.zip64_from;
}

bool ZipWriter::needs_zip64(std::uint64_t value) const {
    return value >= style_.zip64_from;
}

// All ones tells a reader to look for the value in the ZIP64 data, so a caller must write it there
// too.
std::uint32_t ZipWriter::field32(std::uint64_t value) const {
    return needs_zip64(value) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

std::uint16_t ZipWriter::name_flags(std::string_view name) const {
    return style_.utf8_flag_always || !ascii_only(name) ? k_utf8_names : 0;
}

// The entry joins entries_ as the last step, so a failure on the way can leave bytes in the output
// that no central record names.
ArchiveResult<WrittenEntry> ZipWriter::add(std::string_view name, Source& source, std::uint64_t size,
                                           const EntryStyle& style) {
    Central entry;
    entry.name = std::string(name);
    entry.method = style.deflate.value_or(!is_stored_entry(name)) ? k_deflated : k_stored;
    entry.offset = offset_;
    entry.mode = style.mode;
    // Whether the sizes go into a ZIP64 field has to be known before the data; the central
    // record then takes the same form, so that the two agree.
    const std::uint64_t bound = entry.method == k_stored ? size : size + size / 1000 + 1024;
    const bool zip64 = zip64_sizes_first(style_, entry.method == k_deflated, size);
    entry.zip64_sizes = zip64;
    // Tested before the header is put, so a refused entry writes nothing. 30 is the fixed part of
    // a local header; the sum is where the entry would end if its data reached the bound.
    if (!style_.allow_zip64 && (zip64 || needs_zip64(offset_ + 30 + name.size() + bound)))
        return std::unexpected(archive_zip_error(std::string(k_too_large)));
    const std::uint16_t flags = name_flags(name);

    std::vector<std::uint8_t> header;
    le32(header, k_local_signature);
    // The version needed to extract: 4.5 for ZIP64, otherwise 2.0.
    le16(header, zip64 ? 45 : 20);
    le16(header, flags);
    le16(header, entry.method);
    le16(header, style_.dos_time);
    le16(header, style_.dos_date);
    le32(header, 0);  // CRC, sizes: patched below
    le32(header, zip64 ? 0xFFFFFFFFu : 0);
    le32(header, zip64 ? 0xFFFFFFFFu : 0);
    le16(header, static_cast<std::uint16_t>(name.size()));
    // The extra field is a 2-byte id, a 2-byte length and two 8-byte sizes: 20 in all, of which
    // the length field counts 16. Its room must be reserved now, since patching cannot insert
    // bytes.
    le16(header, zip64 ? 20 : 0);
    header.insert(header.end(), name.begin(), name.end());
    if (zip64) {
        le16(header, k_zip64_extra);
        le16(header, 16);
        le64(header, 0);
        le64(header, 0);
    }
    NT_TRY(put(bytes_of(header)));

    // One more byte than measured is asked for, so that a file that grew is noticed.
    const std::uint64_t cap = size + 1;
    std::vector<std::uint8_t> in(k_copy_step);
    std::vector<std::uint8_t> out(k_buffer_size);
    std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
    std::uint64_t compressed = 0;
    z_stream z{};
    // Negative window bits give raw DEFLATE without the zlib header and trailer, which is what ZIP
    // method 8 holds.
    if (entry.method == k_deflated && deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(archive_zip_error("the compressor did not start"));
    // Frees the compressor on every way out, the early error returns included. For a stored entry
    // it was not started, so `on` is false.
    struct EndDeflate {
        z_stream* z;
        bool on;
        ~EndDeflate() {
            if (on)
                deflateEnd(z);
        }
    } end_deflate{&z, entry.method == k_deflated};

    for (bool done = false; !done;) {
        // For size 10 the cap is 11. An unchanged file gives 10 bytes, then 0 for the one still
        // allowed. A grown one gives 11, after which left is 0 and the loop ends without another
        // read.
        const std::uint64_t left = cap - std::min(cap, source.count());
        std::size_t got = 0;
        if (left > 0)
            got = NT_TRY(source.read(std::span(in).first(static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), left)))));
        done = got == 0;
        crc = static_cast<std::uint32_t>(::crc32(crc, in.data(), static_cast<uInt>(got)));
        if (entry.method == k_stored) {
            NT_TRY(put(std::span(in).first(got)));
            compressed += got;
            continue;
        }
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(got);
        // The pass that got no bytes still has to run deflate, to bring out what it holds back and
        // close the stream.
        const int mode = done ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int status = deflate(&z, mode);
            if (status == Z_STREAM_ERROR)
                return std::unexpected(archive_zip_error(z.msg != nullptr ? z.msg : "compression failed"));
            const std::size_t produced = out.size() - z.avail_out;
            NT_TRY(put(std::span(out).first(produced)));
            compressed += produced;
            // While feeding, spare output room means the input was used up; a full buffer means
            // more may be waiting. When finishing, only Z_STREAM_END will do. Z_BUF_ERROR, given
            // when a call had nothing left to do, is not treated as a failure.
            if (mode == Z_FINISH ? status == Z_STREAM_END : z.avail_out != 0)
                break;
        }
    }
    // Catches a file that shrank as well as one that grew.
    if (source.count() != size)
        return std::unexpected(ChangedDuringBuild{entry.name});
    entry.crc = crc;
    entry.compressed = compressed;
    entry.size = size;
    // The header has no room for ZIP64 sizes at this point, so a compressed size that needs them
    // cannot be recorded.
    if (!zip64 && needs_zip64(compressed))
        return std::unexpected(archive_zip_error("an entry grew past its size bound while compressed"));

    std::vector<std::uint8_t> sizes;
    le32(sizes, crc);
    if (zip64) {
        // The CRC sits at 14, after the signature (4) and five 2-byte fields. The sizes at 18 and
        // 22 keep their all-ones mark.
        NT_TRY(patch(entry.offset + 14, bytes_of(sizes)));
        std::vector<std::uint8_t> wide;
        le64(wide, size);
        le64(wide, compressed);
        // Skips the fixed header, the name and the extra field's id and length. Here the
        // uncompressed size comes first, the reverse of the ordinary fields below.
        NT_TRY(patch(entry.offset + 30 + name.size() + 4, bytes_of(wide)));
    } else {
        le32(sizes, static_cast<std::uint32_t>(compressed));
        le32(sizes, static_cast<std::uint32_t>(size));
        NT_TRY(patch(entry.offset + 14, bytes_of(sizes)));
    }
    WrittenEntry written{size, source.finish()};
    entries_.push_back(std::move(entry));
    return written;
}

ArchiveResult<void> ZipWriter::finish() {
    const std::uint64_t directory_offset = offset_;
    if (!style_.allow_zip64) {
        // Each central record is 46 bytes and its name; the end record 22.
        std::uint64_t end = offset_ + 22;
        for (const Central& e : entries_)
            end += 46 + e.name.size();
        if (needs_zip64(end) || entries_.size() >= 0xFFFF)
            return std::unexpected(archive_zip_error(std::string(k_too_large)));
    }
    for (const Central& e : entries_) {
        std::vector<std::uint8_t> extra;
        // A ZIP64 local header forces both sizes wide even when they are small. The extra field
        // holds just the values whose ordinary field is all ones, in the fixed order size,
        // compressed size, offset: a wide offset alone makes it 8 bytes, all three 24.
        const bool wide_size = e.zip64_sizes || needs_zip64(e.size);
        const bool wide_compressed = e.zip64_sizes || needs_zip64(e.compressed);
        if (wide_size)
            le64(extra, e.size);
        if (wide_compressed)
            le64(extra, e.compressed);
        if (needs_zip64(e.offset))
            le64(extra, e.offset);
        const bool zip64 = !extra.empty();
        std::vector<std::uint8_t> record;
        le32(record, k_central_signature);
        le16(record, style_.made_by);
        le16(record, zip64 ? 45 : 20);
        le16(record, name_flags(e.name));
        le16(record, e.method);
        le16(record, style_.dos_time);
        le16(record, style_.dos_date);
        le32(record, e.crc);
        le32(record, wide_compressed ? 0xFFFFFFFFu : field32(e.compressed));
        le32(record, wide_size ? 0xFFFFFFFFu : field32(e.size));
        le16(record, static_cast<std::uint16_t>(e.name.size()));
        le16(record, static_cast<std::uint16_t>(zip64 ? extra.size() + 4 : 0));
        le16(record, 0);  // comment
        le16(record, 0);  // disk
        le16(record, 0);  // internal attributes
        // The Unix mode belongs in the high half: 0100644 is 0x81A4 and becomes 0x81A40000.
        le32(record, e.mode << 16);
        le32(record, field32(e.offset));
        record.insert(record.end(), e.name.begin(), e.name.end());
        if (zip64) {
            le16(record, k_zip64_extra);
            le16(record, static_cast<std::uint16_t>(extra.size()));
            record.insert(record.end(), extra.begin(), extra.end());
        }
        NT_TRY(put(bytes_of(record)));
    }
    // Taken before any end record is put, so it covers the central records alone.
    const std::uint64_t directory_size = offset_ - directory_offset;
    const std::uint64_t count = entries_.size();
    const bool zip64 = count >= 0xFFFF || needs_zip64(directory_size) || needs_zip64(directory_offset);
    std::vector<std::uint8_t> end;
    if (zip64) {
        const std::uint64_t zip64_end_offset = offset_;
        le32(end, k_zip64_end_signature);
        // The record's length without its signature and this field: 56 - 12 = 44.
        le64(end, 44);
        le16(end, style_.made_by);
        le16(end, 45);
        le32(end, 0);
        le32(end, 0);
        le64(end, count);
        le64(end, count);
        le64(end, directory_size);
        le64(end, directory_offset);
        le32(end, k_zip64_locator_signature);
        le32(end, 0);
        // The locator, at a fixed distance before the ordinary end record, leads a reader back to
        // the ZIP64 one.
        le64(end, zip64_end_offset);
        le32(end, 1);
    }
    le32(end, k_end_signature);
    le16(end, 0);
    le16(end, 0);
    // 65,535 entries already read as the ZIP64 mark, so 65,534 is the highest count given here
    // directly.
    le16(end, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    le16(end, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    le32(end, field32(directory_size));
    le32(end, field32(directory_offset));
    le16(end, 0);  // comment
    NT_TRY(put(bytes_of(end)));
    // The destructor does not write the buffer out, so the last bytes reach the file here.
    return flush();
}

}  // namespace nt::archive
