#include "sync/replica_id.hpp"

#include "core/uid.hpp"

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

// Reads 32 digits, with hyphens exactly at the group boundaries when `hyphenated`. `offset`
// is where `digits` starts in the whole text, so positions in errors point into it.
std::expected<ReplicaId, std::string> read_digits(std::string_view digits, bool hyphenated,
                                                  std::size_t offset) {
    ReplicaId id{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        const bool boundary = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (boundary) {
            if (c != '-') {
                return std::unexpected("invalid group separator at position " +
                                       std::to_string(offset + i) + ": expected '-'");
            }
            continue;
        }
        const int v = hex_value(c);
        if (v < 0) {
            return std::unexpected("invalid character at position " + std::to_string(offset + i) +
                                   ": expected a hexadecimal digit");
        }
        auto& byte = id[nibble / 2];
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    return id;
}

}  // namespace

std::expected<ReplicaId, std::string> parse_replica_id(std::string_view text) {
    constexpr std::string_view k_urn = "urn:uuid:";
    switch (text.size()) {
        case 32:
            return read_digits(text, false, 0);
        case 36:
            return read_digits(text, true, 0);
        case 38:
            if (text.front() != '{' || text.back() != '}')
                return std::unexpected(std::string("invalid braced form: expected '{' and '}'"));
            return read_digits(text.substr(1, 36), true, 1);
        case 45:
            if (!text.starts_with(k_urn))
                return std::unexpected(std::string("invalid URN form: expected \"urn:uuid:\""));
            return read_digits(text.substr(k_urn.size()), true, k_urn.size());
        default:
            return std::unexpected("invalid length: expected 36 characters, found " +
                                   std::to_string(text.size()));
    }
}

std::string replica_id_text(const ReplicaId& id) {
    return nt::detail::uuid_bytes_to_text(id);
}

}  // namespace nt::sync
