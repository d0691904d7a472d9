#include "backup/s3_upload_state.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "backup/s3_client.hpp"
#include "core/json_read.hpp"
#include "library_io/library_files.hpp"

namespace nt::backup {

namespace {

json::ReadResult<std::uint16_t> read_u16(const nlohmann::json& value) {
    auto n = json::read_u32(value);
    if (!n)
        return std::unexpected(n.error());
    if (*n > 0xFFFF)
        return std::unexpected(json::invalid_value(value, "u16"));
    return static_cast<std::uint16_t>(*n);
}

const json::RecordReader<DonePart>& done_part_reader() {
    static const json::RecordReader<DonePart> reader(
        "DonePart", {json::field("number", &DonePart::number, &read_u16),
                     json::field("etag", &DonePart::etag)});
    return reader;
}

const json::RecordReader<UploadState>& upload_state_reader() {
    static const json::RecordReader<UploadState> reader(
        "UploadState",
        {json::field("version", &UploadState::version), json::field("endpoint", &UploadState::endpoint),
         json::field("bucket", &UploadState::bucket), json::field("key", &UploadState::key),
         json::field("size", &UploadState::size), json::field("modified_ns", &UploadState::modified_ns),
         json::field("part_size", &UploadState::part_size),
         json::field("upload_id", &UploadState::upload_id),
         json::field("parts", &UploadState::parts,
                     json::list_of([](const nlohmann::json& v) { return done_part_reader()(v); }))});
    return reader;
}

}  // namespace

std::optional<UploadState> read_upload_state_text(std::string_view text) {
    const auto reader = [](const nlohmann::json& v) -> json::ReadResult<UploadState> {
        if (!v.is_object())
            return std::unexpected(json::invalid_type(v, "struct UploadState"));
        return upload_state_reader()(v);
    };
    auto state = json::read_json_text(text, reader);
    if (!state)
        return std::nullopt;
    return std::move(*state);
}

std::string upload_state_text(const UploadState& state) {
    nlohmann::ordered_json out;
    out["version"] = state.version;
    out["endpoint"] = state.endpoint;
    out["bucket"] = state.bucket;
    out["key"] = state.key;
    out["size"] = state.size;
    out["modified_ns"] = state.modified_ns;
    out["part_size"] = state.part_size;
    out["upload_id"] = state.upload_id;
    out["parts"] = nlohmann::ordered_json::array();
    for (const auto& p : state.parts) {
        nlohmann::ordered_json part;
        part["number"] = p.number;
        part["etag"] = p.etag;
        out["parts"].push_back(std::move(part));
    }
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<UploadState> read_saved_upload_state(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // A state file is a few hundred bytes per part; anything far larger is not one.
    constexpr std::streamsize k_most = 4 * 1024 * 1024;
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
