#include "store/text_match.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace nt::store {

namespace {

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: most of what is searched is ASCII.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0)
            return false;
    }
    return true;
}

void append_utf8(std::string& out, UChar32 c) {
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, c);
    out.append(buf, static_cast<std::size_t>(len));
}

// Full case mapping of one code point (lower or upper), as code points.
std::u32string map_case(UChar32 c, bool upper) {
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, c);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = upper ? u_strToUpper(dst, 8, src, src_len, "", &status)
                            : u_strToLower(dst, 8, src, src_len, "", &status);
    std::u32string out;
    if (U_FAILURE(status)) {
        out.push_back(static_cast<char32_t>(c));
        return out;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 m;
        U16_NEXT(dst, i, n, m);
        out.push_back(static_cast<char32_t>(m));
    }
    return out;
}

constexpr UChar32 k_small_io = 0x0451;     // ё
constexpr UChar32 k_small_ie = 0x0435;     // е
constexpr UChar32 k_capital_io = 0x0401;   // Ё
constexpr UChar32 k_final_sigma = 0x03C2;  // ς
constexpr UChar32 k_small_sigma = 0x03C3;  // σ

void append_folded(std::string& out, UChar32 c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    for (char32_t m : map_case(c, false)) {
        UChar32 f = static_cast<UChar32>(m);
        if (f == k_small_io)
            f = k_small_ie;
        if (f == k_final_sigma)
            f = k_small_sigma;
        append_utf8(out, f);
    }
}

// Up to this length a needle is compared in place; a longer one against a lower-cased copy
// of the text.
constexpr std::size_t k_longest_needle_in_place = 16;

// Whether `text` holds `needle` (ASCII, letters in lower case) with ASCII letters in
// either case: for such a query the same as looking for each of its case variants, in one
// pass.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view needle) {
    if (needle.empty())
        return true;
    if (needle.size() > k_longest_needle_in_place) {
        if (needle.size() > text.size())
            return false;
        // Without letters the case of the text does not matter (a line of dashes).
        if (std::none_of(needle.begin(), needle.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            return holds_bytes(text, needle);
        std::string lowered(text);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        return holds_bytes(lowered, needle);
    }
    const auto same = [](unsigned char t, unsigned char q) {
        return q >= 'a' && q <= 'z' ? (t | 0x20) == q : t == q;
    };
    const auto first = static_cast<unsigned char>(needle[0]);
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (!same(static_cast<unsigned char>(text[i]), first))
            continue;
        std::size_t k = 1;
        while (k < needle.size() &&
               same(static_cast<unsigned char>(text[i + k]), static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == needle.size())
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> fold_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto n = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            const char c = static_cast<char>(p[i++]);
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0)
            return std::nullopt;
        append_folded(out, c);
    }
    return out;
}

std::optional<TextMatcher> TextMatcher::build(std::string_view query) {
    auto folded = fold_text(query);
    if (!folded)
        return std::nullopt;
    TextMatcher m;
    m.folded_ = std::move(*folded);

    std::vector<std::string> variants{std::string()};
    const auto* p = reinterpret_cast<const uint8_t*>(m.folded_.data());
    const auto n = static_cast<int32_t>(m.folded_.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        std::vector<UChar32> alternatives{c};
        const std::u32string upper = map_case(c, true);
        if (upper.size() != 1)
            return m;  // no one-to-one case pair: folded path
        const auto u = static_cast<UChar32>(upper[0]);
        if (u != c) {
            const std::u32string back = map_case(u, false);
            if (back.size() != 1 || static_cast<UChar32>(back[0]) != c)
                return m;
            alternatives.push_back(u);
        }
        if (c == k_small_sigma)
            alternatives.push_back(k_final_sigma);
        if (c == k_small_ie) {
            alternatives.push_back(k_small_io);
            alternatives.push_back(k_capital_io);
        }
        if (alternatives.size() * variants.size() > k_max_match_variants)
            return m;
        std::vector<std::string> next;
        next.reserve(alternatives.size() * variants.size());
        for (const auto& v : variants) {
            for (UChar32 a : alternatives) {
                std::string s = v;
                append_utf8(s, a);
                next.push_back(std::move(s));
            }
        }
        variants = std::move(next);
    }
    m.variants_ = std::move(variants);
    m.ascii_ = std::all_of(m.folded_.begin(), m.folded_.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return m;
}

std::optional<bool> TextMatcher::matches(std::string_view text) const {
    if (!variants_.empty()) {
        if (!valid_utf8(text))
            return std::nullopt;
        if (ascii_)
            return contains_ignoring_ascii_case(text, folded_);
        for (const auto& v : variants_)
            if (holds_bytes(text, v))
                return true;
        return false;
    }
    auto folded = fold_text(text);
    if (!folded)
        return std::nullopt;
    return holds_bytes(*folded, folded_);
}

bool holds_bytes(std::string_view text, std::string_view needle) {
    if (needle.empty())
        return true;
    return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace nt::store
