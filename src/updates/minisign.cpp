#include "updates/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace nt::updates {

namespace {

constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

bool sodium_ready() {
    // Safe to call from several threads and more than once.
    return sodium_init() >= 0;
}

// The text's lines; a "\r" before a line break belongs to the break, and a final break
// makes no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

SignatureError unreadable(std::string message) {
    return {SignatureProblem::unreadable, std::move(message)};
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    if (!sodium_ready())
        return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = key_id.size(); i-- > 0;) {
        out.push_back(k_hex[key_id[i] >> 4]);
        out.push_back(k_hex[key_id[i] & 0xF]);
    }
    return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    std::string decoded;
    if (!text.starts_with(k_untrusted_prefix)) {
        auto d = decode_base64(text);
        if (!d)
            return std::unexpected("the public key is not base64 text");
        decoded = std::move(*d);
        text = decoded;
    }
    const auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(k_untrusted_prefix))
        return std::unexpected("the public key is not a minisign public key file");
    const auto raw = decode_base64(lines[1]);
    if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0)
        return std::unexpected("the public key line is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<std::string, SignatureError> verify_minisign(const MinisignPublicKey& key,
                                                           std::string_view signature_file,
                                                           std::string_view data) {
    if (!sodium_ready())
        return std::unexpected(unreadable("the signature library could not start"));
    const auto lines = lines_of(signature_file);
    if (lines.size() != 4 || !lines[0].starts_with(k_untrusted_prefix) ||
        !lines[2].starts_with(k_trusted_prefix)) {
        return std::unexpected(unreadable("the signature is not a minisign signature file"));
    }
    const auto sig = decode_base64(lines[1]);
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES)
        return std::unexpected(unreadable("the signature line cannot be decoded"));
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    const bool prehashed = algorithm == "ED";
    if (!prehashed && algorithm != "Ed")
        return std::unexpected(unreadable("the signature uses an unknown algorithm"));
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected(unreadable("the global signature cannot be decoded"));

    if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
        std::array<unsigned char, 8> id{};
        std::memcpy(id.data(), sig->data() + 2, id.size());
        return std::unexpected(SignatureError{SignatureProblem::wrong_key,
                                              "the signature was made with key " + key_id_text(id) +
                                                  ", not with the trusted key " +
                                                  key_id_text(key.key_id)});
    }

    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    bool file_ok = false;
    if (prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        file_ok = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data()) == 0;
    } else {
        file_ok = crypto_sign_verify_detached(signature,
                                              reinterpret_cast<const unsigned char*>(data.data()),
                                              data.size(), key.key.data()) == 0;
    }
    if (!file_ok) {
        return std::unexpected(SignatureError{SignatureProblem::file_mismatch,
                                              "the signature does not match the file"});
    }

    const std::string_view comment = lines[2].substr(k_trusted_prefix.size());
    std::string signed_part(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
    signed_part += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()),
                                    signed_part.size(), key.key.data()) != 0) {
        return std::unexpected(SignatureError{SignatureProblem::comment_mismatch,
                                              "the trusted comment does not match its signature"});
    }
    return std::string(comment);
}

std::optional<std::string_view> trusted_comment_field(std::string_view comment,
                                                      std::string_view name) {
    std::size_t start = 0;
    while (start <= comment.size()) {
        std::size_t end = comment.find('\t', start);
        if (end == std::string_view::npos)
            end = comment.size();
        const std::string_view field = comment.substr(start, end - start);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return field.substr(name.size() + 1);
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace nt::updates
