#pragma once

// Parsing and serialising URLs the way web browsers do (the WHATWG URL Standard), for every
// scheme: special ones (http, https, ws, wss, ftp, file) and all others.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nt::url {

enum class HostKind : std::uint8_t {
    none,    // the URL has no host (e.g. "mailto:x", "sc:/path")
    domain,  // an ASCII domain name, lower case
    ipv4,    // dotted decimal
    ipv6,    // compressed form in brackets
    opaque,  // the percent-encoded host of a non-special URL
    empty,   // the empty host ("file:///x", "sc://")
};

// Whether the serialiser writes the fragment.
enum class Fragment : std::uint8_t { include, exclude };

class Url {
  public:
    // The scheme, lower case and without ":".
    std::string_view scheme() const { return scheme_; }
    // http, https, ws, wss, ftp and file.
    bool is_special() const { return special_; }

    std::string_view username() const { return username_; }
    std::string_view password() const { return password_; }

    HostKind host_kind() const { return host_kind_; }
    bool has_host() const { return host_kind_ != HostKind::none; }
    // The serialised host ("" when there is none or it is empty); IPv6 in brackets.
    std::string_view host() const { return host_; }

    // Absent when the URL has none or it is the scheme's default port.
    std::optional<std::uint16_t> port() const {
        return port_ < 0 ? std::nullopt
                         : std::optional<std::uint16_t>(static_cast<std::uint16_t>(port_));
    }

    // A URL such as "mailto:x" has one opaque path text instead of a list of segments.
    bool has_opaque_path() const { return opaque_path_; }
    // The serialised path: the opaque path, or every segment preceded by "/".
    std::string_view path() const { return path_; }

    std::optional<std::string_view> query() const {
        return has_query_ ? std::optional<std::string_view>(query_) : std::nullopt;
    }
    std::optional<std::string_view> fragment() const {
        return has_fragment_ ? std::optional<std::string_view>(fragment_) : std::nullopt;
    }

    // The URL serialiser; Fragment::exclude is its "exclude fragment" flag.
    std::string href(Fragment fragment = Fragment::include) const;
    void append_href(std::string& out, Fragment fragment = Fragment::include) const;

    // The serialised origin: "scheme://host[:port]" for the special schemes but file, the
    // origin of the inner URL for blob URLs whose inner URL is http(s), otherwise "null".
    std::string origin() const;

    // Only the parser can name the tag: a Url always holds a parsed URL.
    class Tag {
        friend class Parser;
        Tag() = default;
    };
    explicit Url(Tag) {}

  private:
    friend class Parser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;
    std::string path_;
    std::string query_;
    std::string fragment_;
    std::int32_t port_ = -1;
    HostKind host_kind_ = HostKind::none;
    std::uint8_t scheme_id_ = 0;
    bool special_ = false;
    bool opaque_path_ = false;
    bool has_query_ = false;
    bool has_fragment_ = false;
};

// The basic URL parser: `input` is parsed on its own, or relative to `base` when given.
// Invalid UTF-8 in `input` is read as U+FFFD. Absent when the input is no valid URL.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace nt::url
