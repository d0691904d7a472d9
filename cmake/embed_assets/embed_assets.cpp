// Build-time program: turns the front end's build folder into a C++ source holding the asset
// table (Brotli-compressed files keyed by their absolute path) and the script hashes that each
// page's content policy must allow.
//
//   embed_assets <build folder> <output .cpp> [brotli quality]

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure("cannot read " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string compress(const std::string& bytes, int quality, BrotliEncoderMode mode) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t out_size = out.size();
    if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
        throw Failure("Brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

std::string sha256_policy_source(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), n) + "'";
}

// The attributes of every <script> start tag in an HTML text. The pages are the front-end
// build's own output, so a small tag scanner is enough.
std::vector<std::map<std::string, std::string>> script_tags(std::string_view html) {
    std::vector<std::map<std::string, std::string>> tags;
    const std::string low = lower(html);
    std::size_t at = 0;
    while ((at = low.find("<script", at)) != std::string::npos) {
        std::size_t i = at + 7;
        at = i;
        if (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) &&
            html[i] != '>') {
            continue;
        }
        std::map<std::string, std::string> attributes;
        auto skip_space = [&] {
            while (i < html.size() && std::isspace(static_cast<unsigned char>(html[i]))) {
                ++i;
            }
        };
        for (;;) {
            skip_space();
            if (i >= html.size() || html[i] == '>' || html[i] == '/') {
                break;
            }
            const std::size_t name_start = i;
            while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) &&
                   html[i] != '=' && html[i] != '>' && html[i] != '/') {
                ++i;
            }
            std::string name = lower(html.substr(name_start, i - name_start));
            std::string value;
            skip_space();
            if (i < html.size() && html[i] == '=') {
                ++i;
                skip_space();
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    const char quote = html[i++];
                    const std::size_t end = html.find(quote, i);
                    if (end == std::string_view::npos) {
                        throw Failure("unterminated attribute value in a script tag");
                    }
                    value = html.substr(i, end - i);
                    i = end + 1;
                } else {
                    const std::size_t value_start = i;
                    while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) &&
                           html[i] != '>') {
                        ++i;
                    }
                    value = html.substr(value_start, i - value_start);
                }
            }
            attributes.emplace(std::move(name), std::move(value));
        }
        tags.push_back(std::move(attributes));
    }
    return tags;
}

// The table key of a script the page at page_key loads; only files of the build itself can
// be embedded and hashed.
std::string script_key(const std::string& page_key, std::string src) {
    src = src.substr(0, src.find_first_of("?#"));
    if (src.find(':') != std::string::npos || src.starts_with("//")) {
        throw Failure(page_key + " loads a script from elsewhere: " + src);
    }
    if (src.starts_with("/")) {
        return fs::path(src).lexically_normal().generic_string();
    }
    const std::string folder = page_key.substr(0, page_key.rfind('/') + 1);
    return fs::path(folder + src).lexically_normal().generic_string();
}

void write_literal(std::ostream& out, std::string_view bytes) {
    static constexpr std::size_t k_line = 96;
    std::string line;
    out << "    \"";
    std::size_t width = 0;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '\\' && c != '"' && c != '?') {
            out << c;
            ++width;
        } else {
            // Octal escapes end after three digits, so a following digit stays a character.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", u);
            out << escape;
            width += 4;
        }
        if (width >= k_line) {
            out << "\"\n    \"";
            width = 0;
        }
    }
    out << "\"";
}

struct Entry {
    std::string compressed;
    std::size_t size = 0;
    std::vector<std::string> hashes;
};

int run(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: embed_assets <build folder> <output .cpp> [brotli quality]\n";
        return 2;
    }
    const fs::path dist = argv[1];
    const fs::path output = argv[2];
    const int quality = argc == 4 ? std::stoi(argv[3]) : BROTLI_MAX_QUALITY;
    if (!fs::is_regular_file(dist / "index.html")) {
        throw Failure("no index.html in " + dist.string());
    }

    std::map<std::string, Entry> entries;
    std::map<std::string, std::string> raw;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) {
            continue;
        }
        const std::string key = "/" + fs::relative(item.path(), dist).generic_string();
        raw[key] = read_file(item.path());
    }
    std::size_t total_raw = 0;
    std::size_t total_stored = 0;
    for (const auto& [key, bytes] : raw) {
        const BrotliEncoderMode mode =
            ends_with_ci(key, ".woff2") ? BROTLI_MODE_FONT
            : ends_with_ci(key, ".html") || ends_with_ci(key, ".js") || ends_with_ci(key, ".css")
                ? BROTLI_MODE_TEXT
                : BROTLI_MODE_GENERIC;
        Entry& entry = entries[key];
        entry.compressed = compress(bytes, quality, mode);
        entry.size = bytes.size();
        total_raw += bytes.size();
        total_stored += entry.compressed.size();
        if (!ends_with_ci(key, ".html")) {
            continue;
        }
        for (const auto& tag : script_tags(bytes)) {
            const auto type = tag.find("type");
            const auto src = tag.find("src");
            if (type == tag.end() || lower(type->second) != "module" || src == tag.end()) {
                continue;
            }
            const std::string script = script_key(key, src->second);
            const auto found = raw.find(script);
            if (found == raw.end()) {
                throw Failure(key + " loads " + script + ", which the build does not contain");
            }
            entry.hashes.push_back(sha256_policy_source(found->second));
        }
    }

    std::ostringstream out;
    out << "// Generated by embed_assets from the front end's build folder. Do not edit.\n"
           "#include \"app/embedded_assets.hpp\"\n\n"
           "namespace nt::app {\nnamespace {\n\n";
    std::size_t index = 0;
    for (const auto& [key, entry] : entries) {
        out << "// " << key << "\nconstexpr char k_data_" << index << "[] =\n";
        write_literal(out, entry.compressed);
        out << ";\n";
        if (!entry.hashes.empty()) {
            out << "constexpr std::string_view k_hashes_" << index << "[] = {";
            for (const auto& hash : entry.hashes) {
                out << "\"" << hash << "\", ";
            }
            out << "};\n";
        }
        out << "\n";
        ++index;
    }
    out << "// Sorted by path.\nconstexpr EmbeddedAsset k_assets[] = {\n";
    index = 0;
    for (const auto& [key, entry] : entries) {
        out << "    {\"" << key << "\", {k_data_" << index << ", sizeof k_data_" << index
            << " - 1}, " << entry.size << "},\n";
        ++index;
    }
    out << "};\n\n";
    const bool any_hashes =
        std::ranges::any_of(entries, [](const auto& item) { return !item.second.hashes.empty(); });
    if (any_hashes) {
        out << "// Sorted by path.\nconstexpr PageHashes k_page_hashes[] = {\n";
        index = 0;
        for (const auto& [key, entry] : entries) {
            if (!entry.hashes.empty()) {
                out << "    {\"" << key << "\", k_hashes_" << index << "},\n";
            }
            ++index;
        }
        out << "};\n\n";
    }
    out << "}  // namespace\n\n"
           "std::span<const EmbeddedAsset> embedded_asset_entries() { return k_assets; }\n"
           "std::span<const PageHashes> embedded_page_hashes() { return "
        << (any_hashes ? "k_page_hashes" : "{}") << "; }\n\n}  // namespace nt::app\n";

    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) {
            throw Failure("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, output);
    std::cout << "embed_assets: " << entries.size() << " files, " << total_raw << " bytes, stored "
              << total_stored << " bytes (Brotli quality " << quality << ")\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "embed_assets: " << error.what() << "\n";
        return 1;
    }
}
