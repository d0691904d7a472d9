#pragma once

// A notice about the group of synced devices, as read back from the sync notices file: tagged
// by "kind" with the notice's own members beside it, or an array of the name and then every
// member in order.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"

namespace nt::records {

struct SyncNotice {
    // "device_added": a device joined the group.
    struct DeviceAdded {
        std::string id;
        std::string device;
        std::string name;
        // The device that added it, when known.
        std::optional<std::string> by_name;
        std::chrono::system_clock::time_point at;

        friend bool operator==(const DeviceAdded&, const DeviceAdded&) = default;
    };
    // "started_over": a device started sync over.
    struct StartedOver {
        std::string id;
        std::string by;
        std::optional<std::string> by_name;
        std::chrono::system_clock::time_point at;

        friend bool operator==(const StartedOver&, const StartedOver&) = default;
    };

    std::variant<DeviceAdded, StartedOver> notice;

    friend bool operator==(const SyncNotice&, const SyncNotice&) = default;
};

// Members of the other kind and unknown members are ignored; `by_name` may be left out of
// the object form but needs its place (null) in the array form; `at` is an RFC 3339
// date-time, held in UTC.
json::ReadResult<SyncNotice> deserialize_SyncNotice_from_value(const nlohmann::json& value);

}  // namespace nt::records
