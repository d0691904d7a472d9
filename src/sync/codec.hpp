#pragma once

// The codec layer the three message families share: the one error of packing and reading,
// the packed body (one raw DEFLATE stream of the compact JSON text), the first steps of
// reading a received body, the closed member check and the short-text checks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nt::sync {

enum class CodecErrorKind : std::uint8_t {
    Truncated,
    FrameType,
    TooLarge,
    Inflate,
    Malformed,
    UnknownVersion,
    UnknownKind,
    UnknownMessage,
    UnknownField,
    Outdated,
};

struct CodecError {
    CodecErrorKind kind;
    // FrameType, UnknownVersion, UnknownKind.
    std::uint8_t byte = 0;
    // Malformed, UnknownMessage, UnknownField, Outdated.
    std::string text;

    static CodecError truncated() { return {CodecErrorKind::Truncated}; }
    static CodecError frame_type(std::uint8_t b) { return {CodecErrorKind::FrameType, b}; }
    static CodecError too_large() { return {CodecErrorKind::TooLarge}; }
    static CodecError inflate() { return {CodecErrorKind::Inflate}; }
    static CodecError malformed(std::string t) { return {CodecErrorKind::Malformed, 0, std::move(t)}; }
    static CodecError unknown_version(std::uint8_t b) { return {CodecErrorKind::UnknownVersion, b}; }
    static CodecError unknown_kind(std::uint8_t b) { return {CodecErrorKind::UnknownKind, b}; }
    static CodecError unknown_message(std::string t) {
        return {CodecErrorKind::UnknownMessage, 0, std::move(t)};
    }
    static CodecError unknown_field(std::string t) {
        return {CodecErrorKind::UnknownField, 0, std::move(t)};
    }
    static CodecError outdated(std::string t) { return {CodecErrorKind::Outdated, 0, std::move(t)}; }

    friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <typename T>
using CodecResult = std::expected<T, CodecError>;

// "truncated", "unknown frame type 0x07", "too large", "not raw deflate", "malformed: <text>",
// "unknown body version <n>", "unknown body kind <n>", "unknown message <quoted>",
// "unknown field <quoted>", "outdated message <quoted>".
std::string fmt_codec_error(const CodecError& error);

// A text between double quotes with '"' and '\' escaped, tab, line feed, carriage return and
// NUL as \t \n \r \0, and every other control character (and any character that does not
// show: ill-formed bytes, the line and paragraph separators) as \u{hex}.
std::string quoted_form(std::string_view text);

inline constexpr std::size_t MAX_PACKED_BODY_BYTES = 921'600;
inline constexpr std::size_t MAX_INFLATED_BODY_BYTES = 16'777'216;
inline constexpr std::size_t MAX_CONTROL_TEXT_BYTES = 65'536;
// Pairing bodies arrive before anything vouches for them; their texts are a few hundred
// bytes, so inflating one stops long before the general bound.
inline constexpr std::size_t MAX_PAIR_TEXT_BYTES = 65'536;
inline constexpr int DEFLATE_LEVEL = 6;

// One raw DEFLATE stream (level 6) of the compact JSON text of a message. TooLarge when the
// stream is over 921,600 bytes, or when the text itself is over 16,777,216 bytes: no receiver
// would take it, and the session splits on TooLarge.
CodecResult<std::vector<std::uint8_t>> pack_json_text(std::string_view json_text);

// Inflates a received body (at most 921,600 bytes) to at most `max_text` bytes of text and
// parses it as one message value. A stream that is corrupt, does not end, or is followed by
// more bytes is Inflate; more text than `max_text` is TooLarge; a text that is not one JSON
// value is Malformed.
// `text_bytes`, when given, receives the length of the inflated text.
CodecResult<nlohmann::json> inflate_json_body(std::span<const std::uint8_t> body,
                                              std::size_t max_text = MAX_INFLATED_BODY_BYTES,
                                              std::size_t* text_bytes = nullptr);

// The inflating half of inflate_json_body: the text, with the same Inflate and TooLarge
// outcomes.
CodecResult<std::string> inflate_body_text(std::span<const std::uint8_t> body,
                                           std::size_t max_text = MAX_INFLATED_BODY_BYTES);

// The text of a message's member `t`: Malformed "expected an object" or "no t".
CodecResult<std::string> read_message_tag(const nlohmann::json& message);

CodecResult<void> expect_object(const nlohmann::json& value);

// UnknownField "<context>.<name>" for the first member, in byte order of names, that is not
// among `allowed`.
CodecResult<void> check_known_keys(const nlohmann::json& object,
                                   std::span<const std::string_view> allowed,
                                   std::string_view context);

// 1 to 32 bytes, a lower-case ASCII letter first, then lower-case letters and digits.
bool is_platform_token(std::string_view text);
// At most 32 characters, none of them a control character (U+0000-U+001F, U+007F-U+009F).
bool is_clean_short_text(std::string_view text);
// The text without its control characters, cut to 32 characters.
std::string clean_short_text(std::string_view text);

}  // namespace nt::sync
