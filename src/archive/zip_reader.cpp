/*
 * Reads ZIP archives through a plain file descriptor. Opening finds the end record at the tail of
 * the file, follows a ZIP64 locator when there is one, and turns the central directory into a list
 * of checked entries. Opening an entry uses its local header just to locate the data, then hands
 * out a stream that copies or inflates it while counting bytes and computing the CRC-32. File
 * reads go through one positioned helper, so streams over the same descriptor do not disturb each
 * other. The descriptor must stay open while the reader or a stream is in use.
 */
#include "archive/zip_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "archive/zip_format.hpp"
#include "core/utf8.hpp"

namespace nt::archive {

namespace {

using namespace zip;
// Lengths of the fixed parts of the records; names, extra fields and comments follow them, with
// their lengths stored in the fixed part.
constexpr std::size_t k_end_size = 22;
constexpr std::size_t k_max_comment = 0xFFFF;
constexpr std::size_t k_central_size = 46;
constexpr std::size_t k_local_size = 30;
constexpr std::size_t k_input_step = 1u << 16;

// Indexed by the byte minus 0x80: byte 0x81 is entry 1, U+00FC.
constexpr char32_t k_cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// ZIP numbers are little-endian. Building them byte by byte works on any host byte order and at
// unaligned addresses: 50 4B gives 0x4B50.
std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

std::unexpected<ArchiveError> zip_error(std::string message) {
    return std::unexpected(archive_zip_error(std::move(message)));
}

// Reads exactly `out.size()` bytes at `offset`; false when the file is shorter or fails.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread() leaves the descriptor's file position alone and may return less than asked, so
        // the loop goes on from `done`.
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The ZIP64 extra field's values replace exactly the fixed fields that hold all ones.
bool apply_zip64_extra(ZipEntryInfo& e, std::span<const std::uint8_t> extra, bool size_wide,
                       bool compressed_wide, bool offset_wide) {
    // Each extra record is a 2-byte id and a 2-byte length, then that many bytes. Other ids are
    // stepped over, and fewer than 4 bytes left at the end are ignored.
    while (extra.size() >= 4) {
        const std::uint16_t id = u16(extra.data());
        const std::uint16_t length = u16(extra.data() + 2);
        if (length > extra.size() - 4)
            return false;
        if (id == k_zip64_extra) {
            auto field = extra.subspan(4, length);
            auto take = [&](std::uint64_t& value) {
                if (field.size() < 8)
                    return false;
                value = u64(field.data());
                field = field.subspan(8);
                return true;
            };
            // The order is fixed: size, compressed size, offset, with those not needed left out.
            // If only the offset is wide, the first 8 bytes are the offset, and && keeps take()
            // from using them up for another field.
            if ((size_wide && !take(e.size)) || (compressed_wide && !take(e.compressed)) ||
                (offset_wide && !take(e.local_offset)))
                return false;
            return true;
        }
        extra = extra.subspan(4 + length);
    }
    // Without a ZIP64 record the entry is accepted only if no field asked for one.
    return !(size_wide || compressed_wide || offset_wide);
}

// The data of one entry, read forwards once. zlib's internal state points back at the z_stream, so
// the object must stay at one address after start(); open_entry makes it on the heap, where it
// does.
class EntryStream final : public ZipEntryStream {
  public:
    EntryStream(int fd, std::uint64_t data_offset, const ZipEntryInfo& info)
        : fd_(fd), at_(data_offset), left_(info.compressed), info_(info), input_(k_input_step) {
        crc_ = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
    }
    ~EntryStream() override {
        if (inflating_)
            inflateEnd(&z_);
    }

    // Must succeed before the first read of a deflated entry. The -15 asks for raw deflate data
    // with a 32 KiB window, since ZIP stores no zlib header. inflating_ is true only on success,
    // so the destructor never ends a stream that was not set up.
    bool start() {
        if (info_.method != 8)
            return true;
        inflating_ = inflateInit2(&z_, -15) == Z_OK;
        return inflating_;
    }

    // Returns 0 at the end of the data, and only that call compares the CRC-32, so a caller has to
    // read until it gets 0 to know that the entry is intact. An empty buffer also returns 0, but
    // without the check.
    Result<std::size_t, EntryReadError> read(std::span<std::uint8_t> buffer) override {
        if (buffer.empty())
            return 0;
        std::size_t got = 0;
        if (info_.method == 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
            if (n > 0 && !read_at(fd_, at_, buffer.first(n)))
                return std::unexpected(EntryReadError{false, "the archive ends inside an entry"});
            at_ += n;
            left_ -= n;
            got = n;
        } else {
            // Goes on until there is a byte to return or the stream has ended: inflate may take
            // input without giving output, and a 0 would read as the end.
            while (got == 0 && !ended_) {
                if (z_.avail_in == 0) {
                    if (left_ == 0)
                        return std::unexpected(EntryReadError{false, "incomplete deflate stream"});
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), left_));
                    if (!read_at(fd_, at_, std::span(input_).first(n)))
                        return std::unexpected(EntryReadError{false, "the archive ends inside an entry"});
                    at_ += n;
                    left_ -= n;
                    z_.next_in = input_.data();
                    z_.avail_in = static_cast<uInt>(n);
                }
                z_.next_out = buffer.data();
                z_.avail_out = static_cast<uInt>(buffer.size());
                const int status = inflate(&z_, Z_NO_FLUSH);
                // Taken before the status is looked at, because the call that ends the stream may
                // also deliver the last bytes. They go out now, and the next call returns 0.
                got = buffer.size() - z_.avail_out;
                if (status == Z_STREAM_END)
                    ended_ = true;
                else if (status != Z_OK && status != Z_BUF_ERROR)
                    return std::unexpected(EntryReadError{false, "corrupt deflate stream"});
            }
        }
        // Stops a small compressed entry from growing beyond its declared size: with a size of 10,
        // an eleventh byte is an error. Too few bytes do not fail here; unpack compares the count
        // itself.
        produced_ += got;
        if (produced_ > info_.size)
            return std::unexpected(EntryReadError{true, "File is larger than its declared uncompressed size"});
        crc_ = static_cast<std::uint32_t>(::crc32(crc_, buffer.data(), static_cast<uInt>(got)));
        if (got == 0 && crc_ != info_.crc)
            return std::unexpected(EntryReadError{true, "Invalid checksum"});
        return got;
    }

  private:
    int fd_;
    std::uint64_t at_;
    std::uint64_t left_;
    ZipEntryInfo info_;
    // Compressed bytes that inflate has not used yet stay here between reads, with z_.next_in
    // pointing into them.
    std::vector<std::uint8_t> input_;
    z_stream z_{};
    bool inflating_ = false;
    bool ended_ = false;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
};

}  // namespace

// Valid UTF-8 is taken as it is, whatever the entry's flags say; other names are read as code page
// 437. The bytes "caf" and 0x82 are not valid UTF-8, so 0x82 becomes U+00E9.
std::string ZipEntryInfo::name() const {
    if (utf8::is_valid(raw_name))
        return raw_name;
    std::string out;
    for (const char c : raw_name) {
        const auto byte = static_cast<std::uint8_t>(c);
        utf8::append_scalar(out, byte < 0x80 ? char32_t(byte) : k_cp437_high[byte - 0x80]);
    }
    return out;
}

bool ZipEntryInfo::is_symbolic_link() const {
    // The high byte of made_by is the host system. For 0, MS-DOS, the upper half of `external`
    // holds no Unix mode; otherwise a mode of 0120777 masks to 0120000, a link, and 0100644 to
    // 0100000, a plain file.
    const std::uint8_t host = static_cast<std::uint8_t>(made_by >> 8);
    return host != 0 && ((external >> 16) & 0170000) == 0120000;
}

ArchiveResult<ZipReader> ZipReader::open(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return zip_error(std::error_code(errno, std::system_category()).message());
    ZipReader reader;
    reader.fd_ = fd;
    reader.file_size_ = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t size = reader.file_size_;
    // Also keeps the subtractions of k_end_size below from wrapping.
    if (size < k_end_size)
        return zip_error("invalid Zip archive: no end of central directory record");

    // The end record is in the last 22 + 65535 bytes; the last signature that fits wins.
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, k_end_size + k_max_comment));
    std::vector<std::uint8_t> tail(tail_size);
    if (!read_at(fd, size - tail_size, tail))
        return zip_error("could not read the end of the archive");
    std::optional<std::size_t> end_at;
    // Starts at the last offset where a whole record fits and counts down to 0: a 22-byte tail
    // gives just i = 0.
    for (std::size_t i = tail_size - k_end_size + 1; i-- > 0;) {
        if (u32(tail.data() + i) == k_end_signature && i + k_end_size + u16(tail.data() + i + 20) <= tail_size) {
            end_at = i;
            break;
        }
    }
    if (!end_at)
        return zip_error("invalid Zip archive: no end of central directory record");
    const std::uint8_t* end = tail.data() + *end_at;
    const std::uint64_t end_offset = size - tail_size + *end_at;
    if (u16(end + 4) != 0 || u16(end + 6) != 0)
        return zip_error("archives on several disks are not supported");
    std::uint64_t count = u16(end + 10);
    std::uint64_t directory_size = u32(end + 12);
    std::uint64_t directory_offset = u32(end + 16);

    if (end_offset >= 20) {
        std::array<std::uint8_t, 20> locator{};
        // The locator is the 20 bytes directly before the end record. When its signature is there,
        // all three values come from the ZIP64 record, whatever the end record said.
        if (read_at(fd, end_offset - 20, locator) && u32(locator.data()) == k_zip64_locator_signature) {
            const std::uint64_t zip64_end = u64(locator.data() + 8);
            std::array<std::uint8_t, 56> record{};
            if (zip64_end > end_offset - 20 || !read_at(fd, zip64_end, record) ||
                u32(record.data()) != k_zip64_end_signature)
                return zip_error("invalid Zip archive: bad ZIP64 end of central directory record");
            count = u64(record.data() + 32);
            directory_size = u64(record.data() + 40);
            directory_offset = u64(record.data() + 48);
        }
    }
    // Written as a subtraction because ZIP64 values can be huge: an offset of 100 plus a size of
    // 2^64 - 50 would wrap to 50 and seem to fit.
    if (directory_offset > size || directory_size > size - directory_offset)
        return zip_error("invalid Zip archive: the central directory lies outside the file");
    // Each entry takes at least 46 bytes, so a directory of 100 bytes allows 2. Dividing avoids a
    // product that could wrap.
    if (count > directory_size / k_central_size)
        return zip_error("invalid Zip archive: more entries than the central directory holds");

    // The directory is read in steps, so that a huge claimed count costs nothing up front.
    reader.entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 16)));
    std::uint64_t at = directory_offset;
    const std::uint64_t directory_end = directory_offset + directory_size;
    std::vector<std::uint8_t> record(k_central_size);
    for (std::uint64_t i = 0; i < count; ++i) {
        // `at` never passes directory_end, so the subtraction cannot wrap; the check on `variable`
        // below keeps that true.
        if (directory_end - at < k_central_size || !read_at(fd, at, record) ||
            u32(record.data()) != k_central_signature)
            return zip_error("invalid Zip archive: bad central directory record");
        ZipEntryInfo e;
        e.made_by = u16(record.data() + 4);
        e.flags = u16(record.data() + 8);
        e.method = u16(record.data() + 10);
        e.crc = u32(record.data() + 16);
        e.compressed = u32(record.data() + 20);
        e.size = u32(record.data() + 24);
        const std::size_t name_length = u16(record.data() + 28);
        const std::size_t extra_length = u16(record.data() + 30);
        const std::size_t comment_length = u16(record.data() + 32);
        e.external = u32(record.data() + 38);
        e.local_offset = u32(record.data() + 42);
        const std::uint64_t variable = name_length + extra_length + comment_length;
        if (directory_end - at - k_central_size < variable)
            return zip_error("invalid Zip archive: bad central directory record");
        std::vector<std::uint8_t> rest(name_length + extra_length);
        if (!read_at(fd, at + k_central_size, rest))
            return zip_error("invalid Zip archive: bad central directory record");
        e.raw_name.assign(reinterpret_cast<const char*>(rest.data()), name_length);
        // All ones in a 32-bit field mean that the real value is in the ZIP64 extra field. This
        // comes before the checks below, which need the real sizes and offset.
        if (!apply_zip64_extra(e, std::span(rest).subspan(name_length), e.size == 0xFFFFFFFFu,
                               e.compressed == 0xFFFFFFFFu, e.local_offset == 0xFFFFFFFFu))
            return zip_error("invalid Zip archive: bad ZIP64 extra field");
        if (e.flags & 0x0001)
            return zip_error("encrypted entries are not supported");
        if (e.method != 0 && e.method != 8)
            return zip_error("compression method " + std::to_string(e.method) + " is not supported");
        // EntryStream copies a stored entry by its compressed size but checks the output against
        // the plain size, so the two must agree.
        if (e.method == 0 && e.compressed != e.size)
            return zip_error("invalid Zip archive: a stored entry with two sizes");
        if (e.local_offset >= size)
            return zip_error("invalid Zip archive: an entry lies outside the file");
        reader.entries_.push_back(std::move(e));
        at += k_central_size + variable;
    }
    return reader;
}

ArchiveResult<std::unique_ptr<ZipEntryStream>> ZipReader::open_entry(std::size_t index) const {
    if (index >= entries_.size())
        return zip_error("no such entry");
    const ZipEntryInfo& e = entries_[index];
    std::array<std::uint8_t, k_local_size> local{};
    if (!read_at(fd_, e.local_offset, local) || u32(local.data()) != k_local_signature)
        return zip_error("invalid Zip archive: bad local file header");
    // The lengths come from the local header, as its extra field may differ from the directory's.
    // An offset of 1000 with a 5-byte name and a 20-byte extra field puts the data at 1055. Sizes
    // and CRC come from the directory, since a writer that streams may leave them zero here.
    const std::uint64_t data = e.local_offset + k_local_size + u16(local.data() + 26) + u16(local.data() + 28);
    // Once the whole range is known to lie inside the file, the stream's reads fail only when the
    // file shrinks or the I/O itself fails.
    if (data > file_size_ || e.compressed > file_size_ - data)
        return zip_error("invalid Zip archive: an entry lies outside the file");
    auto stream = std::make_unique<EntryStream>(fd_, data, e);
    if (!stream->start())
        return zip_error("the decompressor did not start");
    return std::unique_ptr<ZipEntryStream>(std::move(stream));
}

}  // namespace nt::archive
