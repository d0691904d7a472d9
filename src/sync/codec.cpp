/*
 * Turns message JSON text into a raw DEFLATE body and back, and holds the first checks made on a
 * parsed message. Going out, pack_json_text compresses in a single call; coming in,
 * inflate_json_body runs inflate_body_text and then the JSON parser, and its result can go on to
 * read_message_tag and check_known_keys. Failures travel as CodecError values, which
 * fmt_codec_error turns into readable text, quoting names with quoted_form. No state is kept
 * between calls.
 */
#include "sync/codec.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "core/utf8.hpp"
#include "sync/values.hpp"

namespace nt::sync {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Characters that leave no visible trace (or move the text around) beside the controls.
bool is_hidden(char32_t c) {
    return c == 0xad || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2060 && c <= 0x2064) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

void append_hex_escape(std::string& out, char32_t c) {
    // The longest escape is 12 characters (a three-character opening, eight hex digits and the
    // closing brace), so 16 bytes hold it with its NUL.
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string quoted_form(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (is_control(c))
                        append_hex_escape(out, c);
                    else
                        out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        // Only bytes from 0x80 up get here, so C1 controls, hidden characters and ill-formed
        // sequences are sorted out after decoding. The loop moves on by d.length, so it ends only
        // if decode_next reports at least 1 for ill-formed input too.
        const auto d = utf8::decode_next(text, i);
        if (!d.valid || is_control(d.scalar) || is_hidden(d.scalar))
            append_hex_escape(out, d.scalar);
        else
            out.append(text.substr(i, d.length));
        i += d.length;
    }
    out.push_back('"');
    return out;
}

std::string fmt_codec_error(const CodecError& error) {
    switch (error.kind) {
        case CodecErrorKind::Truncated:
            return "truncated";
        case CodecErrorKind::FrameType: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02x", error.byte);
            return std::string("unknown frame type ") + buf;
        }
        case CodecErrorKind::TooLarge:
            return "too large";
        case CodecErrorKind::Inflate:
            return "not raw deflate";
        case CodecErrorKind::Malformed:
            return "malformed: " + error.text;
        case CodecErrorKind::UnknownVersion:
            return "unknown body version " + std::to_string(error.byte);
        case CodecErrorKind::UnknownKind:
            return "unknown body kind " + std::to_string(error.byte);
        case CodecErrorKind::UnknownMessage:
            return "unknown message " + quoted_form(error.text);
        case CodecErrorKind::UnknownField:
            return "unknown field " + quoted_form(error.text);
        case CodecErrorKind::Outdated:
            return "outdated message " + quoted_form(error.text);
    }
    // Every enumerator returns inside the switch; this serves a kind holding some other value.
    return "unknown codec error";
}

CodecResult<std::vector<std::uint8_t>> pack_json_text(std::string_view json_text) {
    // Checked before zlib is set up, which also keeps the length well within the uInt that
    // avail_in takes.
    if (json_text.size() > MAX_INFLATED_BODY_BYTES)
        return std::unexpected(CodecError::too_large());
    z_stream z{};
    // A negative window size of 15 bits selects raw DEFLATE without zlib header or checksum;
    // inflate_body_text must pass the same -15.
    if (deflateInit2(&z, DEFLATE_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();  // only out of memory
    // One byte over the limit is room enough to tell a body that fits from one that does not.
    const std::size_t room =
        std::min<std::size_t>(deflateBound(&z, static_cast<uLong>(json_text.size())),
                              MAX_PACKED_BODY_BYTES + 1);
    // If deflateBound gives 2,000,000, room is 921,601. A stream that needs more does not reach
    // Z_STREAM_END, and one of exactly 921,601 bytes ends but fails the produced check, so both
    // become TooLarge.
    std::vector<std::uint8_t> out(room);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json_text.data()));
    z.avail_in = static_cast<uInt>(json_text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&z, Z_FINISH);
    const std::size_t produced = z.total_out;
    deflateEnd(&z);
    if (ret != Z_STREAM_END || produced > MAX_PACKED_BODY_BYTES)
        return std::unexpected(CodecError::too_large());
    out.resize(produced);
    return out;
}

CodecResult<std::string> inflate_body_text(std::span<const std::uint8_t> body, std::size_t max_text) {
    if (body.size() > MAX_PACKED_BODY_BYTES)
        return std::unexpected(CodecError::too_large());
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        std::abort();  // only out of memory
    // The spare byte separates a text that just fits from one that is too long: with max_text
    // 65,536, output reaching 65,537 bytes proves the excess without inflating the rest.
    const std::size_t limit = max_text + 1;
    // Room is added without filling it: inflate writes it, and only what it wrote is kept.
    // Batches inflate to about ten times their packed size.
    // (The size asked for is what the operation answers: this library passes it the room it
    // allocated, which can be more.)
    const auto grow = [](std::string& s, std::size_t size) {
        s.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    };
    std::string text;
    // The first guess is eight times the packed size, at least 256 and at most limit: a 20-byte
    // body starts with 256 bytes, a 100-byte body with 800, then 1,600 and so on.
    grow(text, std::min(limit, std::max<std::size_t>(body.size() * 8, 256)));
    z.next_in = const_cast<Bytef*>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    int ret = Z_OK;
    for (;;) {
        // The buffer grows only once it is full, and a full buffer at limit ends the loop, so
        // memory stays bounded by max_text however far the stream would expand.
        if (z.total_out == text.size()) {
            if (text.size() == limit)
                break;
            grow(text, std::min(limit, text.size() * 2));
        }
        // Set again on each pass, because growing may have moved the string's storage.
        z.next_out = reinterpret_cast<Bytef*>(text.data() + z.total_out);
        z.avail_out = static_cast<uInt>(text.size() - z.total_out);
        ret = inflate(&z, Z_NO_FLUSH);
        if (ret == Z_STREAM_END || (ret != Z_OK && ret != Z_BUF_ERROR))
            break;
        // No progress with output room left: the input ran out before the stream ended.
        if (ret == Z_BUF_ERROR && z.avail_out > 0)
            break;
    }
    const std::size_t produced = z.total_out;
    const bool bytes_after = z.avail_in > 0;
    inflateEnd(&z);
    // This has to come before the stream check: leaving the loop at limit usually means ret is
    // still Z_OK, which would otherwise be reported as Inflate.
    if (produced > max_text)
        return std::unexpected(CodecError::too_large());
    // An empty body also lands here, since inflate answers Z_BUF_ERROR with output room left.
    if (ret != Z_STREAM_END || bytes_after)
        return std::unexpected(CodecError::inflate());
    text.resize(produced);
    return text;
}

CodecResult<nlohmann::json> inflate_json_body(std::span<const std::uint8_t> body,
                                              std::size_t max_text, std::size_t* text_bytes) {
    const auto text = NT_TRY(inflate_body_text(body, max_text));
    // Stored before parsing, so the caller gets the length even when the text turns out Malformed;
    // if inflating fails, it is left untouched.
    if (text_bytes)
        *text_bytes = text.size();
    auto value = parse_message_text(text);
    if (!value)
        return std::unexpected(CodecError::malformed(std::move(value.error().message)));
    return std::move(*value);
}

CodecResult<void> expect_object(const nlohmann::json& value) {
    if (!value.is_object())
        return std::unexpected(CodecError::malformed("expected an object"));
    return {};
}

CodecResult<std::string> read_message_tag(const nlohmann::json& message) {
    NT_TRY(expect_object(message));
    const auto it = message.find("t");
    if (it == message.end() || !it->is_string())
        return std::unexpected(CodecError::malformed("no t"));
    // The is_string check above keeps get from throwing. An empty tag is returned like any other.
    return it->get<std::string>();
}

CodecResult<void> check_known_keys(const nlohmann::json& object,
                                   std::span<const std::string_view> allowed,
                                   std::string_view context) {
    // A value that is not an object passes, so a caller that needs one must call expect_object as
    // well.
    if (!object.is_object())
        return {};
    // The object's members are held in byte order of their names.
    for (const auto& [name, value] : object.items()) {
        (void)value;
        // With t and id allowed and context "msg", an object holding t, zeta and beta reports
        // "msg.beta", since beta sorts first.
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            return std::unexpected(CodecError::unknown_field(std::string(context) + "." + name));
    }
    return {};
}

bool is_platform_token(std::string_view text) {
    // The empty test must come first, because front() on an empty view is undefined.
    if (text.empty() || text.size() > 32 || text.front() < 'a' || text.front() > 'z')
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool is_clean_short_text(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode_next(text, i);
        // Counts decoded characters, not bytes, so 32 three-byte characters (96 bytes) pass and a
        // 33rd fails. Empty text passes.
        if (!d.valid || is_control(d.scalar) || ++count > 32)
            return false;
        i += d.length;
    }
    return true;
}

std::string clean_short_text(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < 32;) {
        const auto d = utf8::decode_next(text, i);
        // Dropped controls do not count towards the 32: a tab followed by 40 letters gives the
        // first 32 letters. Unlike is_clean_short_text, ill-formed input does not stop the loop;
        // the scalar decode_next reports for it is written instead.
        if (!is_control(d.scalar)) {
            utf8::append_scalar(out, d.scalar);
            ++kept;
        }
        i += d.length;
    }
    return out;
}

}  // namespace nt::sync
