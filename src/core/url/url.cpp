#include "core/url/url.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "core/url/host.hpp"
#include "core/url/percent.hpp"

namespace nt::url {

using namespace detail;

namespace {

enum SchemeId : std::uint8_t { k_other, k_http, k_https, k_ws, k_wss, k_ftp, k_file };

SchemeId scheme_id(std::string_view s) {
    switch (s.size()) {
        case 2:
            return s == "ws" ? k_ws : k_other;
        case 3:
            return s == "wss" ? k_wss : s == "ftp" ? k_ftp : k_other;
        case 4:
            return s == "http" ? k_http : s == "file" ? k_file : k_other;
        case 5:
            return s == "https" ? k_https : k_other;
        default:
            return k_other;
    }
}

int default_port(std::uint8_t id) {
    switch (id) {
        case k_http:
        case k_ws:
            return 80;
        case k_https:
        case k_wss:
            return 443;
        case k_ftp:
            return 21;
        default:
            return -1;
    }
}

constexpr int k_eof = -1;

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_ascii_alpha(s[0]) || (s[1] != ':' && s[1] != '|'))
        return false;
    if (s.size() == 2)
        return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A serialised path whose first segment is a drive letter such as "C:".
bool first_segment_is_normalized_drive(std::string_view path) {
    return path.size() >= 3 && path[0] == '/' && is_ascii_alpha(path[1]) && path[2] == ':' &&
           (path.size() == 3 || path[3] == '/');
}

bool is_dot_2e(std::string_view s) {
    return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

bool is_single_dot(std::string_view s) {
    return s == "." || is_dot_2e(s);
}

bool is_double_dot(std::string_view s) {
    switch (s.size()) {
        case 2:
            return s == "..";
        case 4:
            return (s[0] == '.' && is_dot_2e(s.substr(1))) ||
                   (is_dot_2e(s.substr(0, 3)) && s[3] == '.');
        case 6:
            return is_dot_2e(s.substr(0, 3)) && is_dot_2e(s.substr(3));
        default:
            return false;
    }
}

constexpr std::array<bool, 256> make_table(std::string_view chars, bool scheme_chars = false) {
    std::array<bool, 256> t{};
    for (char ch : chars)
        t[static_cast<unsigned char>(ch)] = true;
    if (scheme_chars) {
        for (int c = 0; c < 256; ++c) {
            if (is_ascii_alpha(c) || is_ascii_digit(c))
                t[static_cast<std::size_t>(c)] = true;
        }
    }
    return t;
}

constexpr auto k_scheme_chars = make_table("+-.", true);
// Bytes of a path segment: 0 copied, 1 percent-encoded, 2 ends the segment.
constexpr std::array<std::uint8_t, 256> make_segment_classes(bool special) {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '/' || c == '?' || c == '#' || (special && c == '\\'))
            t[b] = 2;
        else if (k_path_set.contains(b))
            t[b] = 1;
    }
    return t;
}
constexpr auto k_special_segment_classes = make_segment_classes(true);
constexpr auto k_segment_classes = make_segment_classes(false);
constexpr char k_hex_upper[] = "0123456789ABCDEF";

// Bytes the authority and host states must look at; all others are skipped in bulk.
constexpr auto k_authority_stops = make_table("@/?#");
constexpr auto k_special_authority_stops = make_table("@/?#\\");
constexpr auto k_host_stops = make_table(":[]/?#");
constexpr auto k_special_host_stops = make_table(":[]/?#\\");

enum class State : std::uint8_t {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Strips what the parser ignores: C0 controls and spaces at both ends, tabs and newlines
// anywhere; invalid UTF-8 is read as U+FFFD. Answers a view of `input` when nothing else
// needs removing, else of `scratch`.
std::string_view clean_input(std::string_view input, std::string& scratch) {
    std::size_t b = 0;
    std::size_t e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20)
        --e;
    std::string_view in = input.substr(b, e - b);

    // Eight bytes at a time: any byte with the high bit set, or below 0x0E (a candidate tab
    // or newline), sends us to the exact check.
    constexpr std::uint64_t k_ones = 0x0101010101010101ull;
    constexpr std::uint64_t k_highs = 0x8080808080808080ull;
    bool non_ascii = false;
    bool tabs = false;
    std::size_t i = 0;
    for (; i + 8 <= in.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, in.data() + i, 8);
        if (((w & k_highs) | ((w - k_ones * 0x0E) & ~w & k_highs)) == 0)
            continue;
        for (std::size_t j = i; j < i + 8; ++j) {
            auto c = static_cast<unsigned char>(in[j]);
            non_ascii |= c >= 0x80;
            tabs |= c == '\t' || c == '\n' || c == '\r';
        }
    }
    for (; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        non_ascii |= c >= 0x80;
        tabs |= c == '\t' || c == '\n' || c == '\r';
    }
    const bool bad_utf8 = non_ascii && !is_valid_utf8(in);
    if (!tabs && !bad_utf8)
        return in;

    std::string fixed;
    if (bad_utf8) {
        append_utf8_with_replacement(fixed, in);
        in = fixed;
    }
    scratch.reserve(in.size());
    for (char ch : in) {
        if (ch != '\t' && ch != '\n' && ch != '\r')
            scratch += ch;
    }
    return scratch;
}

}  // namespace

class Parser {
  public:
    static std::optional<Url> run(std::string_view input, const Url* base);

  private:
    static void set_scheme(Url& url, std::string_view scheme, SchemeId id) {
        url.scheme_.assign(scheme);
        url.scheme_id_ = id;
        url.special_ = id != k_other;
    }
    static void copy_scheme(Url& url, const Url& base) {
        url.scheme_ = base.scheme_;
        url.scheme_id_ = base.scheme_id_;
        url.special_ = base.special_;
    }
    static void copy_authority(Url& url, const Url& base) {
        url.username_ = base.username_;
        url.password_ = base.password_;
        url.host_ = base.host_;
        url.host_kind_ = base.host_kind_;
        url.port_ = base.port_;
    }
    static void copy_query(Url& url, const Url& base) {
        url.has_query_ = base.has_query_;
        url.query_ = base.query_;
    }
    static void clear_query(Url& url) {
        url.has_query_ = false;
        url.query_.clear();
    }
    static void start_query(Url& url) {
        url.has_query_ = true;
        url.query_.clear();
    }
    static void start_fragment(Url& url) {
        url.has_fragment_ = true;
        url.fragment_.clear();
    }
    static void set_empty_host(Url& url) {
        url.host_.clear();
        url.host_kind_ = HostKind::empty;
    }
    static void shorten_path(Url& url) {
        if (url.scheme_id_ == k_file && url.path_.size() == 3 &&
            first_segment_is_normalized_drive(url.path_))
            return;
        std::size_t slash = url.path_.rfind('/');
        if (slash != std::string::npos)
            url.path_.resize(slash);
    }
};

std::optional<Url> Parser::run(std::string_view input, const Url* base) {
    std::string scratch;
    const std::string_view in = clean_input(input, scratch);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
    auto at = [&](std::ptrdiff_t i) -> int {
        return i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : k_eof;
    };
    auto slice = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
        return in.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };

    std::optional<Url> result(std::in_place, Url::Tag{});
    Url& url = *result;
    State state = State::scheme_start;
    bool at_sign_seen = false;
    bool password_token_seen = false;
    // Start of the path segment being written, while the path state is inside one.
    constexpr std::size_t k_no_segment = std::string::npos;
    std::size_t seg_start = k_no_segment;

    for (std::ptrdiff_t p = 0;; ++p) {
        int c = at(p);
        const bool special = url.special_;
        auto ends_authority = [&](int ch) {
            return ch == k_eof || ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\');
        };
        switch (state) {
            case State::scheme_start:
                if (is_ascii_alpha(c)) {
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme: {
                while (c != k_eof && k_scheme_chars[static_cast<std::size_t>(c)])
                    c = at(++p);
                if (c != ':') {
                    state = State::no_scheme;
                    p = -1;
                    break;
                }
                std::string scheme(in.substr(0, static_cast<std::size_t>(p)));
                for (char& ch : scheme)
                    ch = ascii_lower(ch);
                const SchemeId id = scheme_id(scheme);
                set_scheme(url, scheme, id);
                if (id == k_file) {
                    state = State::file;
                } else if (url.special_ && base != nullptr && base->scheme_id_ == id) {
                    state = State::special_relative_or_authority;
                } else if (url.special_) {
                    state = State::special_authority_slashes;
                } else if (at(p + 1) == '/') {
                    state = State::path_or_authority;
                    ++p;
                } else {
                    url.opaque_path_ = true;
                    state = State::opaque_path;
                }
                break;
            }

            case State::no_scheme:
                if (base == nullptr || (base->opaque_path_ && c != '#'))
                    return std::nullopt;
                if (base->opaque_path_) {
                    copy_scheme(url, *base);
                    url.path_ = base->path_;
                    url.opaque_path_ = true;
                    copy_query(url, *base);
                    start_fragment(url);
                    state = State::fragment;
                } else {
                    state = base->scheme_id_ == k_file ? State::file : State::relative;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                copy_scheme(url, *base);
                if (c == '/' || (url.special_ && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    copy_authority(url, *base);
                    url.path_ = base->path_;
                    copy_query(url, *base);
                    if (c == '?') {
                        start_query(url);
                        state = State::query;
                    } else if (c == '#') {
                        start_fragment(url);
                        state = State::fragment;
                    } else if (c != k_eof) {
                        clear_query(url);
                        shorten_path(url);
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    copy_authority(url, *base);
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && at(p + 1) == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority: {
                std::ptrdiff_t start = p;
                const auto& stops = special ? k_special_authority_stops : k_authority_stops;
                for (;; c = at(++p)) {
                    while (c != k_eof && !stops[static_cast<std::size_t>(c)])
                        c = at(++p);
                    if (c == '@') {
                        std::string& current = password_token_seen ? url.password_ : url.username_;
                        if (at_sign_seen)
                            current += "%40";
                        at_sign_seen = true;
                        std::string_view buf = slice(start, p);
                        if (!password_token_seen) {
                            std::size_t colon = buf.find(':');
                            append_percent_encoded(url.username_, buf.substr(0, colon),
                                                   k_userinfo_set);
                            if (colon != std::string_view::npos) {
                                password_token_seen = true;
                                append_percent_encoded(url.password_, buf.substr(colon + 1),
                                                       k_userinfo_set);
                            }
                        } else {
                            append_percent_encoded(url.password_, buf, k_userinfo_set);
                        }
                        start = p + 1;
                    } else if (ends_authority(c)) {
                        if (at_sign_seen && p == start)
                            return std::nullopt;
                        p = start - 1;
                        state = State::host;
                        break;
                    }
                }
                break;
            }

            case State::host: {
                std::ptrdiff_t start = p;
                bool inside_brackets = false;
                const auto& stops = special ? k_special_host_stops : k_host_stops;
                for (;; c = at(++p)) {
                    while (c != k_eof && !stops[static_cast<std::size_t>(c)])
                        c = at(++p);
                    if (c == ':' && !inside_brackets) {
                        if (p == start)
                            return std::nullopt;
                        if (!parse_host(slice(start, p), !special, url.host_, url.host_kind_))
                            return std::nullopt;
                        state = State::port;
                        break;
                    }
                    if (ends_authority(c)) {
                        if (special && p == start)
                            return std::nullopt;
                        if (!parse_host(slice(start, p), !special, url.host_, url.host_kind_))
                            return std::nullopt;
                        state = State::path_start;
                        --p;
                        break;
                    }
                    if (c == '[')
                        inside_brackets = true;
                    if (c == ']')
                        inside_brackets = false;
                }
                break;
            }

            case State::port: {
                std::ptrdiff_t start = p;
                std::uint32_t value = 0;
                for (; is_ascii_digit(c); c = at(++p)) {
                    value = value * 10 + static_cast<std::uint32_t>(c - '0');
                    if (value > 65535)
                        return std::nullopt;
                }
                if (!ends_authority(c))
                    return std::nullopt;
                if (p > start) {
                    url.port_ = static_cast<int>(value) == default_port(url.scheme_id_)
                                    ? -1
                                    : static_cast<std::int32_t>(value);
                }
                state = State::path_start;
                --p;
                break;
            }

            case State::file:
                set_scheme(url, "file", k_file);
                set_empty_host(url);
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base != nullptr && base->scheme_id_ == k_file) {
                    url.host_ = base->host_;
                    url.host_kind_ = base->host_kind_;
                    url.path_ = base->path_;
                    copy_query(url, *base);
                    if (c == '?') {
                        start_query(url);
                        state = State::query;
                    } else if (c == '#') {
                        start_fragment(url);
                        state = State::fragment;
                    } else if (c != k_eof) {
                        clear_query(url);
                        if (!starts_with_windows_drive_letter(
                                in.substr(static_cast<std::size_t>(p))))
                            shorten_path(url);
                        else
                            url.path_.clear();
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base != nullptr && base->scheme_id_ == k_file) {
                        url.host_ = base->host_;
                        url.host_kind_ = base->host_kind_;
                        if (!starts_with_windows_drive_letter(
                                in.substr(static_cast<std::size_t>(p))) &&
                            first_segment_is_normalized_drive(base->path_))
                            url.path_.assign(base->path_, 0, 3);
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host: {
                std::ptrdiff_t start = p;
                while (c != k_eof && c != '/' && c != '\\' && c != '?' && c != '#')
                    c = at(++p);
                std::string_view buf = slice(start, p);
                --p;
                if (is_windows_drive_letter(buf)) {
                    // "file://C:/x": the drive letter is the first path segment, not a host.
                    state = State::path;
                    url.path_.assign("/");
                    url.path_.append(buf);
                    seg_start = 0;
                } else if (buf.empty()) {
                    set_empty_host(url);
                    state = State::path_start;
                } else {
                    if (!parse_host(buf, false, url.host_, url.host_kind_))
                        return std::nullopt;
                    if (url.host_ == "localhost")
                        set_empty_host(url);
                    state = State::path_start;
                }
                break;
            }

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\')
                        --p;
                } else if (c == '?') {
                    start_query(url);
                    state = State::query;
                } else if (c == '#') {
                    start_fragment(url);
                    state = State::fragment;
                } else if (c != k_eof) {
                    state = State::path;
                    if (c != '/')
                        --p;
                }
                break;

            case State::path: {
                const auto& classes = special ? k_special_segment_classes : k_segment_classes;
                const char* const input_end = in.data() + n;
                std::string& path = url.path_;
                path.reserve(path.size() + static_cast<std::size_t>(n - p) + 1);
                if (seg_start == k_no_segment) {
                    seg_start = path.size();
                    path += '/';
                }
                for (;;) {
                    const char* q = in.data() + p;
                    for (;;) {
                        const char* run = q;
                        while (q < input_end && classes[static_cast<unsigned char>(*q)] == 0)
                            ++q;
                        path.append(run, static_cast<std::size_t>(q - run));
                        if (q == input_end || classes[static_cast<unsigned char>(*q)] == 2)
                            break;
                        const auto b = static_cast<unsigned char>(*q++);
                        const char esc[3] = {'%', k_hex_upper[b >> 4], k_hex_upper[b & 15]};
                        path.append(esc, 3);
                    }
                    p = q - in.data();
                    c = at(p);
                    const bool slash = c == '/' || c == '\\';
                    std::string_view segment(path.data() + seg_start + 1,
                                             path.size() - seg_start - 1);
                    if (is_double_dot(segment)) {
                        path.resize(seg_start);
                        shorten_path(url);
                        if (!slash)
                            path += '/';
                    } else if (is_single_dot(segment)) {
                        path.resize(seg_start);
                        if (!slash)
                            path += '/';
                    } else if (url.scheme_id_ == k_file && seg_start == 0 &&
                               is_windows_drive_letter(segment)) {
                        path[2] = ':';
                    }
                    if (slash) {
                        seg_start = path.size();
                        path += '/';
                        c = at(++p);
                        continue;
                    }
                    seg_start = k_no_segment;
                    if (c == '?') {
                        start_query(url);
                        state = State::query;
                    } else if (c == '#') {
                        start_fragment(url);
                        state = State::fragment;
                    }
                    break;
                }
                break;
            }

            case State::opaque_path: {
                std::ptrdiff_t run = p;
                while (c != k_eof && c != '?' && c != '#')
                    c = at(++p);
                std::string_view text = slice(run, p);
                if (c != k_eof && !text.empty() && text.back() == ' ') {
                    // A space right before the query or fragment must survive their removal.
                    text.remove_suffix(1);
                    append_percent_encoded(url.path_, text, k_c0_control_set);
                    url.path_ += "%20";
                } else {
                    append_percent_encoded(url.path_, text, k_c0_control_set);
                }
                if (c == '?') {
                    start_query(url);
                    state = State::query;
                } else if (c == '#') {
                    start_fragment(url);
                    state = State::fragment;
                }
                break;
            }

            case State::query: {
                std::size_t hash = in.find('#', static_cast<std::size_t>(p));
                std::ptrdiff_t end =
                    hash == std::string_view::npos ? n : static_cast<std::ptrdiff_t>(hash);
                append_percent_encoded(url.query_, slice(p, end),
                                       special ? k_special_query_set : k_query_set);
                p = end;
                if (p < n) {
                    start_fragment(url);
                    state = State::fragment;
                }
                break;
            }

            case State::fragment:
                append_percent_encoded(url.fragment_, slice(p, n), k_fragment_set);
                p = n;
                break;
        }
        if (p >= n)
            break;
    }
    return result;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
    return Parser::run(input, base);
}

void Url::append_href(std::string& out, bool exclude_fragment) const {
    out.reserve(out.size() + scheme_.size() + username_.size() + password_.size() + host_.size() +
                path_.size() + query_.size() + fragment_.size() + 16);
    out += scheme_;
    out += ':';
    if (has_host()) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += host_;
        if (port_ >= 0) {
            char buf[8];
            auto r = std::to_chars(buf, buf + sizeof buf, port_);
            out += ':';
            out.append(buf, r.ptr);
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // Without "/." the empty first segment would read back as an authority.
        out += "/.";
    }
    out += path_;
    if (has_query_) {
        out += '?';
        out += query_;
    }
    if (has_fragment_ && !exclude_fragment) {
        out += '#';
        out += fragment_;
    }
}

std::string Url::href(bool exclude_fragment) const {
    std::string out;
    append_href(out, exclude_fragment);
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse_url(path_);
        if (inner && (inner->scheme_id_ == k_http || inner->scheme_id_ == k_https))
            return inner->origin();
        return "null";
    }
    if (!special_ || scheme_id_ == k_file)
        return "null";
    std::string out = scheme_;
    out += "://";
    out += host_;
    if (port_ >= 0) {
        out += ':';
        out += std::to_string(port_);
    }
    return out;
}

}  // namespace nt::url
