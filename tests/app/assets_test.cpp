/*
 * Checks the embedded frontend table twice: against the build's output on disk, then against a
 * small hand-made table with damaged entries. The served page names the script bundle, and that
 * name feeds both the path cases and the policy hash. The files in the dist folder are the
 * reference for paths and bytes, so they must come from the same build as the table linked into
 * the test. Hashes and compressed streams are made here directly with OpenSSL and Brotli, which
 * keeps the expected values independent of the code under test.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace nt::app {
namespace {

namespace fs = std::filesystem;

// The build must define NT_BINARY_DIR as a path string.
const fs::path k_dist = fs::path(NT_BINARY_DIR) / "frontend-dist";

// Binary mode keeps the bytes exact for hashing and comparison. A file that cannot be opened gives
// an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// A SHA-256 digest is 32 bytes, which becomes 44 base64 characters with padding. EVP_EncodeBlock
// also writes a closing NUL, so 45 of the 64 bytes are used; the returned length leaves the NUL
// out.
std::string sha256_base64(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char text[64];
    const int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(text), n);
}

std::string brotli(std::string_view bytes) {
    // The bound from BrotliEncoderMaxCompressedSize holds for quality 2 and up, so the 5 used
    // below fits. The size variable goes in as the capacity and comes back as the length written,
    // which is why the string is cut afterwards.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// The script bundle the page loads (its name carries a content hash). The build has other
// scripts too, loaded by that one when needed (each language's table), so the page says which.
std::string bundle_path() {
    const auto page = serve_asset("/index.html");
    if (!page)
        return {};
    // The match holds iterators into the page body, so the name is copied out as a string before
    // the page goes away. An empty result means either no page or no matching script tag.
    std::smatch found;
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string; hence the "re" delimiter.
    static const std::regex module_script(
        R"re(<script type="module"[^>]* src="(/assets/[^"]+\.js)")re");
    return std::regex_search(page->body, found, module_script) ? found[1].str() : std::string();
}

TEST(EmbeddedAssets, RequestPathsResolveToTheirFileOrThePage) {
    const std::string bundle = bundle_path();
    // An empty name would turn the bundle row into a second empty request that expects an empty
    // path.
    ASSERT_FALSE(bundle.empty());
    const struct {
        std::string request;
        std::string answered;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/library/inbox", "/index.html"},
        {"/assets", "/index.html"},
        {"/assets/", "/index.html"},
        {"/assets/missing.js", "/index.html"},
        {bundle, bundle},
        {bundle + "?v=2", bundle},
        {bundle + "#top", bundle},
    };
    // A path that names no entry falls back to the page, even under /assets/, and a query or
    // fragment is dropped before the lookup. "/index" would give the page by fallback too, so the
    // ".html" rule is shown separately with the small table.
    for (const auto& c : cases) {
        const auto* asset = embedded_assets().resolve(c.request);
        ASSERT_NE(asset, nullptr) << c.request;
        EXPECT_EQ(asset->path, c.answered) << c.request;
    }
}

TEST(EmbeddedAssets, TableHoldsEveryBuiltFileAndDecompressesToItsBytes) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(k_dist)) {
        if (item.is_regular_file()) {
            files["/" + fs::relative(item.path(), k_dist).generic_string()] =
                read_file(item.path());
        }
    }
    // Guards against an empty dist folder, where an empty table would match it and pass.
    ASSERT_FALSE(files.empty());
    std::vector<std::string> keys;
    for (const auto& entry : embedded_assets().entries()) {
        keys.emplace_back(entry.path);
        const auto found = files.find(std::string(entry.path));
        ASSERT_NE(found, files.end()) << entry.path;
        const auto bytes = decompress_asset(entry);
        // The error is read only when the check fails; a result that holds a value has no error to
        // print.
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(*bytes, found->second) << entry.path;
    }
    // The loop shows that table entries exist on disk; the equal counts catch a built file that
    // the table lacks.
    EXPECT_EQ(keys.size(), files.size());
    EXPECT_TRUE(std::ranges::is_sorted(keys));
}

TEST(EmbeddedAssets, PageLoadsOnlyFilesOfTheTable) {
    const auto page = serve_asset("/");
    ASSERT_TRUE(page.has_value());
    // The two literals join into one pattern that wants the script before the stylesheet, both
    // inside the head. [\s\S] is used because a dot does not match line breaks in this regex
    // grammar.
    const std::regex module_script(
        R"re(<head>[\s\S]*<script type="module" crossorigin src="/assets/[^"]+\.js"></script>)re"
        R"re([\s\S]*<link rel="stylesheet" crossorigin href="/assets/[^"]+\.css">[\s\S]*</head>)re");
    EXPECT_TRUE(std::regex_search(page->body, module_script)) << page->body;
    EXPECT_NE(page->body.find(R"(<body>)"), std::string::npos);
    EXPECT_NE(page->body.find(R"(<div id="root"></div>)"), std::string::npos);

    const std::regex reference(R"re((?:src|href)="([^"]+)")re");
    int references = 0;
    for (std::sregex_iterator it(page->body.begin(), page->body.end(), reference), end; it != end;
         ++it) {
        ++references;
        EXPECT_NE(embedded_assets().find((*it)[1].str()), nullptr) << (*it)[1].str();
    }
    // One script and one stylesheet. Another src or href in the page, such as an icon or a
    // preload, changes this count.
    EXPECT_EQ(references, 2);
}

TEST(EmbeddedAssets, PagePolicyAllowsExactlyTheBundleItLoads) {
    const std::string bundle = bundle_path();
    // The hash covers the uncompressed file. The leading slash must go, because joining an
    // absolute path would replace k_dist; substr(1) also throws if no bundle was found.
    const std::string hash = "'sha256-" + sha256_base64(read_file(k_dist / bundle.substr(1))) + "'";
    const auto hashes = embedded_assets().hashes_for("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], hash);

    // The policy is split where the hash goes, at the end of script-src. The page gets "script-src
    // 'self' 'sha256-...'; style-src 'self'", while the bundle's own response has no hash.
    const std::string base_before =
        "base-uri 'none'; connect-src 'self'; default-src 'self'; "
        "font-src 'self'; form-action 'none'; frame-ancestors 'none'; "
        "frame-src 'none'; img-src 'self' data: ntimg: https:; "
        "object-src 'none'; script-src 'self'";
    const std::string base_after = "; style-src 'self'";
    EXPECT_EQ(content_policy_for("/index.html"), base_before + " " + hash + base_after);
    EXPECT_EQ(content_policy_for(bundle), base_before + base_after);
    // An unknown path is answered with the page, so it must carry the page's policy too.
    EXPECT_EQ(serve_asset("/unknown")->content_policy, content_policy_for("/index.html"));
}

TEST(EmbeddedAssets, ResponsesCarryScriptAndStyleMediaTypes) {
    for (const auto& entry : embedded_assets().entries()) {
        const auto response = serve_asset(entry.path);
        ASSERT_TRUE(response.has_value()) << entry.path;
        EXPECT_EQ(response->path, entry.path);
        if (entry.path.ends_with(".js")) {
            EXPECT_EQ(response->media_type, "text/javascript");
        } else if (entry.path.ends_with(".css")) {
            EXPECT_EQ(response->media_type, "text/css");
        }
    }
}

TEST(MediaType, FollowsExtensionForTextAndContentForFonts) {
    const struct {
        std::string_view path;
        std::string_view body;
        std::string_view type;
    } cases[] = {
        {"/index.html", "<!doctype html>", "text/html; charset=utf-8"},
        {"/INDEX.HTML", "", "text/html; charset=utf-8"},
        {"/assets/index-abc.css", "", "text/css"},
        {"/assets/index-abc.js", "", "text/javascript"},
        {"/assets/onest-latin-wght-normal-abc.woff2", "wOF2\x00\x01", "font/woff2"},
        {"/assets/font-without-extension", "wOF2rest", "font/woff2"},
        {"/assets/fake.woff2", "wOFFrest", "application/octet-stream"},
        {"/assets/data.bin", "", "application/octet-stream"},
        {"/assets/a.js.map", "{}", "application/octet-stream"},
    };
    // Only the last extension counts, in either case, so "a.js.map" is not a script. Fonts go by
    // the leading "wOF2" and not by name. The first font body is cut at its NUL when it becomes a
    // string_view, which leaves just those four bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(media_type_for(c.path, c.body), c.type) << c.path;
    }
}

// A table of our own, for the cases the real build cannot show.
class SmallTable : public ::testing::Test {
  protected:
    // These streams must stay above entries_, since members are initialized in declaration order
    // and the entries read them.
    std::string page_ = brotli("<p>a</p>");
    std::string docs_ = brotli("docs");
    std::string style_ = brotli("p{}");
    // The number is the size after decompression: 8 for "<p>a</p>", 4 for "docs". "/short.css"
    // claims 99 for a 3-byte text, and "/broken.css" has bytes that do not decode. The paths are
    // kept in sorted order, as is checked for the built table.
    EmbeddedAsset entries_[4] = {
        {"/a.html", page_, 8},
        {"/broken.css", "not a brotli stream", 3},
        {"/docs/index.html", docs_, 4},
        {"/short.css", style_, 99},
    };
    AssetTable table_{entries_, {}};
};

TEST_F(SmallTable, WithoutAPageUnknownPathsAreNotFound) {
    const struct {
        std::string_view request;
        std::string_view answered;  // empty: not found
    } cases[] = {
        {"/a", "/a.html"},
        {"/a.html", "/a.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/", ""},
        {"/nothing", ""},
        {"/A.html", ""},
    };
    // A path may leave out ".html" or "/index.html", with or without a closing slash, but letter
    // case must match. With no "/index.html" entry there is nothing to fall back to, so resolve
    // gives null.
    for (const auto& c : cases) {
        const auto* asset = table_.resolve(c.request);
        EXPECT_EQ(asset ? asset->path : "", c.answered) << c.request;
    }
    EXPECT_EQ(serve_asset(table_, "/nothing").error(), AssetFailure::not_found);
}

TEST_F(SmallTable, DamagedOrMisSizedStreamsAreNotServed) {
    const auto page = serve_asset(table_, "/a");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->body, "<p>a</p>");
    EXPECT_EQ(page->content_policy, content_policy_for(table_, "/a.html"));
    // The first stream fails to decode; the second decodes, but to 3 bytes instead of 99. Both
    // give the same failure.
    EXPECT_EQ(serve_asset(table_, "/broken.css").error(), AssetFailure::damaged);
    EXPECT_EQ(serve_asset(table_, "/short.css").error(), AssetFailure::damaged);
}

}  // namespace
}  // namespace nt::app
