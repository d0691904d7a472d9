#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nt::sync {

// The 16 bytes of a replica's UUID in big-endian order; comparing two ids as arrays is
// the order clocks use at equal hlc.
using ReplicaId = std::array<std::uint8_t, 16>;

// Reads a UUID written hyphenated ("8-4-4-4-12"), as 32 plain digits, in braces or as a
// "urn:uuid:" name (the prefix in any case), with hexadecimal digits in either case. The
// error describes what is wrong with the text: "invalid character: found `x` at N",
// "invalid group count: expected 5, found N", "invalid group length in group G: expected E,
// found L" or "invalid length: found N" (positions count from 1).
std::expected<ReplicaId, std::string> parse_replica_id(std::string_view text);

// The hyphenated lower-case text form, as stored in sync_meta and sync_origins.
std::string replica_id_text(const ReplicaId& id);

}  // namespace nt::sync
