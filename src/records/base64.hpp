#pragma once

// Standard base64 (RFC 4648 alphabet, "=" padding) for keys and sealed bytes in records.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nt::records {

std::string encode_base64(std::span<const unsigned char> bytes);

// Strict: padded to a multiple of four, no white space, and no stray bits in the last group,
// so that every byte string has exactly one text. Nothing when the text does not decode.
std::optional<std::string> decode_base64(std::string_view text);

// The same decoder, telling why a text is refused: "Invalid symbol B, offset P." (a byte
// outside the alphabet, or "=" before the final padding), "Invalid input length: N" (one
// data character left over in the last group), "Invalid padding" (missing or surplus "="),
// "Invalid last symbol B, offset P." (stray bits in the last data character). B is the
// byte's value in decimal, P its position counted from 0.
std::expected<std::string, std::string> decode_base64_explained(std::string_view text);

}  // namespace nt::records
