#pragma once

// Standard base64 (RFC 4648 alphabet, "=" padding) for keys and sealed bytes in records.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nt::records {

std::string encode_base64(std::span<const unsigned char> bytes);

// Strict: padded to a multiple of four, no white space, and no stray bits in the last group,
// so that every byte string has exactly one text. Nothing when the text does not decode.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace nt::records
