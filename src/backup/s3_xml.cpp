/*
 * Reads the bucket service's XML answers into plain structs and writes the one XML body sent back.
 * Each reader built on parse_root keeps its own pugixml document, checks the root element's name,
 * then walks the direct children by local name. Nodes and string views point into that document,
 * so whatever is returned is copied into strings or numbers first. An entry lacking a required
 * field, or with a number that does not read, rejects the whole page instead of being skipped.
 */
#include "backup/s3_xml.hpp"

#include <pugixml.hpp>

#include "backup/s3_client.hpp"
#include "core/time.hpp"

namespace nt::backup {

namespace {

// Element names are matched by their local part: services differ in whether they put the
// document in the S3 namespace with a prefix.
std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Gives the first direct child element of that local name, or a null node. A null node is harmless
// to pass on: text_of gives empty text for it, so callers can chain the two without testing in
// between.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c) == name)
            return c;
    return {};
}

std::string_view text_of(const pugi::xml_node& node) { return node.text().get(); }

// The caller owns the document because the returned node is just a handle into it and dies with
// it.
std::optional<pugi::xml_node> parse_root(pugi::xml_document& doc, std::string_view xml,
                                         std::string_view root_name) {
    if (xml.size() > k_max_xml_body)
        return std::nullopt;
    // The encoding is fixed to UTF-8, so pugixml does not guess it from the first bytes.
    const auto result = doc.load_buffer(xml.data(), xml.size(),
                                        pugi::parse_default & ~pugi::parse_wconv_attribute,
                                        pugi::encoding_utf8);
    if (!result)
        return std::nullopt;
    const pugi::xml_node root = doc.document_element();
    // A well-formed document of another kind, such as an error answer, stops here and is not taken
    // for an empty result.
    if (!root || local_name(root) != root_name)
        return std::nullopt;
    return root;
}

std::optional<std::uint64_t> read_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' ||
                             text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                             text.back() == '\r'))
        text.remove_suffix(1);
    // Nineteen digits at most reach 9,999,999,999,999,999,999, below the 64-bit limit of
    // 18,446,744,073,709,551,615, so the loop below cannot overflow. Leading zeros count towards
    // the nineteen.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// Gives -1 for a character that is no hex digit, which url_decode tests before it combines two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The service's url encoding of keys is form encoding: "+" stands for a space.
std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // "a+b%2Fc" becomes "a b/c", since 2 * 16 + 15 is 47, the slash. A real plus sign
            // arrives as "%2B" and is not decoded a second time.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            // A percent sign without two hex digits after it is kept as it stands, so "50%" comes
            // through unchanged.
            out += c;
        }
    }
    return out;
}

// Any other text, including the empty text of a missing element, counts as false.
bool is_true(std::string_view text) { return text == "true" || text == "True" || text == "TRUE"; }

}  // namespace

std::optional<ListObjectsPage> read_list_objects_page(std::string_view xml) {
    pugi::xml_document doc;
    const auto root = parse_root(doc, xml, "ListBucketResult");
    if (!root)
        return std::nullopt;
    // Decoding depends on what the document declares: in an answer without url encoding, a "+" or
    // "%" is part of the key itself and must stay.
    const bool url_encoded = text_of(child(*root, "EncodingType")) == std::string_view("url");
    ListObjectsPage page;
    for (pugi::xml_node c = root->first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || local_name(c) != "Contents")
            continue;
        const pugi::xml_node key = child(c, "Key");
        if (!key)
            return std::nullopt;
        ListedObject object;
        object.key = url_encoded ? url_decode(text_of(key)) : std::string(text_of(key));
        if (const pugi::xml_node etag = child(c, "ETag"))
            object.etag = std::string(text_of(etag));
        if (const pugi::xml_node size = child(c, "Size")) {
            // A missing Size leaves 0, but one that is present and does not read fails the page.
            const auto n = read_number(text_of(size));
            if (!n)
                return std::nullopt;
            object.size = *n;
        }
        if (const pugi::xml_node modified = child(c, "LastModified"))
            object.modified = parse_rfc3339_utc(text_of(modified));
        page.objects.push_back(std::move(object));
    }
    // The token is kept exactly as sent, without url decoding, even when the keys are encoded. Its
    // absence leaves next_token empty.
    if (const pugi::xml_node token = child(*root, "NextContinuationToken"))
        page.next_token = std::string(text_of(token));
    return page;
}

std::optional<std::string> read_upload_id(std::string_view xml) {
    pugi::xml_document doc;
    const auto root = parse_root(doc, xml, "InitiateMultipartUploadResult");
    if (!root)
        return std::nullopt;
    const std::string_view id = text_of(child(*root, "UploadId"));
    if (id.empty())
        return std::nullopt;
    return std::string(id);
}

std::optional<ListPartsPage> read_list_parts_page(std::string_view xml) {
    pugi::xml_document doc;
    const auto root = parse_root(doc, xml, "ListPartsResult");
    if (!root)
        return std::nullopt;
    ListPartsPage page;
    for (pugi::xml_node c = root->first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || local_name(c) != "Part")
            continue;
        // A missing PartNumber or Size gives empty text, which read_number refuses, so both are
        // required here along with the ETag.
        const auto number = read_number(text_of(child(c, "PartNumber")));
        const auto size = read_number(text_of(child(c, "Size")));
        const pugi::xml_node etag = child(c, "ETag");
        // The range is checked before the cast to 32 bits; otherwise 4,294,967,297 would turn into
        // part 1.
        if (!number || *number > 0xFFFFFFFFu || !size || !etag)
            return std::nullopt;
        page.parts.push_back({static_cast<std::uint32_t>(*number), std::string(text_of(etag)),
                              *size});
    }
    page.truncated = is_true(text_of(child(*root, "IsTruncated")));
    if (const pugi::xml_node marker = child(*root, "NextPartNumberMarker")) {
        const auto n = read_number(text_of(marker));
        // An unreadable marker is left unset, which matters just when the list is truncated, as
        // the check below then rejects the page.
        if (n)
            page.next_marker = *n;
    }
    // Without a marker above 0 there is no place to go on from, and asking again from the start
    // would return the same parts.
    if (page.truncated && (!page.next_marker || *page.next_marker == 0))
        return std::nullopt;
    return page;
}

std::optional<std::string> read_complete_error(std::string_view body) {
    return parse_s3_error_code(body);
}

namespace {

// Used for element text only, where an apostrophe needs no escape. An ETag's own quotes become
// &quot; and reach the service as quotes again once parsed.
void append_xml_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

std::string complete_upload_body(const std::vector<CompletedPart>& parts) {
    std::string out = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // Parts are written in the order given, without sorting or a check for duplicates. S3 wants
    // ascending part numbers, so the caller has to pass them that way.
    for (const auto& p : parts) {
        out += "<Part><ETag>";
        append_xml_escaped(out, p.etag);
        out += "</ETag><PartNumber>";
        out += std::to_string(p.number);
        out += "</PartNumber></Part>";
    }
    out += "</CompleteMultipartUpload>";
    return out;
}

}  // namespace nt::backup
