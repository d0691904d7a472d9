#pragma once

// The value kinds every sync record is written with and read from: fixed-size binary values
// as standard base64, 16-byte ids as UUID text, and the rules by which message texts and the
// stored roster become JSON values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "sync/replica_id.hpp"

namespace nt::sync {

// Every 16-byte id of a sync record (a device, a record's uid, a clock's replica, the hub).
using DeviceId = ReplicaId;

template <std::size_t N>
using FixedBytes = std::array<std::uint8_t, N>;
using Bytes32 = FixedBytes<32>;
using Bytes48 = FixedBytes<48>;
using Bytes64 = FixedBytes<64>;

// Arrays and objects nest at most this deep in any sync text; the outermost is the first.
inline constexpr std::size_t k_max_sync_json_depth = 127;

// How every sync text is parsed: 127 levels, and "-0" as a real number so that no integer
// member takes it.
inline constexpr json::TextRules k_sync_text_rules{.max_depth = k_max_sync_json_depth,
                                                   .minus_zero_is_real = true};

// Standard padded base64 of 32, 48 or 64 bytes (44, 64 or 88 characters).
std::string encode_fixed_bytes(std::span<const std::uint8_t> bytes);

namespace detail {
json::ReadResult<std::string> decode_base64_member(const nlohmann::json& value);
}  // namespace detail

// Canonical padded base64 that decodes to exactly N bytes; otherwise the decoder's reason or
// "<n> bytes, expected <N>".
template <std::size_t N>
json::ReadResult<FixedBytes<N>> decode_fixed_bytes(const nlohmann::json& value) {
    auto bytes = NT_TRY(detail::decode_base64_member(value));
    if (bytes.size() != N)
        return std::unexpected(json::ReadError{std::to_string(bytes.size()) + " bytes, expected " +
                                               std::to_string(N)});
    FixedBytes<N> out{};
    std::memcpy(out.data(), bytes.data(), N);
    return out;
}

// The 36-character lower-case id text.
std::string uuid_text(const DeviceId& id);
// Writes `"name":"<id text>"` as the next member.
void serialize_uuid_field(json::JsonWriter& writer, std::string_view name, const DeviceId& id);
// A JSON string in one of the four UUID forms; otherwise "UUID parsing failed: <reason>".
json::ReadResult<DeviceId> read_uuid_text(const nlohmann::json& value);

// Ids in order: as one unsigned big-endian 128-bit number, which is byte order.
inline bool id_less(const DeviceId& a, const DeviceId& b) { return a < b; }

// Parses a received message text into one value: 127 levels at most, nothing but JSON white
// space after the value, a repeated member keeping its later value. The error carries the
// parser's description with its position.
json::ReadResult<nlohmann::json> parse_message_text(std::string_view text);

}  // namespace nt::sync
