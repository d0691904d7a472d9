// The feed corpus of Debian's golang-github-mmcdole-gofeed-dev (installed by
// scripts/bootstrap): about five hundred small feeds, each with the reading another feed
// library makes of it. Every feed must parse (or be refused where that reading refuses it),
// and the titles, links, identifiers and dates must agree after our own mapping, except
// where gofeed_differences.tsv says why they may not.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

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

// Follows the keys down through nested objects. A missing key, a step that is not an object or a
// final value that is not a string all give an empty text, so callers need no checks of their own.
std::string text_at(const json& j, std::initializer_list<const char*> path) {
    const json* at = &j;
    for (const char* key : path) {
        if (!at->is_object() || !at->contains(key))
            return {};
        at = &(*at)[key];
    }
    return at->is_string() ? at->get<std::string>() : std::string();
}

// What the other reading says of one item, in our terms.
struct Expected {
    std::string title;
    std::string link;
    std::string id;
    std::string date;  // an instant as a stored time stamp, when the reading gives one
};

struct ExpectedFeed {
    bool refused = false;
    std::string title;
    std::vector<Expected> items;
};

// The folder decides the shape of the reading: the parser folders use each format's own field
// names, while the rest share one common set. Only that common shape fills in dates; for the
// others the date stays empty and is not compared.
ExpectedFeed expected_of(const std::string& folder, const json& j) {
    ExpectedFeed feed;
    feed.title = text_at(j, {"title"});
    if (folder == "parser/atom") {
        for (const auto& e : j.value("entries", json::array())) {
            Expected x{text_at(e, {"title"}), {}, text_at(e, {"id"}), {}};
            for (const auto& l : e.value("links", json::array())) {
                const std::string rel = text_at(l, {"rel"});
                // The first link without a rel, or with "alternate", is the post's address; later
                // ones are ignored.
                if (rel.empty() || rel == "alternate") {
                    x.link = text_at(l, {"href"});
                    break;
                }
            }
            feed.items.push_back(x);
        }
        return feed;
    }
    if (folder == "parser/rss") {
        // An RSS guid is an object here, so its text lies one level deeper.
        for (const auto& e : j.value("items", json::array()))
            feed.items.push_back({text_at(e, {"title"}), text_at(e, {"link"}), text_at(e, {"guid", "value"}), {}});
        return feed;
    }
    if (folder == "parser/json") {
        for (const auto& e : j.value("items", json::array()))
            feed.items.push_back({text_at(e, {"title"}), text_at(e, {"url"}), text_at(e, {"id"}), {}});
        return feed;
    }
    for (const auto& e : j.value("items", json::array())) {
        Expected x{text_at(e, {"title"}), text_at(e, {"link"}), text_at(e, {"guid"}), {}};
        std::string parsed = text_at(e, {"publishedParsed"});
        // The date of the last update stands in when there is no publication date.
        if (parsed.empty())
            parsed = text_at(e, {"updatedParsed"});
        // A date that cannot be read leaves the field empty, which skips the comparison instead of
        // reporting a difference.
        if (!parsed.empty())
            if (auto at = parse_w3c_date(parsed))
                x.date = instant_timestamp_text(*at).value_or("");
        feed.items.push_back(x);
    }
    return feed;
}

struct Case {
    std::string name;  // relative to the corpus folder
    fs::path document;
    std::optional<fs::path> expected;
    std::string folder;
};

// Pairs each feed with its reading by file name. Readings lie in the same folders as the feeds, so
// they have to be told apart and kept from being run as feeds themselves.
std::vector<Case> corpus_cases() {
    std::vector<Case> cases;
    for (const char* folder : {"translator/rss", "translator/atom", "translator/json", "parser/rss",
                               "parser/atom", "parser/json", "parser/universal"}) {
        for (const auto& entry : fs::directory_iterator(k_corpus / folder)) {
            const fs::path p = entry.path();
            if (!entry.is_regular_file())
                continue;
            const std::string stem = p.stem().string();
            if (stem.ends_with("_expected"))
                continue;
            Case c{std::string(folder) + "/" + p.filename().string(), p, std::nullopt, folder};
            // Feeds and readings are both .json here, so the suffix tells them apart: a.json goes
            // with a_expected.json. For XML feeds, a.xml goes with a.json.
            if (std::string(folder) == "parser/json") {
                c.expected = p.parent_path() / (stem + "_expected.json");
            } else if (p.extension() == ".xml") {
                c.expected = p.parent_path() / (stem + ".json");
            } else if (std::string(folder) == "translator/json") {
                // In this folder a feed without a reading is left out altogether.
                if (!stem.ends_with("_expected") && fs::exists(p.parent_path() / (stem + "_expected.json")))
                    c.expected = p.parent_path() / (stem + "_expected.json");
                else
                    continue;
            } else if (std::string(folder) != "parser/universal") {
                continue;  // the expected readings of the XML cases
            }
            // A feed whose reading does not exist still runs, but only to see whether it is
            // accepted or refused.
            if (c.expected && !fs::exists(*c.expected))
                c.expected.reset();
            cases.push_back(std::move(c));
        }
    }
    // The directory listing does not go into subfolders, so this one is added by hand.
    cases.push_back({"parser/json/invalid/invalid.json", k_corpus / "parser/json/invalid/invalid.json",
                     std::nullopt, "parser/json"});
    // A directory is listed in no particular order; sorting makes the run and its messages
    // repeatable.
    std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
    return cases;
}

// Documents the other reading refuses, and so must we.
const std::set<std::string> k_refused = {
    "parser/json/invalid/invalid.json",
    "parser/universal/empty_feed.xml",
    "parser/universal/invalid.json",
    "parser/universal/unknown_feed.xml",
};

TEST(FeedCorpus, AgreesWithTheReviewedReading) {
    ASSERT_TRUE(fs::exists(k_corpus)) << "install golang-github-mmcdole-gofeed-dev (scripts/bootstrap)";
    const auto base = *url::parse_url("https://example.org/feed.xml");
    // Keyed by case and field, so several posts of one feed that differ in the same field share
    // one entry, and the last detail is kept.
    std::map<std::pair<std::string, std::string>, std::string> found;
    std::size_t feeds = 0;
    for (const auto& c : corpus_cases()) {
        ++feeds;
        const std::string body = read_file(c.document);
        const auto parsed = parse_feed(body, base);
        const bool refuse = k_refused.contains(c.name);
        // Checked in both directions: a feed wrongly accepted fails as much as one wrongly
        // refused.
        EXPECT_EQ(!parsed.has_value(), refuse) << c.name;
        if (!parsed || !c.expected)
            continue;
        // Exceptions are turned off, so broken JSON comes back as a discarded value and the next
        // line can name the file.
        const json j = json::parse(read_file(*c.expected), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << c.expected->string();
        const ExpectedFeed want = expected_of(c.folder, j);
        auto differ = [&](const std::string& field, const std::string& ours, const std::string& theirs) {
            found[{c.name, field}] = "ours \"" + ours + "\" theirs \"" + theirs + "\"";
        };
        // The other title goes through our own cleaning and the limit of 300 characters, so those
        // steps do not show up as differences.
        const std::string want_title = shorten_text(clean_title_text(want.title), 300);
        if (want_title != parsed->title.value_or(""))
            differ("feed title", parsed->title.value_or(""), want_title);
        // Posts are compared by position. With unequal counts the positions no longer match, and
        // one missing post would make each later one differ.
        if (want.items.size() != parsed->posts.size()) {
            differ("item count", std::to_string(parsed->posts.size()), std::to_string(want.items.size()));
            continue;
        }
        for (std::size_t i = 0; i < want.items.size(); ++i) {
            const Expected& w = want.items[i];
            const ParsedPost& p = parsed->posts[i];
            const std::string title = shorten_text(clean_title_text(w.title), 300);
            // An empty title in the other reading says nothing about ours, so it is not compared;
            // the identifier and the date follow the same rule.
            if (!title.empty() && title != p.title)
                differ("title", p.title, title);
            // Resolved against the same base as our parse, so a relative link and its absolute
            // form agree. Unlike titles, links are compared even when the other side has none.
            const auto link = resolve_http_link(base, w.link);
            if (link.value_or("") != p.url.value_or(""))
                differ("link", p.url.value_or(""), link.value_or(""));
            const std::string id(trim_white_space(w.id));
            if (!id.empty() && id != p.key)
                differ("id", p.key, id);
            if (!w.date.empty() && w.date != p.published_at.value_or(""))
                differ("date", p.published_at.value_or(""), w.date);
        }
    }
    // Guards against a partly installed corpus, which would otherwise pass with few feeds read.
    EXPECT_GE(feeds, 480u);
    const auto reviewed = read_reviewed_differences(std::string(NT_SOURCE_DIR) + "/tests/feeds/gofeed_differences.tsv");
    // A difference that has not been reviewed fails and prints its case, field and detail
    // separated by tabs.
    for (const auto& [key, detail] : found)
        EXPECT_TRUE(reviewed.contains(key)) << key.first << "\t" << key.second << "\t" << detail;
    // The list has to stay exact: an entry whose difference has gone fails too and must be taken
    // out.
    for (const auto& [key, reason] : reviewed)
        EXPECT_TRUE(found.contains(key)) << "no longer differs: " << key.first << " " << key.second;
}

}  // namespace
}  // namespace nt::feeds
