#pragma once

// The small JSON files sync keeps beside the library: whether sync is on (sync.json), the
// notices shown to the person (sync-notices.json), what the other devices said about
// themselves (sync-devices.json) and the library key (sync-key.json); and the answer of the
// sync service's account lookup, which is read but never stored.
//
// Every reader takes the whole text and answers the record or the reader's refusal; none
// touches the disk. A member given twice, a value of the wrong type or anything but white
// space after the object makes the whole text unreadable; members not named are skipped.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_read.hpp"
#include "sync/values.hpp"

namespace nt::sync_service {

using sync::DeviceId;
using Time = std::chrono::system_clock::time_point;

inline constexpr std::size_t k_max_notices = 20;

struct SyncSettings {
    bool enabled = false;
    std::optional<Time> last_sync_at;
    bool rejoining = false;
    friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

struct DeviceAdded {
    std::string id;
    std::string device;
    std::string name;
    std::optional<std::string> by_name;
    Time at{};
    friend bool operator==(const DeviceAdded&, const DeviceAdded&) = default;
};

struct StartedOver {
    std::string id;
    std::string by;
    std::optional<std::string> by_name;
    Time at{};
    friend bool operator==(const StartedOver&, const StartedOver&) = default;
};

using SyncNotice = std::variant<DeviceAdded, StartedOver>;
const std::string& notice_id(const SyncNotice& notice);

struct Notices {
    std::optional<std::set<DeviceId>> known;
    std::vector<SyncNotice> list;
    std::optional<std::uint32_t> started_over_epoch;
    friend bool operator==(const Notices&, const Notices&) = default;
};

// Removes any notice with the same id, puts the new one first and keeps the newest 20.
void push_notice(Notices& notices, SyncNotice notice);

struct PeerFacts {
    std::optional<std::string> platform;
    std::optional<std::string> app;
    std::optional<Time> last_sync_at;
    friend bool operator==(const PeerFacts&, const PeerFacts&) = default;
};

// Ordered by id, which is the order the file lists them in.
using Peers = std::map<DeviceId, PeerFacts>;

struct StoredKey {
    std::uint32_t v = 1;
    std::optional<std::string> account;
    std::uint32_t epoch = 0;
    std::string key;  // base64 of the protected key, as stored
    friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

struct AccountHub {
    DeviceId id{};
    std::string name;
    std::optional<bool> online;
    std::optional<std::uint64_t> last_seen;
    friend bool operator==(const AccountHub&, const AccountHub&) = default;
};

struct AccountAnswer {
    std::optional<AccountHub> hub;
    friend bool operator==(const AccountAnswer&, const AccountAnswer&) = default;
};

json::ReadResult<SyncSettings> parse_json_sync_settings(std::string_view text);
json::ReadResult<Notices> parse_json_sync_notices_file(std::string_view text);
json::ReadResult<Peers> parse_json_sync_devices_file(std::string_view text);
json::ReadResult<StoredKey> parse_json_StoredKey(std::string_view text);
json::ReadResult<AccountAnswer> parse_json_AccountAnswer(std::string_view text);

// Pretty-printed with two spaces, members in their fixed order, absent values as null.
std::string serialize_sync_settings(const SyncSettings& settings);
std::string serialize_sync_notices_file(const Notices& notices);
std::string serialize_sync_devices_file(const Peers& peers);
std::string serialize_StoredKey(const StoredKey& key);

// One notice as the status shows it (compact) and as the file keeps it (pretty), members in
// their fixed order.
void write_notice(json::JsonWriter& writer, const SyncNotice& notice);

// "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits only when there is one, "Z".
std::string format_sync_time(Time at);
// Milliseconds since 1970 as a time, when they make a date of years 0 to 9999.
std::optional<Time> time_from_unix_millis(std::int64_t millis);

}  // namespace nt::sync_service
