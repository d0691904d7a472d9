/*
 * Turns the accepted spellings of a UUID into its 16 bytes and back into text. parse_replica_id
 * strips braces or the urn prefix, then checks the characters, then the length or the grouping,
 * and packs the digits last. The packing loop has no checks of its own: it relies on the earlier
 * steps leaving exactly 32 hexadecimal digits.
 */
#include "sync/replica_id.hpp"

#include "core/uid.hpp"
#include "core/utf8.hpp"

namespace nt::sync {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Lowers only a, so b must already be lower-case, as k_urn is.
bool same_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i])
            return false;
    }
    return true;
}

// The character at pos as it stands in the text (a whole UTF-8 sequence where there is one).
std::string character_at(std::string_view text, std::size_t pos) {
    // Bytes from 0x80 up belong to longer sequences; copying one alone would put broken UTF-8 into
    // the error message.
    if (static_cast<unsigned char>(text[pos]) < 0x80)
        return std::string(1, text[pos]);
    const auto d = utf8::decode_next(text, pos);
    std::string out;
    utf8::append_scalar(out, d.scalar);
    return out;
}

}  // namespace

std::expected<ReplicaId, std::string> parse_replica_id(std::string_view text) {
    constexpr std::string_view k_urn = "urn:uuid:";
    // The digits, and where they start in the whole text so that positions point into it.
    std::string_view body = text;
    std::size_t offset = 0;
    // 38 is 36 characters plus two braces, 45 is 36 plus the nine of the prefix. At any other size
    // the text stays whole, so braces around 32 plain digits fail as an invalid character at 1.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, 36);
        offset = 1;
    } else if (text.size() == 45 && same_ascii_ignoring_case(text.substr(0, k_urn.size()), k_urn)) {
        body = text.substr(k_urn.size());
        offset = k_urn.size();
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '-' && hex_value(body[i]) < 0) {
            // Positions count bytes of the whole text: a bad first digit inside braces gives 1 + 0
            // + 1 = 2.
            return std::unexpected("invalid character: found `" + character_at(body, i) +
                                   "` at " + std::to_string(offset + i + 1));
        }
    }
    const bool hyphenated = body.find('-') != std::string_view::npos;
    if (!hyphenated && body.size() != 32)
        return std::unexpected("invalid length: found " + std::to_string(text.size()));
    if (hyphenated) {
        constexpr std::size_t k_group_lengths[5] = {8, 4, 4, 4, 12};
        std::size_t groups = 1;
        for (char c : body)
            groups += c == '-' ? 1 : 0;
        if (groups != 5)
            return std::unexpected("invalid group count: expected 5, found " +
                                   std::to_string(groups));
        std::size_t start = 0;
        for (std::size_t g = 0; g < 5; ++g) {
            // Five groups mean four hyphens, so find succeeds for the first four; the last group
            // runs to the end of body.
            const std::size_t end = g == 4 ? body.size() : body.find('-', start);
            if (end - start != k_group_lengths[g]) {
                return std::unexpected("invalid group length in group " + std::to_string(g + 1) +
                                       ": expected " + std::to_string(k_group_lengths[g]) +
                                       ", found " + std::to_string(end - start));
            }
            start = end + 1;
        }
    }
    ReplicaId id{};
    std::size_t nibble = 0;
    for (char c : body) {
        if (c == '-')
            continue;
        auto& byte = id[nibble / 2];
        const int v = hex_value(c);
        // The high digit comes first: for "a3", 10 << 4 stores 160, then 160 | 3 gives 163.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    return id;
}

std::string replica_id_text(const ReplicaId& id) {
    return nt::detail::uuid_bytes_to_text(id);
}

}  // namespace nt::sync
