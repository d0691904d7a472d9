#pragma once

// The shareable list file as it is written, and the filter for the names it is saved under.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nt::records {

struct ListAuthor {
    std::optional<std::string> name;
    std::optional<std::string> url;
    friend bool operator==(const ListAuthor&, const ListAuthor&) = default;
};

// One entry of a list: a web page ("type": "link") or a feed to follow ("type": "feed").
struct ListItem {
    struct Link {
        std::string url;
        std::optional<std::string> title;
        std::optional<std::string> description;
        // Not written at all when empty.
        std::vector<std::string> tags;
        friend bool operator==(const Link&, const Link&) = default;
    };
    struct Feed {
        std::string url;
        std::optional<std::string> site;
        std::optional<std::string> title;
        friend bool operator==(const Feed&, const Feed&) = default;
    };
    std::variant<Link, Feed> value;
    friend bool operator==(const ListItem&, const ListItem&) = default;
};

struct ListSection {
    std::string name;
    std::vector<ListItem> items;
    friend bool operator==(const ListSection&, const ListSection&) = default;
};

// The whole file. Absent values are left out of the text, never written as null.
struct ListDocument {
    std::string format;
    std::string app;
    std::string kind;
    std::string version;
    std::string generator;
    std::optional<std::string> id;
    std::string title;
    std::optional<std::string> description;
    std::optional<ListAuthor> author;
    std::optional<std::string> license;
    std::optional<std::string> language;
    // "%Y-%m-%d".
    std::optional<std::string> updated;
    // None: no "sections" key at all.
    std::optional<std::vector<ListSection>> sections;
    std::vector<ListItem> items;
    friend bool operator==(const ListDocument&, const ListDocument&) = default;
};

// Appends the document in the pretty layout, ending with its closing brace; the list
// builder adds the final line feed.
void serialize_list_document(const ListDocument& document, std::string& out);

// The text without control characters (U+0000..U+001F, U+007F..U+009F) and without
// / \ : * ? " < > |; nothing else changes.
std::string sanitize_file_name(std::string_view text);

}  // namespace nt::records
