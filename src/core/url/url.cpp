#include "core/url/url.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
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

// The basic URL parser's state machine. The states are the URL Standard's, in groups of
// states that hand over to one another, a function template over its states each. A group
// answers the position the machine goes on from (the loop then steps one past it), or k_fail
// when the input is no valid URL. Where the standard reads one code point per step, the
// states that take runs of bytes (authority, host, port, path, opaque path, query, fragment)
// read the whole run at once.
class Parser {
  public:
    static std::optional<Url> run(std::string_view input, const Url* base);

  private:
    static constexpr std::ptrdiff_t k_fail = PTRDIFF_MIN;
    // seg_start_ while the path state is not inside a segment.
    static constexpr std::size_t k_no_segment = std::string::npos;

    Parser(std::string_view in, const Url* base, Url& url)
        : in_(in), n_(static_cast<std::ptrdiff_t>(in.size())), base_(base), url_(url) {}

    // All inlined into run(), so that the loop dispatches once a step and the parser's fields
    // stay in registers, as in one function; as calls the machine is measurably slower.
    [[gnu::always_inline]] inline bool parse();
    template <State S>
    [[gnu::always_inline]] inline std::ptrdiff_t scheme_states(std::ptrdiff_t p, int c);
    template <State S>
    [[gnu::always_inline]] inline std::ptrdiff_t relative_states(std::ptrdiff_t p, int c);
    template <State S>
    [[gnu::always_inline]] inline std::ptrdiff_t authority_states(std::ptrdiff_t p, int c);
    template <State S>
    [[gnu::always_inline]] inline std::ptrdiff_t host_states(std::ptrdiff_t p, int c);
    template <State S>
    [[gnu::always_inline]] inline std::ptrdiff_t file_states(std::ptrdiff_t p, int c);
    template <State S>
    [[gnu::always_inline]] inline std::ptrdiff_t path_states(std::ptrdiff_t p, int c);
    [[gnu::always_inline]] inline std::ptrdiff_t query_state(std::ptrdiff_t p);
    [[gnu::always_inline]] inline std::ptrdiff_t fragment_state(std::ptrdiff_t p);

    [[gnu::always_inline]] inline std::ptrdiff_t read_authority(std::ptrdiff_t p, int c);
    [[gnu::always_inline]] inline std::ptrdiff_t read_path(std::ptrdiff_t p);
    [[gnu::always_inline]] inline std::ptrdiff_t read_opaque_path(std::ptrdiff_t p, int c);

    int at(std::ptrdiff_t i) const {
        return i < n_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : k_eof;
    }
    std::string_view slice(std::ptrdiff_t from, std::ptrdiff_t to) const {
        return in_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    }
    std::string_view rest(std::ptrdiff_t from) const {
        return in_.substr(static_cast<std::size_t>(from));
    }
    // Where the authority, host and port end.
    bool ends_authority(int c) const {
        return c == k_eof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\');
    }
    bool base_is_file() const { return base_ != nullptr && base_->scheme_id_ == k_file; }

    // After a path, the query or the fragment, when c starts one.
    void start_query_or_fragment(int c) {
        if (c == '?') {
            start_query(url_);
            state_ = State::query;
        } else if (c == '#') {
            start_fragment(url_);
            state_ = State::fragment;
        }
    }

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

    const std::string_view in_;
    const std::ptrdiff_t n_;
    const Url* const base_;
    Url& url_;
    State state_ = State::scheme_start;
    bool at_sign_seen_ = false;
    bool password_token_seen_ = false;
    std::size_t seg_start_ = k_no_segment;
};

std::optional<Url> Parser::run(std::string_view input, const Url* base) {
    std::string scratch;
    std::optional<Url> result(std::in_place, Url::Tag{});
    Parser parser(clean_input(input, scratch), base, *result);
    if (!parser.parse())
        return std::nullopt;
    return result;
}

bool Parser::parse() {
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state_) {
            case State::scheme_start:
                p = scheme_states<State::scheme_start>(p, c);
                break;
            case State::scheme:
                p = scheme_states<State::scheme>(p, c);
                break;
            case State::no_scheme:
                p = scheme_states<State::no_scheme>(p, c);
                break;
            case State::special_relative_or_authority:
                p = relative_states<State::special_relative_or_authority>(p, c);
                break;
            case State::path_or_authority:
                p = relative_states<State::path_or_authority>(p, c);
                break;
            case State::relative:
                p = relative_states<State::relative>(p, c);
                break;
            case State::relative_slash:
                p = relative_states<State::relative_slash>(p, c);
                break;
            case State::special_authority_slashes:
                p = authority_states<State::special_authority_slashes>(p, c);
                break;
            case State::special_authority_ignore_slashes:
                p = authority_states<State::special_authority_ignore_slashes>(p, c);
                break;
            case State::authority:
                p = authority_states<State::authority>(p, c);
                break;
            case State::host:
                p = host_states<State::host>(p, c);
                break;
            case State::port:
                p = host_states<State::port>(p, c);
                break;
            case State::file:
                p = file_states<State::file>(p, c);
                break;
            case State::file_slash:
                p = file_states<State::file_slash>(p, c);
                break;
            case State::file_host:
                p = file_states<State::file_host>(p, c);
                break;
            case State::path_start:
                p = path_states<State::path_start>(p, c);
                break;
            case State::path:
                p = path_states<State::path>(p, c);
                break;
            case State::opaque_path:
                p = path_states<State::opaque_path>(p, c);
                break;
            case State::query:
                p = query_state(p);
                break;
            case State::fragment:
                p = fragment_state(p);
                break;
        }
        if (p == k_fail)
            return false;
        if (p >= n_)
            return true;
    }
}

template <State S>
std::ptrdiff_t Parser::scheme_states(std::ptrdiff_t p, int c) {
    if constexpr (S == State::scheme_start) {
        // scheme start state
        if (is_ascii_alpha(c))
            state_ = State::scheme;
        else {
            state_ = State::no_scheme;
            --p;
        }
        return p;
    } else if constexpr (S == State::scheme) {
        // scheme state
        while (c != k_eof && k_scheme_chars[static_cast<std::size_t>(c)])
            c = at(++p);
        if (c != ':') {
            state_ = State::no_scheme;
            return -1;  // from the start, without a scheme
        }
        std::string scheme(slice(0, p));
        for (char& ch : scheme)
            ch = ascii_lower(ch);
        const SchemeId id = scheme_id(scheme);
        set_scheme(url_, scheme, id);
        if (id == k_file) {
            state_ = State::file;
        } else if (url_.special_ && base_ != nullptr && base_->scheme_id_ == id) {
            state_ = State::special_relative_or_authority;
        } else if (url_.special_) {
            state_ = State::special_authority_slashes;
        } else if (at(p + 1) == '/') {
            state_ = State::path_or_authority;
            ++p;
        } else {
            url_.opaque_path_ = true;
            state_ = State::opaque_path;
        }
        return p;
    } else {
        // no scheme state
        static_assert(S == State::no_scheme);
        if (base_ == nullptr || (base_->opaque_path_ && c != '#'))
            return k_fail;
        if (base_->opaque_path_) {
            copy_scheme(url_, *base_);
            url_.path_ = base_->path_;
            url_.opaque_path_ = true;
            copy_query(url_, *base_);
            start_fragment(url_);
            state_ = State::fragment;
            return p;
        }
        state_ = base_is_file() ? State::file : State::relative;
        return p - 1;
    }
}

template <State S>
std::ptrdiff_t Parser::relative_states(std::ptrdiff_t p, int c) {
    if constexpr (S == State::special_relative_or_authority) {
        // special relative or authority state
        if (c == '/' && at(p + 1) == '/') {
            state_ = State::special_authority_ignore_slashes;
            return p + 1;
        }
        state_ = State::relative;
        return p - 1;
    } else if constexpr (S == State::path_or_authority) {
        // path or authority state
        if (c == '/') {
            state_ = State::authority;
            return p;
        }
        state_ = State::path;
        return p - 1;
    } else if constexpr (S == State::relative) {
        // relative state
        copy_scheme(url_, *base_);
        if (c == '/' || (url_.special_ && c == '\\')) {
            state_ = State::relative_slash;
            return p;
        }
        copy_authority(url_, *base_);
        url_.path_ = base_->path_;
        copy_query(url_, *base_);
        if (c == '?' || c == '#') {
            start_query_or_fragment(c);
        } else if (c != k_eof) {
            clear_query(url_);
            shorten_path(url_);
            state_ = State::path;
            --p;
        }
        return p;
    } else {
        // relative slash state
        static_assert(S == State::relative_slash);
        if (url_.special_ && (c == '/' || c == '\\')) {
            state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            state_ = State::authority;
        } else {
            copy_authority(url_, *base_);
            state_ = State::path;
            --p;
        }
        return p;
    }
}

template <State S>
std::ptrdiff_t Parser::authority_states(std::ptrdiff_t p, int c) {
    if constexpr (S == State::special_authority_slashes) {
        // special authority slashes state
        state_ = State::special_authority_ignore_slashes;
        return c == '/' && at(p + 1) == '/' ? p + 1 : p - 1;
    } else if constexpr (S == State::special_authority_ignore_slashes) {
        // special authority ignore slashes state
        if (c != '/' && c != '\\') {
            state_ = State::authority;
            --p;
        }
        return p;
    } else {
        // authority state
        static_assert(S == State::authority);
        return read_authority(p, c);
    }
}

// The authority state up to the host: every "@" ends the user information read so far.
std::ptrdiff_t Parser::read_authority(std::ptrdiff_t p, int c) {
    std::ptrdiff_t start = p;
    const auto& stops = url_.special_ ? k_special_authority_stops : k_authority_stops;
    for (;; c = at(++p)) {
        while (c != k_eof && !stops[static_cast<std::size_t>(c)])
            c = at(++p);
        if (c == '@') {
            std::string& current = password_token_seen_ ? url_.password_ : url_.username_;
            if (at_sign_seen_)
                current += "%40";
            at_sign_seen_ = true;
            std::string_view buf = slice(start, p);
            if (password_token_seen_) {
                append_percent_encoded(url_.password_, buf, k_userinfo_set);
            } else {
                std::size_t colon = buf.find(':');
                append_percent_encoded(url_.username_, buf.substr(0, colon), k_userinfo_set);
                if (colon != std::string_view::npos) {
                    password_token_seen_ = true;
                    append_percent_encoded(url_.password_, buf.substr(colon + 1), k_userinfo_set);
                }
            }
            start = p + 1;
        } else if (ends_authority(c)) {
            if (at_sign_seen_ && p == start)
                return k_fail;
            state_ = State::host;
            return start - 1;  // the host is read from the start of what follows the "@"
        }
    }
}

template <State S>
std::ptrdiff_t Parser::host_states(std::ptrdiff_t p, int c) {
    const bool special = url_.special_;
    if constexpr (S == State::host) {
        // host state (the hostname state is the same one)
        std::ptrdiff_t start = p;
        bool inside_brackets = false;
        const auto& stops = special ? k_special_host_stops : k_host_stops;
        for (;; c = at(++p)) {
            while (c != k_eof && !stops[static_cast<std::size_t>(c)])
                c = at(++p);
            const bool port_follows = c == ':' && !inside_brackets;
            if (port_follows || ends_authority(c)) {
                if (p == start && (special || port_follows))
                    return k_fail;
                if (!parse_host(slice(start, p), !special, url_.host_, url_.host_kind_))
                    return k_fail;
                if (port_follows) {
                    state_ = State::port;
                    return p;
                }
                state_ = State::path_start;
                return p - 1;
            }
            if (c == '[')
                inside_brackets = true;
            if (c == ']')
                inside_brackets = false;
        }
    } else {
        // port state
        static_assert(S == State::port);
        std::ptrdiff_t start = p;
        std::uint32_t value = 0;
        for (; is_ascii_digit(c); c = at(++p)) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535)
                return k_fail;
        }
        if (!ends_authority(c))
            return k_fail;
        if (p > start) {
            url_.port_ = static_cast<int>(value) == default_port(url_.scheme_id_)
                             ? -1
                             : static_cast<std::int32_t>(value);
        }
        state_ = State::path_start;
        return p - 1;
    }
}

template <State S>
std::ptrdiff_t Parser::file_states(std::ptrdiff_t p, int c) {
    if constexpr (S == State::file) {
        // file state
        set_scheme(url_, "file", k_file);
        set_empty_host(url_);
        if (c == '/' || c == '\\') {
            state_ = State::file_slash;
            return p;
        }
        if (!base_is_file()) {
            state_ = State::path;
            return p - 1;
        }
        url_.host_ = base_->host_;
        url_.host_kind_ = base_->host_kind_;
        url_.path_ = base_->path_;
        copy_query(url_, *base_);
        if (c == '?' || c == '#') {
            start_query_or_fragment(c);
        } else if (c != k_eof) {
            clear_query(url_);
            if (!starts_with_windows_drive_letter(rest(p)))
                shorten_path(url_);
            else
                url_.path_.clear();
            state_ = State::path;
            --p;
        }
        return p;
    } else if constexpr (S == State::file_slash) {
        // file slash state
        if (c == '/' || c == '\\') {
            state_ = State::file_host;
            return p;
        }
        if (base_is_file()) {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_windows_drive_letter(rest(p)) &&
                first_segment_is_normalized_drive(base_->path_))
                url_.path_.assign(base_->path_, 0, 3);
        }
        state_ = State::path;
        return p - 1;
    } else {
        // file host state
        static_assert(S == State::file_host);
        std::ptrdiff_t start = p;
        while (c != k_eof && c != '/' && c != '\\' && c != '?' && c != '#')
            c = at(++p);
        std::string_view buf = slice(start, p);
        if (is_windows_drive_letter(buf)) {
            // "file://C:/x": the drive letter is the first path segment, not a host.
            state_ = State::path;
            url_.path_.assign("/");
            url_.path_.append(buf);
            seg_start_ = 0;
        } else if (buf.empty()) {
            set_empty_host(url_);
            state_ = State::path_start;
        } else {
            if (!parse_host(buf, false, url_.host_, url_.host_kind_))
                return k_fail;
            if (url_.host_ == "localhost")
                set_empty_host(url_);
            state_ = State::path_start;
        }
        return p - 1;
    }
}

template <State S>
std::ptrdiff_t Parser::path_states(std::ptrdiff_t p, int c) {
    if constexpr (S == State::path_start) {
        // path start state
        if (url_.special_) {
            state_ = State::path;
            if (c != '/' && c != '\\')
                --p;
        } else if (c == '?' || c == '#') {
            start_query_or_fragment(c);
        } else if (c != k_eof) {
            state_ = State::path;
            if (c != '/')
                --p;
        }
        return p;
    } else if constexpr (S == State::path) {
        // path state
        return read_path(p);
    } else {
        // opaque path state (the standard's cannot-be-a-base-URL path state)
        static_assert(S == State::opaque_path);
        return read_opaque_path(p, c);
    }
}

// The path state, a segment at a time: bytes that need no encoding are copied in runs, and
// each finished segment is checked for "." and "..".
std::ptrdiff_t Parser::read_path(std::ptrdiff_t p) {
    const auto& classes = url_.special_ ? k_special_segment_classes : k_segment_classes;
    const char* const input_end = in_.data() + n_;
    std::string& path = url_.path_;
    std::size_t seg_start = seg_start_;
    path.reserve(path.size() + static_cast<std::size_t>(n_ - p) + 1);
    if (seg_start == k_no_segment) {
        seg_start = path.size();
        path += '/';
    }
    for (;;) {
        const char* q = in_.data() + p;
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
        p = q - in_.data();
        const int c = at(p);
        const bool slash = c == '/' || c == '\\';
        std::string_view segment(path.data() + seg_start + 1, path.size() - seg_start - 1);
        if (is_double_dot(segment)) {
            path.resize(seg_start);
            shorten_path(url_);
            if (!slash)
                path += '/';
        } else if (is_single_dot(segment)) {
            path.resize(seg_start);
            if (!slash)
                path += '/';
        } else if (url_.scheme_id_ == k_file && seg_start == 0 &&
                   is_windows_drive_letter(segment)) {
            path[2] = ':';
        }
        if (!slash) {
            seg_start_ = k_no_segment;
            start_query_or_fragment(c);
            return p;
        }
        seg_start = path.size();
        path += '/';
        ++p;
    }
}

std::ptrdiff_t Parser::read_opaque_path(std::ptrdiff_t p, int c) {
    std::ptrdiff_t run = p;
    while (c != k_eof && c != '?' && c != '#')
        c = at(++p);
    std::string_view text = slice(run, p);
    if (c != k_eof && !text.empty() && text.back() == ' ') {
        // A space right before the query or fragment must survive their removal.
        text.remove_suffix(1);
        append_percent_encoded(url_.path_, text, k_c0_control_set);
        url_.path_ += "%20";
    } else {
        append_percent_encoded(url_.path_, text, k_c0_control_set);
    }
    start_query_or_fragment(c);
    return p;
}

// query state
std::ptrdiff_t Parser::query_state(std::ptrdiff_t p) {
    std::size_t hash = in_.find('#', static_cast<std::size_t>(p));
    std::ptrdiff_t end = hash == std::string_view::npos ? n_ : static_cast<std::ptrdiff_t>(hash);
    append_percent_encoded(url_.query_, slice(p, end),
                           url_.special_ ? k_special_query_set : k_query_set);
    if (end < n_) {
        start_fragment(url_);
        state_ = State::fragment;
    }
    return end;
}

// fragment state
std::ptrdiff_t Parser::fragment_state(std::ptrdiff_t p) {
    append_percent_encoded(url_.fragment_, slice(p, n_), k_fragment_set);
    return n_;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
    return Parser::run(input, base);
}

void Url::append_href(std::string& out, Fragment fragment) const {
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
    if (has_fragment_ && fragment == Fragment::include) {
        out += '#';
        out += fragment_;
    }
}

std::string Url::href(Fragment fragment) const {
    std::string out;
    append_href(out, fragment);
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
