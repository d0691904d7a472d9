#include "core/url/form_urlencoded.hpp"

#include "core/url/percent.hpp"

namespace nt::url {

namespace {

void decode_piece(std::string_view raw, std::string& out, std::string& scratch) {
    std::string_view src = raw;
    std::string spaced;
    if (raw.find('+') != std::string_view::npos) {
        // Only a literal "+" is a space; one written "%2B" stays a plus sign.
        spaced.assign(raw);
        for (char& ch : spaced) {
            if (ch == '+')
                ch = ' ';
        }
        src = spaced;
    }
    if (src.find('%') != std::string_view::npos) {
        scratch.clear();
        detail::append_percent_decoded(scratch, src);
        src = scratch;
    }
    if (detail::is_valid_utf8(src)) {
        out.assign(src);
    } else {
        detail::append_utf8_with_replacement(out, src);
    }
}

}  // namespace

std::vector<FormPair> form_urlencoded_parse(std::string_view bytes) {
    std::vector<FormPair> out;
    std::string scratch;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t amp = bytes.find('&', start);
        std::size_t end = amp == std::string_view::npos ? bytes.size() : amp;
        std::string_view piece = bytes.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            FormPair& pair = out.emplace_back();
            decode_piece(name, pair.first, scratch);
            decode_piece(value, pair.second, scratch);
        }
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return out;
}

void form_urlencoded_byte_serialize(std::string_view bytes, std::string& out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += '+';
        } else if (detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '*' || c == '-' ||
                   c == '.' || c == '_') {
            out += ch;
        } else {
            const char esc[3] = {'%', hex[c >> 4], hex[c & 15]};
            out.append(esc, 3);
        }
    }
}

std::string form_urlencoded_serialize(const std::vector<FormPair>& pairs) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first)
            out += '&';
        first = false;
        form_urlencoded_byte_serialize(name, out);
        out += '=';
        form_urlencoded_byte_serialize(value, out);
    }
    return out;
}

}  // namespace nt::url
