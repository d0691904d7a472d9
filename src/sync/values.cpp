/*
 * Turns byte strings, device ids and message texts of sync records into their JSON forms and back.
 * The readers check the JSON type before they decode, and hand a failure back as a ReadError
 * value.
 */
#include "sync/values.hpp"

#include <cstring>

#include "core/uid.hpp"
#include "records/base64.hpp"

namespace nt::sync {

std::string encode_fixed_bytes(std::span<const std::uint8_t> bytes) {
    return records::encode_base64(bytes);
}

namespace detail {
json::ReadResult<std::string> decode_base64_member(const nlohmann::json& value) {
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "a string"));
    // On a value that is no string, get_ref would throw, so the type check has to come first. The
    // length is not judged here: decode_fixed_bytes compares it with N before it copies.
    auto bytes = records::decode_base64_explained(value.get_ref<const std::string&>());
    if (!bytes)
        return std::unexpected(json::ReadError{std::move(bytes.error())});
    return std::move(*bytes);
}
}  // namespace detail

std::string uuid_text(const DeviceId& id) {
    return nt::detail::uuid_bytes_to_text(id);
}

void serialize_uuid_field(json::JsonWriter& writer, std::string_view name, const DeviceId& id) {
    writer.key(name).string(uuid_text(id));
}

json::ReadResult<DeviceId> read_uuid_text(const nlohmann::json& value) {
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "UUID parsable string"));
    auto id = parse_replica_id(value.get_ref<const std::string&>());
    if (!id)
        return std::unexpected(json::ReadError{"UUID parsing failed: " + id.error()});
    return *id;
}

json::ReadResult<nlohmann::json> parse_message_text(std::string_view text) {
    return json::parse_json_with(text, k_sync_text_rules);
}

}  // namespace nt::sync
