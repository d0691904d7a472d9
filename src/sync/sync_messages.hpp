#pragma once

// The session messages two devices exchange inside sealed frames, the strict check of the
// change groups a changes message carries, and the readers of groups, clocks and version
// vectors.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "sync/codec.hpp"
#include "sync/device_records.hpp"
#include "sync/protocol.hpp"

namespace nt::sync {

// The text every hello carries as the platform of this build.
std::string_view platform_name();

// The raw groups of a received changes message, before typed reading: each must be an object
// with only the group's keys, a known entity, fields and clocks with only their keys and field
// names the entity has (a tag uid for links). The first failure is Malformed or UnknownField.
CodecResult<void> validate_change_groups(std::span<const nlohmann::json> groups);

json::ReadResult<Clock> read_Clock_from_content(const nlohmann::json& value);
json::ReadResult<FieldChange> read_FieldChange_from_content(const nlohmann::json& value);
json::ReadResult<Gone> read_Gone_from_content(const nlohmann::json& value);
json::ReadResult<Group> read_Group_from_content(const nlohmann::json& value);
json::ReadResult<VersionVector> read_VersionVector_from_content(const nlohmann::json& value);
json::ReadResult<EntityKind> read_EntityKind_from_content(const nlohmann::json& value);

namespace session {
struct Hello {
    std::uint32_t proto = 2;
    std::uint32_t schema = 0;
    VersionVector vector;
    bool hub = false;
    std::string platform;
    std::string app;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Pull {
    VersionVector vector;
    friend bool operator==(const Pull&, const Pull&) = default;
};
struct Changes {
    std::vector<Group> groups;
    VersionVector covers;
    bool last = false;
    // From peers that announced protocol 3 on: the sender's number of this exchange with
    // the receiver and this message's place in it (0 for its first), so a receiver can tell
    // that no message of the exchange went missing before it takes `covers`. Written only
    // when both are set; a message from an older peer has neither.
    std::optional<std::uint64_t> exchange;
    std::optional<std::uint64_t> frame;
    friend bool operator==(const Changes&, const Changes&) = default;
};
struct Ack {
    VersionVector vector;
    friend bool operator==(const Ack&, const Ack&) = default;
};
struct HubRequest {
    friend bool operator==(const HubRequest&, const HubRequest&) = default;
};
struct HubAnswer {
    bool allow = false;
    friend bool operator==(const HubAnswer&, const HubAnswer&) = default;
};
struct Error {
    PeerErrorCode code = PeerErrorCode::Unknown;
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace session

using SyncMessage = std::variant<session::Hello, session::Pull, session::Changes, session::Ack,
                                 Roster, session::HubRequest, session::HubAnswer, session::Error>;

std::string_view sync_message_tag(const SyncMessage& message);
// The compact JSON text: `t` first, then the variant's members in writing order.
std::string sync_message_json(const SyncMessage& message);
// TooLarge when the text is over 16 MiB or packs to over 921,600 bytes; the session halves a
// changes batch on it.
CodecResult<std::vector<std::uint8_t>> pack_sync_message(const SyncMessage& message);
// `text_bytes`, when given, receives the inflated text's length (the session bounds what it
// buffers by it).
CodecResult<SyncMessage> unpack_sync_message(std::span<const std::uint8_t> body,
                                             std::size_t* text_bytes = nullptr);
// A `changes` text read straight into its groups without building a tree first, for texts
// that begin `{"t":"changes"` (the form this side writes). None whenever anything differs
// from a well-formed message (an unknown or repeated key, another type, a bad id or a
// nested value): the caller then takes the general route, which gives the outcome. When it
// gives a message, the general route gives the same one.
std::optional<session::Changes> read_changes_text_directly(std::string_view text);
// The reading steps after the body became a value (for callers that hold the value).
CodecResult<SyncMessage> read_sync_message(const nlohmann::json& value);

}  // namespace nt::sync
