#include "core/url/host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "core/url/percent.hpp"

namespace nt::url::detail {

namespace {

constexpr bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

constexpr bool is_forbidden_domain_char(unsigned char c) {
    return c <= 0x1F || c == '%' || c == 0x7F || is_forbidden_host_char(c);
}

constexpr std::array<bool, 256> make_forbidden_domain_table() {
    std::array<bool, 256> t{};
    for (unsigned c = 0; c < 256; ++c)
        t[c] = is_forbidden_domain_char(static_cast<unsigned char>(c));
    return t;
}
constexpr auto k_forbidden_domain = make_forbidden_domain_table();

// ---- IPv6 -------------------------------------------------------------------------------

bool parse_ipv6(std::string_view in, std::array<std::uint16_t, 8>& address) {
    address.fill(0);
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return false;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8)
            return false;
        if (at(p) == ':') {
            if (compress != -1)
                return false;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return false;
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6)
                return false;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return false;
                    }
                }
                if (!is_ascii_digit(at(p)))
                    return false;
                while (is_ascii_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return false;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255)
                        return false;
                    ++p;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return false;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1)
                return false;
        } else if (at(p) != -1) {
            return false;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return false;
    }
    return true;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& a, std::string& out) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1;
    int best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0)
            ++j;
        if (j - i > best_len) {
            best_len = j - i;
            compress = i;
        }
        i = j;
    }
    out += '[';
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0)
            continue;
        ignore0 = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
        out.append(buf, r.ptr);
        if (i != 7)
            out += ':';
    }
    out += ']';
}

// ---- IPv4 -------------------------------------------------------------------------------

constexpr std::uint64_t k_too_big = (std::uint64_t{1} << 32) + 1;

// An IPv4 number (decimal, 0x hex or 0 octal); values past 2^32 are clamped, which the
// callers treat as out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty())
        return std::nullopt;
    unsigned radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : in) {
        unsigned d;
        if (radix == 16) {
            if (!is_ascii_hex_digit(ch))
                return std::nullopt;
            d = static_cast<unsigned>(hex_value(ch));
        } else {
            if (ch < '0' || ch >= static_cast<char>('0' + radix))
                return std::nullopt;
            d = static_cast<unsigned>(ch - '0');
        }
        value = value * radix + d;
        if (value > k_too_big)
            value = k_too_big;
    }
    return value;
}

bool ends_in_a_number(std::string_view in) {
    if (!in.empty() && in.back() == '.') {
        in.remove_suffix(1);
        if (in.empty())
            return false;  // "." alone: the only part was empty
    }
    std::size_t dot = in.rfind('.');
    std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
    if (last.empty())
        return false;
    if (is_ascii_digit(last.back())) {
        bool all_digits = true;
        for (char ch : last)
            all_digits = all_digits && is_ascii_digit(ch);
        if (all_digits)
            return true;
    }
    return parse_ipv4_number(last).has_value();
}

bool parse_ipv4(std::string_view in, std::uint32_t& address) {
    if (!in.empty() && in.back() == '.')
        in.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = in.find('.', start);
        std::string_view part = in.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == 4)
            return false;
        auto value = parse_ipv4_number(part);
        if (!value)
            return false;
        numbers[count++] = *value;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255)
            return false;
    }
    const std::uint64_t last = numbers[count - 1];
    if (last >= (std::uint64_t{1} << (8 * (5 - count))))
        return false;
    std::uint64_t ipv4 = last;
    for (std::size_t i = 0; i + 1 < count; ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    address = static_cast<std::uint32_t>(ipv4);
    return true;
}

void serialize_ipv4(std::uint32_t a, std::string& out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        char buf[4];
        auto r = std::to_chars(buf, buf + sizeof buf, (a >> shift) & 0xFF);
        out.append(buf, r.ptr);
        if (shift != 0)
            out += '.';
    }
}

// ---- domains ----------------------------------------------------------------------------

const UIDNA* uts46() {
    static const UIDNA* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

// ICU always checks hyphens and DNS lengths; the web's domain-to-ASCII does neither.
constexpr std::uint32_t k_ignored_idna_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool idna_to_ascii(std::string_view domain, std::string& out) {
    const UIDNA* idna = uts46();
    if (idna == nullptr)
        return false;
    out.resize(domain.size() * 2 + 32);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t len =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(len));
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~k_ignored_idna_errors) != 0)
            return false;
        out.resize(static_cast<std::size_t>(len));
        return true;
    }
    return false;
}

// Whether some dot-separated label starts with "xn--" in any case.
bool has_ace_label(std::string_view s) {
    std::size_t i = 0;
    while (i + 4 <= s.size()) {
        if ((s[i] | 0x20) == 'x' && (s[i + 1] | 0x20) == 'n' && s[i + 2] == '-' && s[i + 3] == '-')
            return true;
        std::size_t dot = s.find('.', i);
        if (dot == std::string_view::npos)
            return false;
        i = dot + 1;
    }
    return false;
}

bool parse_domain(std::string_view input, std::string& out, HostKind& kind) {
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded.reserve(input.size());
        append_percent_decoded(decoded, input);
        domain = decoded;
    }
    // One pass lower-cases, checks for forbidden bytes and spots non-ASCII text.
    out.resize(domain.size());
    unsigned char high = 0;
    bool forbidden = false;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const auto c = static_cast<unsigned char>(domain[i]);
        high |= c;
        forbidden |= k_forbidden_domain[c];
        out[i] = ascii_lower(static_cast<char>(c));
    }
    const bool ascii = (high & 0x80) == 0;
    if (ascii && !has_ace_label(domain)) {
        if (forbidden)
            return false;
    } else {
        std::string fixed;
        if (!ascii && !is_valid_utf8(domain)) {
            append_utf8_with_replacement(fixed, domain);
            domain = fixed;
        }
        if (!idna_to_ascii(domain, out))
            return false;
        for (char ch : out) {
            if (k_forbidden_domain[static_cast<unsigned char>(ch)])
                return false;
        }
    }
    if (out.empty())
        return false;
    if (ends_in_a_number(out)) {
        std::uint32_t address = 0;
        if (!parse_ipv4(out, address))
            return false;
        out.clear();
        serialize_ipv4(address, out);
        kind = HostKind::ipv4;
        return true;
    }
    kind = HostKind::domain;
    return true;
}

}  // namespace

bool parse_host(std::string_view input, bool opaque, std::string& out, HostKind& kind) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return false;
        std::array<std::uint16_t, 8> address{};
        if (!parse_ipv6(input.substr(1, input.size() - 2), address))
            return false;
        out.clear();
        serialize_ipv6(address, out);
        kind = HostKind::ipv6;
        return true;
    }
    if (opaque) {
        for (char ch : input) {
            if (is_forbidden_host_char(static_cast<unsigned char>(ch)))
                return false;
        }
        out.clear();
        append_percent_encoded(out, input, k_c0_control_set);
        kind = out.empty() ? HostKind::empty : HostKind::opaque;
        return true;
    }
    return parse_domain(input, out, kind);
}

}  // namespace nt::url::detail
