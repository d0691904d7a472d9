/*
 * Decodes and encodes UTF-8 one sequence at a time. decode_next is the core: is_valid and to_valid
 * walk a text by adding each returned length, which is at least 1, to the offset, so both loops
 * end. append_scalar goes the other way, and to_valid uses it to write the replacement character.
 * Nothing is kept between calls.
 */
#include "core/utf8.hpp"

namespace nt::utf8 {

namespace {

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

Decoded decode_next(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(0);
    if (b0 < 0x80)
        return {b0, 1, true};

    // The allowed range of the second byte narrows for E0, ED, F0 and F4 so that overlong
    // forms, surrogates and values above U+10FFFF are refused at the earliest byte.
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    // C0 and C1 are left out because they could only begin overlong forms; they end in the last
    // branch, as stray continuation bytes do.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        value = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {k_replacement, 1, false};
    }

    // E2 82 AC builds up as 0x02, then 0x82, then 0x20AC, six bits joining with each byte.
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= left)
            return {k_replacement, i, false};
        const unsigned char b = byte(i);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        // The length leaves out the offending byte, so the next call starts on it: in E2 41 the
        // letter A survives.
        if (!ok)
            return {k_replacement, i, false};
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need, true};
}

void append_scalar(std::string& out, char32_t c) {
    // This has to come first: the branches below would encode a surrogate as three ordinary bytes.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = k_replacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_next(text, pos);
        if (!d.valid)
            return false;
        pos += d.length;
    }
    return true;
}

std::string to_valid(std::string_view text) {
    std::string out;
    // Only a first guess: a lone FF byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_next(text, pos);
        if (d.valid) {
            out.append(text.substr(pos, d.length));
        } else {
            append_scalar(out, k_replacement);
        }
        pos += d.length;
    }
    return out;
}

}  // namespace nt::utf8
