/*
 * Turns the bytes of a feed document into a parsed feed with its posts. The body first has its
 * stray ampersands repaired where its encoding allows, then goes to the JSON or the XML reading by
 * its first character, and both give the same document type. Entries are then mapped to posts,
 * dropping those that hold nothing and those whose key was already seen. JSON Feeds have a fast
 * reading and a reading from the whole tree, which must agree, and their pictures travel beside
 * the document in a table of their own.
 */
#include "feeds/parse.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "feeds/content.hpp"
#include "feeds/feed_dates.hpp"
#include "feeds/xml_reader.hpp"
#include "web/charset.hpp"

namespace nt::feeds {

// Declared ahead of the unnamed namespace; inside it the same line would declare a different
// function local to this file.
std::optional<FeedDocument> read_xml_feed_text(std::string_view text, const url::Url& document_address);

namespace {

constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// ASCII characters in UTF-16 have a zero byte, so "<" is 3C 00 or 00 3C. A zero this early
// therefore tells of wide text without a byte order mark.
bool has_zero_in_first_four(std::string_view bytes) {
    return bytes.substr(0, 4).find('\0') != std::string_view::npos;
}

bool starts_with_utf16_mark(std::string_view bytes) {
    return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

// Removes one mark at most.
std::string_view after_utf8_mark(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    return bytes;
}

std::string_view skip_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    return text;
}

// Null stands for a missing member and for a value that is no object. A member holding JSON null
// still gives a pointer, so callers test the type as well.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as absent, so one odd value does not spoil the document.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
    const auto* value = member(object, name);
    if (value && value->is_string())
        return value->get<std::string>();
    return std::nullopt;
}

// A JSON Feed item's id as text: a string as it stands, a number as written.
std::optional<std::string> json_id_text(const nlohmann::json& item) {
    const auto* id = member(item, "id");
    if (!id)
        return std::nullopt;
    if (id->is_string())
        return id->get<std::string>();
    if (id->is_number())
        return id->dump();
    return std::nullopt;
}

// The text of a JSON document as it is parsed. As for XML documents, bytes that are not
// UTF-8 are windows-1252 unless a mark says UTF-8; the tolerant repairs come after.
std::string_view json_feed_text(std::string_view bytes, std::string& storage) {
    std::string decoded;
    // Behind a UTF-8 mark bad bytes are replaced and not read as windows-1252, since the mark has
    // settled the encoding.
    std::string_view text = bytes.starts_with("\xEF\xBB\xBF")
                                ? std::string_view(decoded = utf8::to_valid(after_utf8_mark(bytes)))
                                : xml::decode_utf8_or_windows_1252(bytes, decoded);
    if (auto repaired = repair_json_text(text))
        return storage = std::move(*repaired);
    // The text still lies in the local buffer, which ends with this function. It is moved to the
    // caller's storage first, or the returned view would dangle.
    if (text.data() == decoded.data())
        return storage = std::move(decoded);
    return text;
}

// A JSON Feed's texts are plain text; the references that writers put in them anyway are
// decoded once.
std::optional<std::string> json_text_member(const nlohmann::json& object, const char* name) {
    if (auto text = string_member(object, name))
        return xml::decode_references(*text);
    return std::nullopt;
}

// The feed's own details from its top-level members; none when the document is no JSON
// Feed. `items_listed`: whether "items" is an array.
std::optional<FeedDocument> json_feed_head(const nlohmann::json& root, bool items_listed) {
    // The version names the standard's address; writers that put only its number there
    // still make a feed when the items are where the standard has them.
    const auto version = string_member(root, "version");
    // A version text is required in either case. "1.1" passes when "items" is an array and fails
    // without one; the full address passes even with no items.
    if (!version || (ascii_lowercase(*version).find("jsonfeed.org/version") == std::string::npos && !items_listed))
        return std::nullopt;
    FeedDocument doc;
    doc.kind = FeedKind::json;
    doc.title = json_text_member(root, "title");
    doc.title_is_plain_text = true;
    doc.description = string_member(root, "description");
    // A link without a relation counts as alternate and can become the site address. The feed's
    // own address is marked "self" to keep it out of that choice.
    if (auto home = string_member(root, "home_page_url"))
        doc.links.push_back({*home, std::nullopt, std::nullopt});
    if (auto self = string_member(root, "feed_url"))
        doc.links.push_back({*self, "self", std::nullopt});
    // The favicon takes the place tried first for the feed's icon, and the larger "icon" becomes
    // the fallback.
    doc.icon = string_member(root, "favicon");
    doc.logo = string_member(root, "icon");
    doc.language = string_member(root, "language");
    return doc;
}

// The top-level and item members the reading looks at; the fast reading builds trees of
// these alone.
constexpr std::string_view k_json_feed_members[] = {"version", "title",  "description", "home_page_url",
                                                    "feed_url", "favicon", "icon",       "language"};
// A member used by the entry or the picture function has to be listed here too. The fast reading
// builds nothing else, so an unlisted one would be seen by the tree reading alone.
constexpr std::string_view k_json_item_members[] = {
    "id",          "title",          "content_html", "content_text", "summary", "url",     "external_url",
    "date_published", "date_modified", "authors",     "author",       "attachments", "image", "banner_image"};
// These two places let the fast reading ask for a picture without comparing names; the assertion
// below stops the build when the list is reordered.
constexpr std::size_t k_json_item_image = 12;
constexpr std::size_t k_json_item_banner = 13;
static_assert(k_json_item_members[k_json_item_image] == "image" && k_json_item_members[k_json_item_banner] == "banner_image");

FeedEntry json_feed_entry(const nlohmann::json& item) {
    FeedEntry entry;
    entry.id = json_id_text(item);
    entry.title = json_text_member(item, "title");
    entry.title_is_plain_text = true;
    // HTML wins over plain text when both are present, and the type recorded here decides later
    // whether the text is made into paragraphs.
    if (auto html = string_member(item, "content_html"))
        entry.content = TypedText{*html, "text/html"};
    else if (auto text = string_member(item, "content_text"))
        entry.content = TypedText{*text, "text/plain"};
    if (auto summary = string_member(item, "summary"))
        entry.summary = TypedText{*summary, "text/plain"};
    if (auto url = string_member(item, "url"))
        entry.links.push_back({*url, std::nullopt, std::nullopt});
    if (auto external = string_member(item, "external_url"))
        entry.links.push_back({*external, "related", std::nullopt});
    // The two names first differ at index 5, 'p' against 'm', which picks the field to fill. The
    // dates are also kept as written, because an entry without id or link is identified partly by
    // them.
    for (const char* name : {"date_published", "date_modified"}) {
        if (auto text = string_member(item, name)) {
            entry.date_text.append(*text).push_back('\n');
            (name[5] == 'p' ? entry.published : entry.updated) = parse_feed_date(*text);
        }
    }
    // An author without a name is kept as an empty value, which the mapping to a post passes over.
    auto add_author = [&](const nlohmann::json& a) {
        if (a.is_object())
            entry.authors.push_back(string_member(a, "name"));
    };
    if (const auto* authors = member(item, "authors"); authors && authors->is_array())
        for (const auto& a : *authors)
            add_author(a);
    // Read after the list, so a name from "authors" comes first when a feed gives both.
    if (const auto* author = member(item, "author"))
        add_author(*author);
    if (const auto* attachments = member(item, "attachments"); attachments && attachments->is_array()) {
        for (const auto& a : *attachments) {
            if (!a.is_object())
                continue;
            MediaObject object;
            object.contents.push_back({string_member(a, "url"), string_member(a, "mime_type")});
            entry.media.push_back(std::move(object));
        }
    }
    return entry;
}

using PictureTable = std::map<std::string, std::string, std::less<>>;

// The picture of the item at `position` of "items", under its key; the first item with a
// key keeps it.
void add_json_picture(PictureTable& table, const nlohmann::json& item, std::size_t position) {
    std::optional<std::string> picture;
    // A blank or non-text "image" does not end the search; "banner_image" is tried next.
    for (const char* name : {"image", "banner_image"}) {
        const auto* value = member(item, name);
        if (value && value->is_string() && !trim_white_space(value->get_ref<const std::string&>()).empty()) {
            picture = value->get<std::string>();
            break;
        }
    }
    if (!picture)
        return;
    // The key is the trimmed id, a numeric id as text, or the place in "items" when there is no
    // usable id. The lookup in parse_feed_with trims the entry's id in the same way.
    std::string key;
    const auto* id = member(item, "id");
    if (id && id->is_string())
        key = std::string(trim_white_space(id->get_ref<const std::string&>()));
    else if (id && id->is_number())
        key = id->dump();
    else
        key = std::to_string(position);
    table.try_emplace(std::move(key), std::move(*picture));
}

// One reading of a JSON document: the feed (none when it is no JSON Feed) with its first
// entries, and the pictures of all its items.
struct JsonFeedReading {
    // May be empty while pictures are filled, since pictures are gathered from any "items" array.
    std::optional<FeedDocument> doc;
    PictureTable pictures;
};

// Reads a JSON Feed from the parsed text. The fast form walks the parser's own elements and
// builds small trees of the members read, item by item; the tree form reads the whole tree
// and decides wherever the fast form cannot be sure (a key given twice inside a member read,
// a number whose text the tree writes otherwise).
struct JsonFeedReader {
    json::ReadResult<JsonFeedReading> operator()(const nlohmann::json& root) const {
        JsonFeedReading out;
        const auto* items = member(root, "items");
        const bool listed = items && items->is_array();
        out.doc = json_feed_head(root, listed);
        if (!listed)
            return out;
        std::size_t position = 0;
        for (const auto& item : *items) {
            add_json_picture(out.pictures, item, position++);
            // The limit applies to entries alone; items beyond it are still visited for their
            // pictures.
            if (out.doc && out.doc->entries.size() < k_max_feed_entries && item.is_object())
                out.doc->entries.push_back(json_feed_entry(item));
        }
        return out;
    }

    // Returns false when it cannot be sure of matching the tree reading. What it has put in the
    // output by then is incomplete and must not be used.
    bool fast(const json::detail::FastValue& root, JsonFeedReading& out) const {
        using json::detail::FastKind;
        using json::detail::FastValue;
        out = {};
        // A document that is no object is a sure answer, not a doubt: it is read, and it is no
        // feed.
        if (json::detail::fast_kind(root) != FastKind::object)
            return true;
        // A member read keeps its last value, as in the tree.
        auto keep = [](nlohmann::json& into, std::string_view key, const FastValue& value) {
            if (key == "id" && json::detail::fast_kind(value) == FastKind::real &&
                json::detail::fast_real(value) == 0 && std::signbit(json::detail::fast_real(value)))
                return false;  // "-0", which the tree holds as the integer 0
            return json::detail::fast_as_tree(value, [&](const nlohmann::json& tree) {
                into[std::string(key)] = tree;
                return true;
            });
        };
        auto listed_in = [](std::span<const std::string_view> names, std::string_view key) {
            return std::find(names.begin(), names.end(), key) != names.end();
        };
        nlohmann::json head = nlohmann::json::object();
        bool listed = false;
        // Entries wait here because "version" may come after "items" in the document, and the head
        // can be judged only once the members have been read.
        std::vector<FeedEntry> entries;
        const bool read = json::detail::fast_members(root, [&](std::string_view key, const FastValue& value) {
            if (key != "items")
                return !listed_in(k_json_feed_members, key) || keep(head, key, value);
            // When "items" is given twice the last one counts, as in the tree, so what an earlier
            // one left is cleared.
            entries.clear();
            out.pictures.clear();
            listed = json::detail::fast_kind(value) == FastKind::array;
            if (!listed)
                return true;
            std::size_t position = 0;
            return json::detail::fast_elements(value, [&](const FastValue& element) {
                // Counted before the type test, so items that are no objects take up a place too
                // and the picture keys match those of the tree reading.
                const std::size_t at = position++;
                if (json::detail::fast_kind(element) != FastKind::object)
                    return true;
                // The members read, by their place in the list (the last of a repeated key).
                std::array<std::optional<FastValue>, std::size(k_json_item_members)> members;
                if (!json::detail::fast_members(element, [&](std::string_view name, const FastValue& v) {
                        const auto it = std::find(std::begin(k_json_item_members), std::end(k_json_item_members), name);
                        if (it != std::end(k_json_item_members))
                            members[static_cast<std::size_t>(it - std::begin(k_json_item_members))] = v;
                        return true;
                    }))
                    return false;
                // Past the entries taken, an item only matters for its picture.
                const bool entry = entries.size() < k_max_feed_entries;
                auto wanted = [&](std::string_view name) {
                    return entry || name == "id" || name == "image" || name == "banner_image";
                };
                // An item past the limit with no picture member has nothing left to give, so no
                // tree is built for it.
                if (!entry && !members[k_json_item_image] && !members[k_json_item_banner])
                    return true;
                nlohmann::json item = nlohmann::json::object();
                for (std::size_t i = 0; i < members.size(); ++i)
                    if (members[i] && wanted(k_json_item_members[i]) && !keep(item, k_json_item_members[i], *members[i]))
                        return false;
                add_json_picture(out.pictures, item, at);
                if (entry)
                    entries.push_back(json_feed_entry(item));
                return true;
            });
        });
        if (!read)
            return false;
        // The same function judges the head in both readings, so they cannot differ on what counts
        // as a JSON Feed.
        out.doc = json_feed_head(head, listed);
        if (out.doc && listed)
            out.doc->entries = std::move(entries);
        return true;
    }
};

// The JSON document read as a JSON Feed; nothing when it is no JSON at all. `by_tree`: read
// from the whole tree alone, as the referee of the reading without one.
std::optional<JsonFeedReading> read_json_feed(std::string_view bytes, bool by_tree = false) {
    // Has to outlive the reading below, since the text may be a view into it.
    std::string storage;
    const std::string_view text = json_feed_text(bytes, storage);
    auto reading = by_tree ? json::read_json_document_by_tree(text, JsonFeedReader{})
                           : json::read_json_document(text, JsonFeedReader{});
    if (!reading)
        return std::nullopt;
    return std::move(*reading);
}

// Gives 64 lower-case hex digits, high half of the byte first: 0xAF becomes "af".
std::string hex_digest(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : digest) {
        out.push_back(k_hex[b >> 4]);
        out.push_back(k_hex[b & 15]);
    }
    return out;
}

// A link without a relation is an alternate one, as Atom defines it.
bool is_alternate(const FeedLink& link) { return !link.rel || *link.rel == "alternate"; }

// A title as shown: HTML read as HTML, plain text only with its white space collapsed.
std::string title_text(const std::string& title, bool plain) {
    return plain ? plain_title_text(title) : clean_title_text(title);
}

// The identifier of an entry: its own when it holds more than white space, else the first
// alternate link as written, else one made from what the entry says, so that the same entry
// fetched again gets the same identifier.
std::string entry_identifier(const FeedEntry& entry) {
    // Returned as written, white space included; the post's key is trimmed later.
    if (entry.id && !is_blank(*entry.id))
        return *entry.id;
    for (const auto& link : entry.links)
        if (is_alternate(link))
            return link.href;
    // The zero bytes keep the fields apart, so "ab" with "c" differs from "a" with "bc". Changing
    // the fields or their order would give such entries new identifiers, and they would look like
    // new posts on the next fetch.
    std::string material;
    material.append(entry.title.value_or("")).push_back('\0');
    material.append(entry.date_text).push_back('\0');
    material.append(entry.links.empty() ? std::string() : entry.links.front().href).push_back('\0');
    material.append(entry.summary ? entry.summary->text : std::string()).push_back('\0');
    material.append(entry.content ? entry.content->text : std::string());
    return "urn:sha256:" + hex_digest(material);
}

// The HTML of a text: plain text made into paragraphs (into `storage`), HTML as it stands.
std::optional<std::string_view> html_of(const std::optional<TypedText>& text, std::string& storage) {
    // The result views either the storage or the text passed in, so both have to outlive it. A
    // text without a type is taken as HTML.
    if (!text)
        return std::nullopt;
    if (text->type && *text->type == "text/plain") {
        storage = plain_text_to_html_paragraphs(text->text);
        return std::string_view(storage);
    }
    return std::string_view(text->text);
}

}  // namespace

bool looks_like_feed_document(std::string_view body) {
    // Only the first 4096 bytes are judged, which bounds the cost whatever the size of the body.
    const std::string_view head = body.substr(0, 4096);
    std::string text;
    if ((head.size() >= 2 && starts_with_utf16_mark(head)) || has_zero_in_first_four(head)) {
        // A zero as the very first byte means the high half comes first, as in 00 3C for "<".
        const bool big = head[0] == '\0' || head.starts_with("\xFE\xFF");
        std::string_view units = head;
        if (starts_with_utf16_mark(units))
            units.remove_prefix(2);
        std::string filtered;
        // Dropping pairs of zeros brings UTF-32 down to UTF-16 for common characters: 3C 00 00 00
        // leaves 3C 00. An odd last byte is left out.
        for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
            if (units[i] == '\0' && units[i + 1] == '\0')
                continue;
            filtered.push_back(units[i]);
            filtered.push_back(units[i + 1]);
        }
        text = web::decode_with(big ? web::Encoding::utf_16be : web::Encoding::utf_16le, filtered);
    } else {
        // The cut at 4096 bytes may split a character; its remains are replaced and do no harm to
        // the search.
        text = utf8::to_valid(head);
    }
    text = ascii_lowercase(text);
    std::string_view t = text;
    while (t.starts_with("\xEF\xBB\xBF"))
        t.remove_prefix(3);
    while (!t.empty()) {
        const auto d = utf8::decode_next(t, 0);
        if (!(d.valid && is_white_space(d.scalar)))
            break;
        t.remove_prefix(d.length);
    }
    // Stricter than the reading itself, which also accepts a bare version number beside an "items"
    // array.
    if (t.starts_with("{"))
        return t.find("jsonfeed.org/version") != std::string_view::npos;
    // Each pass strips one declaration, comment or doctype with the white space after it, so the
    // text shrinks until the root element shows. One without a ">" leaves nothing, and the answer
    // is no.
    for (;;) {
        if (t.starts_with("<?") || t.starts_with("<!")) {
            const auto gt = t.find('>');
            t = gt == std::string_view::npos ? std::string_view() : t.substr(gt + 1);
            while (!t.empty()) {
                const auto d = utf8::decode_next(t, 0);
                if (!(d.valid && is_white_space(d.scalar)))
                    break;
                t.remove_prefix(d.length);
            }
            continue;
        }
        if (t.size() >= 2 && t[0] == '<')
            return t.starts_with("<rss") || t.starts_with("<feed") || t.starts_with("<rdf:rdf");
        return false;
    }
}

// The repair works on single bytes, so it may run only where the byte 0x26 means "&". That
// excludes wide encodings and ISO-2022-JP, whose two-byte characters can contain it. In JSON an
// ampersand is plain text and needs no repair.
bool bare_ampersand_repair_applies(std::string_view body) {
    const std::string_view rest = skip_ascii_space(after_utf8_mark(body));
    if (rest.starts_with("{"))
        return false;
    if (starts_with_utf16_mark(body) || has_zero_in_first_four(body))
        return false;
    if (const auto label = xml::declared_encoding_label(body)) {
        const std::string value = ascii_lowercase(trim_white_space(utf8::to_valid(*label)));
        if (value == "utf-7")
            return false;
        // A label that names no known encoding does not stop the repair.
        if (const auto encoding = web::encoding_for_label(value)) {
            using web::Encoding;
            if (*encoding == Encoding::iso_2022_jp || *encoding == Encoding::utf_16be ||
                *encoding == Encoding::utf_16le || *encoding == Encoding::replacement)
                return false;
        }
    }
    return true;
}

namespace {

// Whether the "&" at pos starts a reference closed by ";" within 32 bytes. The name is read
// by its grammar up to the first byte outside it, which must be that ";": no byte of a name
// is a ";", so the first ";" in reach closes the name only then.
bool starts_reference(std::string_view body, std::size_t pos) {
    // The test is of form alone: "&foo;" passes although no such name may exist, while the "&a" of
    // "?x=1&a=2" fails at the "=".
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    // The closing ";" has to lie inside this window, so a stray "&" before a long word costs at
    // most 32 steps.
    const std::string_view window = body.substr(pos + 1, 32);
    std::size_t i = 0;
    std::size_t first = 0;  // where the name's own characters begin
    if (!window.empty() && window[0] == '#') {
        const bool hex = window.size() > 1 && (window[1] == 'x' || window[1] == 'X');
        first = i = hex ? 2 : 1;
        while (i < window.size() && (hex ? is_hex(window[i]) : is_digit(window[i])))
            ++i;
    } else {
        if (window.empty() || !is_letter(window[0]))
            return false;
        i = 1;
        while (i < window.size() && (is_letter(window[i]) || is_digit(window[i]) || window[i] == '-' ||
                                     window[i] == '.' || window[i] == '_'))
            ++i;
    }
    // The first condition refuses "&#;" and "&#x;", where no digit stands between the start and
    // the semicolon.
    return i > first && i < window.size() && window[i] == ';';
}

}  // namespace

// Empty when there is nothing to repair, so the caller can go on with the body it has and no copy
// is made.
std::optional<std::string> repair_bare_ampersands(std::string_view body) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    const std::size_t n = body.size();
    // The next "&" is kept and looked for again only once passed, and each "<" is looked
    // for only up to it, so the search costs the length of the body once.
    std::size_t next_amp = std::min(body.find('&'), n);
    while (pos < n) {
        if (next_amp < pos)
            next_amp = std::min(body.find('&', pos), n);
        const void* lt = next_amp > pos ? std::memchr(body.data() + pos, '<', next_amp - pos) : nullptr;
        const std::size_t at = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - body.data()) : next_amp;
        // Reached when neither an "&" nor a "<" is left.
        if (at == n)
            break;
        if (body[at] == '<') {
            // An unclosed section runs to the end of the body, so nothing after its start is
            // touched.
            auto skip_to = [&](std::string_view close, std::size_t from) {
                const auto end = body.find(close, from);
                return end == std::string_view::npos ? n : end + close.size();
            };
            // In CDATA sections, comments and processing instructions an "&" stands for itself,
            // and escaping it would change the text. For an ordinary tag just the "<" is stepped
            // over, so attribute values are repaired as well.
            if (body.substr(at, 9) == "<![CDATA[")
                pos = skip_to("]]>", at + 9);
            else if (body.substr(at, 4) == "<!--")
                pos = skip_to("-->", at + 4);
            else if (body.substr(at, 2) == "<?")
                pos = skip_to("?>", at + 2);
            else
                pos = at + 1;
            continue;
        }
        if (!starts_reference(body, at)) {
            if (!out) {
                out.emplace();
                out->reserve(n + 64);
            }
            // Copies what lies between the last repair and this one, then writes the escaped form.
            // In "a&b c" that is "a", then "&amp;", and "b c" follows at the end.
            out->append(body.substr(copied, at - copied));
            out->append(std::string_view("&amp;"));
            copied = at + 1;
        }
        pos = at + 1;
    }
    if (out)
        out->append(body.substr(copied));
    return out;
}

namespace {

// The document with, for a JSON Feed, the pictures of its items, from one reading.
std::optional<FeedDocument> read_feed_document_and_pictures(std::string_view bytes, const url::Url& document_address,
                                                            PictureTable& pictures, bool json_by_tree = false) {
    // The first character after a mark and white space decides: "{" means JSON, anything else goes
    // to the XML reading.
    const std::string_view rest = skip_ascii_space(after_utf8_mark(bytes));
    if (rest.starts_with("{")) {
        auto reading = read_json_feed(bytes, json_by_tree);
        // A JSON document that is no feed ends here and is not tried as XML.
        if (!reading || !reading->doc)
            return std::nullopt;
        pictures = std::move(reading->pictures);
        return std::move(reading->doc);
    }
    std::string storage;
    const std::string_view text = xml::decode_document(bytes, storage);
    return read_xml_feed_text(text, document_address);
}

}  // namespace

std::optional<FeedDocument> read_feed_document(std::string_view bytes, const url::Url& document_address) {
    PictureTable pictures;
    return read_feed_document_and_pictures(bytes, document_address, pictures);
}

// Gives pictures even when the document lacks a valid version, since they need only an "items"
// array. Text that is no JSON gives an empty table.
std::map<std::string, std::string, std::less<>> collect_json_feed_images(std::string_view bytes) {
    auto reading = read_json_feed(bytes);
    return reading ? std::move(reading->pictures) : PictureTable{};
}

ParsedPost map_feed_entry(const FeedEntry& entry, const url::Url& document_address, bool is_json_feed,
                          std::optional<std::string_view> json_picture) {
    ParsedPost post;
    // Takes the first alternate link that resolves to a web address, passing over those that do
    // not.
    for (const auto& link : entry.links) {
        if (!is_alternate(link))
            continue;
        if (auto resolved = resolve_http_link(document_address, link.href)) {
            post.url = std::move(resolved);
            break;
        }
    }
    // Relative links in the content are resolved against the entry's own base, else against the
    // post's address, else against the document's. A relative base is itself resolved against the
    // document.
    std::optional<url::Url> base;
    if (entry.base)
        base = url::parse_url(*entry.base, &document_address);
    if (!base && post.url)
        base = url::parse_url(*post.url);
    const url::Url& content_base = base ? *base : document_address;

    // These hold the HTML made from plain text. The views taken below point into them, so they
    // have to live to the end of the function.
    std::string content_storage;
    std::string summary_storage;
    const std::optional<std::string_view> content_html = html_of(entry.content, content_storage);
    std::optional<std::string_view> summary_html = html_of(entry.summary, summary_storage);
    if (summary_html && is_blank(*summary_html))
        summary_html.reset();
    // Points at the content when it holds more than white space, else at the summary, and stays
    // null when neither has text.
    const std::string_view* body = nullptr;
    if (content_html && !is_blank(*content_html))
        body = &*content_html;
    else if (summary_html)
        body = &*summary_html;
    if (body)
        post.content_html = prepare_content_html(*body, content_base);
    const std::string body_text = body ? html_to_text(*body) : std::string();
    std::string excerpt_source;
    // When the summary is the body its text is already at hand, so it is not converted a second
    // time.
    if (summary_html)
        excerpt_source = body == &*summary_html ? body_text : html_to_text(*summary_html);
    if (excerpt_source.empty())
        excerpt_source = body_text;

    const std::string identifier = entry_identifier(entry);
    // The title falls back in steps: the entry's own, cut to 300, then the start of the excerpt,
    // cut to 80, then the address, then the identifier. A title whose markup leaves no text counts
    // as missing.
    if (std::string t = entry.title ? shorten_text(title_text(*entry.title, entry.title_is_plain_text), 300)
                                    : std::string();
        !t.empty())
        post.title = std::move(t);
    else if (!excerpt_source.empty())
        post.title = shorten_text(excerpt_source, 80);
    else if (post.url)
        post.title = *post.url;
    else
        post.title = identifier;

    ThumbnailSources sources;
    sources.is_json_feed = is_json_feed;
    sources.json_picture = json_picture;
    sources.media = entry.media;
    sources.links = entry.links;
    if (content_html)
        sources.content_html = *content_html;
    if (summary_html)
        sources.summary_html = *summary_html;
    post.thumbnail_url = choose_post_thumbnail(sources, document_address, content_base);

    // Trimmed, so that ids differing in outer white space alone name the same post;
    // parse_feed_with drops repeats by this key.
    post.key = std::string(trim_white_space(identifier));
    // The first name that still has text once read as HTML wins.
    for (const auto& name : entry.authors) {
        if (!name)
            continue;
        if (std::string text = html_to_text(*name); !text.empty()) {
            post.author = std::move(text);
            break;
        }
    }
    post.excerpt = shorten_text(excerpt_source, 600);
    // The update time stands in when there is no publication date, and without either the field
    // stays unset.
    if (const auto& at = entry.published ? entry.published : entry.updated)
        post.published_at = instant_timestamp_text(*at);
    // Counts the words of the body text, which is the summary's when there is no content.
    post.full = has_at_least_words(body_text, 150);
    return post;
}

// An id, dates or authors alone do not count, since a post made from them would have nothing to
// show or open.
bool entry_has_substance(const FeedEntry& entry) {
    if (entry.title && !title_text(*entry.title, entry.title_is_plain_text).empty())
        return true;
    // Links of any relation count here, not just alternate ones.
    for (const auto& link : entry.links)
        if (!is_blank(link.href))
            return true;
    for (const auto& object : entry.media) {
        if (!object.thumbnails.empty())
            return true;
        for (const auto& content : object.contents)
            if (content.url && !is_blank(*content.url))
                return true;
    }
    for (const auto* text : {&entry.content, &entry.summary})
        if (*text && !is_blank((*text)->text))
            return true;
    return false;
}

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a "\uXXXX" escape at pos, when there is one.
std::optional<unsigned> unicode_escape_at(std::string_view text, std::size_t pos) {
    // The position must not lie past the end, as the unsigned subtraction would wrap. The second
    // call below keeps to this, because a whole escape of six characters was found just before its
    // position.
    if (text.size() - pos < 6 || text[pos] != '\\' || text[pos + 1] != 'u')
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        if (!is_hex_digit(text[i]))
            return std::nullopt;
        const char c = text[i];
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

// Whether a JSON number is too large for a double. Only the decimal magnitude is looked at
// once the number is out of range at all: overflow and underflow (which reads as zero) are
// the two ends of it.
bool overflows_double(std::string_view token) {
    // A token the conversion does not take whole is answered with false and so left unchanged.
    double value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc::result_out_of_range || end != token.data() + token.size())
        return false;
    std::string_view t = token;
    if (t.starts_with('-'))
        t.remove_prefix(1);
    const auto e = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = t.substr(e + 1);
        bool negative = false;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        // The cap keeps an absurdly long exponent from overflowing the sum below without changing
        // which side of zero it falls on.
        for (const char c : digits)
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (negative)
            exponent = -exponent;
    }
    const auto dot = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, dot);
    while (!whole.empty() && whole.front() == '0')
        whole.remove_prefix(1);
    // The sum of the place of the first significant digit and the exponent tells the two ends
    // apart. "1e400" gives 1 + 400, an overflow; "1e-400" gives 1 - 400, an underflow. In
    // "0.0001e400" three zeros follow the point, so -3 + 400 is again an overflow.
    long long magnitude = static_cast<long long>(whole.size());
    if (whole.empty() && dot != std::string_view::npos) {
        const std::string_view fraction = mantissa.substr(dot + 1);
        const auto first = fraction.find_first_not_of('0');
        magnitude = -static_cast<long long>(first == std::string_view::npos ? fraction.size() : first);
    }
    return magnitude + exponent > 0;
}

}  // namespace

// Makes text parseable that a strict reader would refuse: lone surrogate escapes and numbers
// beyond a double. The rest is copied unchanged, and the result is empty when nothing had to be
// replaced.
std::optional<std::string> repair_json_text(std::string_view text) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    // Has to be called with rising ranges that do not overlap, because the text between two
    // replacements is copied from where the last one ended.
    auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
        if (!out) {
            out.emplace();
            out->reserve(text.size() + 16);
        }
        out->append(text.substr(copied, from - copied));
        out->append(with);
        copied = to;
    };
    const std::size_t n = text.size();
    std::size_t pos = 0;
    while (pos < n) {
        const char c = text[pos];
        if (c == '"') {
            // A string: only its escapes matter.
            ++pos;
            while (pos < n && text[pos] != '"') {
                if (text[pos] != '\\') {
                    ++pos;
                    continue;
                }
                const auto unit = unicode_escape_at(text, pos);
                if (!unit) {
                    // Steps over the backslash and the character after it, so an escaped quote
                    // does not end the string.
                    pos += 2;
                    continue;
                }
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    const auto low = unicode_escape_at(text, pos + 6);
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        pos += 12;
                        continue;
                    }
                    replace(pos, pos + 6, "\\uFFFD");
                } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
                    replace(pos, pos + 6, "\\uFFFD");
                }
                pos += 6;
            }
            ++pos;
            continue;
        }
        // Reached outside strings only, so digits in a text are left alone. A number too large
        // becomes null, which the member readers treat as no value.
        if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = pos;
            bool exponent = false;
            while (pos < n && (text[pos] == '-' || text[pos] == '+' || text[pos] == '.' ||
                               text[pos] == 'e' || text[pos] == 'E' || (text[pos] >= '0' && text[pos] <= '9'))) {
                exponent = exponent || text[pos] == 'e' || text[pos] == 'E';
                ++pos;
            }
            // Only an exponent or more digits than a double's range can overflow; a number
            // the reader would refuse for its form is left for it to refuse.
            if ((exponent || pos - start > 300) && overflows_double(text.substr(start, pos - start)))
                replace(start, pos, "null");
            continue;
        }
        ++pos;
    }
    if (out)
        out->append(text.substr(copied));
    return out;
}

// Gives lower case with hyphens, so "en_US" becomes "en-us".
std::optional<std::string> normalise_language_tag(std::string_view reported) {
    std::string tag = ascii_lowercase(trim_white_space(reported));
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (tag.empty())
        return std::nullopt;
    auto is_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const auto dash = tag.find('-', start);
        const std::string_view part =
            std::string_view(tag).substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        if (part.size() > 8 || !std::all_of(part.begin(), part.end(), is_alnum))
            return std::nullopt;
        // The leading part must be two or three letters, so "english" and "x-custom" give no
        // language at all.
        if (first && (part.size() < 2 || part.size() > 3 ||
                      !std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; })))
            return std::nullopt;
        first = false;
        if (dash == std::string::npos)
            break;
        start = dash + 1;
    }
    return tag;
}

namespace {

// Fails in two ways only, for a body over the size limit and for one that is no feed. Missing or
// unusable details leave their fields unset.
std::expected<ParsedFeed, FeedParseError> parse_feed_with(std::string_view body, const url::Url& document_address,
                                                          bool json_by_tree) {
    // Checked before the repair, which would otherwise copy an oversized body.
    if (body.size() > k_max_feed_document_bytes)
        return std::unexpected(FeedParseError::TooLarge);
    // Declared out here because the bytes read below may be a view into it.
    std::optional<std::string> repaired;
    if (bare_ampersand_repair_applies(body))
        repaired = repair_bare_ampersands(body);
    const std::string_view bytes = repaired ? std::string_view(*repaired) : body;
    // A JSON Feed's pictures come from the same reading as its entries.
    PictureTable pictures;
    auto doc = read_feed_document_and_pictures(bytes, document_address, pictures, json_by_tree);
    if (!doc)
        return std::unexpected(FeedParseError::NotAFeed);
    const bool is_json = doc->kind == FeedKind::json;

    ParsedFeed feed;
    std::set<std::string, std::less<>> seen;
    // The limit counts entries as read, so those dropped below are not made up for by later ones.
    const std::size_t count = std::min(doc->entries.size(), k_max_feed_entries);
    for (std::size_t p = 0; p < count; ++p) {
        const FeedEntry& entry = doc->entries[p];
        std::optional<std::string_view> picture;
        if (!pictures.empty()) {
            auto it = pictures.end();
            // Pictures are keyed by trimmed id, or by place for items without a usable one, so the
            // id is tried first.
            if (entry.id)
                it = pictures.find(trim_white_space(*entry.id));
            if (it == pictures.end())
                it = pictures.find(std::to_string(p));
            if (it != pictures.end())
                picture = it->second;
        }
        if (!entry_has_substance(entry))
            continue;
        ParsedPost post = map_feed_entry(entry, document_address, is_json, picture);
        // The first post with a key is kept and later ones are dropped, so keys are unique within
        // the result.
        if (!seen.insert(post.key).second)
            continue;
        feed.posts.push_back(std::move(post));
    }
    const std::string document_text = document_address.href();
    for (const auto& link : doc->links) {
        if (!is_alternate(link))
            continue;
        if (auto resolved = resolve_http_link(document_address, link.href)) {
            // The first alternate link that resolves settles the matter. If it is the feed's own
            // address the site stays unset, and later links are not tried.
            if (*resolved != document_text)
                feed.site_url = std::move(resolved);
            break;
        }
    }
    if (doc->title)
        if (std::string t = shorten_text(title_text(*doc->title, doc->title_is_plain_text), 300); !t.empty())
            feed.title = std::move(t);
    if (doc->icon)
        feed.icon_url = resolve_http_link(document_address, *doc->icon);
    // The logo is used when there is no icon and also when the icon's address does not resolve.
    if (!feed.icon_url && doc->logo)
        feed.icon_url = resolve_http_link(document_address, *doc->logo);
    if (doc->description)
        if (std::string d = shorten_text(html_to_text(*doc->description), 600); !d.empty())
            feed.description = std::move(d);
    if (doc->language)
        feed.language = normalise_language_tag(*doc->language);
    feed.ttl = doc->ttl;
    return feed;
}

}  // namespace

std::expected<ParsedFeed, FeedParseError> parse_feed(std::string_view body, const url::Url& document_address) {
    return parse_feed_with(body, document_address, false);
}

// Differs from parse_feed for JSON documents alone, as the XML reading takes no notice of the
// flag. Both should give the same feed, so one can be checked against the other.
std::expected<ParsedFeed, FeedParseError> parse_feed_by_tree(std::string_view body, const url::Url& document_address) {
    return parse_feed_with(body, document_address, true);
}

}  // namespace nt::feeds
