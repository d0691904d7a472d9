#include "records/base64.hpp"

#include <cstdint>

namespace nt::records {

namespace {

constexpr std::string_view k_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    const auto at = k_alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string encode_base64(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1)
            group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2)
            group |= bytes[i + 2];
        out.push_back(k_alphabet[(group >> 18) & 63]);
        out.push_back(k_alphabet[(group >> 12) & 63]);
        out.push_back(n > 1 ? k_alphabet[(group >> 6) & 63] : '=');
        out.push_back(n > 2 ? k_alphabet[group & 63] : '=');
    }
    return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
    auto out = decode_base64_explained(text);
    if (!out)
        return std::nullopt;
    return std::move(*out);
}

std::expected<std::string, std::string> decode_base64_explained(std::string_view text) {
    auto symbol_error = [&](std::string_view what, std::size_t at) {
        return std::unexpected(std::string(what) +
                               std::to_string(static_cast<unsigned char>(text[at])) +
                               ", offset " + std::to_string(at) + ".");
    };
    // Data characters run up to the first "="; from there on only "=" may follow.
    std::size_t data = text.find('=');
    if (data == std::string_view::npos)
        data = text.size();
    for (std::size_t i = 0; i < data; ++i)
        if (base64_value(text[i]) < 0)
            return symbol_error("Invalid symbol ", i);
    for (std::size_t i = data; i < text.size(); ++i)
        if (text[i] != '=')
            return symbol_error("Invalid symbol ", data);
    if (data % 4 == 1)
        return std::unexpected("Invalid input length: " + std::to_string(data));
    const std::size_t padding = text.size() - data;
    if (padding != (4 - data % 4) % 4)
        return std::unexpected(std::string("Invalid padding"));
    if (data % 4 != 0) {
        const int unused_mask = data % 4 == 2 ? 0x0f : 0x03;
        if (base64_value(text[data - 1]) & unused_mask)
            return symbol_error("Invalid last symbol ", data - 1);
    }
    std::string out;
    out.reserve(data / 4 * 3 + 2);
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data; ++i) {
        group = (group << 6) | static_cast<std::uint32_t>(base64_value(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((group >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace nt::records
