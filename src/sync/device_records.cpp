/*
 * Turns device records, start-over records and two enumerations into JSON and back. The writers
 * emit fixed keys in a fixed order, and the readers use field tables that name the same keys, so a
 * key changed on one side must change on the other. Both enumerations travel as text whose
 * position in a table is the enumerator's value: writers index the table, readers search it
 * through read_unit_choice and cast the position back. Read failures are returned as error values.
 */
#include "sync/device_records.hpp"

namespace nt::sync {

namespace {

using Json = nlohmann::json;

// A text's position is the numeric value cast to and from DeviceStatus, so reordering or inserting
// an entry changes what is written and read.
constexpr std::string_view k_status_texts[] = {"pending", "active", "revoked"};
// Follows the order of PeerErrorCode, from 0 for "update_needed" to 7 for "unknown". The last
// place matters too: read_PeerErrorCode_from_content uses the last index as its fallback.
constexpr std::string_view k_code_texts[] = {"update_needed", "clock_skew", "rejected",
                                             "bad_signature", "expired",    "busy",
                                             "outdated",      "unknown"};

// A unit enumeration given as its text or as a one-member object whose value is null or {}.
// Unknown names are an error unless `fallback` is given.
json::ReadResult<std::size_t> read_unit_choice(const Json& v, std::span<const std::string_view> names,
                                               std::optional<std::size_t> fallback) {
    // Points into `v` in both accepted forms instead of copying, so it is valid only while the
    // parsed value lives.
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.get_ref<const std::string&>();
    } else if (v.is_object()) {
        // Also turns away {}, so begin() below has an entry to dereference.
        if (v.size() != 1)
            return std::unexpected(json::invalid_value(v, "map with a single key"));
        const auto& [key, inner] = *v.get_ref<const Json::object_t&>().begin();
        // The payload is checked before the name is looked up, so {"busy": 3} fails even when a
        // fallback is given.
        if (!inner.is_null() && !(inner.is_object() && inner.empty()))
            return std::unexpected(json::invalid_type(inner, "unit variant"));
        name = &key;
    } else {
        return std::unexpected(json::invalid_type(v, "string or map"));
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name)
            return i;
    // Covers just a well-formed but unlisted name; a value of the wrong shape has already returned
    // an error.
    if (fallback)
        return *fallback;
    return std::unexpected(json::unknown_variant(*name, names));
}

json::ReadResult<Bytes32> read_key(const Json& v) { return decode_fixed_bytes<32>(v); }

const json::RecordReader<DeviceInfo>& device_info_reader() {
    // Built on the first call and shared by later ones; initialisation of a local static is
    // thread-safe, and the returned reference stays valid between calls.
    static const json::RecordReader<DeviceInfo> reader{
        "DeviceInfo",
        {
            json::field("id", &DeviceInfo::id, &read_uuid_text),
            json::field("name", &DeviceInfo::name),
            json::field("key", &DeviceInfo::key, &read_key),
            json::field("status", &DeviceInfo::status, &read_DeviceStatus_from_content),
            json::field("last_seen", &DeviceInfo::last_seen),
        }};
    return reader;
}

const json::RecordReader<StartedOver>& started_over_reader() {
    static const json::RecordReader<StartedOver> reader{
        "StartedOver",
        {
            json::field("by", &StartedOver::by, &read_uuid_text),
            json::field("at", &StartedOver::at),
            json::field("epoch", &StartedOver::epoch),
        }};
    return reader;
}

}  // namespace

std::string_view device_status_text(DeviceStatus status) {
    // The index is not range-checked, so `status` must be a real enumerator.
    return k_status_texts[static_cast<std::size_t>(status)];
}

std::string_view peer_error_code_text(PeerErrorCode code) {
    return k_code_texts[static_cast<std::size_t>(code)];
}

void serialize_device_status(json::JsonWriter& w, DeviceStatus status) {
    w.string(device_status_text(status));
}

void serialize_peer_error_code(json::JsonWriter& w, PeerErrorCode code) {
    w.string(peer_error_code_text(code));
}

void serialize_device_info(json::JsonWriter& w, const DeviceInfo& info) {
    w.begin_object();
    serialize_uuid_field(w, "id", info.id);
    w.key("name").string(info.name);
    w.key("key").string(encode_fixed_bytes(info.key));
    w.key("status");
    // Supplies the value for the "status" key just written, so nothing may be written between the
    // two.
    serialize_device_status(w, info.status);
    w.key("last_seen").unsigned_integer(info.last_seen);
    w.end_object();
}

void serialize_started_over(json::JsonWriter& w, const StartedOver& started) {
    w.begin_object();
    serialize_uuid_field(w, "by", started.by);
    w.key("at").unsigned_integer(started.at);
    w.key("epoch").unsigned_integer(started.epoch);
    w.end_object();
}

json::ReadResult<DeviceStatus> read_DeviceStatus_from_content(const nlohmann::json& value) {
    // Without a fallback, "active" gives 1 and an unlisted text such as "paused" gives an error.
    const auto i = NT_TRY(read_unit_choice(value, k_status_texts, std::nullopt));
    return static_cast<DeviceStatus>(i);
}

json::ReadResult<PeerErrorCode> read_PeerErrorCode_from_content(const nlohmann::json& value) {
    // The fallback is 8 - 1 = 7: "busy" gives 5, while an unlisted text such as "paused" gives 7,
    // PeerErrorCode::Unknown.
    const auto i = NT_TRY(read_unit_choice(value, k_code_texts, std::size(k_code_texts) - 1));
    return static_cast<PeerErrorCode>(i);
}

json::ReadResult<DeviceInfo> read_DeviceInfo_from_content(const nlohmann::json& value) {
    return device_info_reader()(value);
}

json::ReadResult<std::vector<DeviceInfo>> read_DeviceInfo_list_from_content(
    const nlohmann::json& value) {
    return json::list_of(device_info_reader())(value);
}

json::ReadResult<StartedOver> read_StartedOver_record(const nlohmann::json& value) {
    return started_over_reader()(value);
}

json::ReadResult<std::optional<StartedOver>> read_StartedOver_from_content(
    const nlohmann::json* value) {
    // The pointer test must come first because the second one dereferences it. A value that is
    // present and not null has to read as a whole record; a malformed one is an error, not none.
    if (value == nullptr || value->is_null())
        return std::nullopt;
    auto started = NT_TRY(started_over_reader()(*value));
    return std::optional<StartedOver>(started);
}

}  // namespace nt::sync
