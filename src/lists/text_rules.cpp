/*
 * Checks the links and tags of a list before they are stored or shown. Both link checks trim,
 * apply the byte limit and then parse, so a refusal for length comes before any look at the
 * scheme. They differ in what they answer: the feed check gives a rebuilt address, the plain link
 * check the caller's own text where it can.
 */
#include "lists/text_rules.hpp"

#include "core/text.hpp"
#include "core/url/url.hpp"
#include "feeds/feeds_table.hpp"
#include "store/tags.hpp"

namespace nt::lists {

namespace {

bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

// The serialisation of an http(s) URL with its user name and password left out: the parser
// keeps no other state that the serialiser writes for these schemes.
std::string href_without_credentials(const url::Url& u) {
    if (u.username().empty() && u.password().empty())
        return u.href();
    std::string out(u.scheme());
    out += "://";
    out += u.host();
    if (auto port = u.port()) {
        out += ':';
        out += std::to_string(*port);
    }
    out += u.path();
    if (auto query = u.query()) {
        out += '?';
        out += *query;
    }
    if (auto fragment = u.fragment()) {
        out += '#';
        out += *fragment;
    }
    return out;
}

}  // namespace

LinkCheck clean_list_link_url(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    // The limit counts the bytes of the trimmed input, 2,048 passing and 2,049 refused; the
    // normalised form answered further down is not measured again.
    if (trimmed.size() > k_max_list_link_bytes)
        return LinkRefusal::invalid;
    auto parsed = url::parse_url(trimmed);
    if (!parsed)
        return LinkRefusal::invalid;
    if (!is_web_scheme(parsed->scheme()))
        return LinkRefusal::not_web;
    if (!parsed->has_host() || parsed->host().empty())
        return LinkRefusal::invalid;
    if (!parsed->username().empty() || !parsed->password().empty())
        return href_without_credentials(*parsed);
    if (store::contains_space_or_control_char(trimmed))
        return parsed->href();
    return std::string(trimmed);
}

LinkCheck check_list_feed_url(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.size() > k_max_list_link_bytes)
        return LinkRefusal::invalid;
    if (auto accepted = feeds::validate_feed_url(trimmed))
        return href_without_credentials(*accepted);
    // The feed check has refused already; this second parse only picks the reason, so a text that
    // does not parse and a web address that was refused both end as `invalid`.
    auto parsed = url::parse_url(trimmed);
    if (parsed && !is_web_scheme(parsed->scheme()))
        return LinkRefusal::not_web;
    return LinkRefusal::invalid;
}

std::optional<std::string> tidy_list_tag(std::string_view text) {
    // Lower-casing comes first because the full mapping can lengthen a text, and the limit has to
    // hold for the tag as stored.
    return store::tidy_one_line_text(store::unicode_lower_case(text), k_max_list_tag_chars);
}

}  // namespace nt::lists
