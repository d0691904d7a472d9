/*
 * Builds the link key from host, port, path and query, in that order. compute_url_key trims and
 * parses the text, gives up with nullopt on anything but an http(s) address with a host, and
 * filters the query through is_tracking_query_param before sorting it. The scheme and the fragment
 * never enter the key, so links that differ only there share one.
 */
#include "store/url_key.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "core/url/form_urlencoded.hpp"
#include "core/url/url.hpp"

namespace nt::store {

namespace {

std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, len, c);
        // An ill-formed sequence decodes to a negative value and ends the trimming, so broken
        // bytes stay in the text.
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        begin = next;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // Stepping back stops at begin, so text of nothing but white space leaves an empty view.
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string lower_host(std::string_view host) {
    const bool ascii = std::all_of(host.begin(), host.end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii) {
        std::string out(host);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(host.data(), static_cast<int32_t>(host.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

bool is_tracking_query_param(std::string_view name) {
    static constexpr std::array<std::string_view, 10> k_whole_names = {
        "gclid",  "dclid",  "yclid",  "msclkid", "fbclid",
        "gbraid", "wbraid", "mc_eid", "mc_cid",  "igshid",
    };
    // The longest whole name has 7 bytes; longer names can only match by the prefix.
    char lower[8];
    const std::size_t n = std::min<std::size_t>(name.size(), sizeof lower);
    for (std::size_t i = 0; i < n; ++i) {
        char ch = name[i];
        lower[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    const std::string_view head(lower, n);
    // Tested before the length, since longer names count here too: "UTM_Campaign" arrives as
    // "utm_camp" and matches.
    if (head.starts_with("utm_"))
        return true;
    if (name.size() > 7)
        return false;
    return std::find(k_whole_names.begin(), k_whole_names.end(), head) != k_whole_names.end();
}

std::optional<std::string> compute_url_key(std::string_view text) {
    auto url = nt::url::parse_url(trim_white_space(text));
    if (!url)
        return std::nullopt;
    if (url->scheme() != "http" && url->scheme() != "https")
        return std::nullopt;
    if (!url->has_host())
        return std::nullopt;

    std::string key = lower_host(url->host());
    if (key.size() >= 4 && key.starts_with("www."))
        key.erase(0, 4);

    if (auto port = url->port()) {
        key += ':';
        key += std::to_string(*port);
    }

    std::string_view path = url->path();
    // Drops every trailing slash, so "/" equals an empty path and "/a//" equals "/a".
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    key += path;

    const std::string_view query = url->query().value_or("");
    if (!query.empty()) {
        auto pairs = nt::url::form_urlencoded_parse(query);
        std::erase_if(pairs,
                      [](const nt::url::FormPair& p) { return is_tracking_query_param(p.first); });
        // Parameter order must not matter: "b=2&a=1" and "a=1&b=2" give the same key.
        std::stable_sort(pairs.begin(), pairs.end());
        // When only tracking parameters were present, no "?" is added, and the key equals that of
        // the bare address.
        if (!pairs.empty()) {
            key += '?';
            key += nt::url::form_urlencoded_serialize(pairs);
        }
    }
    return key;
}

}  // namespace nt::store
