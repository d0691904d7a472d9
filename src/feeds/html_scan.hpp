#pragma once

// A forward scan of HTML by the tokenizer rules of the HTML standard, without building a
// tree: text with its character references decoded, start and end tags with their
// attributes, comments and doctypes passed over, the raw-text and RCDATA elements read as
// the standard reads them. Post bodies are read this way for their text and first picture,
// since building a tree for each of 500 posts costs more than a whole refresh may.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nt::feeds {

struct HtmlTag {
    std::string name;  // lower case
    bool end = false;
    // Lower-cased names and decoded values; the first of a repeated name wins.
    std::vector<std::pair<std::string, std::string>> attributes;
    const std::string* attribute(std::string_view name) const;
};

class HtmlScanHandler {
  public:
    virtual ~HtmlScanHandler() = default;
    // Decoded text, in pieces.
    virtual void text(std::string_view piece) = 0;
    // Return false to stop the scan.
    virtual bool tag(const HtmlTag& tag) = 0;
    // Whether tag() needs the attributes (reading them costs).
    virtual bool wants_attributes(std::string_view tag_name) const = 0;
};

void scan_html(std::string_view html, HtmlScanHandler& handler);

// Appends the decoded text of a piece of HTML text (references decoded as in text).
void append_html_text(std::string& out, std::string_view raw);

}  // namespace nt::feeds
