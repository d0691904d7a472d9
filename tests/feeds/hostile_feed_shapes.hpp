#pragma once

// Feed and OPML documents of one hostile shape each, of about a given size: the shapes that
// made a reader spend time or memory out of proportion to the bytes (one element with
// hundreds of thousands of attributes or namespace declarations, a million unclosed
// elements, end tags that close nothing, references, bare ampersands, long names), and an
// ordinary feed of 500 articles beside them. The feed tests read each shape, and the feed
// benchmark times them beside the ordinary feed.

#include <algorithm>
#include <cstddef>
#include <string>

namespace nt::feeds::testing {

// Adds piece(i) for as long as the text stays within `bytes` (less `tail`).
template <typename Piece>
std::string fill(std::string head, std::size_t bytes, std::size_t tail, Piece piece) {
    for (std::size_t i = 0;; ++i) {
        const std::string next = piece(i);
        if (head.size() + next.size() + tail > bytes)
            return head;
        head += next;
    }
}

inline constexpr const char* k_item_head = "<rss version=\"2.0\"><channel><title>Shape</title><item><title>One</title>"
                                           "<link>https://example.org/1</link><guid>1</guid>";
inline constexpr const char* k_item_tail = "</item></channel></rss>";

// An ordinary feed: 500 entries of articles with markup, links and pictures.
inline std::string plain_feed(std::size_t bytes) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss version=\"2.0\"><channel><title>Big</title>";
    std::string body;
    while (body.size() < bytes / 540)
        body += "<p>Some words of a long article &amp; a <a href=\"/link\">link</a> and <img src=\"p.png\"> more.</p>";
    for (int i = 0; i < 500; ++i)
        out += "<item><title>Post " + std::to_string(i) + " AT&T</title><link>/p/" + std::to_string(i) +
               "</link><guid>g" + std::to_string(i) + "</guid><pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>"
               "<description><![CDATA[" + body + "]]></description></item>";
    out += "</channel></rss>";
    out.resize(std::min(out.size(), bytes - 20));
    return out;
}

// One element with as many distinct attributes as fit.
inline std::string many_attributes(std::size_t bytes) {
    std::string out = fill(std::string(k_item_head) + "<x", bytes, 40,
                           [](std::size_t i) { return " a" + std::to_string(i) + "=\"v\""; });
    return out + "/>" + k_item_tail;
}

// One element declaring as many namespace prefixes as half the bytes hold, then elements
// whose prefix is bound nowhere, each looked up among all the declarations.
inline std::string many_namespaces(std::size_t bytes) {
    std::string out = fill(std::string(k_item_head) + "<x", bytes / 2, 0, [](std::size_t i) {
        return " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    });
    out += ">";
    out = fill(std::move(out), bytes, 40, [](std::size_t) { return std::string("<q:y/>"); });
    return out + "</x>" + k_item_tail;
}

// Elements opened and never closed.
inline std::string deep_nesting(std::size_t bytes) {
    return fill(std::string(k_item_head), bytes, 0, [](std::size_t) { return std::string("<a>"); });
}

// Elements as deep as a reader keeps them, then end tags that close none of them.
inline std::string stray_end_tags(std::size_t bytes) {
    std::string out = std::string(k_item_head);
    for (int i = 0; i < 600; ++i)
        out += "<b>";
    return fill(std::move(out), bytes, 0, [](std::size_t) { return std::string("</c>"); });
}

// Character references of every kind, back to back.
inline std::string many_references(std::size_t bytes) {
    std::string out = fill(std::string(k_item_head) + "<description>", bytes, 40,
                           [](std::size_t) { return std::string("&amp;&lt;&#x263A;&#9731;&nbsp;&hellip;"); });
    return out + "</description>" + k_item_tail;
}

// Ampersands that start no reference: each is written again as "&amp;" before reading.
inline std::string bare_ampersands(std::size_t bytes) {
    std::string out = fill(std::string(k_item_head) + "<description>", bytes, 40,
                           [](std::size_t) { return std::string("&"); });
    return out + "</description>" + k_item_tail;
}

// One element whose name is half the bytes, closed by the same name, then many elements
// with names of a thousand letters opened and closed.
inline std::string long_names(std::size_t bytes) {
    const std::string name(bytes / 4, 'n');
    std::string out = std::string(k_item_head) + "<" + name + ">x</" + name + ">";
    const std::string shorter(1000, 'm');
    out = fill(std::move(out), bytes, 40,
               [&](std::size_t) { return "<" + shorter + ">" + "</" + shorter + ">"; });
    return out + k_item_tail;
}

// A JSON Feed of as many small items as fit.
inline std::string json_items(std::size_t bytes) {
    std::string out = fill(std::string("{\"version\":\"https://jsonfeed.org/version/1.1\",\"items\":["), bytes, 4,
                           [](std::size_t i) { return "{\"id\":\"" + std::to_string(i) + "\",\"title\":\"t\"},"; });
    out.back() = ']';
    return out + "}";
}

// A JSON Feed whose one item holds a long array of numbers.
inline std::string json_numbers(std::size_t bytes) {
    std::string out = fill(std::string("{\"version\":\"https://jsonfeed.org/version/1.1\",\"items\":[{\"id\":\"1\","
                                       "\"title\":\"t\",\"x\":["),
                           bytes, 4, [](std::size_t) { return std::string("1,"); });
    out.back() = ']';
    return out + "}]}";
}

// An OPML outline with as many attributes as fit.
inline std::string opml_attributes(std::size_t bytes) {
    std::string out = fill(std::string("<opml version=\"2.0\"><body><outline xmlUrl=\"https://example.org/feed\""),
                           bytes, 40, [](std::size_t i) { return " a" + std::to_string(i) + "=\"v\""; });
    return out + "/></body></opml>";
}

struct HostileShape {
    const char* name;
    std::string (*make)(std::size_t bytes);
};

inline constexpr HostileShape k_hostile_feed_shapes[] = {
    {"attributes", many_attributes},    {"namespaces", many_namespaces},   {"nesting", deep_nesting},
    {"stray_end_tags", stray_end_tags}, {"references", many_references},   {"bare_ampersands", bare_ampersands},
    {"long_names", long_names},         {"json_items", json_items},        {"json_numbers", json_numbers},
};

}  // namespace nt::feeds::testing
