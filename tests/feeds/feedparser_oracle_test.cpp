// Debian's python3-feedparser as a second reader: the corpus and generated feeds must read
// the same (entry count, which keys an entry has, links, titles as text), and feed dates the
// same instants, except where feedparser_differences.tsv says why not.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "feeds/content.hpp"
#include "feeds/feed_dates.hpp"
#include "feeds/parse.hpp"
#include "feeds_test_support.hpp"

namespace nt::feeds {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using nlohmann::json;

const fs::path k_corpus = "/usr/share/gocode/src/github.com/mmcdole/gofeed/testdata";
const std::string k_python = "/usr/bin/python3";

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s', which closes the string, adds an escaped quote and opens it again.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the reading script; `input` goes to its standard input through a file.
json run_reading(const std::vector<std::string>& args, const std::string& input = "") {
    // The process id keeps test processes running side by side out of each other's input file;
    // calls within one process overwrite the same file.
    const fs::path dir = fs::temp_directory_path() / ("nt-feedparser-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path in = dir / "stdin";
    // The unnamed stream closes at the end of this statement, so the input is on disk before the
    // command opens it.
    std::ofstream(in, std::ios::binary) << input;
    std::string command = k_python + " " + shell_quote(std::string(NT_SOURCE_DIR) + "/tests/feeds/feedparser_reading.py");
    for (const auto& a : args)
        command += " " + shell_quote(a);
    // run_command adds its own redirection of standard error into the output. Dropping standard
    // error inside the parentheses keeps Python's warnings out of the JSON.
    command = "(" + command + " < " + shell_quote(in.string()) + " 2>/dev/null)";
    const std::string out = run_command(command).second;
    // With exceptions turned off, output that is not JSON gives a discarded value, which is
    // neither object nor array; callers test the type before they read on.
    return json::parse(out, nullptr, false);
}

// A key that is absent, null or not a string reads as empty text, so callers need no separate
// check for it.
std::string text_of(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Looks in the list of key names the script reports for an entry, which tells a key that is there
// but empty from one that is absent.
bool has_key(const json& entry, const char* key) {
    for (const auto& k : entry["keys"])
        if (k == key)
            return true;
    return false;
}

using Differences = ReviewedDifferences;

// Both readings resolve relative links against this one address; with different bases, each
// relative link would show up as a difference.
const url::Url k_doc = *url::parse_url("https://example.org/feed.xml");

// Compares our reading of each file with feedparser's; returns the differences.
Differences compare(const std::vector<std::pair<std::string, fs::path>>& files) {
    std::vector<std::string> args{"feeds"};
    for (const auto& f : files)
        args.push_back(f.second.string());
    // One Python process reads all the files, and its answer is an object keyed by the path as
    // passed in.
    const json theirs = run_reading(args);
    EXPECT_TRUE(theirs.is_object()) << "feedparser gave no reading";
    Differences found;
    if (!theirs.is_object())
        return found;
    for (const auto& [name, path] : files) {
        const json& t = theirs[path.string()];
        // The map key is the file and the field, so a later entry that differs in the same field
        // replaces the earlier detail: ten wrong titles in one file give one row.
        auto differ = [&](const std::string& field, const std::string& detail) { found[{name, field}] = detail; };
        const auto ours = parse_feed(read_file(path), k_doc);
        // feedparser answers for any input; an empty version is taken to mean that it did not
        // recognise a feed.
        const bool they_read = !text_of(t, "version").empty();
        if (!ours || !they_read) {
            // Two refusals count as agreement. In either case there are no two lists of entries to
            // compare.
            if (ours.has_value() != they_read)
                differ("read", ours ? "ours reads it, feedparser does not" : "feedparser reads it, ours does not");
            continue;
        }
        const auto& entries = t["entries"];
        // Entries are paired by position, so after a differing count each later pair could be
        // misaligned and the comparison of this file ends here.
        if (entries.size() != ours->posts.size()) {
            differ("entry count", std::to_string(ours->posts.size()) + " vs " + std::to_string(entries.size()));
            continue;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const json& e = entries[i];
            const ParsedPost& p = ours->posts[i];
            // feedparser's link goes through our own resolver, so spelling differences vanish. A
            // link that does not resolve becomes empty, which equals a post without a URL.
            const std::string link = resolve_http_link(k_doc, text_of(e, "link")).value_or("");
            if (link != p.url.value_or(""))
                differ("link", p.url.value_or("") + " vs " + link);
            // Atom says what its titles are written in; RSS titles are HTML.
            const bool plain = text_of(t, "version").starts_with("atom") && text_of(e, "title_type") == "text/plain";
            // Their title gets our cleaning and a limit of 300 before the comparison, so what
            // remains is a difference in what was read, not in how it is tidied.
            const std::string title =
                shorten_text(plain ? plain_title_text(text_of(e, "title")) : clean_title_text(text_of(e, "title")), 300);
            // A title that is empty on their side is not compared, whatever ours holds.
            if (!title.empty() && title != p.title)
                differ("title", p.title + " vs " + title);
            // Only the presence of a date is compared here; the instants themselves are checked by
            // the Dates test.
            if ((has_key(e, "published") || has_key(e, "updated")) != p.published_at.has_value())
                differ("date key", p.published_at.value_or("none"));
            if (has_key(e, "author") != p.author.has_value())
                differ("author key", p.author.value_or("none"));
        }
    }
    return found;
}

// Checks both ways: each difference found must have a row in the table, and each row whose path
// starts with the prefix must still be found. An empty prefix therefore demands that the whole
// table is current.
void expect_reviewed(const Differences& found, const std::string& prefix) {
    const auto table = read_reviewed_differences(std::string(NT_SOURCE_DIR) + "/tests/feeds/feedparser_differences.tsv");
    for (const auto& [key, detail] : found)
        EXPECT_TRUE(table.contains(key)) << key.first << "\t" << key.second << "\t" << detail;
    for (const auto& [key, reason] : table) {
        if (key.first.starts_with(prefix)) {
            EXPECT_TRUE(found.contains(key)) << "no longer differs: " << key.first << " " << key.second;
        }
    }
}

TEST(FeedparserOracle, Corpus) {
    ASSERT_TRUE(fs::exists(k_corpus)) << "install golang-github-mmcdole-gofeed-dev (scripts/bootstrap)";
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(k_corpus)) {
        const fs::path p = entry.path();
        if (!entry.is_regular_file() || p.string().find("/extensions/") != std::string::npos)
            continue;
        // The expected readings that sit beside the XML cases are not feeds of their own.
        // feedparser 6.0 reads no JSON Feed, so JSON documents have no second reader here.
        if (p.extension() == ".json")
            continue;
        files.push_back({fs::relative(p, k_corpus).string(), p});
    }
    // Directory iteration has no fixed order; sorting gives the same argument order on each run.
    std::sort(files.begin(), files.end());
    // A corpus that shrank or moved would otherwise pass with few files compared.
    EXPECT_GE(files.size(), 480u);
    expect_reviewed(compare(files), "");
}

// Feeds with titles full of what trips readers up: references, CDATA, markup, white space,
// non-Latin text, and links relative and absolute.
std::string generated_feed(std::mt19937& random, int kind, int entries) {
    static const char* const k_titles[] = {
        "Plain title", "Tom &amp; Jerry", "<![CDATA[Fish & Chips]]>", "&lt;b&gt;Bold&lt;/b&gt; news",
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "  spaced \n out  ", "caf&#233; &#x263A;", "quote &quot;x&quot; 'y'", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
    };
    static const char* const k_links[] = {"https://example.org/a", "/b", "c?x=1&amp;y=2", "https://example.net/d#frag"};
    // Takes the table by reference so that std::size sees the array's length. A plain remainder is
    // used because the generator's sequence is fixed by the standard, while the library
    // distributions may differ between implementations.
    auto pick = [&](auto& table) { return table[random() % std::size(table)]; };
    std::string out;
    if (kind == 0) {
        out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss version=\"2.0\"><channel><title>Feed</title>";
        for (int i = 0; i < entries; ++i)
            out += std::string("<item><title>") + pick(k_titles) + "</title><link>" + pick(k_links) + "</link><guid>g" +
                   std::to_string(i) + "</guid><pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate></item>";
        out += "</channel></rss>";
    } else {
        out = "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Feed</title>";
        for (int i = 0; i < entries; ++i)
            out += std::string("<entry><title>") + pick(k_titles) + "</title><link href=\"" + pick(k_links) +
                   "\"/><id>urn:e" + std::to_string(i) + "</id><updated>2003-12-13T18:30:02Z</updated>"
                   "<author><name>A</name></author></entry>";
        out += "</feed>";
    }
    return out;
}

TEST(FeedparserOracle, GeneratedFeeds) {
    const fs::path dir = fs::temp_directory_path() / ("nt-generated-feeds-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The fixed seed makes the generator give the same numbers on each run, so a failure can be
    // repeated.
    std::mt19937 random(20);
    std::vector<std::pair<std::string, fs::path>> files;
    for (int i = 0; i < 60; ++i) {
        const fs::path p = dir / ("feed" + std::to_string(i));
        // Kinds alternate between RSS and Atom, and sizes run from 1 to 7 entries: i = 9 gives an
        // Atom feed with 1 + 9 % 7 = 3 entries.
        std::ofstream(p, std::ios::binary) << generated_feed(random, i % 2, 1 + i % 7);
        files.push_back({"generated/" + std::to_string(i), p});
    }
    // No table of accepted differences is read here: on generated feeds each difference is a
    // failure.
    const Differences found = compare(files);
    for (const auto& [key, detail] : found)
        ADD_FAILURE() << key.first << " " << key.second << ": " << detail;
    // ADD_FAILURE does not leave the test, so the folder is removed after reported differences as
    // well.
    fs::remove_all(dir);
}

// Date texts in the forms feeds use; both readers must give the same instant (to the second).
std::vector<std::string> date_texts() {
    std::vector<std::string> texts;
    const char* const weekdays[] = {"", "Sun, ", "Mon, ", "Sat, "};
    const char* const zones[] = {"GMT", "UT", "Z", "EST", "EDT", "CST", "PDT", "+0000", "+0200", "-0530", "-1200"};
    const char* const months[] = {"Jan", "Feb", "Mar", "Jun", "Sep", "Dec"};
    // One counter runs through all 4 * 6 * 11 = 264 combinations, so day, year and time vary along
    // with the zone. For n = 5 the text is "08 Jan 2010 05:55:17 CST".
    int n = 0;
    for (const char* weekday : weekdays)
        for (const char* month : months)
            for (const char* zone : zones) {
                // The day stays within 1 to 28 and so exists in February too. The weekday is not
                // worked out from the date, so readers also meet names that do not fit it.
                const int day = 1 + (n * 7) % 28;
                const int year = 1995 + (n * 3) % 30;
                // Each third text leaves out the seconds, which the RFC 822 form allows.
                const bool seconds = n % 3 != 0;
                char buffer[96];
                std::snprintf(buffer, sizeof buffer, "%s%02d %s %04d %02d:%02d%s %s", weekday, day, month, year,
                              n % 24, (n * 11) % 60, seconds ? ":17" : "", zone);
                texts.push_back(buffer);
                ++n;
            }
    const char* const offsets[] = {"Z", "+00:00", "+05:30", "-08:00", "+14:00"};
    for (int i = 0; i < 40; ++i) {
        char buffer[96];
        // Here i = 7 gives "1997-08-08T07:49:31.123+05:30". Odd values of i carry a fraction, and
        // the offset repeats every five texts.
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%s%s", 1990 + i, 1 + i % 12, 1 + i % 28, i % 24,
                      (i * 7) % 60, (i * 13) % 60, i % 2 ? ".123" : "", offsets[i % 5]);
        texts.push_back(buffer);
    }
    // Shortened dates, a time without a zone and a two-digit year, which the loops above do not
    // produce.
    for (const char* t : {"2003-12-13", "2003-12", "2003", "2003-12-13T18:30Z", "2003-12-13T18:30:02",
                          "Sat, 13 Dec 03 18:30:02 GMT", "13 Dec 2003 18:30 GMT"})
        texts.push_back(t);
    return texts;
}

TEST(FeedparserOracle, Dates) {
    const auto texts = date_texts();
    ASSERT_GE(texts.size(), 200u);
    std::string input;
    for (const auto& t : texts)
        input += t + "\n";
    const json theirs = run_reading({"dates"}, input);
    ASSERT_TRUE(theirs.is_array());
    ASSERT_EQ(theirs.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto ours = parse_feed_date(texts[i]);
        // A null says feedparser could not read the text; ours must then refuse it too, not merely
        // give another instant.
        if (theirs[i].is_null()) {
            EXPECT_FALSE(ours.has_value()) << texts[i];
            continue;
        }
        ASSERT_TRUE(ours.has_value()) << texts[i];
        // Whole seconds are compared, so the .123 fractions play no part.
        EXPECT_EQ(ours->seconds, theirs[i].get<std::int64_t>()) << texts[i];
    }
}

}  // namespace
}  // namespace nt::feeds
