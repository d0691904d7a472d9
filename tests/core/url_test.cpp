/*
 * Runs the URL parser over a JSON file of cases, then checks invalid UTF-8, form encoding and host
 * lists with small tables. For a case of the file, run_case parses the input, compares the getters
 * that js_view collects and returns a text of the differences, where an empty text means a pass.
 * The file-driven test expects that empty text, except for inputs listed as known differences,
 * which must produce a difference at least once. The small tables share no state with it.
 */
#include "core/url/url.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/url/form_urlencoded.hpp"
#include "core/url/url_list.hpp"

namespace nt::url {
namespace {

// Cases of the shared URL test file that this parser answers differently, each with the
// reason. The test fails when one of them starts to pass, so the list stays honest.
struct KnownDifference {
    // Matched against the case's input text alone, not its base, so one entry covers that input
    // under each base it appears with.
    const char* input;
    const char* reason;
};
// With ICU 72 every case of the file passes; the table is empty.
const std::vector<KnownDifference> k_known_differences = {};

// The getters of a browser's URL object.
std::map<std::string, std::string> js_view(const Url& url) {
    std::map<std::string, std::string> v;
    v["href"] = url.href();
    v["origin"] = url.origin();
    v["protocol"] = std::string(url.scheme()) + ":";
    v["username"] = url.username();
    v["password"] = url.password();
    std::string port = url.port() ? std::to_string(*url.port()) : "";
    v["hostname"] = url.host();
    v["host"] = std::string(url.host()) + (port.empty() ? "" : ":" + port);
    v["port"] = port;
    v["pathname"] = url.path();
    // An absent query and an empty one look the same here: both give an empty search, without the
    // question mark. The fragment below is treated alike.
    auto query = url.query().value_or("");
    v["search"] = query.empty() ? "" : "?" + std::string(query);
    auto fragment = url.fragment().value_or("");
    v["hash"] = fragment.empty() ? "" : "#" + std::string(fragment);
    // Built from the query without its question mark, which would otherwise become part of the
    // first name.
    v["searchParams"] = form_urlencoded_serialize(form_urlencoded_parse(query));
    return v;
}

// Returns the differences from the expectation, empty when the case passes.
std::string run_case(const nlohmann::json& test) {
    const std::string input = test.at("input").get<std::string>();
    std::optional<Url> base;
    // A null base means the input must stand alone; the parser then gets a null pointer.
    if (!test.at("base").is_null()) {
        base = parse_url(test.at("base").get<std::string>());
        if (!base)
            return "base does not parse";
    }
    std::optional<Url> url = parse_url(input, base ? &*base : nullptr);
    if (test.value("failure", false)) {
        if (url)
            return "parsed as " + url->href() + " but should fail";
        // Marked inputs fail only for want of a base: against a hierarchical base (and for
        // "any-base" also against an opaque one) they parse.
        const std::string relative_to = test.value("relativeTo", "");
        // Without this mark the case only has to fail, and no further base is tried.
        if (!relative_to.empty()) {
            // "http:@/x" resolves only against a base of its own scheme.
            bool parsed = false;
            for (const char* b : {"http://example.org/dir/file", "https://example.org/dir/file"}) {
                auto hierarchical = parse_url(b);
                parsed = parsed || parse_url(input, &*hierarchical).has_value();
            }
            if (!parsed)
                return "fails against a hierarchical base";
        }
        if (relative_to == "any-base") {
            auto opaque = parse_url("sc:opaque");
            if (!parse_url(input, &*opaque))
                return "fails against an opaque base";
        }
        return "";
    }
    if (!url)
        return "failed to parse";
    const auto view = js_view(*url);
    std::ostringstream diff;
    // The test file does not give each getter for each case, so a key it leaves out is not
    // compared.
    for (const auto& [key, got] : view) {
        if (!test.contains(key))
            continue;
        const std::string want = test.at(key).get<std::string>();
        if (got != want)
            diff << key << ": got \"" << got << "\" want \"" << want << "\"; ";
    }
    // A serialised URL parses back to itself.
    if (diff.str().empty()) {
        // Parsed without a base, so the href must be complete in itself. This runs only when the
        // getters agree, which keeps one fault from being reported twice.
        auto again = parse_url(view.at("href"));
        if (!again || again->href() != view.at("href"))
            diff << "href does not round-trip; ";
    }
    return diff.str();
}

TEST(UrlParser, PassesTheSharedTestFile) {
    std::ifstream file(std::string(NT_TEST_FIXTURES) + "/url/urltestdata.json");
    ASSERT_TRUE(file) << "missing test file";
    const auto cases = nlohmann::json::parse(file);

    std::map<std::string, std::string> known;
    for (const auto& k : k_known_differences) {
        known[k.input] = k.reason;
    }
    std::map<std::string, bool> known_seen;
    int ran = 0;
    for (const auto& test : cases) {
        // Entries that are not objects carry no case; they are neither run nor counted.
        if (!test.is_object())
            continue;
        ++ran;
        const std::string input = test.at("input").get<std::string>();
        const std::string base =
            test.at("base").is_null() ? "(none)" : test.at("base").get<std::string>();
        const std::string diff = run_case(test);
        if (known.contains(input)) {
            // The same input may occur with several bases. The flag stays true once one of them
            // differs, so a later passing case does not undo it.
            known_seen[input] = known_seen[input] || !diff.empty();
            continue;
        }
        EXPECT_EQ(diff, "") << "input \"" << input << "\" base \"" << base << "\"";
    }
    for (const auto& [input, reason] : known) {
        // Indexing the map creates a false entry for an input that never ran, so a listed input
        // that has left the test file fails here too.
        EXPECT_TRUE(known_seen[input])
            << "listed as a known difference but passes: \"" << input << "\" (" << reason << ")";
    }
    // A test file cut down to a few entries would pass the loop with little tested; this floor
    // catches that.
    EXPECT_GT(ran, 800);
    std::cout << "[ url ] " << ran << " cases, " << known.size() << " known differences\n";
}

}  // namespace
}  // namespace nt::url

namespace nt::url {
namespace {

TEST(UrlParser, ReadsInvalidUtf8AsReplacementCharacter) {
    struct Case {
        std::string input;
        std::string href;
    };
    // A broken sequence becomes U+FFFD, which is EF BF BD in UTF-8. The two bytes E2 82, the start
    // of a three-byte character, give one replacement and not two.
    const Case cases[] = {
        {"http://h/a\xFF", "http://h/a%EF%BF%BD"},
        {"http://h/?\xC3", "http://h/?%EF%BF%BD"},
        {"sc:\xE2\x82#\xF0\x9F\x98\x80", "sc:%EF%BF%BD#%F0%9F%98%80"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.href;
        EXPECT_EQ(url->href(), c.href);
    }
    // In a path the replacement is percent-encoded, but a host may not contain it, so the whole
    // URL is refused.
    EXPECT_FALSE(parse_url("http://a\xFF.com/"));
}

TEST(FormUrlencoded, Parses) {
    struct Case {
        std::string input;
        std::vector<FormPair> pairs;
    };
    // Empty pieces between ampersands vanish, yet "=b" stays as a pair with an empty name. Only
    // the first equals sign splits. A plus is a space while %2B is a real plus, so pluses must be
    // replaced before the percent decoding. Malformed escapes such as %zz stay as they are.
    const Case cases[] = {
        {"", {}},
        {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
        {"&&a&=b&", {{"a", ""}, {"", "b"}}},
        {"a==b", {{"a", "=b"}}},
        {"a+b=c%20d+", {{"a b", "c d "}}},
        {"%2B=%2b", {{"+", "+"}}},
        {"a=%zz%4%", {{"a", "%zz%4%"}}},
        {"e=%C3%A9&x=%FF&y=\xC3",
         {{"e", "\xC3\xA9"}, {"x", "\xEF\xBF\xBD"}, {"y", "\xEF\xBF\xBD"}}},
        {"dup=1&dup=2", {{"dup", "1"}, {"dup", "2"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(form_urlencoded_parse(c.input), c.pairs) << c.input;
}

TEST(FormUrlencoded, Serializes) {
    struct Case {
        std::vector<FormPair> pairs;
        std::string text;
    };
    // Besides letters and digits only * - . _ stay bare; even the tilde is escaped. An empty value
    // keeps its equals sign, so a pair of two empty strings is still visible as "=".
    const Case cases[] = {
        {{}, ""},
        {{{"", ""}}, "="},
        {{{"a", ""}, {"", "b"}}, "a=&=b"},
        {{{"a b", "*-._~!'()+&=%"}}, "a+b=*-._%7E%21%27%28%29%2B%26%3D%25"},
        {{{"Az09", "\xC3\xA9\n"}}, "Az09=%C3%A9%0A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(form_urlencoded_serialize(c.pairs), c.text) << c.text;
}

TEST(UrlListContains, ComparesHostsOnly) {
    struct Case {
        std::vector<std::string> list;
        std::string url;
        bool contains;
    };
    const Case cases[] = {
        {{"https://example.com/a"}, "http://example.com:8080/b?x=1#f", true},
        {{"https://other.test/", "https://EXAMPLE.com/"}, "http://example.com", true},
        {{"https://sub.example.com/"}, "https://example.com/", false},
        {{"https://example.com/"}, "https://sub.example.com/", false},
        {{}, "https://example.com/", false},
        {{"http://[0:0::1]:81/"}, "https://[::1]/", true},
        {{"http://127.0.0.1/"}, "http://0x7f.1/", true},
        {{"mailto:someone"}, "sc:/path", true},
        {{"mailto:someone"}, "https://example.com/", false},
        {{"https://example.com/"}, "mailto:someone", false},
        {{"file:///tmp/x"}, "mailto:someone", false},
        {{"file:///tmp/x"}, "sc://", true},
    };
    for (const auto& c : cases) {
        std::deque<Url> list;
        // The result is dereferenced unchecked, so each URL in the table has to parse.
        for (const auto& text : c.list)
            list.push_back(*parse_url(text));
        EXPECT_EQ(url_list_contains(list, *parse_url(c.url)), c.contains) << c.url;
    }
}

}  // namespace
}  // namespace nt::url
