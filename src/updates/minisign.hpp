#pragma once

// Checking minisign signatures with libsodium. A public key file is an untrusted comment
// line and the base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature
// file is an untrusted comment line, the base64 of the algorithm ("Ed": the signature
// covers the file itself; "ED": it covers the file's BLAKE2b-512 hash), the key id and the
// 64-byte signature, then "trusted comment: " with its text, then the base64 of the global
// signature over the signature bytes followed by the trusted comment text.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nt::updates {

struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

enum class SignatureProblem : std::uint8_t {
    // The text is not a signature file (lines, base64, lengths, algorithm).
    unreadable,
    // Made with another key than the one we trust.
    wrong_key,
    // The file does not match the signature.
    file_mismatch,
    // The trusted comment was changed after signing.
    comment_mismatch,
};

struct SignatureError {
    SignatureProblem problem;
    std::string message;
};

// Strict standard base64 (with padding, no white space); nothing when it does not decode.
std::optional<std::string> decode_base64(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, last byte first.
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

// Reads a public key given as the file's text, or as the base64 of the file's text (the
// form kept in the build settings). The error is a description.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Checks the signature file's text against the data; answers the trusted comment, which
// can be believed only after this check.
std::expected<std::string, SignatureError> verify_minisign(const MinisignPublicKey& key,
                                                           std::string_view signature_file,
                                                           std::string_view data);

// The value of a "name:value" field in a tab-separated trusted comment; nothing when no
// field has that name.
std::optional<std::string_view> trusted_comment_field(std::string_view comment,
                                                      std::string_view name);

}  // namespace nt::updates
