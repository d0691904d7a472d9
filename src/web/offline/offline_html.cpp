/*
 * Parses article HTML into a Gumbo tree and uses it to list the picture addresses, to point them
 * at a saved copy, and to put saved pictures inline as data: addresses. Both rewrites go through
 * serialize_fragment and differ in the Editor they hand it, which is asked about each element the
 * writer reaches. The tree itself is not altered: a change lives in an ElementEdit for one
 * element. Listing and rewriting both resolve addresses with resolve_image_address against the
 * article's address, which is what makes their href texts comparable.
 */
#include "web/offline/offline_html.hpp"

#include <gumbo.h>
#include <sodium.h>

#include <functional>
#include <memory>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "web/metadata.hpp"

namespace nt::web::offline {

namespace {

struct OutputFree {
    // The parse uses a copy of the default options with only the fragment context changed, so the
    // defaults name the right deallocator here.
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// The parsed fragment with the text it points into.
struct Fragment {
    // An element's original_tag points into the parsed text, so this storage and the caller's html
    // must both stay in place while the tree is read.
    std::string cut_storage;
    std::unique_ptr<GumboOutput, OutputFree> output;
};

Fragment parse_fragment(std::string_view html) {
    Fragment fragment;
    const std::string_view text = cut_deep_nesting(html, fragment.cut_storage);
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    fragment.output.reset(gumbo_parse_with_options(&options, text.data(), text.size()));
    return fragment;
}

const GumboVector* children_of(const GumboNode* node) {
    // The node's data is a union chosen by type, so the type has to be tested before a member is
    // read. Text and comments give null, which the walkers take as having no children.
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE)
        return &node->v.element.children;
    if (node->type == GUMBO_NODE_DOCUMENT)
        return &node->v.document.children;
    return nullptr;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // Only A to Z change; bytes of multi-byte characters pass through, whatever the locale.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The element's local name as the parser stores it: lower case, SVG's mixed-case names
// adjusted.
std::string local_name(const GumboElement& element) {
    // A copy of the piece, since the call below narrows it from the whole tag, such as "<My-Tag
    // id=x>", to the name "My-Tag". An element the parser inserted itself has no original text.
    GumboStringPiece original = element.original_tag;
    if (original.data != nullptr && original.length > 0)
        gumbo_tag_from_original_text(&original);
    // SVG names are case-sensitive when written back: "lineargradient" has to come out as
    // "linearGradient".
    if (element.tag_namespace == GUMBO_NAMESPACE_SVG && original.length > 0)
        if (const char* adjusted = gumbo_normalize_svg_tagname(&original))
            return adjusted;
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    // A tag the parser does not know keeps its own name in lower case: "My-Tag" gives "my-tag".
    return lower_ascii(std::string_view(original.data == nullptr ? "" : original.data, original.length));
}

bool is_html(const GumboElement& element, GumboTag tag) {
    // The namespace counts: a style inside svg carries the same tag but is not the HTML element,
    // and its text is treated as ordinary text.
    return element.tag_namespace == GUMBO_NAMESPACE_HTML && element.tag == tag;
}

const GumboAttribute* attribute(const GumboElement& element, std::string_view name) {
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        // Only attributes without a namespace match, so a search for "href" does not find
        // xlink:href, which the parser also stores under the name "href".
        if (attr->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && name == attr->name)
            return attr;
    }
    return nullptr;
}

// Calls visit for every element of the fragment in document order, without recursion.
template <typename Visit>
void for_each_element(const Fragment& fragment, Visit visit) {
    if (!fragment.output)
        return;
    std::vector<const GumboNode*> stack{fragment.output->root};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        const GumboVector* children = children_of(node);
        if (children == nullptr)
            continue;
        // The root is the parser's own wrapper and not part of the article, so it is not visited.
        if (node != fragment.output->root)
            visit(node->v.element);
        // Pushed last to first, so that the first child is popped next: children a, b, c go on as
        // c, b, a and are visited as a, b, c, each one's descendants before its next sibling.
        for (unsigned i = children->length; i-- > 0;)
            stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
}

// What the writer changes about one element.
struct ElementEdit {
    // Leaves out the element with everything inside it.
    bool drop = false;
    // Leaves out the srcset and sizes attributes.
    bool drop_responsive = false;
    // set and remove act when the writer meets a src attribute, so an element without one does not
    // gain one through set.
    enum class Src : std::uint8_t { keep, set, remove } src = Src::keep;
    std::string src_value;
};
using Editor = std::function<ElementEdit(const GumboElement&)>;

bool is_void(const GumboElement& element) {
    // Outside HTML every element gets an end tag, whatever its name.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
        return false;
    switch (element.tag) {
        case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT:
        case GUMBO_TAG_BGSOUND: case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED:
        case GUMBO_TAG_FRAME: case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT:
        case GUMBO_TAG_KEYGEN: case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM:
        case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
            return true;
        default:
            return false;
    }
}

// Text of these is written as it stands (the parser kept it raw). noscript is not among
// them: the fragment is parsed with scripting off, so its content is ordinary markup.
bool is_raw_text_parent(const GumboNode* parent) {
    if (parent == nullptr || parent->type != GUMBO_NODE_ELEMENT)
        return false;
    const GumboElement& e = parent->v.element;
    // Escaping here would change the content: "a > b" in a style would become "a &gt; b", and the
    // next parse would keep that literally.
    return is_html(e, GUMBO_TAG_STYLE) || is_html(e, GUMBO_TAG_SCRIPT) || is_html(e, GUMBO_TAG_XMP) ||
           is_html(e, GUMBO_TAG_IFRAME) || is_html(e, GUMBO_TAG_NOEMBED) ||
           is_html(e, GUMBO_TAG_NOFRAMES) || is_html(e, GUMBO_TAG_PLAINTEXT);
}

// The parser can decode a numeric character reference past the last code point into bytes
// that are no UTF-8 (a copy with such an article.html could never be opened again), so
// every text it gives is repaired on the way out.
std::string_view valid_text(std::string_view text, std::string& storage) {
    // The result is a view of either the input or storage, so both must outlive its use; text that
    // is already valid costs no copy.
    if (utf8::is_valid(text))
        return text;
    storage = utf8::to_valid(text);
    return storage;
}

void escape_into(std::string& out, std::string_view raw, bool attribute_mode) {
    std::string storage;
    const std::string_view text = valid_text(raw, storage);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The parser has already decoded character references, so an ampersand found here is a
        // literal one. The mode decides the rest: a<"b" becomes a&lt;"b" as text and
        // a<&quot;b&quot; in an attribute.
        if (c == '&') {
            out += "&amp;";
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            out += "&nbsp;";
            // A no-break space is the two bytes C2 A0. The second is stepped over, or it would be
            // written after the entity as a stray byte.
            ++i;
        } else if (attribute_mode && c == '"') {
            out += "&quot;";
        } else if (!attribute_mode && c == '<') {
            out += "&lt;";
        } else if (!attribute_mode && c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
}

void write_attribute(std::string& out, const GumboAttribute& attr, std::string_view value) {
    out += ' ';
    // The parser splits the prefix off a foreign attribute: xlink:href is stored as "href" with a
    // namespace. Without the prefix put back, it would be read as another attribute next time.
    switch (attr.attr_namespace) {
        case GUMBO_ATTR_NAMESPACE_XML:
            out += "xml:";
            break;
        case GUMBO_ATTR_NAMESPACE_XLINK:
            out += "xlink:";
            break;
        case GUMBO_ATTR_NAMESPACE_XMLNS:
            // The attribute xmlns has no prefix of its own, while xmlns:xlink is stored as "xlink"
            // and needs one.
            if (std::string_view(attr.name) != "xmlns")
                out += "xmlns:";
            break;
        case GUMBO_ATTR_NAMESPACE_NONE:
            break;
    }
    out += attr.name;
    out += "=\"";
    escape_into(out, value, true);
    out += '"';
}

void write_start_tag(std::string& out, const GumboElement& element, const std::string& name,
                     const ElementEdit& edit) {
    out += '<';
    out += name;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        const bool plain = attr->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE;
        const std::string_view attr_name = attr->name;
        if (plain && edit.drop_responsive && (attr_name == "srcset" || attr_name == "sizes"))
            continue;
        // Either way the original value is not written: set puts the new one in the same place
        // among the attributes, remove puts nothing.
        if (plain && attr_name == "src" && edit.src != ElementEdit::Src::keep) {
            if (edit.src == ElementEdit::Src::set)
                write_attribute(out, *attr, edit.src_value);
            continue;
        }
        write_attribute(out, *attr, attr->value);
    }
    out += '>';
}

// The HTML serialisation of the fragment root's children, with the edits applied; no
// recursion, so a deep tree costs heap, not stack.
std::string serialize_fragment(const Fragment& fragment, const Editor& editor, std::size_t reserve) {
    std::string out;
    out.reserve(reserve);
    if (!fragment.output)
        return out;
    struct Frame {
        const GumboNode* node;
        unsigned next_child;
        std::string end_tag;
    };
    std::vector<Frame> stack;
    // The root's frame has an empty end tag and its start tag is not written, so only its children
    // appear in the output.
    stack.push_back(Frame{fragment.output->root, 0, {}});
    // A frame is an open element. For <p>a<br></p> the writer emits <p> and pushes a frame, emits
    // a and <br> from it, then finds no child left, emits </p> and pops.
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboVector* children = children_of(frame.node);
        if (children == nullptr || frame.next_child >= children->length) {
            out += frame.end_tag;
            stack.pop_back();
            continue;
        }
        // Taken out, and next_child advanced below, before a new frame is pushed: the push can
        // move the vector's storage and leave the frame reference dangling.
        const GumboNode* parent = frame.node;
        const auto* child = static_cast<const GumboNode*>(children->data[frame.next_child++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA: {
                const std::string_view text = child->v.text.text;
                std::string storage;
                if (is_raw_text_parent(parent))
                    out += valid_text(text, storage);
                else
                    escape_into(out, text, false);
                break;
            }
            case GUMBO_NODE_COMMENT: {
                std::string storage;
                out += "<!--";
                out += valid_text(child->v.text.text, storage);
                out += "-->";
                break;
            }
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                const GumboElement& element = child->v.element;
                // An empty Editor means that nothing changes.
                const ElementEdit edit = editor ? editor(element) : ElementEdit{};
                // No frame is pushed for a dropped element, so its descendants are neither written
                // nor shown to the editor.
                if (edit.drop)
                    break;
                const std::string name = local_name(element);
                write_start_tag(out, element, name, edit);
                if (is_void(element))
                    break;
                stack.push_back(Frame{child, 0, "</" + name + ">"});
                break;
            }
            case GUMBO_NODE_DOCUMENT:
                break;
        }
    }
    return out;
}

std::optional<url::Url> parsed_base(std::string_view article_url) {
    // An article address that does not parse leaves no base: absolute picture addresses still
    // resolve, relative ones do not.
    return url::parse_url(article_url);
}

void append_base64(std::string& out, std::string_view bytes) {
    // The length counts the padding and the NUL: 4 bytes give 9, of which 8 characters remain in
    // out.
    const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    const std::size_t start = out.size();
    out.resize(start + size);
    sodium_bin2base64(out.data() + start, size, reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoder writes a terminating NUL, which is no part of the text.
    out.resize(start + size - 1);
}

}  // namespace

std::optional<url::Url> resolve_image_address(std::string_view src, const url::Url* base) {
    auto parsed = url::parse_url(trim_white_space(src), base);
    // Other schemes, such as data:, give none, so those pictures are neither downloaded nor
    // rewritten.
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
        return std::nullopt;
    return parsed;
}

std::vector<url::Url> collect_article_image_urls(std::string_view html, std::string_view article_url,
                                                 std::size_t limit) {
    const auto base = parsed_base(article_url);
    const Fragment fragment = parse_fragment(html);
    std::vector<url::Url> list;
    std::set<std::string, std::less<>> seen;
    for_each_element(fragment, [&](const GumboElement& element) {
        if (local_name(element) != "img")
            return;
        const GumboAttribute* src = attribute(element, "src");
        if (src == nullptr)
            return;
        auto resolved = resolve_image_address(src->value, base ? &*base : nullptr);
        if (!resolved || list.size() >= limit)
            return;
        // Duplicates are found on the resolved text, so "a.png" and "./a.png" count as one. Only
        // listed addresses enter the set, and repeats do not use up the limit.
        if (!seen.insert(resolved->href()).second)
            return;
        list.push_back(std::move(*resolved));
    });
    return list;
}

std::string point_article_images_to_offline_copy(std::string_view html, std::string_view article_url,
                                                 const OfflineImageMap& saved) {
    // Must come from the same article address as the collected list, or the href texts will not
    // match the keys of saved.
    const auto base = parsed_base(article_url);
    const Fragment fragment = parse_fragment(html);
    const Editor editor = [&](const GumboElement& element) {
        ElementEdit edit;
        const std::string name = local_name(element);
        // A browser can prefer a source element to the img beside it, which would bypass the
        // rewritten src.
        if (name == "source") {
            edit.drop = true;
            return edit;
        }
        edit.drop_responsive = true;
        if (name != "img")
            return edit;
        const GumboAttribute* src = attribute(element, "src");
        if (src == nullptr)
            return edit;
        const auto resolved = resolve_image_address(src->value, base ? &*base : nullptr);
        // A src that does not resolve stays as written, which keeps pictures already inline as
        // data:.
        if (!resolved)
            return edit;
        std::string text = resolved->href();
        edit.src = ElementEdit::Src::set;
        // A saved picture becomes the prefix plus its file name, such as "03.png". One that was
        // not saved gets its absolute address, because a relative one would lose the base it was
        // resolved against.
        if (const auto found = saved.find(text); found != saved.end())
            edit.src_value = std::string(k_offline_image_prefix) + found->second;
        else
            edit.src_value = std::move(text);
        return edit;
    };
    return serialize_fragment(fragment, editor, html.size());
}

std::string inline_offline_images(std::string_view html, std::map<std::string, std::string>& images) {
    const Fragment fragment = parse_fragment(html);
    std::size_t reserve = html.size();
    // Base64 turns 3 bytes into 4 characters, and 40 covers the text before them: 3000 bytes
    // reserve 4040. This is only an estimate, as a picture used twice is written twice.
    for (const auto& [name, bytes] : images)
        reserve += bytes.size() / 3 * 4 + 40;
    const Editor editor = [&](const GumboElement& element) {
        ElementEdit edit;
        if (local_name(element) != "img")
            return edit;
        const GumboAttribute* src = attribute(element, "src");
        if (src == nullptr)
            return edit;
        const std::string_view value = src->value;
        // Web addresses and other values are left as they are.
        if (!value.starts_with(k_offline_image_prefix))
            return edit;
        const auto address = parse_offline_image_address(value);
        const auto found = address ? images.find(address->file_name) : images.end();
        // An address that does not parse and a name absent from images end the same way: the img
        // stays but loses its src.
        if (found == images.end()) {
            edit.src = ElementEdit::Src::remove;
            return edit;
        }
        edit.src = ElementEdit::Src::set;
        edit.src_value = "data:";
        edit.src_value += image_kind_media_type(address->kind);
        edit.src_value += ";base64,";
        append_base64(edit.src_value, found->second);
        return edit;
    };
    return serialize_fragment(fragment, editor, reserve);
}

std::optional<records::OfflineCopyView> build_offline_article_reply(LoadedOfflineCopy loaded) {
    std::string html = inline_offline_images(loaded.html, loaded.images);
    // The pictures now live in html as base64, so the map's bytes are let go before the JSON tree
    // is built.
    loaded.images.clear();
    loaded.html.clear();
    auto value = json::parse_json(loaded.json);
    if (!value || !value->is_object())
        return std::nullopt;
    // The reader checks the fields with an empty html in place; the inlined one, which can
    // be large, is moved in afterwards rather than copied through the tree.
    (*value)["html"] = "";
    auto article = records::offline_article_reader()(*value);
    if (!article)
        return std::nullopt;
    article->html = std::move(html);
    return records::OfflineCopyView{std::move(loaded.row), std::move(*article)};
}

}  // namespace nt::web::offline
