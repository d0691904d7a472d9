#pragma once

// A tolerant XML pull reader for documents from outside (feeds, OPML). It never fails: it
// reads what it can the way browsers' feed readers do. Mismatched end tags close up to the
// matching open element or are ignored, a "<" or "&" that starts nothing is text, unknown
// references stay as written, and the end of the text closes whatever is open. Document type
// declarations are skipped whole: no entity they declare is ever expanded and nothing outside
// the text is ever read. Besides the five XML entities and character references, the named
// references of HTML are decoded, as feeds often carry them.
//
// Nothing recurses, and every step costs time in proportion to the markup it reads: repeated
// attributes and end tags are found through hash tables, not by comparing each with every
// other. At most k_max_open_elements elements are open at once: an element at that depth is
// read as if it closed itself (its start and end come at once, and what it holds goes to the
// element around it), as browsers flatten such documents, so no nesting makes the reader's
// memory grow past a small bound.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nt::feeds::xml {

// The document's text as UTF-8 in the encoding its byte-order mark or declaration names (a
// WHATWG label); UTF-8 when neither names one, or the label is unknown. A document read as
// UTF-8 without a mark that is not UTF-8 is read as windows-1252 instead, whole, as the web
// reads such bytes (after a UTF-8 mark ill-formed sequences become U+FFFD). Zero bytes among
// the first four without a mark read as UTF-16. The bytes themselves come back when they
// already are that text; otherwise `storage` holds it.
std::string_view decode_document(std::string_view bytes, std::string& storage);

// The bytes when they are UTF-8 (a character cut off at the very end repaired), else their
// windows-1252 reading (into `storage`).
std::string_view decode_utf8_or_windows_1252(std::string_view bytes, std::string& storage);

// The declared encoding label of an XML declaration at the start of the bytes (after an
// optional UTF-8 byte-order mark and ASCII white space), as written.
std::optional<std::string> declared_encoding_label(std::string_view bytes);

// The text of a reference "&name;" without "&" and ";", decoded: the XML and HTML named
// references, "#123" and "#x7B". None when it names nothing.
std::optional<std::string> decode_reference(std::string_view name);
// Text with every reference it holds decoded as element content is; the rest stays as
// written.
std::string decode_references(std::string_view text);

inline constexpr std::size_t k_max_open_elements = 512;

// An attribute of the start tag just read. Its texts are views, valid until the next start
// tag is read: the name as written, and the value in the text itself or, when references or
// white space had to be decoded, in the reader.
struct Attribute {
    std::string_view qname;
    std::string_view value;
    // Only with ReaderOptions::xml_references_only: the value held a reference XML does not
    // define (or a broken one).
    bool malformed = false;
    std::string_view local() const;
    std::string_view prefix() const;
};

enum class Event : std::uint8_t { start, end, text, eof };

struct ReaderOptions {
    // Only the five XML entities and character references are decoded; anything else makes
    // an attribute malformed. An end tag with no open element, or a tag the text ends in,
    // stops the reading as failed.
    bool xml_references_only = false;
};

class PullReader {
  public:
    // The text must outlive the reader; it is read as UTF-8 as it stands.
    explicit PullReader(std::string_view text, ReaderOptions options = {});

    Event next();

    // For start and end events: the element as written, its local name and the namespace
    // its prefix is bound to ("" for none). A prefix bound nowhere keeps an empty namespace.
    std::string_view qname() const;
    std::string_view local_name() const;
    std::string_view prefix() const;
    std::string_view namespace_uri() const;
    // For start events.
    const std::vector<Attribute>& attributes() const { return attributes_; }
    // The value of an attribute by qualified name as written ("href", "xml:base").
    std::optional<std::string_view> attribute(std::string_view qname) const;
    // For text events: the decoded text (CDATA sections included as they stand).
    std::string_view text() const { return text_; }
    // The number of open elements; a start event counts its own element.
    std::size_t depth() const { return frames_.size(); }
    // With xml_references_only: whether the reading stopped at an error (next() then
    // answers eof).
    bool failed() const { return failed_; }

  private:
    static constexpr std::size_t k_no_binding = static_cast<std::size_t>(-1);
    static constexpr std::size_t k_xml_binding = static_cast<std::size_t>(-2);
    struct Frame {
        std::string_view qname;  // in the text
        std::size_t prefix_length = 0;
        std::size_t ns_binding = k_no_binding;
        std::size_t bindings_mark = 0;
    };
    struct Binding {
        std::string_view prefix;  // in the text
        std::string uri;
        std::size_t shadowed = k_no_binding;  // the binding of the same prefix it hides
    };

    bool read_markup();
    void read_text();
    bool read_start_tag();
    void read_end_tag();
    std::size_t resolve(std::string_view prefix) const;
    void bind(std::string_view prefix, std::string uri);
    void unbind_to(std::size_t mark);
    void pop_frame();

    std::string_view src_;
    ReaderOptions options_;
    bool failed_ = false;
    std::size_t pos_ = 0;
    std::vector<Frame> frames_;
    std::vector<Binding> bindings_;
    // The innermost binding of each prefix in effect.
    std::unordered_map<std::string_view, std::size_t> bound_;
    // How many open elements carry each name, so that an end tag that closes nothing is
    // passed over without looking through the open elements.
    std::unordered_map<std::string_view, std::size_t> open_names_;
    // Whether the tag being read has an attribute of this name already; if not, the name is
    // taken as the next attribute's. Few attributes are compared with each other; from
    // k_compared_attributes on they are found through an open-addressing table of their
    // indices (plus one; zero is a free slot), sized for the tag being read.
    bool has_attribute_named(std::string_view name);
    void index_attribute(std::uint64_t entry);
    static constexpr std::size_t k_compared_attributes = 8;
    std::vector<std::uint64_t> name_slots_;
    std::size_t name_slot_count_ = 0;  // in use for this tag; zero while the names are compared
    std::vector<Attribute> attributes_;
    // The values of this tag's attributes that had to be decoded, one after the other.
    std::string decoded_values_;
    std::string normalised_;
    std::string text_;
    // The element an event is about: for start events the top frame, for end events a copy.
    Frame current_;
    // After an end event, the bindings of the closed element are dropped only at the next
    // event, so that the end event still names its namespace.
    std::size_t unbind_mark_ = k_no_binding;
    std::size_t pending_ends_ = 0;  // end events still owed (mismatched close, end of text)
    bool self_closing_ = false;
    bool at_end_ = false;
};

// Escapes text for element content ("&", "<", ">") or attribute values (also '"').
void append_escaped(std::string& out, std::string_view text, bool attribute);

// Reads the content of the element whose start event was just read, up to and including
// its end event. With `markup` false: the element's text with child elements' text
// included. With `markup` true: the content as markup, child elements written back as tags
// with their text escaped; content without child elements comes back as its plain text.
std::string read_content(PullReader& reader, bool markup);
// Reads the content of the element whose start event was just read as XHTML, up to and
// including its end event: text escaped wherever it stands, child elements written back by
// local name with their attributes (namespace declarations left out), no end tags for the
// elements HTML knows as void.
std::string read_xhtml_content(PullReader& reader);
// The same for the element itself: its start tag, its content and its end tag.
void append_xhtml_element(PullReader& reader, std::string& out);
// Reads past the element whose start event was just read.
void skip_element(PullReader& reader);

// Calls child() at the start event of each child element of the element whose start event
// was just read, up to and including that element's end event. A child that child() leaves
// unread (or half read) is read past.
template <typename F>
void for_each_child(PullReader& reader, F&& child) {
    const std::size_t depth = reader.depth();
    for (;;) {
        const Event e = reader.next();
        if (e == Event::eof || (e == Event::end && reader.depth() < depth))
            return;
        if (e != Event::start)
            continue;
        child();
        while (reader.depth() > depth)
            skip_element(reader);
    }
}

}  // namespace nt::feeds::xml
