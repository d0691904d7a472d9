#include "library_io/bookmark_file.hpp"

#include <gumbo.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/html_tags.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url/url.hpp"
#include "core/utf8.hpp"
#include "store/collections.hpp"
#include "store/rfc3339.hpp"

namespace nt::library_io {

namespace {

// ---- The nesting guard ---------------------------------------------------------------
//
// A light reading of the markup that follows the tree builder closely enough to know how
// deep the tree gets: start tags push, end tags pop to their element, and the start tags
// that close an open p, li, dt, dd, option, heading, cell or link close it here too. It
// only has to be exact for ordinary documents; a document it misjudges is one that nests
// far deeper than any browser's export.

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (name == n)
            return true;
    return false;
}

bool is_void_element(std::string_view n) {
    return is_one_of(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame",
                         "hr", "image", "img", "input", "keygen", "link", "meta", "param",
                         "source", "track", "wbr"});
}

// Their text is not markup: the tokenizer reads on to their end tag.
bool is_raw_text_element(std::string_view n) {
    return is_one_of(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                         "noframes", "noscript"});
}

bool closes_p(std::string_view n) {
    return is_one_of(n, {"address", "article", "aside", "blockquote", "center", "details",
                         "dialog", "dir", "div", "dl", "fieldset", "figcaption", "figure",
                         "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
                         "search", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5",
                         "h6", "pre", "listing", "form", "plaintext", "table", "hr", "xmp",
                         "dd", "dt", "li"});
}

bool is_heading(std::string_view n) { return is_one_of(n, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

bool is_button_scope_boundary(std::string_view n) {
    return is_one_of(n, {"html", "table", "td", "th", "caption", "marquee", "object", "applet",
                         "template", "button", "svg", "math"});
}

// The special elements that end the search for an open li, dt or dd (address, div and p
// excepted, as the tree builder has it).
bool stops_list_item_search(std::string_view n) {
    return is_one_of(n, {"applet", "article", "aside", "blockquote", "body", "button",
                         "caption", "center", "colgroup", "details", "dir", "dl", "fieldset",
                         "figcaption", "figure", "footer", "form", "frameset", "h1", "h2",
                         "h3", "h4", "h5", "h6", "head", "header", "hgroup", "html", "listing",
                         "main", "marquee", "menu", "nav", "object", "ol", "pre", "search",
                         "section", "select", "summary", "table", "tbody", "td", "template",
                         "tfoot", "th", "thead", "tr", "ul", "svg", "math"});
}


struct Tag {
    std::string name;
    bool self_closing = false;
};

class DepthModel {
  public:
    static constexpr std::size_t k_entry_headroom = 8;

    explicit DepthModel(std::size_t limit) : limit_(limit) {}

    // False when the start tag has to be left out.
    bool start(const Tag& tag) {
        const std::string& n = tag.name;
        if (n == "html" || n == "head" || n == "body" || n == "frameset")
            return true;
        if (is_void_element(n))
            return true;
        if (tag.self_closing && foreign_ > 0)
            return true;
        if (closes_p(n))
            close_p_in_button_scope();
        if (n == "li")
            close_list_item({"li"});
        else if (n == "dt" || n == "dd")
            close_list_item({"dt", "dd"});
        else if (is_heading(n) && !open_.empty() && is_heading(open_.back()))
            open_.pop_back();
        else if (n == "a")
            pop_to_last({"a"}, {"table", "template", "html"});
        else if (n == "option" && !open_.empty() && open_.back() == "option")
            open_.pop_back();
        else if (n == "optgroup")
            pop_while_top({"option", "optgroup"});
        else if (n == "td" || n == "th")
            pop_to_last({"td", "th"}, {"table", "html"});
        else if (n == "tr")
            pop_to_last({"tr"}, {"table", "html"});
        else if (n == "tbody" || n == "thead" || n == "tfoot")
            pop_to_last({"tbody", "thead", "tfoot"}, {"table", "html"});
        // The entries of a bookmark list are let in a few levels past the limit, so that a
        // link or heading inside lists nested too deep is still read; lists, paragraphs and
        // everything else are left out there.
        const bool entry = n == "a" || n == "h3" || n == "dt" || n == "dd";
        if (open_.size() >= limit_ && !(entry && open_.size() < limit_ + k_entry_headroom)) {
            for (auto& [name, count] : dropped_) {
                if (name == n) {
                    ++count;
                    return false;
                }
            }
            dropped_.emplace_back(n, 1);
            return false;
        }
        push(n);
        return true;
    }

    // False when the end tag belongs to a start tag that was left out.
    bool end(const Tag& tag) {
        for (auto& [name, count] : dropped_) {
            if (name == tag.name && count > 0) {
                --count;
                return false;
            }
        }
        if (tag.name == "html" || tag.name == "body")
            return true;
        if (!any_open({tag.name}))
            return true;
        for (std::size_t k = open_.size(); k > 0; --k) {
            if (open_[k - 1] == tag.name) {
                pop_to(k - 1);
                break;
            }
        }
        return true;
    }

  private:
    void pop_to(std::size_t size) {
        while (open_.size() > size) {
            if (open_.back() == "svg" || open_.back() == "math")
                --foreign_;
            if (auto it = open_count_.find(open_.back()); it != open_count_.end() && it->second > 0)
                --it->second;
            open_.pop_back();
        }
    }

    void push(const std::string& name) {
        if (name == "svg" || name == "math")
            ++foreign_;
        ++open_count_[name];
        open_.push_back(name);
    }

    // Whether an element of one of these names is open; the searches below are skipped
    // when none is, which keeps a deep run of other elements linear.
    bool any_open(std::initializer_list<std::string_view> names) const {
        for (auto n : names) {
            auto it = open_count_.find(std::string(n));
            if (it != open_count_.end() && it->second > 0)
                return true;
        }
        return false;
    }

    void close_p_in_button_scope() {
        if (!any_open({"p"}))
            return;
        for (std::size_t k = open_.size(); k > 0; --k) {
            if (open_[k - 1] == "p") {
                pop_to(k - 1);
                return;
            }
            if (is_button_scope_boundary(open_[k - 1]))
                return;
        }
    }

    void close_list_item(std::initializer_list<std::string_view> items) {
        if (!any_open(items))
            return;
        for (std::size_t k = open_.size(); k > 0; --k) {
            if (is_one_of(open_[k - 1], items)) {
                pop_to(k - 1);
                return;
            }
            if (stops_list_item_search(open_[k - 1]))
                return;
        }
    }

    void pop_to_last(std::initializer_list<std::string_view> names,
                     std::initializer_list<std::string_view> boundaries) {
        if (!any_open(names))
            return;
        for (std::size_t k = open_.size(); k > 0; --k) {
            if (is_one_of(open_[k - 1], names)) {
                pop_to(k - 1);
                return;
            }
            if (is_one_of(open_[k - 1], boundaries))
                return;
        }
    }

    void pop_while_top(std::initializer_list<std::string_view> names) {
        while (!open_.empty() && is_one_of(open_.back(), names))
            pop_to(open_.size() - 1);
    }

    std::size_t limit_;
    std::vector<std::string> open_;
    std::vector<std::pair<std::string, std::size_t>> dropped_;
    std::unordered_map<std::string, std::size_t> open_count_;
    std::size_t foreign_ = 0;
};

// ---- The walk over the tree ------------------------------------------------------------

struct FolderFrame {
    std::string name;
    bool toolbar = false;
    bool unfiled = false;
};

struct RawLink {
    std::string href;
    std::string title;
    std::vector<FolderFrame> folders;
    std::vector<std::string> tags;
    std::optional<std::string> add_date;
    std::optional<std::string> notes;
};

struct GumboOutputDeleter {
    void operator()(GumboOutput* output) const {
        gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
};

const GumboAttribute* find_attribute(const GumboElement& el, const char* name) {
    return gumbo_get_attribute(&el.attributes, name);
}

bool attribute_is_true(const GumboElement& el, const char* name) {
    const GumboAttribute* a = find_attribute(el, name);
    return a != nullptr && equals_ignoring_ascii_case(a->value, "true");
}

bool is_element(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// The text nodes below the element in document order, then collapsed. A template's
// content is no part of the document tree, so it is passed over.
std::string element_text_collapsed(const GumboElement& el) {
    std::string text;
    std::vector<const GumboNode*> stack;
    auto push_children = [&](const GumboNode* node) {
        if (node->type == GUMBO_NODE_TEMPLATE)
            return;
        const GumboVector& children = node->v.element.children;
        for (unsigned i = children.length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    };
    for (unsigned i = el.children.length; i > 0; --i)
        stack.push_back(static_cast<const GumboNode*>(el.children.data[i - 1]));
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
            node->type == GUMBO_NODE_CDATA)
            text += node->v.text.text;
        else if (is_element(node))
            push_children(node);
    }
    return collapse_white_space(text);
}

std::vector<std::string> split_tags_attribute(std::string_view value) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (;;) {
        const auto comma = value.find(',', from);
        pieces.emplace_back(value.substr(from, comma == std::string_view::npos ? value.npos
                                                                               : comma - from));
        if (comma == std::string_view::npos)
            return pieces;
        from = comma + 1;
    }
}

// The walk over the element children of the root, without recursion: each frame is an
// element whose children are being walked, with the folder heading seen last at its level.
// read_notes: a DD right after the entry of a link holds the link's notes.
void walk_bookmark_nodes(const GumboElement& root, std::vector<FolderFrame>& tops,
                         std::vector<RawLink>& links, bool read_notes) {
    struct Frame {
        const GumboElement* element;
        unsigned next = 0;
        std::optional<FolderFrame> pending;
        bool is_list = false;
        bool pushed_folder = false;
        // The last link found among this element's children.
        std::optional<std::size_t> link;
        // The link of the entry just walked, while its next sibling has not come.
        std::optional<std::size_t> entry_link;
    };
    std::vector<FolderFrame> folders;
    std::vector<Frame> frames;
    frames.push_back({&root});
    while (!frames.empty()) {
        Frame& frame = frames.back();
        const GumboVector& children = frame.element->children;
        if (frame.next >= children.length) {
            Frame done = std::move(frames.back());
            frames.pop_back();
            if (done.is_list) {
                if (done.pushed_folder)
                    folders.pop_back();
            } else if (!frames.empty()) {
                // A heading inside a DT reaches the DL that follows the DT.
                if (done.pending)
                    frames.back().pending = std::move(done.pending);
                frames.back().entry_link = done.element->tag == GUMBO_TAG_DT
                                               ? done.link
                                               : std::optional<std::size_t>();
            }
            continue;
        }
        const auto* node = static_cast<const GumboNode*>(children.data[frame.next++]);
        if (!is_element(node))
            continue;
        const GumboElement& el = node->v.element;
        const std::optional<std::size_t> entry_link = std::exchange(frame.entry_link, std::nullopt);
        if (read_notes && el.tag == GUMBO_TAG_DD && entry_link) {
            std::string notes = element_text_collapsed(el);
            if (!notes.empty())
                links[*entry_link].notes = std::move(notes);
        }
        if (node->type == GUMBO_NODE_TEMPLATE)
            continue;  // its children are a separate fragment, not part of the tree
        switch (el.tag) {
            case GUMBO_TAG_A: {
                const GumboAttribute* href = find_attribute(el, "href");
                if (href == nullptr)
                    break;
                RawLink link;
                link.href = href->value;
                link.title = element_text_collapsed(el);
                link.folders = folders;
                if (const GumboAttribute* tags = find_attribute(el, "tags"))
                    link.tags = split_tags_attribute(tags->value);
                if (const GumboAttribute* date = find_attribute(el, "add_date"))
                    link.add_date = date->value;
                frame.link = links.size();
                links.push_back(std::move(link));
                break;
            }
            case GUMBO_TAG_H3:
                frame.pending = FolderFrame{element_text_collapsed(el),
                                            attribute_is_true(el, "personal_toolbar_folder"),
                                            attribute_is_true(el, "unfiled_bookmarks_folder")};
                break;
            case GUMBO_TAG_DL: {
                bool pushed = false;
                if (frame.pending) {
                    if (folders.empty())
                        tops.push_back(*frame.pending);
                    folders.push_back(std::move(*frame.pending));
                    pushed = true;
                }
                frame.pending.reset();
                frames.push_back({&el, 0, std::nullopt, true, pushed});
                break;
            }
            default:
                frames.push_back({&el});
                break;
        }
    }
}

std::string lower_tag(std::string_view text) { return store::lower_collection_name(text); }

}  // namespace

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto d = utf8::decode_next(text, i);
        if (d.valid && is_white_space(d.scalar)) {
            pending_space = !out.empty();
        } else {
            if (pending_space)
                out += ' ';
            pending_space = false;
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

std::string_view limit_nesting_depth(std::string_view html, std::string& storage,
                                     std::size_t limit) {
    DepthModel model(limit);
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    html::TagScanner scan(html);
    while (auto m = scan.next()) {
        if (m->kind == html::MarkupKind::passed_over)
            continue;
        const auto surplus = html::surplus_attributes(*m);
        const Tag tag{std::move(m->name), m->self_closing};
        // A tag that stays keeps only its first attributes.
        auto keep = [&] {
            if (surplus)
                cuts.push_back(*surplus);
        };
        if (m->kind == html::MarkupKind::end_tag) {
            if (!model.end(tag))
                cuts.emplace_back(m->start, m->end);
            else
                keep();
            continue;
        }
        if (tag.name == "plaintext") {
            if (!model.start(tag))
                cuts.emplace_back(m->start, m->end);
            else
                keep();
            break;
        }
        if (!model.start(tag)) {
            cuts.emplace_back(m->start, m->end);
            continue;
        }
        keep();
        // Its end tag closes it in the model.
        if (is_raw_text_element(tag.name))
            scan.skip_raw_text(tag.name);
    }
    if (cuts.empty())
        return html;
    storage.clear();
    storage.reserve(html.size());
    std::size_t from = 0;
    for (const auto& [a, b] : cuts) {
        storage.append(html.substr(from, a - from));
        from = b;
    }
    storage.append(html.substr(from));
    return storage;
}

std::optional<std::string> parse_bookmark_add_date(std::string_view value,
                                                   std::chrono::system_clock::time_point now) {
    const std::string_view text = trim_white_space(value);
    std::optional<Instant> at;

    // An integer within the 64-bit range: seconds, or milliseconds or microseconds when it
    // is that large.
    std::size_t digits_from = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        digits_from = 1;
    }
    bool all_digits = text.size() > digits_from;
    for (std::size_t k = digits_from; k < text.size() && all_digits; ++k)
        all_digits = text[k] >= '0' && text[k] <= '9';
    if (all_digits) {
        constexpr std::uint64_t k_magnitude_limit = std::uint64_t{1} << 63;
        std::uint64_t magnitude = 0;
        for (std::size_t k = digits_from; k < text.size(); ++k) {
            const auto d = static_cast<std::uint64_t>(text[k] - '0');
            if (magnitude > (k_magnitude_limit - d) / 10)
                return std::nullopt;
            magnitude = magnitude * 10 + d;
        }
        if (!negative && magnitude == k_magnitude_limit)
            return std::nullopt;
        const std::int64_t v = !negative ? static_cast<std::int64_t>(magnitude)
                               : magnitude == k_magnitude_limit
                                   ? INT64_MIN
                                   : -static_cast<std::int64_t>(magnitude);
        if (v >= 100'000'000'000'000)
            at = Instant{v / 1'000'000, static_cast<std::int32_t>(v % 1'000'000 * 1000)};
        else if (v >= 100'000'000'000)
            at = Instant{v / 1000, static_cast<std::int32_t>(v % 1000 * 1'000'000)};
        else
            at = Instant{v, 0};
    } else {
        at = parse_rfc3339_instant(text, {.space_separator = true, .leap_second = false});
    }
    if (!at)
        return std::nullopt;
    constexpr Instant k_earliest{631152000, 0};  // 1990-01-01T00:00:00Z
    Instant latest = store::instant_of(now);
    latest.seconds += 86400;
    if (*at < k_earliest || *at > latest)
        return std::nullopt;
    return format_instant_timestamp(*at);
}

ParsedBookmarkFile parse_netscape_bookmarks_html(std::string_view html,
                                                 std::chrono::system_clock::time_point now) {
    ParsedBookmarkFile parsed;
    std::string storage;
    const std::string_view text = limit_nesting_depth(html, storage);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // the errors are not read; keeping them costs memory
    std::unique_ptr<GumboOutput, GumboOutputDeleter> output(
        gumbo_parse_with_options(&options, text.data(), text.size()));
    if (!output || output->root == nullptr || !is_element(output->root))
        return parsed;

    std::vector<FolderFrame> tops;
    std::vector<RawLink> raw;
    walk_bookmark_nodes(output->root->v.element, tops, raw, html.starts_with(k_own_export_header));
    output.reset();
    storage = std::string();

    // A file with an "other bookmarks" folder marks its special folders, which hold the
    // links but name no collection; so does the toolbar folder of a file that marks only
    // that one. Folders beside it are the person's own (some browsers write their other
    // and mobile folders there, unmarked) and keep their names.
    bool unfiled_mode = false;
    bool toolbar_mode = false;
    for (const auto& top : tops)
        unfiled_mode = unfiled_mode || top.unfiled;
    if (!unfiled_mode)
        for (const auto& top : tops)
            toolbar_mode = toolbar_mode || top.toolbar;

    std::unordered_set<std::string> taken;
    for (auto& link : raw) {
        std::string address(trim_white_space(link.href));
        auto skip = [&](SkipReason reason) {
            parsed.skipped.push_back({std::move(address), reason});
        };
        const auto url = url::parse_url(address);
        if (!url) {
            skip(SkipReason::invalid);
            continue;
        }
        if (url->scheme() != "http" && url->scheme() != "https") {
            skip(SkipReason::not_web);
            continue;
        }
        if (address.size() > k_max_import_address_bytes || !url->has_host()) {
            skip(SkipReason::invalid);
            continue;
        }
        if (taken.contains(address)) {
            skip(SkipReason::repeated);
            continue;
        }
        taken.insert(address);

        std::vector<std::string> names;
        for (std::size_t k = 0; k < link.folders.size(); ++k) {
            const FolderFrame& folder = link.folders[k];
            if (unfiled_mode && (folder.toolbar || folder.unfiled))
                continue;
            if (!unfiled_mode && toolbar_mode && folder.toolbar)
                continue;
            std::string_view name = trim_white_space(folder.name);
            if (!name.empty())
                names.emplace_back(name);
        }
        ImportLink out;
        out.url = std::move(address);
        out.title = std::move(link.title);
        std::vector<std::string> candidates;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (k < 3)
                out.collection_path.push_back(std::move(names[k]));
            else
                candidates.push_back(std::move(names[k]));
        }
        for (auto& piece : link.tags)
            candidates.push_back(std::move(piece));
        std::unordered_set<std::string> seen;
        for (const auto& candidate : candidates) {
            std::string_view trimmed = trim_white_space(candidate);
            if (trimmed.empty())
                continue;
            std::string tag = lower_tag(trimmed);
            if (tag.empty() || !seen.insert(tag).second)
                continue;
            out.tags.push_back(std::move(tag));
        }
        if (link.add_date)
            out.created_at = parse_bookmark_add_date(*link.add_date, now);
        out.notes = std::move(link.notes);
        parsed.links.push_back(std::move(out));
    }
    return parsed;
}

}  // namespace nt::library_io
