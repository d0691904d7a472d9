#include "core/url/percent.hpp"

namespace nt::url::detail {

namespace {

constexpr char k_hex_upper[] = "0123456789ABCDEF";
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence that starts at in[i] (i < in.size(), in[i] >= 0x80),
// or 0 when it is invalid; `bad_end` then receives the end of the maximal invalid subpart.
std::size_t utf8_sequence(std::string_view in, std::size_t i, std::size_t& bad_end) {
    auto b = static_cast<unsigned char>(in[i]);
    std::size_t need;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0)
            lower = 0xA0;
        if (b == 0xED)
            upper = 0x9F;
        need = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0)
            lower = 0x90;
        if (b == 0xF4)
            upper = 0x8F;
        need = 3;
    } else {
        bad_end = i + 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= in.size()) {
            bad_end = j;
            return 0;
        }
        auto c = static_cast<unsigned char>(in[j]);
        if (c < lower || c > upper) {
            // The offending byte starts the next sequence.
            bad_end = j;
            return 0;
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return need + 1;
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view in, const EncodeSet& set) {
    const char* p = in.data();
    const char* end = p + in.size();
    while (p < end) {
        const char* run = p;
        while (p < end && !set.contains(static_cast<unsigned char>(*p)))
            ++p;
        if (p != run)
            out.append(run, static_cast<std::size_t>(p - run));
        while (p < end && set.contains(static_cast<unsigned char>(*p))) {
            auto c = static_cast<unsigned char>(*p++);
            const char esc[3] = {'%', k_hex_upper[c >> 4], k_hex_upper[c & 15]};
            out.append(esc, 3);
        }
    }
}

void append_percent_decoded(std::string& out, std::string_view in) {
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        std::size_t pct = in.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(in.substr(i));
            return;
        }
        out.append(in.substr(i, pct - i));
        if (pct + 2 < n && is_ascii_hex_digit(in[pct + 1]) && is_ascii_hex_digit(in[pct + 2])) {
            out += static_cast<char>(hex_value(in[pct + 1]) * 16 + hex_value(in[pct + 2]));
            i = pct + 3;
        } else {
            out += '%';
            i = pct + 1;
        }
    }
}

bool is_valid_utf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        if (static_cast<unsigned char>(in[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad_end = 0;
        std::size_t len = utf8_sequence(in, i, bad_end);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

void append_utf8_with_replacement(std::string& out, std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t run = i;
        while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80)
            ++i;
        out.append(in.substr(run, i - run));
        if (i >= in.size())
            break;
        std::size_t bad_end = 0;
        std::size_t len = utf8_sequence(in, i, bad_end);
        if (len != 0) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append(k_replacement);
            i = bad_end;
        }
    }
}

}  // namespace nt::url::detail
