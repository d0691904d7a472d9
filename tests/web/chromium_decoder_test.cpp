// decode_page_text's decoders against Chromium's TextDecoder: the answers of
// tests/web_chromium/decoder_cases.mjs, one JSON line per label and byte sequence, named by
// NT_DECODER_CASES (the CTest test web.decoders_match_chromium makes the file). Skipped
// without it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "web/charset.hpp"

namespace nt::web {
namespace {

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(ChromiumDecoder, EveryLabelDecodesLikeChromium) {
    const char* path = std::getenv("NT_DECODER_CASES");
    if (path == nullptr)
        GTEST_SKIP() << "needs the answers of Chromium (NT_DECODER_CASES)";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::size_t cases = 0;
    std::map<std::string, std::size_t> differing;
    std::map<std::string, std::string> first_difference;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        const auto c = nlohmann::json::parse(line);
        const std::string label = c["label"];
        const auto encoding = encoding_for_label(label);
        ASSERT_TRUE(encoding.has_value()) << label;
        ++cases;
        if (c.contains("refused")) {
            // The API refuses the replacement encoding's labels; pages still decode with it.
            EXPECT_EQ(*encoding, Encoding::replacement) << label;
            continue;
        }
        const std::string bytes = from_hex(c["hex"].get<std::string>());
        const std::string expected = c["text"];
        const std::string got = decode_with(*encoding, bytes);
        if (got != expected) {
            const std::string name(encoding_name(*encoding));
            if (differing[name]++ == 0)
                first_difference[name] = label + " " + c["hex"].get<std::string>() +
                                         "\n  chromium " + nlohmann::json(expected).dump() +
                                         "\n  ours     " + nlohmann::json(got).dump();
        }
    }
    EXPECT_GT(cases, 10000u);
    for (const auto& [name, count] : differing)
        ADD_FAILURE() << name << ": " << count << " sequences differ, first " << first_difference[name];
}

}  // namespace
}  // namespace nt::web
