#include "web/metadata.hpp"

#include <gumbo.h>

#include <charconv>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/html_tags.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/url/domain.hpp"
#include "core/utf8.hpp"

#ifndef NT_FAVICON_SERVICE_HOST
#define NT_FAVICON_SERVICE_HOST "www.google.com"
#endif

namespace nt::web {

namespace {

bool is_ascii_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// ---- The parsed document --------------------------------------------------------------

struct OutputDeleter {
    void operator()(GumboOutput* output) const {
        gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
};

// The elements the metadata rules look at, in document order.
struct Element {
    const GumboElement* element;
    GumboTag tag;
    // Inside an article or main element.
    bool in_content;
};

}  // namespace

struct ParsedHtml::Document {
    std::string cut_storage;
    std::unique_ptr<GumboOutput, OutputDeleter> output;
    std::vector<Element> elements;
};

namespace {

using Document = ParsedHtml::Document;

bool wanted(GumboTag tag) {
    return tag == GUMBO_TAG_META || tag == GUMBO_TAG_LINK || tag == GUMBO_TAG_IMG ||
           tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_TITLE;
}

std::size_t end_of_needed_part(std::string_view html);

void parse_document(std::string_view html, Document& doc) {
    std::string_view text = cut_deep_nesting(html, doc.cut_storage);
    text = text.substr(0, end_of_needed_part(text));
    doc.output.reset(gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size()));
    if (!doc.output)
        return;
    // Depth-first in document order without recursion; a frame counts the article and
    // main elements above it.
    struct Frame {
        const GumboNode* node;
        unsigned content_depth;
    };
    std::vector<Frame> stack{{doc.output->root, 0}};
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        const GumboNode* node = frame.node;
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
            continue;
        const GumboElement& el = node->v.element;
        if (wanted(el.tag))
            doc.elements.push_back({&el, el.tag, frame.content_depth > 0});
        const unsigned depth = frame.content_depth +
                               ((el.tag == GUMBO_TAG_ARTICLE || el.tag == GUMBO_TAG_MAIN) ? 1 : 0);
        for (unsigned i = el.children.length; i > 0; --i)
            stack.push_back({static_cast<const GumboNode*>(el.children.data[i - 1]), depth});
    }
}

std::optional<std::string_view> attribute(const GumboElement& el, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
    if (a == nullptr)
        return std::nullopt;
    return std::string_view(a->value);
}

std::string text_of(const GumboElement& el) {
    std::string out;
    std::vector<const GumboNode*> stack;
    for (unsigned i = el.children.length; i > 0; --i)
        stack.push_back(static_cast<const GumboNode*>(el.children.data[i - 1]));
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
            node->type == GUMBO_NODE_CDATA) {
            out += node->v.text.text;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement& child = node->v.element;
            for (unsigned i = child.children.length; i > 0; --i)
                stack.push_back(static_cast<const GumboNode*>(child.children.data[i - 1]));
        }
    }
    return out;
}

// ---- Selectors ------------------------------------------------------------------------

enum class Match : std::uint8_t { equals, has_token };

// tag[attr='value'] or tag[attr~='value']. rel and type are compared without regard to
// ASCII case, as HTML documents have it for those attributes.
struct Selector {
    GumboTag tag;
    const char* attr;
    std::string_view value;
    Match match = Match::equals;
};

bool case_insensitive_attr(std::string_view attr) {
    return attr == "rel" || attr == "type" || attr == "http-equiv";
}

bool value_matches(std::string_view attr, std::string_view have, std::string_view want,
                   Match match) {
    const bool fold = case_insensitive_attr(attr);
    auto same = [&](std::string_view a) {
        return fold ? equals_ignoring_ascii_case(a, want) : a == want;
    };
    if (match == Match::equals)
        return same(have);
    while (!have.empty()) {
        while (!have.empty() && is_ascii_space(have.front()))
            have.remove_prefix(1);
        std::size_t end = 0;
        while (end < have.size() && !is_ascii_space(have[end]))
            ++end;
        if (end > 0 && same(have.substr(0, end)))
            return true;
        have.remove_prefix(end);
    }
    return false;
}

bool matches(const Element& e, const Selector& s) {
    if (e.tag != s.tag)
        return false;
    const auto value = attribute(*e.element, s.attr);
    return value && value_matches(s.attr, *value, s.value, s.match);
}

template <std::size_t N>
bool matches_any(const Element& e, const Selector (&group)[N]) {
    for (const Selector& s : group)
        if (matches(e, s))
            return true;
    return false;
}

// The trimmed, non-empty value of `attr` on the first element that matches the group.
template <std::size_t N>
std::optional<std::string> first_attribute_value(const Document& doc, const Selector (&group)[N],
                                                 const char* attr) {
    for (const Element& e : doc.elements) {
        if (!matches_any(e, group))
            continue;
        if (const auto v = attribute(*e.element, attr)) {
            const std::string_view t = trim_white_space(*v);
            if (!t.empty())
                return std::string(t);
        }
    }
    return std::nullopt;
}

std::string without_leading_www(std::string text) {
    while (text.starts_with("www."))
        text.erase(0, 4);
    return text;
}

std::optional<std::uint32_t> read_u32(std::string_view digits) {
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::optional<std::string> json_ld_picture(const Document& doc, const url::Url& page) {
    for (const Element& e : doc.elements) {
        if (e.tag != GUMBO_TAG_SCRIPT)
            continue;
        const auto type = attribute(*e.element, "type");
        if (!type || !equals_ignoring_ascii_case(*type, "application/ld+json"))
            continue;
        const std::string text = text_of(*e.element);
        // Values nested deeper than the page's own element limit are left out while parsing,
        // so that a hostile script cannot build a tree of millions of levels.
        const nlohmann::json::parser_callback_t keep_shallow =
            [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 512; };
        const nlohmann::json value =
            nlohmann::json::parse(text, keep_shallow, /*allow_exceptions=*/false);
        if (value.is_discarded())
            continue;
        if (const auto image = json_ld_image(value))
            if (auto resolved = resolve_http_link(page, *image))
                return resolved;
    }
    return std::nullopt;
}

}  // namespace

// ---- Nesting cut ------------------------------------------------------------------------

namespace {

bool is_void_tag(std::string_view name) {
    static constexpr std::string_view k_void[] = {"area",  "base",   "br",    "col",  "embed",
                                                  "hr",    "img",    "input", "link", "meta",
                                                  "param", "source", "track", "wbr",  "keygen"};
    for (const auto v : k_void)
        if (name == v)
            return true;
    return false;
}

bool is_raw_text_tag(std::string_view name) {
    return name == "script" || name == "style" || name == "textarea" || name == "title" ||
           name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes" ||
           name == "plaintext";
}

// Elements that a start tag of the same name closes implicitly.
bool closes_itself(std::string_view name) {
    return name == "p" || name == "li" || name == "dt" || name == "dd" || name == "option" ||
           name == "tr" || name == "td" || name == "th" || name == "a";
}

// Where the tree may end: the end of the head when nothing after it is an element the
// metadata rules or the refresh look at (the wanted tags, and "image", which the tree turns
// into an img), the whole text otherwise. Elements already built keep their place and their
// ancestors whatever the text after them does, so the head alone then gives the answers of
// the whole page. Markup the tag scan may read otherwise than the tree builder (a script
// holding "<!--", CDATA sections) keeps the whole page.
std::size_t end_of_needed_part(std::string_view html) {
    auto matters = [](std::string_view name) {
        return name == "meta" || name == "link" || name == "img" || name == "image" ||
               name == "script" || name == "title";
    };
    std::size_t cut = std::string_view::npos;
    html::TagScanner scan(html);
    while (auto m = scan.next()) {
        if (m->kind == html::MarkupKind::passed_over) {
            if (html.compare(m->start, 9, "<![CDATA[") == 0)
                return html.size();
            continue;
        }
        const std::string& name = m->name;
        if (cut == std::string_view::npos &&
            ((m->kind == html::MarkupKind::end_tag && name == "head") ||
             (m->kind == html::MarkupKind::start_tag && name == "body"))) {
            cut = m->start;
            continue;
        }
        if (m->kind != html::MarkupKind::start_tag)
            continue;
        if (name == "plaintext" || (cut != std::string_view::npos && matters(name)))
            return html.size();
        if (is_raw_text_tag(name)) {
            const std::size_t from = m->end;
            const std::size_t to = scan.skip_raw_text(name);
            if (name == "script" && html.substr(from, to - from).find("<!--") != std::string_view::npos)
                return html.size();
        }
    }
    return cut == std::string_view::npos ? html.size() : cut;
}

}  // namespace

std::string_view cut_deep_nesting(std::string_view html, std::string& storage, std::size_t limit) {
    std::vector<std::string> open;
    std::vector<std::pair<std::string, std::size_t>> dropped;  // name, count
    std::vector<std::pair<std::size_t, std::size_t>> cuts;     // [from, to) left out
    auto dropped_count = [&](const std::string& name) -> std::size_t* {
        for (auto& d : dropped)
            if (d.first == name)
                return &d.second;
        return nullptr;
    };
    // A start tag left out takes its end tag with it.
    auto leave_out = [&](const std::string& tag, std::size_t from, std::size_t to) {
        cuts.emplace_back(from, to);
        if (std::size_t* count = dropped_count(tag))
            ++*count;
        else
            dropped.emplace_back(tag, 1);
    };
    // A tag that stays keeps only its first attributes.
    auto keep = [&](const html::Markup& tag) {
        if (const auto surplus = html::surplus_attributes(tag))
            cuts.push_back(*surplus);
    };
    html::TagScanner scan(html);
    while (auto m = scan.next()) {
        if (m->kind == html::MarkupKind::passed_over)
            continue;
        const std::string& name = m->name;
        const std::size_t start = m->start;
        const std::size_t end = m->end;
        if (m->kind == html::MarkupKind::end_tag) {
            if (std::size_t* count = dropped_count(name); count && *count > 0) {
                --*count;
                cuts.emplace_back(start, end);
                continue;
            }
            keep(*m);
            for (std::size_t k = open.size(); k > 0; --k) {
                if (open[k - 1] == name) {
                    open.resize(k - 1);
                    break;
                }
            }
            continue;
        }
        if (is_raw_text_tag(name)) {
            // Its text is no markup: on to its end tag.
            if (name == "plaintext")
                scan.skip_to_end();
            else
                scan.skip_raw_text(name);
            if (open.size() >= limit)
                leave_out(name, start, end);
            else
                keep(*m);
            continue;
        }
        if (is_void_tag(name) || m->self_closing) {
            keep(*m);
            continue;
        }
        if (closes_itself(name) && !open.empty() && open.back() == name)
            open.pop_back();
        if (open.size() >= limit) {
            leave_out(name, start, end);
            continue;
        }
        keep(*m);
        open.push_back(name);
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

// ---- Public operations ------------------------------------------------------------------

std::string domain_of_url(std::string_view link) {
    const auto parsed = url::parse_url(link);
    if (!parsed || !parsed->has_host() || parsed->host().empty())
        return "unknown";
    return url::domain_of_url(link);
}

std::string_view favicon_service_host() { return NT_FAVICON_SERVICE_HOST; }

PageMetadata metadata_with_favicon_service(std::string_view link) {
    PageMetadata m;
    m.domain = domain_of_url(link);
    // Host names may hold "&", "=" or "+", which would change the query.
    std::string query;
    for (const char c : m.domain) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
            query.push_back(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            query.push_back('%');
            query.push_back(hex[b >> 4]);
            query.push_back(hex[b & 15]);
        }
    }
    m.favicon_url = "https://" + std::string(favicon_service_host()) +
                    "/s2/favicons?domain=" + query + "&sz=128";
    return m;
}

std::optional<std::string> resolve_http_link(const url::Url& page, std::string_view link) {
    const auto resolved = url::parse_url(trim_white_space(link), &page);
    if (!resolved || (resolved->scheme() != "http" && resolved->scheme() != "https"))
        return std::nullopt;
    return resolved->href();
}

ParsedHtml::ParsedHtml(std::string_view html) : document_(std::make_unique<Document>()) {
    parse_document(html, *document_);
}

ParsedHtml::~ParsedHtml() = default;

std::optional<std::string> find_meta_refresh_target(std::string_view html, const url::Url& page) {
    // The page is read tag by tag without a tree; only the meta tags with both attributes
    // are built into trees of their own, so that their values are decoded as in the whole
    // page. They are gathered into batches of a bounded size, each parsed once: a tag
    // parsed alone costs a whole document, which a page of nothing but such tags would pay
    // for each of them. Meta tags are void, so a batch reads as its tags read alone.
    constexpr std::size_t k_batch_bytes = 64 * 1024;
    std::string batch;
    // The first refresh meta of the batch decides; none when it has none.
    auto decide = [&]() -> std::optional<std::optional<std::string>> {
        const ParsedHtml tags(batch);
        batch.clear();
        for (const Element& e : tags.document().elements) {
            if (e.tag != GUMBO_TAG_META)
                continue;
            const auto equiv_value = attribute(*e.element, "http-equiv");
            if (attribute(*e.element, "content") && equiv_value &&
                ascii_lowercase(trim_white_space(*equiv_value)) == "refresh")
                return find_meta_refresh_target(tags, page);
        }
        return std::nullopt;
    };
    html::TagScanner scan(html);
    while (auto m = scan.next()) {
        if (m->kind != html::MarkupKind::start_tag)
            continue;
        if (m->name == "plaintext")
            break;
        if (is_raw_text_tag(m->name)) {
            scan.skip_raw_text(m->name);
            continue;
        }
        if (m->name != "meta" || !m->closed)
            continue;
        bool equiv = false;
        bool content = false;
        html::for_each_attribute(html, *m, [&](std::string_view name, std::string_view, bool) {
            equiv = equiv || equals_ignoring_ascii_case(name, "http-equiv");
            content = content || equals_ignoring_ascii_case(name, "content");
        });
        if (!equiv || !content)
            continue;
        if (const auto surplus = html::surplus_attributes(*m)) {
            batch.append(html.substr(m->start, surplus->first - m->start));
            batch.append(html.substr(surplus->second, m->end - surplus->second));
        } else {
            batch.append(html.substr(m->start, m->end - m->start));
        }
        if (batch.size() >= k_batch_bytes)
            if (auto decided = decide())
                return *decided;
    }
    if (!batch.empty())
        if (auto decided = decide())
            return *decided;
    return std::nullopt;
}

void parse_page_metadata(std::string_view html, const url::Url& page, PageMetadata& m) {
    parse_page_metadata(ParsedHtml(html), page, m);
}

std::optional<std::string> find_meta_refresh_target(const ParsedHtml& html, const url::Url& page) {
    const Document& doc = html.document();
    std::optional<std::string_view> content;
    for (const Element& e : doc.elements) {
        if (e.tag != GUMBO_TAG_META)
            continue;
        const auto equiv = attribute(*e.element, "http-equiv");
        const auto c = attribute(*e.element, "content");
        if (equiv && c && ascii_lowercase(trim_white_space(*equiv)) == "refresh") {
            content = c;
            break;
        }
    }
    if (!content)
        return std::nullopt;
    std::string_view rest = trim_white_space(*content);
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.'))
        ++n;
    const std::string_view delay = rest.substr(0, n);
    std::size_t dots = 0;
    for (const char c : delay)
        dots += c == '.' ? 1 : 0;
    if (delay.empty() || dots > 1 || delay == ".")
        return std::nullopt;
    double seconds = 0;
    std::from_chars(delay.data(), delay.data() + delay.size(), seconds);
    if (!(seconds <= 10.0))
        return std::nullopt;
    rest.remove_prefix(n);
    while (!rest.empty() && is_ascii_space(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ';' || rest.front() == ','))
        rest.remove_prefix(1);
    while (!rest.empty() && is_ascii_space(rest.front()))
        rest.remove_prefix(1);
    std::string_view address = rest;
    if (starts_with_ignoring_case(rest, "url")) {
        std::string_view after = rest.substr(3);
        while (!after.empty() && is_ascii_space(after.front()))
            after.remove_prefix(1);
        if (!after.empty() && after.front() == '=') {
            after.remove_prefix(1);
            while (!after.empty() && is_ascii_space(after.front()))
                after.remove_prefix(1);
            address = after;
        }
    }
    if (!address.empty() && (address.front() == '"' || address.front() == '\'')) {
        const char quote = address.front();
        address.remove_prefix(1);
        address = address.substr(0, address.find(quote));
    }
    address = trim_white_space(address);
    if (address.empty())
        return std::nullopt;
    return resolve_http_link(page, address);
}

std::optional<std::string> clean_site_name(std::string_view text) {
    std::string joined;
    std::size_t pos = 0;
    bool pending_space = false;
    while (pos < text.size()) {
        const auto d = utf8::decode_next(text, pos);
        if (d.valid && is_white_space(d.scalar)) {
            pending_space = !joined.empty();
        } else {
            if (pending_space)
                joined.push_back(' ');
            pending_space = false;
            joined.append(text.substr(pos, d.length));
        }
        pos += d.length;
    }
    if (joined.empty())
        return std::nullopt;
    if (count_chars(joined) <= 60)
        return joined;
    std::string cut = take_first_chars(joined, 60);
    cut = std::string(trim_white_space(cut));
    cut += "\xE2\x80\xA6";
    return cut;
}

std::optional<std::string> json_ld_image(const nlohmann::json& root) {
    std::vector<const nlohmann::json*> stack{&root};
    while (!stack.empty()) {
        const nlohmann::json& value = *stack.back();
        stack.pop_back();
        if (value.is_array()) {
            for (auto it = value.rbegin(); it != value.rend(); ++it)
                stack.push_back(&*it);
            continue;
        }
        if (!value.is_object())
            continue;
        if (const auto image = value.find("image"); image != value.end()) {
            if (image->is_string())
                return image->get<std::string>();
            if (image->is_array()) {
                for (const auto& item : *image) {
                    if (item.is_string())
                        return item.get<std::string>();
                    if (item.is_object())
                        if (const auto u = item.find("url"); u != item.end() && u->is_string())
                            return u->get<std::string>();
                }
            } else if (image->is_object()) {
                if (const auto u = image->find("url"); u != image->end()) {
                    if (u->is_string())
                        return u->get<std::string>();
                } else if (const auto c = image->find("contentUrl");
                           c != image->end() && c->is_string()) {
                    return c->get<std::string>();
                }
            }
        }
        if (const auto graph = value.find("@graph"); graph != value.end())
            stack.push_back(&*graph);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_icon_sizes(std::string_view sizes) {
    std::optional<std::uint32_t> best;
    std::size_t pos = 0;
    while (pos < sizes.size()) {
        // Split at runs of Unicode white space.
        while (pos < sizes.size()) {
            const auto d = utf8::decode_next(sizes, pos);
            if (!(d.valid && is_white_space(d.scalar)))
                break;
            pos += d.length;
        }
        const std::size_t start = pos;
        while (pos < sizes.size()) {
            const auto d = utf8::decode_next(sizes, pos);
            if (d.valid && is_white_space(d.scalar))
                break;
            pos += d.length;
        }
        if (pos == start)
            break;
        const std::string token = ascii_lowercase(sizes.substr(start, pos - start));
        std::optional<std::uint32_t> size;
        if (token == "any")
            size = 512;
        else
            size = read_u32(std::string_view(token).substr(0, token.find('x')));
        if (size && (!best || *size > *best))
            best = size;
    }
    return best;
}

void parse_page_metadata(const ParsedHtml& html, const url::Url& page, PageMetadata& m) {
    const Document& doc = html.document();

    static const Selector k_title[] = {{GUMBO_TAG_META, "property", "og:title"},
                                       {GUMBO_TAG_META, "name", "twitter:title"}};
    m.title = first_attribute_value(doc, k_title, "content");
    if (!m.title) {
        for (const Element& e : doc.elements) {
            if (e.tag == GUMBO_TAG_TITLE) {
                const std::string text = text_of(*e.element);
                const std::string_view t = trim_white_space(text);
                if (!t.empty())
                    m.title = std::string(t);
                break;
            }
        }
    }

    static const Selector k_description[] = {{GUMBO_TAG_META, "property", "og:description"},
                                             {GUMBO_TAG_META, "name", "description"},
                                             {GUMBO_TAG_META, "name", "twitter:description"}};
    m.description = first_attribute_value(doc, k_description, "content");
    // A page may say megabytes here; what is kept travels through listings, search,
    // exports and sync.
    for (std::optional<std::string>* field : {&m.title, &m.description})
        if (*field && (*field)->size() > k_most_title_chars)
            **field = take_first_chars(**field, field == &m.title ? k_most_title_chars
                                                                   : k_most_description_chars);

    static const Selector k_site_og[] = {{GUMBO_TAG_META, "property", "og:site_name"}};
    static const Selector k_site_app[] = {{GUMBO_TAG_META, "name", "application-name"}};
    static const Selector k_site_apple[] = {{GUMBO_TAG_META, "name", "apple-mobile-web-app-title"}};
    const std::string domain = without_leading_www(ascii_lowercase(m.domain));
    const std::string host = without_leading_www(ascii_lowercase(page.host()));
    std::optional<std::string> site;
    for (const auto& candidate : {first_attribute_value(doc, k_site_og, "content"),
                                 first_attribute_value(doc, k_site_app, "content"),
                                 first_attribute_value(doc, k_site_apple, "content")}) {
        if (!candidate)
            continue;
        auto cleaned = clean_site_name(*candidate);
        if (!cleaned)
            continue;
        const std::string folded = without_leading_www(ascii_lowercase(*cleaned));
        if ((!m.domain.empty() && folded == domain) || (!page.host().empty() && folded == host))
            continue;
        site = std::move(cleaned);
        break;
    }
    m.site_name = std::move(site);

    // Preview picture.
    static const Selector k_img1[] = {{GUMBO_TAG_META, "property", "og:image:secure_url"}};
    static const Selector k_img2[] = {{GUMBO_TAG_META, "property", "og:image"},
                                      {GUMBO_TAG_META, "property", "og:image:url"}};
    static const Selector k_img3[] = {{GUMBO_TAG_META, "name", "twitter:image"},
                                      {GUMBO_TAG_META, "name", "twitter:image:src"},
                                      {GUMBO_TAG_META, "property", "twitter:image"}};
    static const Selector k_img4[] = {{GUMBO_TAG_LINK, "rel", "image_src"}};
    static const Selector k_img5[] = {{GUMBO_TAG_META, "itemprop", "image"}};
    static const Selector k_img6[] = {{GUMBO_TAG_LINK, "itemprop", "image"}};
    static const Selector k_img7[] = {{GUMBO_TAG_IMG, "itemprop", "image"}};
    std::optional<std::string> image;
    auto try_pair = [&](auto& group, const char* attr) {
        if (image)
            return;
        if (const auto v = first_attribute_value(doc, group, attr))
            image = resolve_http_link(page, *v);
    };
    try_pair(k_img1, "content");
    try_pair(k_img2, "content");
    try_pair(k_img3, "content");
    try_pair(k_img4, "href");
    try_pair(k_img5, "content");
    try_pair(k_img6, "href");
    try_pair(k_img7, "src");
    if (!image)
        image = json_ld_picture(doc, page);
    if (!image) {
        for (const Element& e : doc.elements) {
            if (e.tag != GUMBO_TAG_IMG || !e.in_content)
                continue;
            const auto src = attribute(*e.element, "src");
            const auto width = attribute(*e.element, "width");
            if (!src || !width)
                continue;
            std::string_view w = trim_white_space(*width);
            while (w.ends_with("px"))
                w.remove_suffix(2);
            const auto value = read_u32(w);
            if (!value || *value < 300)
                continue;
            if ((image = resolve_http_link(page, *src)))
                break;
        }
    }
    m.image_url = std::move(image);

    // Site icon.
    static const Selector k_icons[] = {{GUMBO_TAG_LINK, "rel", "icon", Match::has_token},
                                       {GUMBO_TAG_LINK, "rel", "shortcut icon"},
                                       {GUMBO_TAG_LINK, "rel", "apple-touch-icon", Match::has_token},
                                       {GUMBO_TAG_LINK, "rel", "apple-touch-icon-precomposed"}};
    std::optional<std::pair<std::uint32_t, std::string>> best;
    for (const Element& e : doc.elements) {
        if (!matches_any(e, k_icons))
            continue;
        const auto href = attribute(*e.element, "href");
        if (!href)
            continue;
        const std::string_view trimmed = trim_white_space(*href);
        if (trimmed.empty())
            continue;
        auto resolved = resolve_http_link(page, trimmed);
        if (!resolved)
            continue;
        std::optional<std::uint32_t> size;
        if (const auto sizes = attribute(*e.element, "sizes"))
            size = parse_icon_sizes(*sizes);
        if (!size) {
            const std::string rel = ascii_lowercase(attribute(*e.element, "rel").value_or(""));
            if (rel.find("apple-touch-icon") != std::string::npos)
                size = 180;
            else if (trimmed.ends_with(".svg"))
                size = 512;
            else
                size = 16;
        }
        if (!best || *size > best->first)
            best.emplace(*size, std::move(*resolved));
    }
    if (best && (best->first >= 32 || !m.favicon_url))
        m.favicon_url = std::move(best->second);
}

void serialize_page_metadata_field(json::JsonWriter& w, const PageMetadata& m) {
    w.key("metadata").begin_object();
    w.key("title").optional_string(m.title);
    w.key("description").optional_string(m.description);
    w.key("image_url").optional_string(m.image_url);
    w.key("favicon_url").optional_string(m.favicon_url);
    w.key("site_name").optional_string(m.site_name);
    w.key("domain").string(m.domain);
    w.end_object();
}

std::optional<PageMetadata> read_page_metadata_json(std::string_view text) {
    static const json::RecordReader<PageMetadata> reader(
        "PageMetadata", {json::optional_field("title", &PageMetadata::title),
                         json::optional_field("description", &PageMetadata::description),
                         json::optional_field("image_url", &PageMetadata::image_url),
                         json::optional_field("favicon_url", &PageMetadata::favicon_url),
                         json::optional_field("site_name", &PageMetadata::site_name),
                         json::field("domain", &PageMetadata::domain)});
    auto value = json::parse_json(text);
    if (!value)
        return std::nullopt;
    auto read = reader(*value);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

}  // namespace nt::web
