#include "core/html_tags.hpp"

#include "core/text.hpp"

namespace nt::html {

namespace {

using detail::is_tag_space;

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_raw_text_element(std::string_view n) {
    return n == "script" || n == "style" || n == "xmp" || n == "iframe" || n == "noembed" ||
           n == "noframes";
}

bool is_escapable_raw_text_element(std::string_view n) {
    return n == "title" || n == "textarea";
}

std::optional<Markup> TagScanner::next() {
    const std::size_t n = html_.size();
    text_from_ = pos_;
    std::size_t at = pos_;
    for (;;) {
        const auto lt = html_.find('<', at);
        if (lt == std::string_view::npos) {
            pos_ = n;
            return std::nullopt;
        }
        Markup m;
        m.start = lt;
        const char next = lt + 1 < n ? html_[lt + 1] : '\0';
        if (html_.compare(lt, 4, "<!--") == 0) {
            // "<!-->" and "<!--->" are empty comments; "--!>" ends one as "-->" does.
            const std::size_t p = lt + 4;
            if (p < n && html_[p] == '>') {
                m.end = p + 1;
            } else if (html_.compare(p, 2, "->") == 0) {
                m.end = p + 2;
            } else {
                const auto close = html_.find("-->", p);
                const auto bang = html_.find("--!>", p);
                if (close == std::string_view::npos && bang == std::string_view::npos)
                    m.end = n;
                else if (bang != std::string_view::npos && (close == std::string_view::npos || bang < close))
                    m.end = bang + 4;
                else
                    m.end = close + 3;
            }
            pos_ = m.end;
            return m;
        }
        if (next == '!' || next == '?' ||
            (next == '/' && lt + 2 < n && !is_alpha(html_[lt + 2]) && html_[lt + 2] != '>')) {
            // Doctypes, processing instructions and bogus comments run to the next ">".
            const auto gt = html_.find('>', lt + 2);
            m.end = gt == std::string_view::npos ? n : gt + 1;
            pos_ = m.end;
            return m;
        }
        if (next == '/' && lt + 2 < n && html_[lt + 2] == '>') {
            m.end = lt + 3;
            pos_ = m.end;
            return m;
        }
        const bool end_tag = next == '/';
        const std::size_t name_at = lt + (end_tag ? 2 : 1);
        if (name_at >= n || !is_alpha(html_[name_at])) {
            at = lt + 1;  // a "<" of the text
            continue;
        }
        m.kind = end_tag ? MarkupKind::end_tag : MarkupKind::start_tag;
        std::size_t p = name_at;
        while (p < n && !is_tag_space(html_[p]) && html_[p] != '/' && html_[p] != '>')
            ++p;
        m.name = ascii_lowercase(html_.substr(name_at, p - name_at));
        m.attributes_from = p;
        m.closed = false;
        std::size_t attributes = 0;
        while (p < n) {
            const char c = html_[p];
            if (is_tag_space(c)) {
                ++p;
            } else if (c == '>') {
                m.closed = true;
                ++p;
                break;
            } else if (c == '/') {
                ++p;
                if (p < n && html_[p] == '>') {
                    m.self_closing = true;
                    m.closed = true;
                    ++p;
                    break;
                }
            } else {
                // An attribute name (its first character may be "="), then maybe a value;
                // a ">" inside a quoted value does not end the tag.
                if (++attributes == k_most_attributes + 1)
                    m.surplus_attributes_from = p;
                ++p;
                while (p < n && !is_tag_space(html_[p]) && html_[p] != '/' && html_[p] != '>' &&
                       html_[p] != '=')
                    ++p;
                std::size_t q = p;
                while (q < n && is_tag_space(html_[q]))
                    ++q;
                if (q < n && html_[q] == '=') {
                    ++q;
                    while (q < n && is_tag_space(html_[q]))
                        ++q;
                    if (q < n && (html_[q] == '"' || html_[q] == '\'')) {
                        const auto close = html_.find(html_[q], q + 1);
                        p = close == std::string_view::npos ? n : close + 1;
                    } else {
                        while (q < n && !is_tag_space(html_[q]) && html_[q] != '>')
                            ++q;
                        p = q;
                    }
                }
            }
        }
        m.end = p;
        pos_ = p;
        return m;
    }
}

bool TagScanner::names_tag_at(std::size_t at, std::string_view name) const {
    const std::size_t after = at + name.size();
    return after <= html_.size() && equals_ignoring_ascii_case(html_.substr(at, name.size()), name) &&
           (after == html_.size() || is_tag_space(html_[after]) || html_[after] == '/' ||
            html_[after] == '>');
}

std::size_t TagScanner::skip_raw_text(std::string_view name) {
    if (name == "script")
        return skip_script_text();
    const std::size_t n = html_.size();
    std::size_t p = pos_;
    for (;;) {
        const auto lt = html_.find("</", p);
        if (lt == std::string_view::npos) {
            pos_ = n;
            return n;
        }
        if (names_tag_at(lt + 2, name)) {
            pos_ = lt;
            return lt;
        }
        p = lt + 2;
    }
}

// A script's text as the tokenizer reads it: after "<!--" the text is escaped, and there a
// "<script" starts a part that a "</script" does not end (it only goes back to escaped);
// "-->" ends either, back to plain script text.
std::size_t TagScanner::skip_script_text() {
    enum class State { plain, escaped, double_escaped };
    const std::size_t n = html_.size();
    State state = State::plain;
    std::size_t p = pos_;
    for (;;) {
        const auto at = state == State::plain ? html_.find('<', p) : html_.find_first_of("<-", p);
        if (at == std::string_view::npos) {
            pos_ = n;
            return n;
        }
        if (html_[at] == '-') {
            if (html_.compare(at, 3, "-->") == 0) {
                state = State::plain;
                p = at + 3;
            } else {
                p = at + 1;
            }
            continue;
        }
        const bool end_tag = at + 1 < n && html_[at + 1] == '/';
        if (state == State::plain && html_.compare(at, 4, "<!--") == 0) {
            // Its dashes may also be the first two of a "-->".
            state = State::escaped;
            p = at + 2;
        } else if (state != State::double_escaped && end_tag && names_tag_at(at + 2, "script")) {
            pos_ = at;
            return at;
        } else if (state == State::escaped && names_tag_at(at + 1, "script")) {
            state = State::double_escaped;
            p = at + 7;
        } else if (state == State::double_escaped && end_tag && names_tag_at(at + 2, "script")) {
            state = State::escaped;
            p = at + 8;
        } else {
            p = at + 1;
        }
    }
}

std::optional<std::pair<std::size_t, std::size_t>> surplus_attributes(const Markup& tag) {
    if (tag.surplus_attributes_from == std::string_view::npos)
        return std::nullopt;
    std::size_t to = tag.end;
    if (tag.closed)
        to -= tag.self_closing ? 2 : 1;
    if (to <= tag.surplus_attributes_from)
        return std::nullopt;
    return std::pair{tag.surplus_attributes_from, to};
}

std::size_t TagScanner::skip_to_end() {
    pos_ = html_.size();
    return pos_;
}

}  // namespace nt::html
