#pragma once

// The readers and writers of the device records and statuses, the last start-over of the group and the error code one device sends another, with their
// readers from a parsed message and their compact writers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "sync/protocol.hpp"
#include "sync/values.hpp"

namespace nt::sync {

enum class PeerErrorCode : std::uint8_t {
    UpdateNeeded,
    ClockSkew,
    Rejected,
    BadSignature,
    Expired,
    Busy,
    Outdated,
    Unknown,
};

struct StartedOver {
    DeviceId by{};
    std::uint64_t at = 0;
    std::uint32_t epoch = 0;
    friend bool operator==(const StartedOver&, const StartedOver&) = default;
};

std::string_view device_status_text(DeviceStatus status);
std::string_view peer_error_code_text(PeerErrorCode code);

void serialize_device_status(json::JsonWriter& w, DeviceStatus status);
void serialize_peer_error_code(json::JsonWriter& w, PeerErrorCode code);
void serialize_device_info(json::JsonWriter& w, const DeviceInfo& info);
void serialize_started_over(json::JsonWriter& w, const StartedOver& started);

// "pending", "active" or "revoked" (or {"<text>": null} / {"<text>": {}}); anything else is
// "unknown variant ...".
json::ReadResult<DeviceStatus> read_DeviceStatus_from_content(const nlohmann::json& value);
// The eight texts; any other text reads as Unknown.
json::ReadResult<PeerErrorCode> read_PeerErrorCode_from_content(const nlohmann::json& value);
json::ReadResult<DeviceInfo> read_DeviceInfo_from_content(const nlohmann::json& value);
json::ReadResult<std::vector<DeviceInfo>> read_DeviceInfo_list_from_content(
    const nlohmann::json& value);
json::ReadResult<StartedOver> read_StartedOver_record(const nlohmann::json& value);
// Absent (the caller passes nullptr) and null give none.
json::ReadResult<std::optional<StartedOver>> read_StartedOver_from_content(
    const nlohmann::json* value);

}  // namespace nt::sync
