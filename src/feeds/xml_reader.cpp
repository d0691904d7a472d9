/*
 * Turns the bytes of a feed into UTF-8 and reads that text as a stream of start, text and end
 * events. decode_document picks the encoding; PullReader then walks the text once, with a stack of
 * open frames, a stack of namespace bindings and a count of owed end events that next() pays off
 * before it reads on. With xml_references_only it gives up on some broken markup that it otherwise
 * reads past. The functions at the end write an element's content out again or skip it; they stop
 * by depth, so they must be called right after its start event.
 */
#include "feeds/xml_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "web/charset.hpp"

namespace nt::feeds::xml {

namespace {

struct NamedReference {
    std::string_view name;
    std::string_view text;
};

// Must be sorted by name in byte order, without duplicates, because append_reference finds entries
// with a binary search. Names stand without "&" and ";".
constexpr NamedReference k_named_references[] = {
#include "feeds/html_entities.inc"
};

// Does not depend on the locale, and is defined for bytes from 0x80 up, which may be negative as
// char and are not allowed in std::isspace.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// pos must not be past the end: the subtraction is unsigned and would wrap to a huge length.
bool starts_at(std::string_view text, std::size_t pos, std::string_view what) {
    return text.size() - pos >= what.size() && text.compare(pos, what.size(), what) == 0;
}

// Where `what` starts at or after pos, else the end of the text.
std::size_t find_or_end(std::string_view text, std::size_t pos, std::string_view what) {
    const auto at = text.find(what, pos);
    return at == std::string_view::npos ? text.size() : at;
}

// Markup starts with ASCII characters, which in UTF-16 have a zero byte each: "<" is 3C 00 or 00
// 3C. That tells UTF-16 without a byte order mark from the single-byte encodings. Empty input
// answers false, so the caller may read bytes[0] after a true.
bool has_zero_in_first_four(std::string_view bytes) {
    return std::find(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min<std::size_t>(4, bytes.size())),
                     '\0') != bytes.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min<std::size_t>(4, bytes.size()));
}

}  // namespace

// Works on the bytes before any decoding, which is enough because the declaration is ASCII in the
// encodings that reach this point. For <?xml version="1.0" encoding='ISO-8859-1'?> it answers
// ISO-8859-1, in the writer's own spelling.
std::optional<std::string> declared_encoding_label(std::string_view bytes) {
    std::size_t pos = starts_at(bytes, 0, "\xEF\xBB\xBF") ? 3 : 0;
    while (pos < bytes.size() && is_ascii_space(bytes[pos]))
        ++pos;
    if (!starts_at(bytes, pos, "<?xml"))
        return std::nullopt;
    // The search for the label stays inside the declaration, so the word "encoding" later in the
    // document is not taken for it.
    const auto end = bytes.find("?>", pos);
    const std::string_view decl =
        bytes.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto at = decl.find("encoding");
    if (at == std::string_view::npos)
        return std::nullopt;
    at += 8;
    while (at < decl.size() && is_ascii_space(decl[at]))
        ++at;
    if (at >= decl.size() || decl[at] != '=')
        return std::nullopt;
    ++at;
    while (at < decl.size() && is_ascii_space(decl[at]))
        ++at;
    if (at >= decl.size())
        return std::nullopt;
    // The value ends at the same kind of quote that opened it.
    const char quote = decl[at];
    const auto close = decl.find(quote, at + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    return std::string(decl.substr(at + 1, close - at - 1));
}

namespace {

// Whether the bytes are UTF-8; ASCII, the common case, is checked eight bytes at a time.
bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        // Copied with memcpy because the bytes need not be aligned for a 64-bit read. The mask
        // tests the top bit of all eight bytes at once.
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    // Walks to the first byte that is not ASCII, either inside the word that stopped the loop
    // above or in the last few bytes. All before it is ASCII, so i is on a character boundary and
    // only the rest needs validating.
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
        ++i;
    return i == bytes.size() || utf8::is_valid(bytes.substr(i));
}

// The bytes as well-formed UTF-8: themselves when they are, else a repaired copy in storage.
std::string_view valid_utf8(std::string_view bytes, std::string& storage) {
    if (is_utf8(bytes))
        return bytes;
    storage = utf8::to_valid(bytes);
    return storage;
}

}  // namespace

// The view answered points into bytes or into storage, so both must outlive it. windows-1252 is
// the last resort, for bytes that do not read as UTF-8.
std::string_view decode_utf8_or_windows_1252(std::string_view bytes, std::string& storage) {
    if (is_utf8(bytes))
        return bytes;
    // A character cut off at the very end (a feed whose answer broke off inside it) does not
    // make the rest of the document windows-1252.
    if (web::reads_as_utf8(bytes))
        return storage = utf8::to_valid(bytes);
    return storage = web::decode_with(web::Encoding::windows_1252, bytes);
}

// The order is the rule here: a byte order mark beats the zero-byte test, which beats the declared
// label. As in the function above, the result may be a view of either argument.
std::string_view decode_document(std::string_view bytes, std::string& storage) {
    using web::Encoding;
    // With this mark the document is held to be UTF-8 whatever it declares, so broken bytes are
    // repaired and not read again as windows-1252.
    if (starts_at(bytes, 0, "\xEF\xBB\xBF"))
        return valid_utf8(bytes.substr(3), storage);
    if (starts_at(bytes, 0, "\xFF\xFE"))
        return storage = web::decode_with(Encoding::utf_16le, bytes.substr(2));
    if (starts_at(bytes, 0, "\xFE\xFF"))
        return storage = web::decode_with(Encoding::utf_16be, bytes.substr(2));
    // Which byte of the first pair is zero gives the byte order: 00 3C is big endian, 3C 00 little
    // endian.
    if (has_zero_in_first_four(bytes))
        return storage = web::decode_with(bytes[0] == '\0' ? Encoding::utf_16be : Encoding::utf_16le, bytes);
    Encoding encoding = Encoding::utf_8;
    if (const auto label = declared_encoding_label(bytes)) {
        // The label comes from undecoded bytes, so it is made valid UTF-8 before the lookup. An
        // unknown label leaves UTF-8 in place, and with it the fallback to windows-1252 below.
        if (const auto named = web::encoding_for_label(utf8::to_valid(*label))) {
            encoding = *named;
            // A declaration of UTF-16 on a document in single bytes (the declaration itself
            // was readable as ASCII) is a mistake of the writer, not a second encoding.
            if (encoding == Encoding::utf_16le || encoding == Encoding::utf_16be)
                encoding = Encoding::utf_8;
        }
    }
    if (encoding == Encoding::utf_8)
        return decode_utf8_or_windows_1252(bytes, storage);
    return storage = web::decode_with(encoding, bytes);
}

namespace {

// Appends what a reference (without "&" and ";") stands for; false when it names nothing.
// With xml_only only the XML entities count and a character reference to a character XML
// cannot hold is refused.
bool append_reference(std::string& out, std::string_view name, bool xml_only) {
    if (name.empty())
        return false;
    if (name[0] == '#') {
        std::string_view digits = name.substr(1);
        int base = 10;
        if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
            base = 16;
            digits.remove_prefix(1);
        }
        if (digits.empty())
            return false;
        std::uint64_t value = 0;
        for (const char c : digits) {
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0)
                return false;
            // Held at 0x110000, one past the last code point, so that a long run of digits cannot
            // overflow and wrap back to a valid character. Once there the value stays there and is
            // caught as bad below. "#x41" goes 4, then 4 * 16 + 1 = 65, which is "A".
            value = std::min<std::uint64_t>(value * static_cast<unsigned>(base) + static_cast<unsigned>(d),
                                            0x110000);
        }
        const bool bad = value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF);
        if (bad && xml_only)
            return false;
        // Outside XML mode a zero, a surrogate or a value past 0x10FFFF still counts as a
        // reference and gives the replacement character.
        utf8::append_scalar(out, bad ? utf8::k_replacement : static_cast<char32_t>(value));
        return true;
    }
    if (name == "amp") {
        out.push_back('&');
        return true;
    }
    if (name == "lt") {
        out.push_back('<');
        return true;
    }
    // In XML mode the table is not consulted: "nbsp" answers false here, and append_decoded then
    // leaves it in the text as written.
    if (xml_only) {
        if (name == "gt" || name == "quot" || name == "apos") {
            out.push_back(name == "gt" ? '>' : name == "quot" ? '"' : '\'');
            return true;
        }
        return false;
    }
    const auto* end = std::end(k_named_references);
    // lower_bound gives the first name not less than the wanted one, so the equality test after it
    // is what decides. Case matters.
    const auto* at = std::lower_bound(std::begin(k_named_references), end, name,
                                      [](const NamedReference& r, std::string_view n) { return r.name < n; });
    if (at == end || at->name != name)
        return false;
    out.append(at->text);
    return true;
}

// Appends raw text with its references decoded; false when some "&" started none.
bool append_decoded(std::string& out, std::string_view raw, bool xml_only) {
    std::size_t pos = 0;
    bool ok = true;
    while (pos < raw.size()) {
        // References often come back to back; the search is only for the text between.
        const auto amp = raw[pos] == '&' ? pos : raw.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(pos));
            return ok;
        }
        out.append(raw.substr(pos, amp - pos));
        // The reference of most of them.
        if (raw.compare(amp + 1, 4, "amp;") == 0) {
            out.push_back('&');
            // Past the "&" and the four characters of "amp;".
            pos = amp + 5;
            continue;
        }
        // The ";" must come within 32 characters after the "&", so a name has at most 31. This
        // keeps the cost of a stray "&" small in long text without semicolons.
        const std::size_t reach = std::min<std::size_t>(32, raw.size() - amp - 1);
        std::size_t semi = 0;
        while (semi < reach && raw[amp + 1 + semi] != ';')
            ++semi;
        if (semi < reach) {
            if (append_reference(out, raw.substr(amp + 1, semi), xml_only)) {
                // Past the "&", the name and the ";": for "&lt;" at 0, semi is 2 and pos becomes
                // 4.
                pos = amp + semi + 2;
                continue;
            }
        }
        // Only the "&" itself is passed over, so a reference that begins within the failed stretch
        // is still found: "&a&lt;" first tries the name "a&lt", then gives "&a<".
        ok = false;
        out.push_back('&');
        pos = amp + 1;
    }
    return ok;
}

}  // namespace

std::optional<std::string> decode_reference(std::string_view name) {
    std::string out;
    if (!append_reference(out, name, false))
        return std::nullopt;
    return out;
}

// What names nothing stays as it was written; the false from append_decoded is dropped on purpose
// of this lenient form.
std::string decode_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_decoded(out, text, false);
    return out;
}

std::string_view Attribute::local() const {
    const auto colon = qname.find(':');
    return colon == std::string::npos ? std::string_view(qname) : std::string_view(qname).substr(colon + 1);
}

std::string_view Attribute::prefix() const {
    const auto colon = qname.find(':');
    return colon == std::string::npos ? std::string_view() : std::string_view(qname).substr(0, colon);
}

// src_ is a view, and element and attribute names are views into it, so the text must outlive the
// reader.
PullReader::PullReader(std::string_view text, ReaderOptions options) : src_(text), options_(options) {}

std::string_view PullReader::qname() const { return current_.qname; }

// A prefix length of 0 means no prefix. A name that begins with a colon also has length 0 and
// keeps its colon here.
std::string_view PullReader::local_name() const {
    std::string_view q = current_.qname;
    return current_.prefix_length ? q.substr(current_.prefix_length + 1) : q;
}

std::string_view PullReader::prefix() const {
    return std::string_view(current_.qname).substr(0, current_.prefix_length);
}

// Also answers at an end event, because the bindings of an ended element stay until next() is
// called again. The view may point into bindings_, so use it before that call. An element under
// xmlns="" gets an empty address, the same as one with no binding.
std::string_view PullReader::namespace_uri() const {
    if (current_.ns_binding == k_xml_binding)
        return "http://www.w3.org/XML/1998/namespace";
    if (current_.ns_binding == k_no_binding)
        return {};
    return bindings_[current_.ns_binding].uri;
}

std::optional<std::string_view> PullReader::attribute(std::string_view qname) const {
    for (const auto& a : attributes_)
        if (a.qname == qname)
            return a.value;
    return std::nullopt;
}

// Needs an open frame. The closed frame becomes current_, so its name and namespace can be read at
// the end event. Text events leave current_ alone, so there it is the element that last started or
// ended, not necessarily the one around the text.
void PullReader::pop_frame() {
    current_ = frames_.back();
    frames_.pop_back();
    // open_names_ counts how many open frames have each name, which lets read_end_tag dismiss an
    // unmatched end tag without searching the stack.
    if (const auto it = open_names_.find(current_.qname); it != open_names_.end() && --it->second == 0)
        open_names_.erase(it);
    // Only noted here: dropping the bindings at once would leave namespace_uri() with an index
    // past the end during the end event.
    unbind_mark_ = current_.bindings_mark;
}

// The "xml" prefix is tested first, so it needs no declaration and none can change it. The empty
// prefix finds the default namespace, which bind() stores under the empty string.
std::size_t PullReader::resolve(std::string_view prefix) const {
    if (prefix == "xml")
        return k_xml_binding;
    const auto it = bound_.find(prefix);
    return it == bound_.end() ? k_no_binding : it->second;
}

// bindings_ is a stack and bound_ maps a prefix to its innermost entry. A redeclared prefix
// remembers the entry it hides: with "a" at index 0 and again at index 1, the second has shadowed
// = 0, and unbind_to(1) points "a" back to 0.
void PullReader::bind(std::string_view prefix, std::string uri) {
    Binding b{prefix, std::move(uri), k_no_binding};
    const std::size_t index = bindings_.size();
    auto [it, inserted] = bound_.try_emplace(prefix, index);
    if (!inserted) {
        b.shadowed = it->second;
        it->second = index;
    }
    bindings_.push_back(std::move(b));
}

void PullReader::unbind_to(std::size_t mark) {
    // Newest first, so that a prefix bound more than once ends at its outermost surviving entry.
    while (bindings_.size() > mark) {
        const Binding& b = bindings_.back();
        if (b.shadowed == k_no_binding)
            bound_.erase(b.prefix);
        else
            bound_[b.prefix] = b.shadowed;
        bindings_.pop_back();
    }
}

namespace {

std::uint32_t name_hash(std::string_view name) {
    const std::size_t h = std::hash<std::string_view>{}(name);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

// A slot holds the name's hash above the attribute's index plus one, so that a probe only
// looks at the names of attributes whose hash is the same.
void PullReader::index_attribute(std::uint64_t entry) {
    // The mask works because the slot count is a power of two: it starts at 64 and doubles. The
    // probe ends only at an empty slot, which the half-full limit in has_attribute_named provides.
    const std::size_t mask = name_slot_count_ - 1;
    std::size_t slot = static_cast<std::size_t>(entry >> 32) & mask;
    while (name_slots_[slot] != 0)
        slot = (slot + 1) & mask;
    name_slots_[slot] = entry;
}

// More than a question: once the table is in use, a false answer also enters the name under the
// index the next attribute will get. The caller must therefore append that attribute before asking
// again.
bool PullReader::has_attribute_named(std::string_view name) {
    const std::size_t count = attributes_.size();
    if (count < k_compared_attributes)
        return std::any_of(attributes_.begin(), attributes_.end(), [&](const Attribute& a) { return a.qname == name; });
    // At most half of the slots in use, so that a probe ends soon.
    if (name_slot_count_ < 2 * (count + 1)) {
        const std::size_t old_count = name_slot_count_;
        name_slot_count_ = std::max<std::size_t>(64, old_count * 2);
        if (old_count == 0) {
            name_slots_.assign(name_slot_count_, 0);
            for (std::size_t i = 0; i < count; ++i)
                index_attribute(std::uint64_t{name_hash(attributes_[i].qname)} << 32 | (i + 1));
        } else {
            // The old entries are copied out first because assign wipes the table. They carry
            // their hashes, so no name is hashed again.
            std::vector<std::uint64_t> old(name_slots_.begin(), name_slots_.begin() + static_cast<std::ptrdiff_t>(old_count));
            name_slots_.assign(name_slot_count_, 0);
            for (const std::uint64_t entry : old)
                if (entry != 0)
                    index_attribute(entry);
        }
    }
    const std::uint32_t hash = name_hash(name);
    const std::size_t mask = name_slot_count_ - 1;
    std::size_t slot = hash & mask;
    while (const std::uint64_t entry = name_slots_[slot]) {
        if (static_cast<std::uint32_t>(entry >> 32) == hash && attributes_[(entry & 0xFFFFFFFFu) - 1].qname == name)
            return true;
        slot = (slot + 1) & mask;
    }
    name_slots_[slot] = std::uint64_t{hash} << 32 | (count + 1);
    return false;
}

void PullReader::read_text() {
    // The character at pos_ is known not to be "<", so the search starts after it. A malformed
    // reference in text does not fail the reader in either mode.
    const auto end = find_or_end(src_, pos_ + 1, "<");
    text_.clear();
    append_decoded(text_, src_.substr(pos_, end - pos_), options_.xml_references_only);
    pos_ = end;
}

bool PullReader::read_start_tag() {
    const std::size_t n = src_.size();
    std::size_t p = pos_ + 1;
    const std::size_t name_start = p;
    while (p < n && !is_ascii_space(src_[p]) && src_[p] != '>' && src_[p] != '/')
        ++p;
    Frame frame;
    frame.qname = src_.substr(name_start, p - name_start);
    // Taken before the attributes are read, so that this tag's own declarations lie above the mark
    // and go when the element ends.
    frame.bindings_mark = bindings_.size();
    // At the deepest level an element is read as if it closed itself: it still gives its
    // start and end, and what it holds goes to the element around it.
    const bool at_bound = frames_.size() + 1 >= k_max_open_elements;
    attributes_.clear();
    decoded_values_.clear();
    // Retires the table of the previous tag without clearing it; has_attribute_named wipes it when
    // a tag has enough attributes to need it.
    name_slot_count_ = 0;
    // Decoded values are placed once the tag is read, as their text may still move.
    struct Placed {
        std::size_t attribute;
        std::size_t offset;
        std::size_t length;
    };
    std::vector<Placed> placed;
    bool self_closing = false;
    bool closed = false;
    while (p < n) {
        const char c = src_[p];
        if (is_ascii_space(c)) {
            ++p;
            continue;
        }
        if (c == '>') {
            ++p;
            closed = true;
            break;
        }
        if (c == '/') {
            ++p;
            if (p < n && src_[p] == '>') {
                self_closing = true;
                closed = true;
                ++p;
                break;
            }
            // A "/" not followed by ">" is passed over like white space.
            continue;
        }
        const std::size_t an = p;
        while (p < n && !is_ascii_space(src_[p]) && src_[p] != '=' && src_[p] != '>' && src_[p] != '/')
            ++p;
        const std::string_view raw_name = src_.substr(an, p - an);
        std::optional<std::string_view> raw;
        std::size_t q = p;
        while (q < n && is_ascii_space(src_[q]))
            ++q;
        // Without "=" raw stays empty, the attribute gets an empty value, and p remains at the end
        // of the name.
        if (q < n && src_[q] == '=') {
            ++q;
            while (q < n && is_ascii_space(src_[q]))
                ++q;
            if (q < n && (src_[q] == '"' || src_[q] == '\'')) {
                const void* close = std::memchr(src_.data() + q + 1, src_[q], n - q - 1);
                // A ">" inside quotes belongs to the value. If the quote is never closed, the
                // value runs to the end of the text and the tag counts as not closed.
                const std::size_t end = close ? static_cast<std::size_t>(static_cast<const char*>(close) - src_.data()) : n;
                raw = src_.substr(q + 1, end - q - 1);
                p = std::min(end + 1, n);
            } else {
                const std::size_t vs = q;
                // An unquoted value ends at white space or ">" but not at "/", so src=a/b.png is
                // kept whole.
                while (q < n && !is_ascii_space(src_[q]) && src_[q] != '>')
                    ++q;
                raw = src_.substr(vs, q - vs);
                p = q;
            }
        }
        // The first of several attributes with one name wins. The value has already been passed,
        // so the loop moves on even for a name that is empty, as in a stray "=x". The empty test
        // comes first so that such a name takes no slot.
        if (raw_name.empty() || has_attribute_named(raw_name))
            continue;
        Attribute attr;
        attr.qname = raw_name;
        // Values without these characters stay views of the source; only the others are copied and
        // decoded.
        if (raw && std::any_of(raw->begin(), raw->end(),
                               [](char ch) { return ch == '&' || ch == '\t' || ch == '\n' || ch == '\r'; })) {
            // Literal white space is normalised before references are decoded, so "&#10;"
            // stays a line feed.
            normalised_.clear();
            for (std::size_t i = 0; i < raw->size(); ++i) {
                const char ch = (*raw)[i];
                // The "\r" of a "\r\n" pair is dropped and the "\n" becomes the space, so a line
                // break gives one space and not two.
                if (ch == '\r' && i + 1 < raw->size() && (*raw)[i + 1] == '\n')
                    continue;
                normalised_.push_back(ch == '\t' || ch == '\n' || ch == '\r' ? ' ' : ch);
            }
            const std::size_t offset = decoded_values_.size();
            if (!append_decoded(decoded_values_, normalised_, options_.xml_references_only) &&
                options_.xml_references_only)
                attr.malformed = true;
            placed.push_back({attributes_.size(), offset, decoded_values_.size() - offset});
            // Good only until decoded_values_ grows again, but the namespace binding below needs
            // the decoded value now. The loop after the tag sets the lasting view.
            attr.value = std::string_view(decoded_values_).substr(offset);
        } else if (raw) {
            attr.value = *raw;
        }
        // The address is copied into its own string because a binding outlives decoded_values_,
        // which is cleared at the next start tag.
        if (raw_name == "xmlns")
            bind(std::string_view(), std::string(attr.value));
        else if (raw_name.starts_with("xmlns:"))
            bind(raw_name.substr(6), std::string(attr.value));
        attributes_.push_back(attr);
    }
    for (const Placed& at : placed)
        attributes_[at.attribute].value = std::string_view(decoded_values_).substr(at.offset, at.length);
    pos_ = p;
    // The text ended inside the tag. XML mode takes back the tag's bindings and fails; otherwise
    // the element is started with what was read, and next() ends it at the end of the text.
    if (!closed && options_.xml_references_only) {
        unbind_to(frame.bindings_mark);
        failed_ = true;
        return false;
    }
    const auto colon = frame.qname.find(':');
    frame.prefix_length = colon == std::string_view::npos ? 0 : colon;
    // Resolved after the attributes, so a declaration on the tag applies to the tag's own name.
    frame.ns_binding = resolve(frame.qname.substr(0, frame.prefix_length));
    current_ = frame;
    frames_.push_back(frame);
    ++open_names_[frame.qname];
    // next() owes the end event of such an element on its following call.
    self_closing_ = self_closing || at_bound;
    return true;
}

void PullReader::read_end_tag() {
    const std::size_t n = src_.size();
    std::size_t p = pos_ + 2;
    const std::size_t name_start = p;
    while (p < n && !is_ascii_space(src_[p]) && src_[p] != '>')
        ++p;
    const std::string_view name = src_.substr(name_start, p - name_start);
    // Whatever stands between the name and ">" is ignored; without a ">" the rest of the text is
    // consumed.
    pos_ = std::min(find_or_end(src_, p, ">") + 1, n);
    if (frames_.empty() && options_.xml_references_only) {
        failed_ = true;
        return;
    }
    // An end tag for a name that is not open is passed over, in both modes once something is open.
    if (!open_names_.contains(name))
        return;
    // What the search passes over is closed by it, so the search costs no more than the
    // end events it makes.
    for (std::size_t i = frames_.size(); i-- > 0;) {
        if (frames_[i].qname == name) {
            // Elements left open inside the matching one are ended too: with a, b, c open, "</b>"
            // matches at index 1 and owes 3 - 1 = 2 ends, for c and then b.
            pending_ends_ = frames_.size() - i;
            return;
        }
    }
}

// Reads the markup at pos_ ("<" there). True when it made an event: a start tag or a text
// (CDATA, or a "<" that starts nothing); false when it only moved past something or owes
// end events.
bool PullReader::read_markup() {
    const std::size_t n = src_.size();
    const unsigned char next = pos_ + 1 < n ? static_cast<unsigned char>(src_[pos_ + 1]) : 0;
    // Start tags first, the most common markup; what else there is starts with "!", "?" or "/".
    if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_' || next == ':' ||
        next >= 0x80)
        return read_start_tag();
    if (starts_at(src_, pos_, "<!--")) {
        const auto end = src_.find("-->", pos_ + 4);
        // An unclosed comment takes the rest of the text with it; the same goes for an unclosed
        // processing instruction below.
        pos_ = end == std::string_view::npos ? n : end + 3;
        return false;
    }
    if (starts_at(src_, pos_, "<![CDATA[")) {
        // References are not decoded in here. An unclosed section gives all the remaining text.
        const auto end = find_or_end(src_, pos_ + 9, "]]>");
        text_.assign(src_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = std::min(end + 3, n);
        return true;
    }
    if (starts_at(src_, pos_, "<?")) {
        const auto end = src_.find("?>", pos_ + 2);
        pos_ = end == std::string_view::npos ? n : end + 2;
        return false;
    }
    // Must follow the tests for comments and CDATA, which also begin with "<!".
    if (starts_at(src_, pos_, "<!")) {
        // A declaration, with an internal subset in brackets: skipped whole, never read.
        std::size_t p = pos_ + 2;
        int brackets = 0;
        char quote = 0;
        while (p < n) {
            const char c = src_[p];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                brackets = std::max(0, brackets - 1);
            } else if (c == '>' && brackets == 0) {
                // Only a ">" outside quotes and brackets ends it: in <!DOCTYPE a [<!ENTITY b
                // "c">]> the first ">" is inside the brackets and the second one counts.
                break;
            } else if (brackets > 0 && starts_at(src_, p, "<!--")) {
                // Comments are jumped over so that an apostrophe in one does not open a quote. The
                // + 2 lands on the comment's ">", which the step below passes.
                p = find_or_end(src_, p + 4, "-->") + 2;
            }
            ++p;
        }
        pos_ = std::min(p + 1, n);
        return false;
    }
    if (starts_at(src_, pos_, "</")) {
        read_end_tag();
        return false;
    }
    // "a < b" therefore arrives as three text events, "a ", "<" and " b"; callers have to join
    // consecutive texts.
    text_.assign("<");
    ++pos_;
    return true;
}

Event PullReader::next() {
    // The caller is done with the last end event, so its element's bindings can go now, before
    // anything new is bound or resolved.
    if (unbind_mark_ != k_no_binding) {
        unbind_to(unbind_mark_);
        unbind_mark_ = k_no_binding;
    }
    for (;;) {
        // After a failure no end events are made for the elements still open, so callers that wait
        // for an end must also stop at eof.
        if (failed_)
            return Event::eof;
        if (pending_ends_ > 0) {
            --pending_ends_;
            pop_frame();
            return Event::end;
        }
        if (self_closing_) {
            self_closing_ = false;
            pop_frame();
            return Event::end;
        }
        if (pos_ >= src_.size()) {
            // Elements still open at the end of the text are ended one per call, innermost first,
            // before eof.
            if (!frames_.empty()) {
                pop_frame();
                return Event::end;
            }
            return Event::eof;
        }
        if (src_[pos_] != '<') {
            read_text();
            return Event::text;
        }
        const std::size_t depth_before = frames_.size();
        // A start tag pushes a frame and text does not, so the depth tells the two apart. When no
        // event was made the loop goes round again, to pay owed ends or read on.
        if (read_markup())
            return frames_.size() > depth_before ? Event::start : Event::text;
    }
}

void append_escaped(std::string& out, std::string_view text, bool attribute) {
    for (const char c : text) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            // Quotes need escaping only in attribute values, which the writers below put in double
            // quotes.
            case '"':
                if (attribute) {
                    out.append("&quot;");
                    break;
                }
                [[fallthrough]];
            default: out.push_back(c);
        }
    }
}

// Consumes the element's end event. Without child elements the text comes back decoded and
// unescaped, even with markup: "a &amp; b" gives "a & b". With a child element and markup set it
// comes back escaped, tags included. With markup off, tags are dropped and all the text is joined.
std::string read_content(PullReader& reader, bool markup) {
    const std::size_t depth = reader.depth();
    std::string plain;
    // The markup form is only written from the first child element on; until then the
    // plain text is all there is.
    std::string tagged;
    bool had_elements = false;
    for (;;) {
        const Event e = reader.next();
        if (e == Event::eof)
            break;
        if (e == Event::text) {
            if (had_elements && markup)
                append_escaped(tagged, reader.text(), false);
            else
                plain.append(reader.text());
            continue;
        }
        if (e == Event::start) {
            if (!had_elements) {
                had_elements = true;
                if (!markup)
                    continue;
                // The text before the first child was gathered unescaped, so it is escaped now
                // that the result will be markup.
                append_escaped(tagged, plain, false);
            }
            if (!markup)
                continue;
            tagged.push_back('<');
            tagged.append(reader.qname());
            for (const auto& a : reader.attributes()) {
                tagged.push_back(' ');
                tagged.append(a.qname);
                tagged.append("=\"");
                append_escaped(tagged, a.value, true);
                tagged.push_back('"');
            }
            tagged.push_back('>');
            continue;
        }
        // The depth was taken with the element itself open. A child's end brings it back to that
        // number; only the element's own end goes below it.
        if (reader.depth() < depth)
            break;
        if (markup) {
            tagged.append("</");
            tagged.append(reader.qname());
            tagged.push_back('>');
        }
    }
    return markup && had_elements ? tagged : plain;
}

namespace {

// These take no end tag in HTML. The comparison is with lower-case names only.
bool is_void_html_element(std::string_view name) {
    static constexpr std::string_view k_void[] = {"area",  "base",   "br",   "col",   "embed",
                                                  "hr",    "img",    "input", "link", "meta",
                                                  "param", "source", "track", "wbr"};
    return std::find(std::begin(k_void), std::end(k_void), name) != std::end(k_void);
}

bool is_namespace_declaration(std::string_view qname) {
    return qname == "xmlns" || qname.starts_with("xmlns:");
}

// Elements lose their prefix, so "h:div" is written as "div" and the declarations are left out.
// Attributes keep their full names, such as "xml:lang".
void append_xhtml_start_tag(const PullReader& reader, std::string& out) {
    out.push_back('<');
    out.append(reader.local_name());
    for (const auto& a : reader.attributes()) {
        if (is_namespace_declaration(a.qname))
            continue;
        out.push_back(' ');
        out.append(a.qname);
        out.append("=\"");
        append_escaped(out, a.value, true);
        out.push_back('"');
    }
    out.push_back('>');
}

// Writes the content of the element whose start event was just read, up to its end event.
void append_xhtml_children(PullReader& reader, std::string& out) {
    const std::size_t depth = reader.depth();
    for (;;) {
        const Event e = reader.next();
        if (e == Event::eof)
            return;
        if (e == Event::text) {
            append_escaped(out, reader.text(), false);
            continue;
        }
        if (e == Event::start) {
            append_xhtml_start_tag(reader, out);
            continue;
        }
        if (reader.depth() < depth)
            return;
        // An element that closed itself also arrives as a start and an end, so "<div/>" becomes
        // "<div></div>" while "<br/>" becomes "<br>".
        if (!is_void_html_element(reader.local_name())) {
            out.append("</");
            out.append(reader.local_name());
            out.push_back('>');
        }
    }
}

}  // namespace

std::string read_xhtml_content(PullReader& reader) {
    std::string out;
    append_xhtml_children(reader, out);
    return out;
}

void append_xhtml_element(PullReader& reader, std::string& out) {
    // Copied before the children are read, because local_name() follows the reader. If the reader
    // stops early inside, it may name another element, and the end tag written below must still
    // match the start tag.
    const std::string name(reader.local_name());
    append_xhtml_start_tag(reader, out);
    append_xhtml_children(reader, out);
    if (!is_void_html_element(name)) {
        out.append("</");
        out.append(name);
        out.push_back('>');
    }
}

// Leaves the reader just after the element's own end event, so the next event belongs to what
// follows it.
void skip_element(PullReader& reader) {
    const std::size_t depth = reader.depth();
    for (;;) {
        const Event e = reader.next();
        if (e == Event::eof || (e == Event::end && reader.depth() < depth))
            return;
    }
}

}  // namespace nt::feeds::xml
