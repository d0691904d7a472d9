#pragma once

// The markup of an HTML text read as the tokenizer of the HTML standard reads it, one
// construct at a time, without building anything: start and end tags (name, where they
// end, whether they end in "/>"), and the comments, doctypes, processing instructions and
// bogus comments it passes over. A "<" that starts none of these is text. Its callers
// (the depth cuts before a tree is built, the post-body scan) each keep their own model of
// what the tags open and close.
//
//     TagScanner scan(html);
//     while (auto m = scan.next()) {
//         // html.substr(scan.text_from(), m->start - scan.text_from()) is the text before it
//         if (m->kind == MarkupKind::start_tag && is_raw_text_element(m->name))
//             scan.skip_raw_text(m->name);   // its content is no markup
//     }

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nt::html {

enum class MarkupKind { start_tag, end_tag, passed_over };

struct Markup {
    MarkupKind kind = MarkupKind::passed_over;
    std::size_t start = 0;  // the "<"
    std::size_t end = 0;    // past the ">", or the text's end
    // Tags: the name in ASCII lower case, and where the attributes begin.
    std::string name;
    std::size_t attributes_from = 0;
    // A "/" right before the closing ">" outside a value.
    bool self_closing = false;
    // False for a tag the text ends in before its ">".
    bool closed = true;
    // Start and end tags: where the attribute past the first k_most_attributes begins
    // (npos when there are not that many).
    std::size_t surplus_attributes_from = std::string_view::npos;
};

// An HTML tree builder looks for an earlier attribute of the same name each time it reads
// one, so a single tag of many thousands costs time in the square of their number. Tags
// keep their first 128 attributes before a tree is built; real pages stay far below.
inline constexpr std::size_t k_most_attributes = 128;

// The part of a tag to leave out before a tree is built: [first, second) covers its
// attributes past the first k_most_attributes (the closing "/>" or ">" stays); none when
// it has no more.
std::optional<std::pair<std::size_t, std::size_t>> surplus_attributes(const Markup& tag);

class TagScanner {
  public:
    explicit TagScanner(std::string_view html) : html_(html) {}

    // The next construct, none at the end of the text.
    std::optional<Markup> next();
    // Where the text before the construct last given (or before the end) begins.
    std::size_t text_from() const { return text_from_; }
    std::size_t position() const { return pos_; }

    // After the start tag of an element whose content is no markup: moves to its end tag
    // ("</" and the name in any case, then a space, "/", ">" or the end of the text),
    // which next() then gives, or to the end of the text; gives where the content ends.
    // A script's end is found as the tokenizer finds it, past its escaped parts.
    std::size_t skip_raw_text(std::string_view lower_name);
    // Everything after is text (plaintext).
    std::size_t skip_to_end();

  private:
    // The name at `at`, in any case, followed by a space, "/", ">" or the end of the text.
    bool names_tag_at(std::size_t at, std::string_view lower_name) const;
    std::size_t skip_script_text();

    std::string_view html_;
    std::size_t pos_ = 0;
    std::size_t text_from_ = 0;
};

// Calls fn(raw_name, raw_value, has_value) for each attribute of a tag, in order; the
// values are undecoded, quotes removed.
template <typename F>
void for_each_attribute(std::string_view html, const Markup& tag, F&& fn);

// The elements whose content the tokenizer reads as text up to their end tag: raw text
// (script, style, xmp, iframe, noembed, noframes) and escapable raw text (title, textarea).
bool is_raw_text_element(std::string_view lower_name);
bool is_escapable_raw_text_element(std::string_view lower_name);

namespace detail {
constexpr bool is_tag_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
}  // namespace detail

template <typename F>
void for_each_attribute(std::string_view html, const Markup& tag, F&& fn) {
    using detail::is_tag_space;
    const std::size_t n = tag.closed ? tag.end - 1 : tag.end;
    std::size_t p = tag.attributes_from;
    while (p < n) {
        const char c = html[p];
        if (is_tag_space(c) || c == '/') {
            ++p;
            continue;
        }
        const std::size_t name_at = p;
        ++p;  // a first "=" belongs to the name
        while (p < n && !is_tag_space(html[p]) && html[p] != '/' && html[p] != '=')
            ++p;
        const std::string_view name = html.substr(name_at, p - name_at);
        std::size_t q = p;
        while (q < n && is_tag_space(html[q]))
            ++q;
        std::string_view value;
        bool has_value = false;
        if (q < n && html[q] == '=') {
            ++q;
            while (q < n && is_tag_space(html[q]))
                ++q;
            has_value = true;
            if (q < n && (html[q] == '"' || html[q] == '\'')) {
                const auto close = html.find(html[q], q + 1);
                const std::size_t value_end = close == std::string_view::npos || close > n ? n : close;
                value = html.substr(q + 1, value_end - q - 1);
                p = value_end < n ? value_end + 1 : n;
            } else {
                const std::size_t from = q;
                while (q < n && !is_tag_space(html[q]))
                    ++q;
                value = html.substr(from, q - from);
                p = q;
            }
        }
        fn(name, value, has_value);
    }
}

}  // namespace nt::html
