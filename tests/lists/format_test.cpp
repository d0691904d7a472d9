// The list reader: what refuses a text, and what an accepted text degrades to.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "lists/format.hpp"

namespace nt::lists {
namespace {

using Json = nlohmann::json;
using Kind = ListReadError::Kind;

Json base_doc() {
    // The smallest document the reader accepts, from which the tests change one thing at a time.
    // The list of items needs Json::array, because nested braces of a string and a value would
    // otherwise be taken as an object.
    return Json{{"format", "noral"}, {"app", "tac"},   {"kind", "list"},
                {"version", "1.0"},  {"title", "Mine"}, {"items", Json::array({Json{{"type", "link"}, {"url", "https://example.com/"}}})}};
}

// Turns the result into one comparable value: nullopt means the text was accepted, anything else
// is the reason for the refusal.
std::optional<Kind> refusal(const std::string& text) {
    auto r = parse_list_file(text);
    if (r)
        return std::nullopt;
    return r.error().kind;
}

// Goes through dump(), so the reader sees real text. A Json object holds each key once, so a text
// with a repeated key cannot be made this way.
std::optional<Kind> refusal(const Json& doc) {
    return refusal(doc.dump());
}

// Takes the document by value and changes the copy, so calls can be nested to change several keys.
// An existing key is overwritten and a new one added.
Json with(Json doc, const std::string& key, Json value) {
    doc[key] = std::move(value);
    return doc;
}

// Erasing a key that is not there changes nothing, so a misspelt key would silently test the
// unchanged document.
Json without(Json doc, const std::string& key) {
    doc.erase(key);
    return doc;
}

// Fixes the line between the refusals. A well-formed value that this reader does not know means
// another or a newer app: "mail" and "deck" in lower case, or the major versions 2 and 1000000000.
// A malformed one means no list at all: "Tac", "List", "01.0". The minor part has one to four
// digits without a leading zero, so 1.9999 passes while 1.00 and 1.10000 do not.
TEST(ListReader, HeaderTable) {
    const struct {
        const char* what;
        // Null counts as absent for "sections" and for the items of a section, while an object or
        // a string in their place refuses the file. A title made only of spaces or invisible
        // characters counts as no title.
        Json doc;
        // An empty optional marks a case that must be accepted.
        std::optional<Kind> out;
    } cases[] = {
        {"plain", base_doc(), std::nullopt},
        {"format case", with(base_doc(), "format", "Noral"), Kind::not_a_list},
        {"format missing", without(base_doc(), "format"), Kind::not_a_list},
        {"other app", with(base_doc(), "app", "mail"), Kind::other_app},
        {"app capital", with(base_doc(), "app", "Tac"), Kind::not_a_list},
        {"app empty", with(base_doc(), "app", ""), Kind::not_a_list},
        {"app number", with(base_doc(), "app", 3), Kind::not_a_list},
        {"kind newer", with(base_doc(), "kind", "deck"), Kind::needs_newer_app},
        {"kind capital", with(base_doc(), "kind", "List"), Kind::not_a_list},
        {"1.9999", with(base_doc(), "version", "1.9999"), std::nullopt},
        {"1.10", with(base_doc(), "version", "1.10"), std::nullopt},
        {"2.0", with(base_doc(), "version", "2.0"), Kind::needs_newer_app},
        {"ten-digit major", with(base_doc(), "version", "1000000000.0"), Kind::needs_newer_app},
        {"0.9", with(base_doc(), "version", "0.9"), Kind::not_a_list},
        {"no dot", with(base_doc(), "version", "1"), Kind::not_a_list},
        {"nothing before", with(base_doc(), "version", ".1"), Kind::not_a_list},
        {"nothing after", with(base_doc(), "version", "1."), Kind::not_a_list},
        {"01.0", with(base_doc(), "version", "01.0"), Kind::not_a_list},
        {"1.00", with(base_doc(), "version", "1.00"), Kind::not_a_list},
        {"five-digit minor", with(base_doc(), "version", "1.10000"), Kind::not_a_list},
        {"second dot", with(base_doc(), "version", "1.0.0"), Kind::not_a_list},
        {"letter", with(base_doc(), "version", "1.a"), Kind::not_a_list},
        {"version number", with(base_doc(), "version", 1.0), Kind::not_a_list},
        {"title spaces", with(base_doc(), "title", "   "), Kind::not_a_list},
        {"title invisible", with(base_doc(), "title", "\u200B\u202E"), Kind::not_a_list},
        {"title missing", without(base_doc(), "title"), Kind::not_a_list},
        {"sections null", with(base_doc(), "sections", nullptr), std::nullopt},
        {"sections object", with(base_doc(), "sections", Json::object()), Kind::not_a_list},
        {"sections number", with(base_doc(), "sections", Json::array({1})), Kind::not_a_list},
        {"section items string", with(base_doc(), "sections", Json::array({Json{{"name", "a"}, {"items", "x"}}})),
         Kind::not_a_list},
        {"section items null", with(base_doc(), "sections", Json::array({Json{{"name", "a"}, {"items", nullptr}}})),
         std::nullopt},
        {"all items empty", with(base_doc(), "items", Json::array()), Kind::empty},
        {"items object", with(base_doc(), "items", Json::object()), Kind::not_a_list},
    };
    // The label is printed on failure, since the documents themselves would be hard to tell apart.
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.doc), c.out) << c.what;
    // The message carries the app name found in the file, so the error has to hold more than its
    // kind.
    auto other = parse_list_file(with(base_doc(), "app", "mail").dump());
    ASSERT_FALSE(other);
    EXPECT_EQ(list_read_error_message(other.error()), "This list is for Noral app \"mail\"");
}

TEST(ListReader, Limits) {
    // Exactly 2 MiB is read; one byte more is too big before any parsing.
    std::string text = base_doc().dump();
    // Puts the spaces just before the closing brace, where JSON allows them. The sizes add up to
    // the limit: (size - 1) + (limit - size) + 1.
    std::string padded = text.substr(0, text.size() - 1) + std::string(k_max_list_bytes - text.size(), ' ') + "}";
    ASSERT_EQ(padded.size(), k_max_list_bytes);
    EXPECT_EQ(refusal(padded), std::nullopt);
    // A space after the document is valid JSON, so only the size can be the reason for this
    // refusal.
    EXPECT_EQ(refusal(padded + " "), Kind::too_big);
    // A byte-order mark counts toward the size and is then ignored.
    EXPECT_EQ(refusal("\xEF\xBB\xBF" + text), std::nullopt);
    // The mark takes three bytes, so a text that just fits without it is now over the limit.
    EXPECT_EQ(refusal("\xEF\xBB\xBF" + padded), Kind::too_big);

    // The sections need no items to count. 200 are accepted and the 201st makes the file too big,
    // although its text is far below the size limit.
    Json sections = Json::array();
    for (int i = 0; i < 200; ++i)
        sections.push_back(Json{{"name", "s" + std::to_string(i)}});
    EXPECT_EQ(refusal(with(base_doc(), "sections", sections)), std::nullopt);
    sections.push_back(Json{{"name", "last"}});
    EXPECT_EQ(refusal(with(base_doc(), "sections", sections)), Kind::too_big);

    // Numbers are not usable items, yet they count toward the limit of 5000. The limit is
    // therefore on what the file lists and not on what the reader keeps.
    Json numbers = Json::array();
    for (int i = 0; i < 5000; ++i)
        numbers.push_back(i);
    EXPECT_EQ(refusal(with(base_doc(), "items", numbers)), std::nullopt);
    numbers.push_back(7);
    EXPECT_EQ(refusal(with(base_doc(), "items", numbers)), Kind::too_big);

    // The document is level 1: 127 levels pass, 128 do not.
    const auto nested = [](int levels) {
        std::string deep;
        // Starts at 1 because the document is itself a level: nested(127) adds 126 arrays. The
        // closing loop must run as often as this one, or the text would be refused for its syntax
        // and not for its depth.
        for (int i = 1; i < levels; ++i)
            deep += "[";
        for (int i = 1; i < levels; ++i)
            deep += "]";
        Json doc = base_doc();
        std::string dumped = doc.dump();
        // Replaces the closing brace with an unknown member that holds the arrays, so depth is
        // tested in a part the reader has no use for. The "0" keeps the text valid JSON when there
        // are no arrays, as with nested(1).
        return dumped.substr(0, dumped.size() - 1) + ",\"extra\":" + (deep.empty() ? "0" : deep) + "}";
    };
    EXPECT_EQ(refusal(nested(127)), std::nullopt);
    EXPECT_EQ(refusal(nested(128)), Kind::not_a_list);

    // A number beyond the range of a double refuses the whole file, even under a key the reader
    // does not know. The explicit std::string is needed because a bare literal converts to
    // std::string and to Json alike, which makes the call ambiguous.
    EXPECT_EQ(refusal(std::string("{\"format\":\"noral\",\"n\":1e400}")), Kind::not_a_list);
    // Half of a surrogate pair is not a character, so the text is refused as malformed.
    EXPECT_EQ(refusal(std::string("{\"a\":\"\\ud800\"}")), Kind::not_a_list);
    // Anything but white space after the document refuses it, so a valid list at the start of a
    // longer text is not enough.
    EXPECT_EQ(refusal(base_doc().dump() + "x"), Kind::not_a_list);
    EXPECT_EQ(refusal(std::string("[1]")), Kind::not_a_list);
}

// A list whose only item is unusable is still a list: it is read, with the item counted as
// skipped. Kind::empty is for a file that lists nothing, as in the "all items empty" case.
TEST(ListReader, OnlyItemIsANumber) {
    auto r = parse_list_file(with(base_doc(), "items", Json::array({7})).dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->skipped_items, 1u);
    EXPECT_TRUE(r->links.empty());
}

// Ten entries go in and each ends in exactly one place: two links and one feed are kept, two are
// repeats, one is not a web address, three are invalid and one has an unknown type. An entry added
// here must raise one of these numbers.
TEST(ListReader, EntriesRepeatsAndCounters) {
    Json doc = base_doc();
    doc["items"] = Json::array();
    doc["sections"] = Json::array({
        Json{{"name", "Alpha"},
             {"items", Json::array({
                           Json{{"type", "link"}, {"url", "https://www.example.com/a?b=1&c=2"}, {"tags", {"One", "two"}}},
                           Json{{"type", "Link"}, {"url", "https://example.com/x"}},
                           Json{{"type", "feed"}, {"url", "https://example.com/feed"}, {"title", "F"}},
                       })}},
        Json{{"name", "Beta"},
             {"items", Json::array({
                           Json{{"type", "link"}, {"url", "https://example.com/a?c=2&b=1"}, {"tags", {"three", "one"}},
                                {"title", "ignored"}},
                           Json{{"type", "feed"}, {"url", "https://EXAMPLE.com/feed"}},
                           Json{{"type", "link"}, {"url", "ftp://example.com/"}},
                           Json{{"type", "link"}, {"url", "https://"}},
                           Json{{"type", "link"}},
                           Json{{"type", "feed"}, {"url", "http://127.0.0.1/feed"}},
                       })}},
        Json{{"items", Json::array({Json{{"type", "link"}, {"url", "https://example.com/unnamed"}}})}},
    });
    auto r = parse_list_file(doc.dump());
    ASSERT_TRUE(r);
    // The third section has no name and is not counted, though its link is kept.
    EXPECT_EQ(r->sections, 2u);
    ASSERT_EQ(r->links.size(), 2u);
    EXPECT_EQ(r->links[0].url, "https://www.example.com/a?b=1&c=2");
    // Tags are put in lower case and joined in order of first appearance, so "one" from the repeat
    // adds nothing and "three" goes last.
    EXPECT_EQ(r->links[0].tags, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(r->links[0].sections, (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(r->links[0].at, 0u);
    EXPECT_TRUE(r->links[1].sections.empty());
    EXPECT_EQ(r->links[1].url, "https://example.com/unnamed");
    ASSERT_EQ(r->feeds.size(), 1u);
    EXPECT_EQ(r->feeds[0].section, "Alpha");
    // The feed is the third entry in the file but has position 1, because the entry with the type
    // "Link" before it was skipped and takes no position.
    EXPECT_EQ(r->feeds[0].at, 1u);
    // One link and one feed. The feed's second address differs only in the case of the host.
    EXPECT_EQ(r->repeated, 2u);
    EXPECT_EQ(r->not_web, 1u);
    // An address without a host, a link without any address, and a feed on the loopback address.
    // The ftp link is counted apart, as not_web.
    EXPECT_EQ(r->invalid, 3u);
    EXPECT_EQ(r->skipped_items, 1u);
    EXPECT_EQ(r->skipped_details, 0u);
    EXPECT_FALSE(r->newer);
}

// 25 tags and a number are given, and the first 20 tags are kept in order, t0 to t19. Too many
// tags shorten the list and do not refuse the file.
TEST(ListReader, TwentyTagsAtMost) {
    Json tags = Json::array();
    for (int i = 0; i < 25; ++i)
        tags.push_back("t" + std::to_string(i));
    tags.push_back(5);
    auto r = parse_list_file(
        with(base_doc(), "items", Json::array({Json{{"type", "link"}, {"url", "https://e.com/"}, {"tags", tags}}})).dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->links[0].tags.size(), 20u);
    EXPECT_EQ(r->links[0].tags.back(), "t19");
}

TEST(ListReader, NewerMinorCountsUnknownMembers) {
    Json doc = base_doc();
    // One unknown member is placed at each level: the document, the author, a section, a feed and
    // a link. That makes the five expected below.
    doc["extra"] = 1;
    doc["author"] = Json{{"name", "A"}, {"mail", "x"}};
    doc["sections"] = Json::array({Json{{"name", "S"}, {"colour", "red"}, {"items", Json::array({Json{{"type", "feed"}, {"url", "https://e.com/f"}, {"icon", "x"}}})}}});
    doc["items"][0]["rating"] = 5;
    auto old_version = parse_list_file(doc.dump());
    ASSERT_TRUE(old_version);
    // In a 1.0 file unknown members are passed over without being counted. Only a minor version
    // above the reader's own makes them worth reporting.
    EXPECT_EQ(old_version->skipped_details, 0u);
    auto newer = parse_list_file(with(doc, "version", "1.1").dump());
    ASSERT_TRUE(newer);
    EXPECT_TRUE(newer->newer);
    EXPECT_EQ(newer->version, "1.1");
    EXPECT_EQ(newer->skipped_details, 5u);
    EXPECT_EQ(newer->author_name, "A");
    // An author given as plain text yields no name. The count falls from 5 to 4 because the
    // unknown member inside the author object is gone, and the text itself is not counted.
    auto string_author = parse_list_file(with(with(doc, "version", "1.1"), "author", "A").dump());
    ASSERT_TRUE(string_author);
    EXPECT_EQ(string_author->author_name, std::nullopt);
    EXPECT_EQ(string_author->skipped_details, 4u);
}

TEST(ListReader, HeaderValues) {
    Json doc = base_doc();
    doc["id"] = "my-list";
    doc["language"] = "en-GB";
    doc["updated"] = "2024-02-29";
    // Goes in with 90 characters and comes out with 80: an overlong generator is cut, not refused.
    doc["generator"] = std::string(90, 'g');
    // A homepage that is not a web address is dropped, and the rest of the list is still read.
    doc["homepage"] = "javascript:alert(1)";
    doc["license"] = "CC0-1.0";
    doc["title"] = "A";
    // Overwrites "A" in the Json object, so the dumped text holds the title once. A text with the
    // key twice has to be written by hand, as at the end of this test.
    doc["title"] = "B";
    auto r = parse_list_file(doc.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "my-list");
    EXPECT_EQ(r->language, "en-GB");
    EXPECT_EQ(r->updated, "2024-02-29");
    EXPECT_EQ(r->generator, std::string(80, 'g'));
    EXPECT_EQ(r->homepage, std::nullopt);
    EXPECT_EQ(r->title, "B");
    // The day is checked against the calendar: 29 February passes above for 2024 and fails here
    // for 2023. Month and day need two digits and the year four.
    for (const char* bad : {"2023-02-29", "2024-13-01", "24-01-01", "2024-1-01"})
        EXPECT_FALSE(check_list_date(bad)) << bad;
    // The first part must be short, so "e" and "english" fail. The parts after it may be neither
    // empty nor too long, and a space is not trimmed by the check itself.
    for (const char* bad : {" en", "e", "english", "en--gb", "en-", "en-toolongtag"})
        EXPECT_FALSE(check_language_tag(bad)) << bad;
    EXPECT_TRUE(check_language_tag("zh-Hant-TW"));
    // The same key twice in the text: the last one counts.
    auto repeated = parse_list_file(std::string(
        R"({"format":"noral","app":"tac","kind":"list","version":"1.0","title":"A","title":"B","items":[1]})"));
    // The single number in "items" is enough to keep this text from being refused as empty.
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->title, "B");
}

}  // namespace
}  // namespace nt::lists
