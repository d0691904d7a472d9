#pragma once

// Reading the files a person picked and writing the files a person chose to save: only
// regular files are read (a FIFO or a device would hold the reading thread forever), and
// a written file appears whole under its name or not at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/local_socket.hpp"
#include "records/export_records.hpp"

namespace nt::library_io {

// The largest file that is picked, read or restored from, and the head shown of one.
inline constexpr std::uint64_t k_max_picked_file_bytes = 268'435'456;
inline constexpr std::size_t k_picked_head_bytes = 65'536;

// The system's error text of a failed file operation.
std::string io_error_text(std::error_code error);
// {internal, the system's error text, no detail}.
CommandError io_error_to_command_error(std::error_code error);

// Opens path for reading when it is a regular file (after following links), without ever
// blocking on a FIFO or a device; anything else is refused with EINVAL ("Invalid argument").
struct OpenedFile {
    platform::UniqueFd fd;
    std::uint64_t size = 0;
};
std::expected<OpenedFile, std::error_code> open_regular_file(const std::filesystem::path& path);

// Up to `limit` bytes from the file's start (fewer at its end).
std::expected<std::string, std::error_code> read_up_to(int fd, std::uint64_t limit);

// The whole file as text when it holds at most `limit` bytes; none when it is larger (also
// when it grew past the limit while it was read). Ill-formed UTF-8 becomes U+FFFD.
std::expected<std::optional<std::string>, std::error_code> read_text_file_capped(
    const std::filesystem::path& path, std::uint64_t limit);

// The text unchanged when it is UTF-8; otherwise each ill-formed sequence becomes U+FFFD.
std::string bytes_to_string_lossy(std::string bytes);

// A path's last component as display text (ill-formed UTF-8 replaced); empty when none.
std::string file_name_text(const std::filesystem::path& path);
// The folder holding path, as display text.
std::string folder_text(const std::filesystem::path& path);

// "%Y-%m-%d" of the local date at `now`.
std::string local_date_text(std::chrono::system_clock::time_point now);

// The name the save dialog offers: "noral-tac-" ["selected-"] date "." extension.
std::string_view export_extension(records::ExportFormat format);
// The dialog filter's name: the extension in capitals.
std::string export_filter_name(records::ExportFormat format);
std::string export_file_name(records::ExportFormat format, bool selected,
                             std::chrono::system_clock::time_point now);

struct WriteFailure {
    FileProblem problem = FileProblem::other;
    std::string detail;  // the system's error text
    std::error_code error;
};

// A file written in pieces that appears under its name whole or not at all: the pieces go
// to "." + name + "." + random UUID + ".tmp" in the same folder, created exclusively without
// following links; commit flushes it to disk, renames it over path, then flushes the folder.
// Until then, and after any failure, path holds what it held; a writer dropped before its
// commit removes its temporary.
class AtomicFileWriter {
  public:
    static std::expected<AtomicFileWriter, WriteFailure> open(const std::filesystem::path& path);

    AtomicFileWriter(AtomicFileWriter&& other) noexcept = default;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    std::expected<void, WriteFailure> append(std::string_view bytes);
    std::expected<void, WriteFailure> commit();

  private:
    AtomicFileWriter(std::filesystem::path path, std::filesystem::path temp, platform::UniqueFd fd)
        : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}
    std::expected<void, WriteFailure> fail(std::error_code error);
    void discard();

    std::filesystem::path path_;
    std::filesystem::path temp_;
    platform::UniqueFd fd_;
};

// The whole text through an AtomicFileWriter.
std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& path,
                                                        std::string_view text);

}  // namespace nt::library_io
