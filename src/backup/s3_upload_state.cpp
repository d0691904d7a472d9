/*
 * Turns the resume record into JSON text and back, and moves that text to and from its file.
 * Reading runs from file to text to record, with a size cap before the parse and a version check
 * after it. Every way a read can fail ends in an empty optional, so a caller cannot tell a missing
 * file from a damaged one.
 */
#include "backup/s3_upload_state.hpp"

#include <fstream>
#include <iterator>

#include "backup/s3_client.hpp"
#include "library_io/library_files.hpp"

namespace nt::backup {

std::optional<UploadState> read_upload_state_text(std::string_view text) {
    auto state = records::parse_json_UploadState(text);
    if (!state)
        return std::nullopt;
    return std::move(*state);
}

std::string upload_state_text(const UploadState& state) { return records::serialize_UploadState(state); }

std::optional<UploadState> read_saved_upload_state(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // A state file is a few hundred bytes per part; anything far larger is not one.
    constexpr std::streamsize k_most = 4 * 1024 * 1024;
    // One byte more than the cap is asked for, so a count above 4 MiB proves the file too large,
    // while exactly 4 MiB still passes. A shorter file sets eof and fail but not bad, hence the
    // test of bad() and gcount().
    std::string text(static_cast<std::size_t>(k_most) + 1, '\0');
    in.read(text.data(), k_most + 1);
    if (in.bad() || in.gcount() > k_most)
        return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto state = read_upload_state_text(text);
    if (!state || state->version != 1)
        return std::nullopt;
    return state;
}

TextResult<void> write_upload_state(const std::filesystem::path& path, const UploadState& state) {
    auto written = library_io::write_file_atomically(path, upload_state_text(state));
    if (!written)
        return text_error(written.error().detail);
    return {};
}

UploadState new_upload_state(const BucketHandle& handle, std::string key, std::uint64_t size,
                             std::uint64_t modified_ns, std::string upload_id) {
    // Fields not assigned here keep the record's own defaults.
    UploadState s;
    s.endpoint = handle.endpoint_text;
    s.bucket = handle.bucket;
    s.key = std::move(key);
    s.size = size;
    s.modified_ns = modified_ns;
    s.part_size = handle.part_size;
    s.upload_id = std::move(upload_id);
    return s;
}

}  // namespace nt::backup
