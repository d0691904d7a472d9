/*
 * Reads regular files under a byte cap, builds names and dates for display, and writes files by
 * way of a temporary that is renamed into place. A capped read opens the file, compares its size
 * with the limit, reads a little past that limit and repairs the text last. AtomicFileWriter goes
 * through open, any number of appends and one commit, with its descriptor as the shared state:
 * while that is held, the temporary exists and belongs to the writer. Failures travel as error
 * codes, which write_failure turns into a problem kind plus the system's text.
 */
#include "library_io/library_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include "core/uid.hpp"
#include "core/utf8.hpp"

namespace nt::library_io {

namespace fs = std::filesystem;

namespace {

// Has to run straight after the failed call, because any later system call, even a cleanup one,
// may overwrite errno.
std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

}  // namespace

std::string io_error_text(std::error_code error) {
    // The same wording whichever category carried the number.
    return std::generic_category().message(error.value());
}

CommandError io_error_to_command_error(std::error_code error) {
    return internal_error(io_error_text(error));
}

std::expected<OpenedFile, std::error_code> open_regular_file(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::unexpected(last_error());
    // Asks the open descriptor rather than the path, so the type and size belong to the very file
    // that will be read, even if the name is pointed elsewhere meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The non-blocking flag was needed for the open alone. It is masked out of the current flags
    // so that the others survive and later reads wait for data as usual.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(last_error());
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Grows the string by at most 1 MiB a round, so memory follows what the file really holds and not
// the limit. With a limit of 2,500,000 the rounds ask for at most 1,048,576, 1,048,576 and 402,848
// bytes.
std::expected<std::string, std::error_code> read_up_to(int fd, std::uint64_t limit) {
    std::string out;
    constexpr std::size_t k_chunk = 1 << 20;
    while (out.size() < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(k_chunk, limit - out.size()));
        const std::size_t at = out.size();
        out.resize(at + want);
        const ssize_t n = ::read(fd, out.data() + at, want);
        if (n < 0) {
            // Drops the zero bytes added for this round; what earlier rounds read stays, and an
            // interrupted call simply asks again.
            out.resize(at);
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        // A read may deliver less than was asked for, so the string is cut to what arrived. Only a
        // count of zero means the end of the file.
        out.resize(at + static_cast<std::size_t>(n));
        if (n == 0)
            break;
    }
    return out;
}

std::expected<std::optional<std::string>, std::error_code> read_text_file_capped(
    const fs::path& path, std::uint64_t limit) {
    auto file = NT_TRY(open_regular_file(path));
    // Too large is a successful result holding no text, which callers must tell apart from an
    // error. With a limit of 10, a file that grows from 10 to 15 bytes passes here, but then
    // yields 11 bytes and is refused below.
    if (file.size > limit)
        return std::optional<std::string>();
    // One byte past the limit tells a file that grew since its size was read.
    auto bytes = NT_TRY(read_up_to(file.fd.get(), limit + 1));
    if (bytes.size() > limit)
        return std::optional<std::string>();
    // The limit counts raw bytes. The returned text can be longer, since a single bad byte may
    // become the three bytes of U+FFFD.
    return std::optional<std::string>(bytes_to_string_lossy(std::move(bytes)));
}

std::string bytes_to_string_lossy(std::string bytes) {
    if (utf8::is_valid(bytes))
        return bytes;
    return utf8::to_valid(bytes);
}

std::string file_name_text(const fs::path& path) {
    return utf8::to_valid(path.filename().string());
}

std::string folder_text(const fs::path& path) {
    return utf8::to_valid(path.parent_path().string());
}

std::string local_date_text(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // Falls back to the UTC date when the local time cannot be worked out.
    if (::localtime_r(&t, &local) == nullptr)
        ::gmtime_r(&t, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return std::string(text, n);
}

std::string_view export_extension(records::ExportFormat format) {
    switch (format) {
    case records::ExportFormat::html:
        return "html";
    case records::ExportFormat::json:
        return "json";
    case records::ExportFormat::csv:
        return "csv";
    }
    // Reached only by a value that is none of the enumerators above.
    return "json";
}

std::string export_filter_name(records::ExportFormat format) {
    std::string name(export_extension(format));
    // The cast to unsigned char matters because toupper is undefined for negative char values.
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string export_file_name(records::ExportFormat format, bool selected,
                             std::chrono::system_clock::time_point now) {
    std::string name = "noral-tac-";
    if (selected)
        name += "selected-";
    name += local_date_text(now);
    name += '.';
    name += export_extension(format);
    return name;
}

namespace {

WriteFailure write_failure(std::error_code error) {
    return WriteFailure{file_problem_from_error(error), io_error_text(error), error};
}

// One write may accept only part of the bytes: if 4 of 10 are taken, the view shrinks to the
// remaining 6 and the loop goes on.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

// The temporary sits in the target's own folder because a rename cannot cross file systems. A bare
// file name has no parent path, hence the "." for the current folder.
std::expected<AtomicFileWriter, WriteFailure> AtomicFileWriter::open(const fs::path& path) {
    const fs::path folder =
        path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::string random = new_uuid_v4_text();
    std::erase(random, '-');
    fs::path temp = folder / ("." + file_name_text(path) + "." + random + ".tmp");
    // A fresh name that nothing may occupy, and never a link someone planted there.
    platform::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return std::unexpected(write_failure(last_error()));
    return AtomicFileWriter(path, std::move(temp), std::move(fd));
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    // Without this test, assigning a writer to itself would delete its own temporary. Otherwise
    // the old temporary has to go before temp_ is overwritten, as its name would be lost.
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        temp_ = std::move(other.temp_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() {
    discard();
}

// Does nothing once the descriptor is gone, so the destructor is harmless after a commit or an
// earlier failure.
void AtomicFileWriter::discard() {
    if (!fd_)
        return;
    fd_.reset();
    (void)::unlink(temp_.c_str());
}

// Ends the writer: later appends and commits find no descriptor and report a bad file descriptor.
std::expected<void, WriteFailure> AtomicFileWriter::fail(std::error_code error) {
    discard();
    return std::unexpected(write_failure(error));
}

std::expected<void, WriteFailure> AtomicFileWriter::append(std::string_view bytes) {
    if (!fd_)
        return std::unexpected(write_failure(std::make_error_code(std::errc::bad_file_descriptor)));
    if (auto written = write_all(fd_.get(), bytes); !written)
        return fail(written.error());
    return {};
}

std::expected<void, WriteFailure> AtomicFileWriter::commit() {
    if (!fd_)
        return std::unexpected(write_failure(std::make_error_code(std::errc::bad_file_descriptor)));
    // The contents must reach the disk before the rename; otherwise a power loss could leave the
    // new name on a file with missing data.
    if (::fsync(fd_.get()) != 0)
        return fail(last_error());
    // Ownership is given up before closing so that the descriptor is not closed a second time.
    // From here discard no longer acts, which is why both failure branches below unlink the
    // temporary themselves.
    const int raw = fd_.release();
    if (::close(raw) != 0) {
        // The error is saved first because unlink may change errno.
        const std::error_code error = last_error();
        (void)::unlink(temp_.c_str());
        return std::unexpected(write_failure(error));
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        const std::error_code error = last_error();
        (void)::unlink(temp_.c_str());
        return std::unexpected(write_failure(error));
    }
    // Without this a power loss can bring back the old file, or neither name.
    const fs::path folder = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file already stands under its name, so a folder that cannot be opened or flushed
    // does not turn the commit into a failure.
    if (dir)
        (void)::fsync(dir.get());
    return {};
}

std::expected<void, WriteFailure> write_file_atomically(const fs::path& path,
                                                        std::string_view text) {
    auto writer = AtomicFileWriter::open(path);
    if (!writer)
        return std::unexpected(std::move(writer.error()));
    if (auto written = writer->append(text); !written)
        return written;
    return writer->commit();
}

}  // namespace nt::library_io
