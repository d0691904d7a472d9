/*
 * Gives the update tests key pairs and signatures from the minisign program, plus a base64 encoder
 * for wrapping them. A test first fills a KeyPair with make_key_pair, then passes it to sign_file;
 * both run the program and append its output settings to a log path beside the files.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/https_server.hpp"

namespace nt::updates::test_support {

namespace fs = std::filesystem;

// A minisign key pair made with the real minisign tool, without a password.
struct KeyPair {
    fs::path public_file;
    fs::path secret_file;
};

inline bool make_key_pair(const fs::path& dir, std::string_view name, KeyPair& out) {
    // The paths are set before the tool runs, so out is filled in even when the result is false.
    // Pairs in the same directory need different names.
    out = {dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
    return nt::test::run_program(
        {"minisign", "-G", "-W", "-p", out.public_file.string(), "-s", out.secret_file.string()},
        dir / "minisign.log");
}

// Signs file with the tool and answers the signature file's text (empty on failure).
inline std::string sign_file(const KeyPair& key, const fs::path& file, std::string_view comment,
                             bool legacy = false) {
    // The signature lands beside the signed file under one fixed name, so a second call for that
    // file replaces it. Callers work with the returned text instead.
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv{"minisign", "-S"};
    if (legacy)
        argv.push_back("-l");
    argv.insert(argv.end(), {"-s", key.secret_file.string(), "-m", file.string(), "-x",
                             sig.string(), "-t", std::string(comment)});
    if (!nt::test::run_program(argv, file.parent_path() / "minisign.log"))
        return {};
    return nt::test::read_file(sig);
}

inline std::string base64(std::string_view bytes) {
    static constexpr char k_digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up from turning negative and setting higher bits. "Man"
        // gives 0x4D616E, cut into 19, 22, 5 and 46, which is "TWFu".
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(k_digits[(n >> shift) & 63]);
    }
    // One or two bytes are left over and padded to four characters. For "hello" the rest is "lo",
    // giving "bG8="; a single "M" gives "TQ==". Empty input gives an empty string.
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(k_digits[(n >> 18) & 63]);
        out.push_back(k_digits[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? k_digits[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace nt::updates::test_support
