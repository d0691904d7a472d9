/*
 * Prepares what the test host needs to serve the front end's page with two extra inline scripts: a
 * random token for the run, the bridge script carrying it, the page with the scripts inserted and
 * a content policy that admits them. inject_scripts and policy_with_scripts must be given the same
 * two texts, because a browser hashes what stands between the tags and runs it only when the
 * policy names that hash. same_token then checks a given token against the expected one.
 */
#include "page.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "testhost_shim_text.hpp"

namespace nt::testhost {

namespace {

constexpr std::string_view k_token_placeholder = "%%NORAL_TESTHOST_TOKEN%%";

void fill_random(unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so each
        // round asks only for the rest. Any other failure ends the process, so no token is ever
        // made from unfilled bytes.
        const ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::fputs("noraltac-testhost: no random bytes for the run token\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

// The directives of a policy text, split at ';' and trimmed.
std::vector<std::string> directives_of(std::string_view policy) {
    std::vector<std::string> out;
    while (!policy.empty()) {
        const auto end = policy.find(';');
        std::string_view part = policy.substr(0, end);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ')
            part.remove_suffix(1);
        if (!part.empty())
            out.emplace_back(part);
        // The last directive has no ';' after it. Going on would compute npos + 1, which wraps to
        // 0, so nothing would be removed and the loop would never end.
        if (end == std::string_view::npos)
            break;
        policy.remove_prefix(end + 1);
    }
    return out;
}

// The name must be followed by a space or the end: "script-src" matches "script-src 'self'" but
// not "script-src-elem 'self'", where the next character is '-'.
bool has_name(std::string_view directive, std::string_view name) {
    return directive.starts_with(name) &&
           (directive.size() == name.size() || directive[name.size()] == ' ');
}

}  // namespace

std::string new_run_token() {
    std::array<unsigned char, 16> bytes{};
    fill_random(bytes.data(), bytes.size());
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += k_hex[b >> 4];
        token += k_hex[b & 0x0f];
    }
    return token;
}

bool same_token(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}

std::string shim_script(std::string_view token) {
    std::string script(k_testhost_shim_text);
    if (const auto at = script.find(k_token_placeholder); at != std::string::npos)
        script.replace(at, k_token_placeholder.size(), token);
    return script;
}

std::string script_hash_source(std::string_view script) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    EVP_Digest(script.data(), script.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    // The 32 digest bytes fill 11 groups of three, so the text takes 4 * 11 = 44 characters, plus
    // the terminating NUL that EVP_EncodeBlock also writes. It returns 44, which keeps the NUL out
    // of the string.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
    const int n = EVP_EncodeBlock(base64.data(), digest.data(), SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), n) + "'";
}

std::string inject_scripts(std::string_view html, std::string_view first_script,
                           std::string_view second_script) {
    std::string scripts;
    for (const auto script : {first_script, second_script}) {
        scripts += "<script>";
        scripts += script;
        scripts += "</script>";
    }
    auto at = html.find("<script");
    if (at == std::string_view::npos)
        at = html.find("</head>");
    if (at == std::string_view::npos)
        at = 0;
    std::string page;
    page.reserve(html.size() + scripts.size());
    page += html.substr(0, at);
    page += scripts;
    page += html.substr(at);
    return page;
}

std::string policy_with_scripts(std::string_view policy, std::string_view first_script,
                                std::string_view second_script) {
    auto directives = directives_of(policy);
    const std::string hashes =
        script_hash_source(first_script) + " " + script_hash_source(second_script);
    bool script_src = false;
    bool connect_src = false;
    for (auto& directive : directives) {
        if (has_name(directive, "script-src")) {
            directive += " " + hashes;
            script_src = true;
        }
        connect_src = connect_src || has_name(directive, "connect-src");
    }
    // Without script-src a browser falls back to default-src. The new directive ends that
    // fallback, so it has to name 'self' for the page's own script files as well as the hashes.
    if (!script_src)
        directives.push_back("script-src 'self' " + hashes);
    if (!connect_src)
        directives.push_back("connect-src 'self'");
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty())
            out += "; ";
        out += directive;
    }
    return out;
}

}  // namespace nt::testhost
