// RSS and Atom documents read into the shared feed model with the tolerant pull reader.

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "feeds/feed_dates.hpp"
#include "feeds/parse.hpp"
#include "feeds/xml_reader.hpp"

namespace nt::feeds {

namespace {

using xml::Event;
using xml::PullReader;

// What an element's namespace means to the readers below, which branch on this instead of on the
// address. An element with neither namespace nor prefix is none. A vocabulary not known here is
// other, and is skipped unless the RSS root itself stands in it.
enum class Ns : std::uint8_t { none, atom, rss, rdf, content, dc, media, itunes, xhtml, other };

// Namespace names are compared ignoring ASCII case: writers get the case of these addresses
// wrong often enough, and no other vocabulary lives at the same address in another case.
Ns classify(std::string_view uri, std::string_view prefix) {
    auto is = [&](std::string_view known) { return equals_ignoring_ascii_case(uri, known); };
    if (is("http://www.w3.org/2005/Atom") || is("http://purl.org/atom/ns#"))
        return Ns::atom;
    if (is("http://purl.org/rss/1.0/") || is("http://my.netscape.com/rdf/simple/0.9/") ||
        is("http://backend.userland.com/rss2") || is("http://blogs.law.harvard.edu/tech/rss"))
        return Ns::rss;
    if (is("http://www.w3.org/1999/02/22-rdf-syntax-ns#"))
        return Ns::rdf;
    if (is("http://purl.org/rss/1.0/modules/content/"))
        return Ns::content;
    if (is("http://purl.org/dc/elements/1.1/") || is("http://purl.org/dc/terms/"))
        return Ns::dc;
    // Only the beginning is compared, so the address counts with or without a slash or more text
    // behind it.
    constexpr std::string_view k_media = "http://search.yahoo.com/mrss";
    if (uri.size() >= k_media.size() && equals_ignoring_ascii_case(uri.substr(0, k_media.size()), k_media))
        return Ns::media;
    if (is("http://www.itunes.com/dtds/podcast-1.0.dtd"))
        return Ns::itunes;
    if (is("http://www.w3.org/1999/xhtml"))
        return Ns::xhtml;
    // A bound namespace decides alone: the prefix "media" on an unknown address is still other.
    // The prefixes below count only when the namespace is empty, and unlike the addresses they
    // must match in case.
    if (!uri.empty())
        return Ns::other;
    // A prefix bound nowhere: the conventional ones still say what is meant.
    if (prefix.empty())
        return Ns::none;
    if (prefix == "atom")
        return Ns::atom;
    if (prefix == "content")
        return Ns::content;
    if (prefix == "dc")
        return Ns::dc;
    if (prefix == "media")
        return Ns::media;
    if (prefix == "rdf")
        return Ns::rdf;
    if (prefix == "itunes")
        return Ns::itunes;
    return Ns::other;
}

Ns ns_of(const PullReader& r) { return classify(r.namespace_uri(), r.prefix()); }

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

std::optional<std::string> non_empty(std::string text) {
    // White space is ignored for the test only; the text comes back untrimmed, so callers trim it
    // before they pass it in.
    if (trim_white_space(text).empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> attr(const PullReader& r, std::string_view name) {
    // The result is a string of its own, which can be kept after the reader has moved on to other
    // events.
    if (auto v = r.attribute(name))
        return std::string(*v);
    return std::nullopt;
}

// Whether an element of an RSS document belongs to RSS itself: no namespace, one of RSS's
// own, or (unprefixed) the namespace the root element was put in, whatever that is.
bool is_rss_element(const PullReader& r, std::string_view home) {
    const Ns ns = ns_of(r);
    if (ns == Ns::none || ns == Ns::rss)
        return true;
    // Only a name of ordinary length is compared: a hostile root could otherwise make every
    // element cost the length of its namespace name.
    return r.prefix().empty() && !home.empty() && home.size() <= 1024 && r.namespace_uri() == home;
}

// Element names of RSS are read ignoring ASCII case ("pubdate", "PubDate", "TITLE").
std::string rss_name(const PullReader& r) { return ascii_lowercase(r.local_name()); }

// The name part of an RSS author: "mail@example.org (Name)", "Name <mail@example.org>",
// a bare address (no name) or a name.
std::optional<std::string> rss_author_name(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    if (t.empty())
        return std::nullopt;
    // In "x (Ann)" the bracket is at 2 and the size is 7, so 7 - 2 - 2 = 3 characters from
    // position 3 are the name. The first bracket counts, which keeps inner brackets in the name.
    // Empty brackets fall through to the tests below.
    if (const auto open = t.find('('); open != std::string_view::npos && t.back() == ')') {
        const auto name = trim_white_space(t.substr(open + 1, t.size() - open - 2));
        if (!name.empty())
            return std::string(name);
    }
    // lt > 0 asks for something in front of the bracket; an address standing alone in angle
    // brackets goes on to the next test and gives no name.
    if (const auto lt = t.find('<'); lt != std::string_view::npos && lt > 0 && t.back() == '>') {
        const auto name = trim_white_space(t.substr(0, lt));
        if (!name.empty())
            return std::string(name);
    }
    // A space beside the "@" means there is more than an address, and the whole text is then taken
    // as the name.
    if (t.find('@') != std::string_view::npos && t.find(' ') == std::string_view::npos)
        return std::nullopt;
    return std::string(t);
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    std::uint32_t value = 0;
    // The number must fill the whole trimmed text: "60" is read, while "60 min", "-1", an empty
    // text and a value above 4294967295 give nothing.
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty())
        return std::nullopt;
    return value;
}

// The base in effect: an xml:base on the element joined to the one above it.
std::optional<std::string> join_base(const PullReader& r, const std::optional<std::string>& above,
                                     const url::Url& document_address) {
    const auto written = r.attribute("xml:base");
    // With no xml:base anywhere the result stays empty, and under_base then leaves addresses as
    // they were written.
    if (!written)
        return above;
    std::optional<url::Url> parent;
    if (above)
        parent = url::parse_url(*above);
    // The document's address is the parent only when there is no usable base above. An xml:base
    // that cannot be joined is ignored, and the one above stays in effect.
    const auto joined = url::parse_url(trim_white_space(*written), parent ? &*parent : &document_address);
    if (!joined)
        return above;
    return joined->href();
}

// An address read under an xml:base: joined to it, else kept as written.
std::string under_base(std::string_view href, const std::optional<std::string>& base) {
    if (!base)
        return std::string(href);
    const auto b = url::parse_url(*base);
    if (!b)
        return std::string(href);
    const auto joined = url::parse_url(trim_white_space(href), &*b);
    return joined ? joined->href() : std::string(href);
}

// An Atom text construct (or an Atom 0.3 content with its mode): the text with the media
// type it is written in.
TypedText read_atom_text(PullReader& r) {
    // Both attributes belong to the element the reader stands on, so they are read before any of
    // its content. A missing type means plain text.
    const std::string type = ascii_lowercase(trim_white_space(r.attribute("type").value_or("text")));
    const std::string mode = ascii_lowercase(trim_white_space(r.attribute("mode").value_or("")));
    if (type == "xhtml" || type == "application/xhtml+xml" || mode == "xml") {
        // The content is the inside of one xhtml div; its text is text wherever it stands,
        // so it is written back escaped.
        const std::size_t depth = r.depth();
        std::string out;
        for (;;) {
            // A child starts at depth + 1 and leaves the reader at depth when it ends, so only the
            // end of the construct itself falls below depth. The test for eof ends the loop in a
            // document that is cut short. The media, author and image loops further down stop the
            // same way.
            const Event e = r.next();
            if (e == Event::eof || (e == Event::end && r.depth() < depth))
                break;
            // A div directly inside the construct is only a wrapper, so its content is taken.
            // Elements and text standing beside it are kept as well.
            if (e == Event::start && r.local_name() == "div" && r.depth() == depth + 1)
                out.append(xml::read_xhtml_content(r));
            else if (e == Event::start)
                xml::append_xhtml_element(r, out);
            else if (e == Event::text)
                xml::append_escaped(out, r.text(), false);
        }
        return {std::move(out), "text/html"};
    }
    // Plain text holds no elements; the text of any that stand in it is what it says.
    const bool plain = (type == "text" || type == "text/plain") && mode != "escaped" && mode != "base64";
    std::string text = xml::read_content(r, !plain);
    // Atom 0.3's mode "base64", and Atom 1.0's media types other than text and XML, carry
    // the content in base64.
    const bool base64 = mode == "base64" ||
                        (type.find('/') != std::string::npos && !type.starts_with("text/") &&
                         !type.ends_with("+xml") && !type.ends_with("/xml"));
    if (base64) {
        // Base64 is longer than what it decodes to, so the size of the text is room enough. The
        // listed white space is passed over. With no end pointer given, decoding fails on any
        // other leftover, and the text then stays as written.
        std::string decoded(text.size(), '\0');
        std::size_t length = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(),
                              text.size(), " \t\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0) {
            decoded.resize(length);
            text = utf8::to_valid(decoded);
        }
        // With mode "base64" and no type attribute the type returned is "text", which
        // is_plain_text accepts beside "text/plain".
        return {std::move(text), mode == "base64" ? type : std::string("text/html")};
    }
    // Mode "escaped" wins over the type: a text marked both "text/plain" and "escaped" is returned
    // as HTML.
    if (type == "html" || type == "text/html" || mode == "escaped")
        return {std::move(text), "text/html"};
    if (type == "text" || type == "text/plain")
        return {std::move(text), "text/plain"};
    // What is left, such as "image/svg+xml", keeps the type it was written with.
    return {std::move(text), type};
}

// A link relation as compared: "ALTERNATE " is "alternate".
std::optional<std::string> link_relation(const PullReader& r) {
    // A missing rel stays empty and is not turned into "alternate"; read_rss_item lets either
    // stand for the post's address.
    if (auto rel = r.attribute("rel"))
        return ascii_lowercase(trim_white_space(*rel));
    return std::nullopt;
}

// Whether an Atom text construct is plain text rather than HTML.
bool is_plain_text(const TypedText& text) { return text.type == "text/plain" || text.type == "text"; }

// An Atom link, under the xml:base of the link element itself when it has one.
FeedLink read_atom_link(const PullReader& r, const std::optional<std::string>& base,
                        const url::Url& document_address) {
    // Reads attributes only and leaves the reader on the link, so callers skip the element
    // afterwards. They must not do so before, or the attributes would be gone.
    FeedLink link;
    link.href = under_base(r.attribute("href").value_or(""), join_base(r, base, document_address));
    link.rel = link_relation(r);
    link.type = attr(r, "type");
    return link;
}

// The texts Media RSS and podcast elements give an entry that lacks its own.
struct FallbackTexts {
    // These are collected while the children of an entry are read and used by apply() once all are
    // done. An entry's own title or summary therefore wins even when it stands after the media or
    // podcast one.
    std::optional<TypedText> media_description;
    std::optional<std::string> media_title;
    std::optional<TypedText> itunes_summary;
    std::optional<std::string> itunes_title;

    void read_media_text(PullReader& r) {
        const std::string_view local = r.local_name();
        if (local == "description" && !media_description) {
            // The type has to be read before read_content moves the reader on. A description
            // without type "html" counts as plain text.
            const bool html = ascii_lowercase(trim_white_space(r.attribute("type").value_or(""))) == "html";
            media_description = TypedText{xml::read_content(r, true), html ? "text/html" : "text/plain"};
        } else if (local == "title" && !media_title) {
            media_title = xml::read_content(r, false);
        }
    }
    void read_itunes(PullReader& r) {
        const std::string_view local = r.local_name();
        if (local == "summary" && !itunes_summary)
            itunes_summary = TypedText{xml::read_content(r, false), "text/plain"};
        else if (local == "title" && !itunes_title)
            itunes_title = xml::read_content(r, false);
    }
    void apply(FeedEntry& entry) const {
        // A title of white space alone counts as missing, both in the entry and among the
        // replacements.
        auto blank = [](const std::optional<std::string>& t) { return !t || trim_white_space(*t).empty(); };
        if (blank(entry.title)) {
            // Media RSS goes before the podcast elements: with a blank media title and the podcast
            // title "Part 1", the entry gets "Part 1".
            for (const auto* t : {&media_title, &itunes_title}) {
                if (!blank(*t)) {
                    entry.title = *t;
                    // The blank title being replaced may have been marked as HTML, so the flag has
                    // to change together with the text.
                    entry.title_is_plain_text = true;
                    break;
                }
            }
        }
        // Text and media type are replaced as one. The entry's content plays no part: an empty
        // summary is filled even when there is content.
        if (!entry.summary || trim_white_space(entry.summary->text).empty()) {
            for (const auto* t : {&media_description, &itunes_summary}) {
                if (*t && !trim_white_space((*t)->text).empty()) {
                    entry.summary = *t;
                    break;
                }
            }
        }
    }
};

// media:content, media:thumbnail and media:group; the texts they carry go to `texts`.
void read_media(PullReader& r, std::vector<MediaObject>& media, FallbackTexts& texts) {
    const std::string_view local = r.local_name();
    if (local == "description" || local == "title") {
        texts.read_media_text(r);
        return;
    }
    if (local == "thumbnail") {
        // The address is taken before skip_element leaves the thumbnail. A thumbnail without one
        // still adds an object, with an empty list.
        MediaObject object;
        if (auto url = attr(r, "url"))
            object.thumbnails.push_back(*url);
        xml::skip_element(r);
        media.push_back(std::move(object));
        return;
    }
    if (local == "content" || local == "group") {
        MediaObject object;
        // A media:content standing alone describes itself in its attributes; a group has only what
        // is found inside it.
        if (local == "content")
            object.contents.push_back({attr(r, "url"), attr(r, "type")});
        const std::size_t depth = r.depth();
        for (;;) {
            const Event e = r.next();
            if (e == Event::eof || (e == Event::end && r.depth() < depth))
                break;
            // Going on to the next event does not skip the inside of a foreign element, so media
            // elements deeper in it are still found. All of them join the one object, at any
            // depth: a thumbnail inside a content inside a group becomes the group's.
            if (e != Event::start || ns_of(r) != Ns::media)
                continue;
            if (r.local_name() == "content") {
                object.contents.push_back({attr(r, "url"), attr(r, "type")});
            } else if (r.local_name() == "thumbnail") {
                if (auto url = attr(r, "url"))
                    object.thumbnails.push_back(*url);
            } else if (r.local_name() == "description" || r.local_name() == "title") {
                texts.read_media_text(r);
            }
        }
        media.push_back(std::move(object));
        return;
    }
    xml::skip_element(r);
}

// Every text is added to date_text, readable or not, but the first one that reads fills the slot.
// "soon" followed by "2024-05-01" leaves both texts on separate lines and the instant of the
// second. A later date never replaces an earlier one in the same slot.
void add_date(std::optional<Instant>& slot, std::string& date_text, std::string_view text) {
    if (!date_text.empty())
        date_text.push_back('\n');
    date_text.append(text);
    if (!slot)
        slot = parse_feed_date(text);
}

// An RSS guid that is the post's permanent address (isPermaLink absent or true), when it is
// an absolute web address.
std::optional<std::string> permalink_of_guid(const std::optional<std::string>& flag, std::string_view text) {
    if (flag && ascii_lowercase(trim_white_space(*flag)) != "true")
        return std::nullopt;
    // No base is passed, so a guid such as "123" does not parse and is no address. One such as
    // "urn:x:1" parses but is turned away by its scheme. What is returned is the trimmed text as
    // written, not the parser's form of it.
    const auto parsed = url::parse_url(trim_white_space(text));
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
        return std::nullopt;
    return std::string(trim_white_space(text));
}

FeedEntry read_rss_item(PullReader& r, const std::optional<std::string>& above_base,
                        const url::Url& document_address, std::string_view home) {
    FeedEntry entry;
    entry.base = join_base(r, above_base, document_address);
    // Read now because the attribute belongs to the item element, which the reader leaves with the
    // first child. It serves as the identifier only when no guid is found.
    std::optional<std::string> about = attr(r, "rdf:about");
    // Kept apart from entry.published so that pubDate or atom:published wins wherever it stands in
    // the item.
    std::optional<Instant> dc_date;
    std::optional<std::string> guid_link;
    FallbackTexts texts;
    xml::for_each_child(r, [&] {
        const Ns ns = ns_of(r);
        const std::string local(r.local_name());
        // This test comes before the others because the root may have put the whole document in a
        // foreign namespace. In an rss root whose default namespace is Atom's, an unprefixed title
        // is read here as RSS, while a prefixed atom:link goes on to the Atom branch.
        if (is_rss_element(r, home)) {
            const std::string name = rss_name(r);
            if (name == "title") {
                entry.title = xml::read_content(r, true);
            } else if (name == "link") {
                // The address is kept as written and not joined to entry.base, unlike that of an
                // atom:link below.
                entry.links.push_back({trimmed(xml::read_content(r, false)), std::nullopt, std::nullopt});
            } else if (name == "guid") {
                // The attribute is read before the content moves the reader on.
                const auto permalink = attr(r, "isPermaLink");
                entry.id = xml::read_content(r, false);
                guid_link = permalink_of_guid(permalink, *entry.id);
            } else if (name == "description") {
                entry.summary = TypedText{xml::read_content(r, true), "text/html"};
            } else if (name == "author") {
                // An author given only as an address adds an empty name, so the list still shows
                // that there was an author.
                entry.authors.push_back(rss_author_name(xml::read_content(r, false)));
            } else if (name == "pubdate") {
                add_date(entry.published, entry.date_text, xml::read_content(r, false));
            } else if (name == "enclosure") {
                // The relation "enclosure" keeps this link from counting as the post's address in
                // the guid test after the loop.
                entry.links.push_back({std::string(r.attribute("url").value_or("")), "enclosure", attr(r, "type")});
                xml::skip_element(r);
            } else {
                xml::skip_element(r);
            }
        } else if (ns == Ns::content && local == "encoded") {
            entry.content = TypedText{xml::read_content(r, true), "text/html"};
        } else if (ns == Ns::dc && local == "creator") {
            entry.authors.push_back(non_empty(trimmed(xml::read_content(r, false))));
        } else if (ns == Ns::dc && local == "date") {
            add_date(dc_date, entry.date_text, xml::read_content(r, false));
        } else if (ns == Ns::atom) {
            if (local == "link") {
                entry.links.push_back(read_atom_link(r, entry.base, document_address));
                xml::skip_element(r);
            } else if (local == "updated") {
                add_date(entry.updated, entry.date_text, xml::read_content(r, false));
            } else if (local == "published") {
                add_date(entry.published, entry.date_text, xml::read_content(r, false));
            } else {
                xml::skip_element(r);
            }
        } else if (ns == Ns::media) {
            read_media(r, entry.media, texts);
        } else if (ns == Ns::itunes) {
            texts.read_itunes(r);
        } else {
            xml::skip_element(r);
        }
    });
    // The Dublin Core date fills in only when no other publication date could be read, so an
    // unreadable pubDate gives way to it.
    if (!entry.published)
        entry.published = dc_date;
    if (!entry.id && about)
        entry.id = about;
    // A permanent guid is the post's address when the item names no other.
    if (guid_link && std::none_of(entry.links.begin(), entry.links.end(), [](const FeedLink& l) {
            return (!l.rel || *l.rel == "alternate") && !trim_white_space(l.href).empty();
        }))
        entry.links.push_back({*guid_link, std::nullopt, std::nullopt});
    // Runs after all children are read, since only then is it known which texts the item lacks.
    texts.apply(entry);
    return entry;
}

FeedEntry read_atom_entry(PullReader& r, const std::optional<std::string>& above_base,
                          const url::Url& document_address) {
    FeedEntry entry;
    entry.base = join_base(r, above_base, document_address);
    std::optional<Instant> created;
    std::optional<Instant> dc_date;
    FallbackTexts texts;
    xml::for_each_child(r, [&] {
        const Ns ns = ns_of(r);
        const std::string local(r.local_name());
        // Elements without a namespace are taken as Atom too, which matches a feed root that
        // declares none.
        if (ns == Ns::atom || ns == Ns::none) {
            if (local == "id") {
                entry.id = xml::read_content(r, false);
            } else if (local == "title") {
                // The text construct carries its own type, so the flag is set from this title and
                // not from the kind of feed.
                TypedText title = read_atom_text(r);
                entry.title_is_plain_text = is_plain_text(title);
                entry.title = std::move(title.text);
            } else if (local == "summary") {
                entry.summary = read_atom_text(r);
            } else if (local == "content") {
                entry.content = read_atom_text(r);
            } else if (local == "link") {
                entry.links.push_back(read_atom_link(r, entry.base, document_address));
                xml::skip_element(r);
            } else if (local == "author") {
                const std::size_t author_depth = r.depth();
                // The first name found counts. Other children of the author, such as an email, are
                // passed over by the loop.
                std::optional<std::string> name;
                for (;;) {
                    const Event ae = r.next();
                    if (ae == Event::eof || (ae == Event::end && r.depth() < author_depth))
                        break;
                    if (ae == Event::start && r.local_name() == "name" && !name)
                        name = xml::read_content(r, false);
                }
                // An author without a name, or with a blank one, still takes a place in the list
                // as an empty entry.
                entry.authors.push_back(name ? non_empty(trimmed(*name)) : std::nullopt);
            } else if (local == "published" || local == "issued") {
                // "issued", "modified" and "created" are the Atom 0.3 names; "issued" shares the
                // slot of "published", and "modified" that of "updated".
                add_date(entry.published, entry.date_text, xml::read_content(r, false));
            } else if (local == "updated" || local == "modified") {
                add_date(entry.updated, entry.date_text, xml::read_content(r, false));
            } else if (local == "created") {
                add_date(created, entry.date_text, xml::read_content(r, false));
            } else {
                xml::skip_element(r);
            }
        } else if (ns == Ns::media) {
            read_media(r, entry.media, texts);
        } else if (ns == Ns::itunes) {
            texts.read_itunes(r);
        } else if (ns == Ns::dc && local == "creator") {
            entry.authors.push_back(non_empty(trimmed(xml::read_content(r, false))));
        } else if (ns == Ns::dc && local == "date") {
            add_date(dc_date, entry.date_text, xml::read_content(r, false));
        } else {
            xml::skip_element(r);
        }
    });
    // The order of preference is published or issued, then the Dublin Core date, then created. An
    // entry with only an updated date keeps published empty.
    if (!entry.published)
        entry.published = dc_date ? dc_date : created;
    texts.apply(entry);
    return entry;
}

// The children of an RSS channel, or of an RDF root (whose items stand beside the channel).
void read_rss_container(PullReader& r, FeedDocument& doc, const std::optional<std::string>& base,
                        const url::Url& document_address, std::string_view home) {
    xml::for_each_child(r, [&] {
        const Ns ns = ns_of(r);
        const std::string local(r.local_name());
        if (is_rss_element(r, home)) {
            const std::string name = rss_name(r);
            if (name == "item") {
                // Items past the limit are skipped rather than ending the loop, so a channel title
                // or link that stands after them is still read.
                if (doc.entries.size() < k_max_feed_entries)
                    doc.entries.push_back(read_rss_item(r, base, document_address, home));
                else
                    xml::skip_element(r);
            } else if (name == "channel") {
                // The inner call fills the same doc under the channel's own base. In RSS 2.0 the
                // items are met in that call; in RDF they are met in the outer one, after or
                // before the channel.
                read_rss_container(r, doc, join_base(r, base, document_address), document_address, home);
            } else if (name == "title" && !doc.title) {
                // The first title wins; later ones fall through to the last branch and are
                // skipped. Description and language follow the same rule.
                doc.title = xml::read_content(r, true);
            } else if (name == "link") {
                const std::string href = trimmed(xml::read_content(r, false));
                if (!href.empty())
                    doc.links.push_back({href, std::nullopt, std::nullopt});
            } else if (name == "description" && !doc.description) {
                doc.description = xml::read_content(r, true);
            } else if (name == "language" && !doc.language) {
                doc.language = xml::read_content(r, false);
            } else if (name == "ttl") {
                // A ttl that is not a bare number leaves the field empty. When the element is
                // repeated, the last one decides.
                doc.ttl = read_u32(xml::read_content(r, false));
            } else if (name == "image") {
                // The image has a title and a link of its own. Reading it to its end here takes
                // the url alone and keeps those two from being taken for the channel's.
                const std::size_t image_depth = r.depth();
                for (;;) {
                    const Event ie = r.next();
                    if (ie == Event::eof || (ie == Event::end && r.depth() < image_depth))
                        break;
                    if (ie == Event::start && ascii_lowercase(r.local_name()) == "url" && !doc.logo)
                        doc.logo = trimmed(xml::read_content(r, false));
                }
            } else {
                xml::skip_element(r);
            }
        } else if (ns == Ns::atom && local == "link") {
            doc.links.push_back(read_atom_link(r, base, document_address));
            xml::skip_element(r);
        } else if (ns == Ns::atom && (local == "icon" || local == "logo")) {
            // atom:logo shares its slot with the url of the RSS image, and whichever comes first
            // stays. The text is read even when the slot is full, which moves the reader past the
            // element.
            auto& slot = local == "icon" ? doc.icon : doc.logo;
            const std::string text = trimmed(xml::read_content(r, false));
            if (!slot)
                slot = under_base(text, base);
        } else if (ns == Ns::dc && local == "language" && !doc.language) {
            doc.language = xml::read_content(r, false);
        } else {
            xml::skip_element(r);
        }
    });
}

void read_atom_feed(PullReader& r, FeedDocument& doc, const std::optional<std::string>& base,
                    const url::Url& document_address) {
    xml::for_each_child(r, [&] {
        const Ns ns = ns_of(r);
        const std::string local(r.local_name());
        // Extensions at feed level are skipped whole, so a title in another vocabulary cannot
        // become the feed's title.
        if (ns != Ns::atom && ns != Ns::none) {
            xml::skip_element(r);
            return;
        }
        if (local == "entry") {
            if (doc.entries.size() < k_max_feed_entries)
                doc.entries.push_back(read_atom_entry(r, base, document_address));
            else
                xml::skip_element(r);
        } else if (local == "title" && !doc.title) {
            TypedText title = read_atom_text(r);
            doc.title_is_plain_text = is_plain_text(title);
            doc.title = std::move(title.text);
        } else if ((local == "subtitle" || local == "tagline") && !doc.description) {
            // Only the text is kept; the model has no place for the type of a description.
            doc.description = read_atom_text(r).text;
        } else if (local == "link") {
            doc.links.push_back(read_atom_link(r, base, document_address));
            xml::skip_element(r);
        } else if (local == "icon" || local == "logo") {
            auto& slot = local == "icon" ? doc.icon : doc.logo;
            const std::string text = trimmed(xml::read_content(r, false));
            if (!slot)
                slot = under_base(text, base);
        } else {
            xml::skip_element(r);
        }
    });
}

}  // namespace

std::optional<FeedDocument> read_xml_feed_text(std::string_view text, const url::Url& document_address) {
    PullReader r(text);
    // The root is the first element that names a feed, wherever it stands: a server's
    // warning or other markup printed before the document does not hide it.
    for (;;) {
        const Event e = r.next();
        if (e == Event::eof)
            return std::nullopt;
        if (e != Event::start)
            continue;
        // Each start element tried as the root gets a fresh document, and elements that are no
        // root are entered, not skipped, so a feed nested in other markup is found.
        FeedDocument doc;
        const std::string local = ascii_lowercase(r.local_name());
        const Ns ns = ns_of(r);
        // The prefix "rdf" is enough even when it is bound to an unexpected address. The name
        // alone is not, while "rss" is accepted in any namespace.
        if (local == "rss" || (local == "rdf" && (ns == Ns::rdf || ascii_lowercase(r.prefix()) == "rdf"))) {
            const auto base = join_base(r, std::nullopt, document_address);
            // An own copy, because it is compared with elements long after the reader has left the
            // root.
            const std::string home(r.namespace_uri());
            doc.kind = FeedKind::rss;
            read_rss_container(r, doc, base, document_address, home);
            return doc;
        }
        // A "feed" element of another vocabulary is passed over and the search goes on inside it.
        if (local == "feed" && (ns == Ns::atom || ns == Ns::none)) {
            const auto base = join_base(r, std::nullopt, document_address);
            doc.kind = FeedKind::atom;
            // The language comes from the root's attribute, so it is read before the children move
            // the reader on.
            if (auto lang = r.attribute("xml:lang"))
                doc.language = std::string(*lang);
            read_atom_feed(r, doc, base, document_address);
            return doc;
        }
    }
}

}  // namespace nt::feeds
