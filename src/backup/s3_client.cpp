/*
 * Talks to an S3 bucket through libcurl, with requests signed as presigned addresses (AWS
 * Signature Version 4). make_bucket_handle turns settings into a handle, check_bucket_endpoint
 * decides where connections may go, signed_bucket_request builds a request, and
 * send_bucket_request takes all three and retries. For plain http the endpoint pass also restricts
 * the sockets libcurl may open, so the check and the sending belong together. A 2xx answer comes
 * back with its body still unread, to be fetched with read_answer_body, while other statuses
 * become an S3Error. Copies of a handle share one cached signing key behind a mutex.
 */
#include "backup/s3_client.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.hpp"
#include "web/net_guard.hpp"

#ifndef NT_APP_VERSION
// Used when the build defines no version. It has to be a string literal, since bucket_user_agent
// joins it to another literal.
#define NT_APP_VERSION "0.0.0"
#endif

namespace nt::backup {

namespace asio = boost::asio;

// ---- Errors ----

std::string S3Error::text() const {
    switch (kind) {
        case S3ErrorKind::WrongKeys:
            return "the bucket refused the keys";
        case S3ErrorKind::NoBucket:
            return "no such bucket";
        case S3ErrorKind::Offline:
            return "the bucket cannot be reached";
        case S3ErrorKind::Refused:
            return "the bucket refused the request (HTTP " + std::to_string(status) + ")";
        case S3ErrorKind::PlainHttp:
            return "plain http is allowed only to this computer or the local network, after the "
                   "warning";
        case S3ErrorKind::BadEndpoint:
            return "the endpoint is not a usable address";
        case S3ErrorKind::BadAnswer:
            return "the bucket sent an answer that could not be read";
        case S3ErrorKind::LocalFile:
            return "local file: " + local_text;
    }
    // Reached only for a value outside the listed kinds; the switch has no default.
    return "the bucket cannot be reached";
}

// Drops the server's code and keeps kind, status and local text, so text() reads the same before
// and after.
S3Error S3Error::kind_only() const {
    S3Error out = *this;
    out.code.reset();
    return out;
}

S3Error s3_error(S3ErrorKind kind) {
    S3Error e;
    e.kind = kind;
    return e;
}

S3Error refused_error(std::uint16_t status, std::optional<std::string> code) {
    S3Error e;
    e.kind = S3ErrorKind::Refused;
    e.status = status;
    e.code = std::move(code);
    return e;
}

S3Error local_file_error(std::string text) {
    S3Error e;
    e.kind = S3ErrorKind::LocalFile;
    e.local_text = std::move(text);
    return e;
}

// Starts as a plain refusal and is narrowed by the server's code. The status is kept only for a
// refusal: 404 with NoSuchBucket becomes NoBucket with status 0, while 503 with SlowDown stays
// Refused with 503, which server_busy needs to see.
S3Error error_of_answer(std::uint16_t status, std::optional<std::string> code) {
    S3Error e = refused_error(status, code);
    if (code == "NoSuchBucket")
        e.kind = S3ErrorKind::NoBucket;
    else if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch")
        e.kind = S3ErrorKind::WrongKeys;
    if (e.kind != S3ErrorKind::Refused)
        e.status = 0;
    return e;
}

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view s) {
    while (!s.empty() && is_xml_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_xml_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Works on ASCII alone, whatever the locale, so bytes above 127 are never letters here.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Picks the code out by text search instead of parsing the XML. What does not look like a code
// gives nullopt, and the caller then has only the status to go by.
std::optional<std::string> parse_s3_error_code(std::string_view body) {
    // Searched without the closing bracket, so that an Error element with attributes is found too.
    const auto error = body.find("<Error");
    if (error == std::string_view::npos)
        return std::nullopt;
    const auto open = body.find("<Code>", error);
    if (open == std::string_view::npos)
        return std::nullopt;
    // Six is the length of the opening Code tag, so the search for the closing one starts at the
    // first character of the value.
    const auto start = open + 6;
    const auto close = body.find("</Code>", start);
    if (close == std::string_view::npos)
        return std::nullopt;
    const std::string_view code = trim_xml_space(body.substr(start, close - start));
    // The text comes from the server, so its length and its characters are limited before it is
    // passed on: at most 64, letters, digits and dots only.
    if (code.empty() || code.size() > 64)
        return std::nullopt;
    for (const char c : code)
        if (!is_ascii_alnum(c) && c != '.')
            return std::nullopt;
    return std::string(code);
}

namespace {

std::string base64(const unsigned char* bytes, std::size_t n) {
    // Three bytes become four characters, rounded up: the 16 bytes of an MD5 digest give 24.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((n + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                        static_cast<int>(n));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

constexpr char k_hex[] = "0123456789abcdef";

// Gives lower-case digits, which Signature Version 4 requires for both the request hash and the
// signature; percent-encoding uses the upper-case table further down.
std::string hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += k_hex[bytes[i] >> 4];
        out += k_hex[bytes[i] & 15];
    }
    return out;
}

// OpenSSL's SHA-256 (it uses the processor's SHA instructions), fetched once: OpenSSL 3
// looks an algorithm up on every one-shot call otherwise.
std::string sha256_hex_of(std::string_view text) {
    // Initialised on first use, which C++ makes thread-safe, and kept until the process ends.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr);
    return hex(digest, size);
}

struct Mac {
    unsigned char bytes[crypto_auth_hmacsha256_BYTES];
    unsigned int size = crypto_auth_hmacsha256_BYTES;
};

// Uses the multi-part calls because their init takes a key of any length. The chain in signing_key
// starts from a text key that is as long as the secret makes it.
Mac hmac(std::string_view key, std::string_view data) {
    Mac m;
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size());
    crypto_auth_hmacsha256_final(&state, m.bytes);
    return m;
}

// Lets one result serve as the key of the next step, as raw bytes and not as hex.
Mac hmac(const Mac& key, std::string_view data) {
    return hmac(std::string_view(reinterpret_cast<const char*>(key.bytes), key.size), data);
}

}  // namespace

// Gives the form a Content-MD5 header carries: the base64 of the 16 raw digest bytes, not of their
// hex text.
std::string content_md5_base64(std::string_view bytes) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return base64(digest, size);
}

// ---- The client and the handle ----

std::string bucket_user_agent() { return "NoralTac/" NT_APP_VERSION; }

TextResult<std::shared_ptr<const BucketHttpClient>> build_bucket_http_client() {
    if (curl_version_info(CURLVERSION_NOW) == nullptr)
        return text_error("no HTTP library");
    auto client = std::make_shared<BucketHttpClient>();
    client->user_agent = bucket_user_agent();
    // Handed out as const, because many handles and requests may share one client; settings have
    // to be made before this point.
    return std::shared_ptr<const BucketHttpClient>(std::move(client));
}

namespace {

bool is_unreserved(unsigned char c) {
    return is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

constexpr char k_upper_hex[] = "0123456789ABCDEF";

// Turns every byte outside the unreserved set into % and two upper-case digits. With keep_slash
// the UTF-8 text "a b/ü" becomes a%20b/%C3%BC, and without it the slash becomes %2F. Object keys
// keep their slashes; query parts and bucket names do not.
void append_sigv4(std::string& out, std::string_view bytes, bool keep_slash) {
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out += ch;
        } else {
            out += '%';
            out += k_upper_hex[c >> 4];
            out += k_upper_hex[c & 15];
        }
    }
}

}  // namespace

std::string sigv4_encode(std::string_view bytes, bool keep_slash) {
    std::string out;
    out.reserve(bytes.size());
    append_sigv4(out, bytes, keep_slash);
    return out;
}

S3Result<BucketHandle> make_bucket_handle(const records::BucketSettings& settings,
                                          std::string secret,
                                          std::shared_ptr<const BucketHttpClient> client) {
    const auto bad = std::unexpected(s3_error(S3ErrorKind::BadEndpoint));
    // Spaces around the pasted endpoint, bucket, region and key id are trimmed. The prefix and the
    // secret are taken exactly as given.
    auto endpoint = url::parse_url(trim_white_space(settings.endpoint));
    if (!endpoint || !endpoint->has_host() || endpoint->host().empty())
        return bad;
    const std::string bucket(trim_white_space(settings.bucket));
    if (bucket.empty())
        return bad;
    if (endpoint->scheme() != "http" && endpoint->scheme() != "https")
        return bad;
    BucketHandle h{.endpoint = *endpoint};
    // Kept in the parser's normalised form, which may differ from the text in the settings.
    h.endpoint_text = endpoint->href();
    h.https = endpoint->scheme() == "https";
    // The port number is filled in here for connecting, while host_header below names a port only
    // if the endpoint gives one.
    h.port = endpoint->port().value_or(h.https ? 443 : 80);
    h.style = settings.path_style ? AddressStyle::path : AddressStyle::virtual_host;
    h.bucket = bucket;
    const std::string region(trim_white_space(settings.region));
    // An empty region still has to have a name, because it is part of the signing scope.
    h.region = region.empty() ? "us-east-1" : region;
    h.prefix = settings.prefix;
    h.key_id = std::string(trim_white_space(settings.key_id));
    h.secret = std::move(secret);
    h.client = std::move(client);
    h.plain_http_ok = settings.plain_http_ok;
    h.signing_keys = std::make_shared<SigningKeyCache>();

    std::string path(endpoint->path());
    // The path must end in a slash, since the bucket or the object key is appended straight to it.
    if (!path.ends_with('/'))
        path += '/';
    std::string host(endpoint->host());
    if (h.style == AddressStyle::path) {
        append_sigv4(path, bucket, false);
        path += '/';
    } else {
        host = bucket + "." + host;
        const std::string probe = std::string(endpoint->scheme()) + "://" + host + "/";
        const auto parsed = url::parse_url(probe);
        // The joined host must come back from the parser unchanged and as a domain name. A bucket
        // called a/b would end the host after the a and send requests to another machine, so it is
        // a bad endpoint.
        if (!parsed || parsed->host() != host || parsed->host_kind() != url::HostKind::domain)
            return bad;
    }
    h.request_host = host;
    h.host_header = host;
    // The Host header is part of what is signed, so it has to match what libcurl derives from the
    // address, including whether a port is named.
    if (endpoint->port())
        h.host_header += ":" + std::to_string(*endpoint->port());
    h.base_address = std::string(endpoint->scheme()) + "://" + h.host_header + path;
    return h;
}

// ---- Signing ----

namespace {

struct SigningTime {
    std::string stamp;  // 20250301T120005Z
    std::string date;   // 20250301
};

// Date and stamp come from a single clock reading in UTC. Two readings around midnight could put
// different days into the stamp and the scope, and the signature would not match.
SigningTime signing_time(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
    // The first eight characters of the stamp are the date.
    SigningTime out{buffer, std::string(buffer, 8)};
    return out;
}

}  // namespace

// Remembers only the date its key belongs to, not the region or the secret. It may therefore be
// shared only by handles that agree in both, as copies of one handle do.
struct SigningKeyCache {
    std::mutex mutex;
    std::string date;
    std::array<unsigned char, 32> key{};
};

namespace {

// The key of one day, region and secret; derived once a day rather than for every request.
Mac signing_key(const BucketHandle& handle, const std::string& date) {
    if (handle.signing_keys) {
        std::lock_guard lock(handle.signing_keys->mutex);
        // A new cache has an empty date, which matches no real day, so its zeroed key is never
        // used.
        if (handle.signing_keys->date == date) {
            Mac m;
            std::memcpy(m.bytes, handle.signing_keys->key.data(), sizeof m.bytes);
            return m;
        }
    }
    // Each step is keyed with the result of the one before, in the order date, region, service,
    // closing text. The lock is not held meanwhile: two threads may both derive the key, but they
    // store the same bytes.
    const Mac k_date = hmac("AWS4" + handle.secret, date);
    const Mac k_region = hmac(k_date, handle.region);
    const Mac k_service = hmac(k_region, "s3");
    const Mac k_signing = hmac(k_service, "aws4_request");
    if (handle.signing_keys) {
        std::lock_guard lock(handle.signing_keys->mutex);
        handle.signing_keys->date = date;
        std::memcpy(handle.signing_keys->key.data(), k_signing.bytes, sizeof k_signing.bytes);
    }
    return k_signing;
}

// The default comparison orders by name and then by value, on the encoded text, which is the order
// Signature Version 4 asks for in the canonical query.
struct EncodedPair {
    std::string name;
    std::string value;
    friend auto operator<=>(const EncodedPair&, const EncodedPair&) = default;
};

}  // namespace

// Builds the canonical request, hashes it, signs the hash and puts the signature into the query.
// The server rebuilds the same text from what it receives, so a single differing byte in order,
// case or encoding makes it refuse the request.
std::string presign_bucket_request(const BucketHandle& handle, std::string_view method,
                                   std::string_view key, std::span<const QueryParam> params,
                                   std::span<const QueryParam> signed_headers,
                                   std::chrono::system_clock::time_point now,
                                   std::chrono::seconds validity) {
    const SigningTime time = signing_time(now);
    // For example 20250301/us-east-1/s3/aws4_request; the same text goes into the credential and
    // into the string to sign.
    const std::string scope = time.date + "/" + handle.region + "/s3/aws4_request";

    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(signed_headers.size() + 1);
    headers.emplace_back("host", handle.host_header);
    // Each header named here must also be sent with the request, with the same value, because the
    // server takes it into the signature.
    for (const auto& h : signed_headers)
        headers.emplace_back(ascii_lowercase(h.name), std::string(trim_white_space(h.value)));
    // Sorted after the names are in lower case; sorting the mixed-case names could give another
    // order than the server's.
    std::sort(headers.begin(), headers.end());
    std::string signed_names;
    std::string canonical_headers;
    for (const auto& [name, value] : headers) {
        if (!signed_names.empty())
            signed_names += ';';
        signed_names += name;
        canonical_headers += name;
        canonical_headers += ':';
        canonical_headers += value;
        canonical_headers += '\n';
    }

    std::vector<EncodedPair> query;
    query.reserve(params.size() + 5);
    for (const auto& p : params)
        query.push_back({sigv4_encode(p.name, false), sigv4_encode(p.value, false)});
    const std::size_t operation_params = query.size();
    query.push_back({"X-Amz-Algorithm", "AWS4-HMAC-SHA256"});
    // The slashes of the scope and the semicolons between header names are encoded as well,
    // because they stand inside query values.
    query.push_back({"X-Amz-Credential", sigv4_encode(handle.key_id + "/" + scope, false)});
    query.push_back({"X-Amz-Date", time.stamp});
    query.push_back({"X-Amz-Expires", std::to_string(validity.count())});
    query.push_back({"X-Amz-SignedHeaders", sigv4_encode(signed_names, false)});
    static_cast<void>(operation_params);

    std::string address = handle.base_address;
    // Skips past the :// so that the first slash found is the one that begins the path.
    const std::size_t path_start = address.find('/', address.find("://") + 3);
    append_sigv4(address, key, true);
    // A view into address, so address must not change until the canonical request has been put
    // together.
    const std::string_view canonical_uri = std::string_view(address).substr(path_start);

    std::string query_text;
    for (const auto& p : query) {
        if (!query_text.empty())
            query_text += '&';
        query_text += p.name;
        query_text += '=';
        query_text += p.value;
    }
    // Only the canonical form is sorted; the address keeps the parameters in the order they were
    // added. With list-type as a parameter, the X-Amz names come first in the signed text, because
    // an upper-case X sorts before a lower-case l.
    std::vector<EncodedPair> sorted = query;
    std::sort(sorted.begin(), sorted.end());
    std::string canonical_query;
    for (const auto& p : sorted) {
        if (!canonical_query.empty())
            canonical_query += '&';
        canonical_query += p.name;
        canonical_query += '=';
        canonical_query += p.value;
    }

    std::string canonical_request;
    canonical_request.reserve(256 + address.size() + query_text.size());
    canonical_request += method;
    canonical_request += '\n';
    canonical_request += canonical_uri;
    canonical_request += '\n';
    canonical_request += canonical_query;
    canonical_request += '\n';
    canonical_request += canonical_headers;
    // Each header line has its own line break already, so this one makes the empty line that has
    // to stand between the headers and their names.
    canonical_request += '\n';
    canonical_request += signed_names;
    // The body is not covered by the signature. A caller who wants it checked can send a digest in
    // a signed header.
    canonical_request += "\nUNSIGNED-PAYLOAD";

    const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + time.stamp + "\n" + scope + "\n" +
                                       sha256_hex_of(canonical_request);
    const Mac signature = hmac(signing_key(handle, time.date), string_to_sign);

    // From here on address may move in memory, which is fine because canonical_uri has been copied
    // into the request text.
    address += '?';
    address += query_text;
    // The signature cannot be part of what it signs, so it is added last, after everything was
    // hashed.
    address += "&X-Amz-Signature=";
    address += hex(signature.bytes, signature.size);
    return address;
}

// ---- The endpoint check ----

bool is_local_bucket_address(const url::IpAddress& ip) {
    const auto& b = ip.bytes;
    if (!ip.v6) {
        // The masks compare the leading bits of the second byte. In 100.x they accept 64 to 127,
        // and in 172.x 16 to 31: 31 & 0xF0 is 16, whereas 32 & 0xF0 is 32 and fails.
        return b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] == 127 ||
               (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
               (b[0] == 192 && b[1] == 168);
    }
    bool mapped = true;
    for (int i = 0; i < 10; ++i)
        mapped = mapped && b[static_cast<std::size_t>(i)] == 0;
    if (mapped && b[10] == 0xFF && b[11] == 0xFF)
        return is_local_bucket_address(url::IpAddress::v4_of(b[12], b[13], b[14], b[15]));
    bool loopback = b[15] == 1;
    for (int i = 0; i < 15; ++i)
        loopback = loopback && b[static_cast<std::size_t>(i)] == 0;
    // Besides ::1, these masks accept fc00::/7, the unique local addresses, and fe80::/10, the
    // link-local ones.
    return loopback || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

namespace {

// Narrower than the local check: only 127.x.x.x, its IPv4-mapped form and ::1. It guards
// connections to localhost names, for which no address list is made.
bool is_loopback_address(const url::IpAddress& ip) {
    const auto& b = ip.bytes;
    if (!ip.v6)
        return b[0] == 127;
    bool mapped = true;
    for (int i = 0; i < 10; ++i)
        mapped = mapped && b[static_cast<std::size_t>(i)] == 0;
    if (mapped && b[10] == 0xFF && b[11] == 0xFF)
        return b[12] == 127;
    bool loopback = b[15] == 1;
    for (int i = 0; i < 15; ++i)
        loopback = loopback && b[static_cast<std::size_t>(i)] == 0;
    return loopback;
}

// Turns nothing away, so that check_bucket_endpoint can test the addresses found against its own
// ranges.
bool any_address(const url::IpAddress&) { return true; }

// Trailing dots and letter case do not matter, so LOCALHOST. counts. The dot in the ending keeps
// notlocalhost out.
bool is_localhost_name(std::string_view host) {
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    const std::string lower = ascii_lowercase(host);
    return lower == "localhost" || lower.ends_with(".localhost");
}

}  // namespace

// Decides before anything is sent. For https no lookup is made, since send_once has the
// certificate and the host name verified. Plain http needs the person's consent and a local
// target, and the pass then names the addresses that sockets may connect to.
asio::awaitable<S3Result<EndpointPass>> check_bucket_endpoint(const BucketHandle& handle) {
    const std::string_view scheme = handle.endpoint.scheme();
    if (scheme != "http" && scheme != "https")
        co_return std::unexpected(s3_error(S3ErrorKind::BadEndpoint));
    if (scheme == "https")
        co_return EndpointPass{};
    if (!handle.plain_http_ok)
        co_return std::unexpected(s3_error(S3ErrorKind::PlainHttp));
    EndpointPass pass;
    pass.pinned = true;
    const auto kind = handle.endpoint.host_kind();
    if (kind == url::HostKind::ipv4 || kind == url::HostKind::ipv6) {
        const auto ip = url::parse_ip_address(handle.endpoint.host());
        // A literal address needs no lookup; it is tested and becomes the one address allowed.
        if (!ip || !is_local_bucket_address(*ip))
            co_return std::unexpected(s3_error(S3ErrorKind::PlainHttp));
        pass.addresses.push_back(*ip);
        co_return pass;
    }
    // The host the connections go to: in virtual-host style the bucket's own name, which
    // may resolve elsewhere than the endpoint's.
    if (is_localhost_name(handle.request_host)) {
        // No lookup is made for localhost names. open_pinned_socket tests at connect time that the
        // address really is loopback.
        pass.loopback_only = true;
        co_return pass;
    }
    auto found = co_await web::resolve_public_addresses(handle.request_host, &any_address,
                                                        handle.client->connect_timeout);
    if (!found) {
        if (found.error().kind == web::LookupError::Kind::not_public)
            co_return std::unexpected(s3_error(S3ErrorKind::PlainHttp));
        co_return std::unexpected(s3_error(S3ErrorKind::Offline));
    }
    if (found->empty())
        co_return std::unexpected(s3_error(S3ErrorKind::PlainHttp));
    // A single address outside the local ranges rejects the whole name, because libcurl may
    // connect to any of those it is given.
    for (const auto& ip : *found)
        if (!is_local_bucket_address(ip))
            co_return std::unexpected(s3_error(S3ErrorKind::PlainHttp));
    pass.addresses = std::move(*found);
    co_return pass;
}

// ---- Sending ----

namespace {

std::string_view trim_http_space(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Accepts printable ASCII and tabs, so control characters and bytes above 126 make a header value
// unusable.
bool visible_ascii(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 32 && b <= 126)))
            return false;
    }
    return true;
}

// What a transfer's options point at, kept until libcurl lets the handle go.
struct Transfer {
    EndpointPass pass;
    std::string address;
    // Shared by the attempts of one request, so that each sends it whole again.
    std::shared_ptr<const std::string> body;
    std::size_t sent = 0;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    bool refused_connect = false;
    // Whether the transfer opened a connection of its own (else it went over a reused one).
    bool opened_connection = false;
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
};

// Plain http goes only to what the endpoint check accepted, whatever a later lookup, a
// cached answer or the name's owner says meanwhile.
curl_socket_t open_pinned_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.pass.pinned) {
        const auto ip = url::ip_address_of(&address->addr);
        bool ok = false;
        if (ip) {
            if (t.pass.loopback_only)
                ok = is_loopback_address(*ip);
            else
                ok = std::find(t.pass.addresses.begin(), t.pass.addresses.end(), *ip) !=
                     t.pass.addresses.end();
        }
        if (!ok) {
            // Recorded so that send_once does not mistake the refusal for a lost connection and
            // try again.
            t.refused_connect = true;
            return CURL_SOCKET_BAD;
        }
    }
    t.opened_connection = true;
    // The callback replaces libcurl's own socket call, so it has to create the socket itself.
    // SOCK_CLOEXEC keeps programs started meanwhile from inheriting it.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string& body = *t.body;
    // Hands over at most what is left, and at the end 0, which tells libcurl that the body is
    // complete. With 100000 bytes and a buffer of 65536, the calls give 65536, 34464 and 0.
    const std::size_t n = std::min(size * count, body.size() - t.sent);
    std::memcpy(buffer, body.data() + t.sent, n);
    t.sent += n;
    return n;
}

// libcurl rewinds the body when it sends the request again over a new connection (the
// reused one had died before any answer).
int seek_body(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    // An offset equal to the size is allowed and means that nothing is left to send.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.body->size())
        return CURL_SEEKFUNC_CANTSEEK;
    t.sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Sorts libcurl's codes by what the person can do about them. Those not listed, such as timeouts,
// failed lookups and certificate errors, count as offline.
S3Error error_of_curl(int code) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return s3_error(S3ErrorKind::BadEndpoint);
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_WEIRD_SERVER_REPLY:
            return s3_error(S3ErrorKind::BadAnswer);
        default:
            return s3_error(S3ErrorKind::Offline);
    }
}

}  // namespace

// When a header occurs more than once the last one counts. A matching value that is not visible
// ASCII ends the search with nullopt, even after a good one.
std::optional<std::string> BucketAnswer::header(std::string_view name) const {
    std::optional<std::string> found;
    for (const std::string& line : header_lines) {
        const auto colon = line.find(':');
        if (colon == std::string::npos ||
            !equals_ignoring_ascii_case(trim_http_space(std::string_view(line).substr(0, colon)),
                                        name))
            continue;
        const std::string_view value = trim_http_space(std::string_view(line).substr(colon + 1));
        if (!visible_ascii(value))
            return std::nullopt;
        found = std::string(value);
    }
    return found;
}

std::optional<std::uint64_t> BucketAnswer::content_length() const {
    const auto value = header("Content-Length");
    // Nineteen digits always fit: the largest such number is below 2^64, so the sum cannot
    // overflow. Signs, spaces and lists of numbers fail the digit test.
    if (!value || value->empty() || value->size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : *value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

asio::awaitable<S3Result<std::string>> read_answer_body(BucketAnswer& answer, std::size_t cap) {
    std::string body;
    for (;;) {
        auto piece = co_await answer.exchange->next_piece();
        if (piece.end) {
            // Any failure in the middle of a body is reported as either a bad answer or offline; a
            // body that broke off is never returned as if it were whole.
            if (piece.error)
                co_return std::unexpected(error_of_curl(piece.error->code).kind ==
                                                  S3ErrorKind::BadAnswer
                                              ? s3_error(S3ErrorKind::BadAnswer)
                                              : s3_error(S3ErrorKind::Offline));
            break;
        }
        // body never grows past cap, so the subtraction cannot wrap around. With a cap of 1000 and
        // 900 bytes held, a piece of 100 still fits and one of 101 ends the reading.
        if (piece.bytes.size() > cap - body.size()) {
            // The rest is dropped unread; the transfer ends with the exchange.
            answer.exchange.reset();
            co_return std::unexpected(s3_error(S3ErrorKind::BadAnswer));
        }
        body += piece.bytes;
    }
    answer.exchange.reset();
    co_return body;
}

namespace {

struct Attempt {
    S3Result<BucketAnswer> answer;
    // No answer came over a connection an earlier request had opened.
    bool lost_on_reused_connection = false;
};

// Makes one try. Success comes back as soon as the head is in, with the body waiting in the
// exchange; for other statuses the body is read here to find the error code.
asio::awaitable<Attempt> send_once(const BucketHandle& handle, const EndpointPass& pass,
                                   const BucketRequest& request, std::string address,
                                   const std::shared_ptr<const std::string>& body, bool fresh) {
    const auto executor = co_await asio::this_coro::executor;
    auto t = std::make_shared<Transfer>();
    t->pass = pass;
    t->address = std::move(address);
    t->body = body;
    CURL* easy = curl_easy_init();
    if (easy == nullptr)
        co_return Attempt{std::unexpected(s3_error(S3ErrorKind::Offline))};
    const BucketHttpClient& client = *handle.client;
    curl_easy_setopt(easy, CURLOPT_URL, t->address.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, handle.https ? "https" : "http");
    // A redirect is an error answer: nothing is sent on to the address it names.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The empty proxy text turns off proxies, including those from environment variables, so
    // connections go straight to the bucket's host. A proxy would also make the socket check see
    // the proxy's address instead.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // Retries do not reuse a pooled connection, which may be the very one that had died.
    if (fresh)
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(client.connect_timeout.count()));
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
    // A time limit already used up becomes 1 ms, because libcurl reads 0 as no limit at all.
    if (request.time_limit)
        timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, *request.time_limit));
    if (client.timeout_cap)
        timeout = std::min(timeout, *client.timeout_cap);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (request.stall_limit) {
        // Ends a transfer that receives nothing for the whole stall limit.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(*request.stall_limit);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long>(1, seconds.count())));
    }
    curl_easy_setopt(easy, CURLOPT_USERAGENT, client.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (client.ca_file)
        curl_easy_setopt(easy, CURLOPT_CAINFO, client.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_pinned_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t.get());
    if (pass.pinned && !pass.loopback_only && !pass.addresses.empty()) {
        std::string pin = handle.request_host + ":" + std::to_string(handle.port) + ":";
        for (std::size_t i = 0; i < pass.addresses.size(); ++i)
            pin += (i ? "," : "") + web::address_text(pass.addresses[i], true);
        t->resolve = curl_slist_append(nullptr, pin.c_str());
        curl_easy_setopt(easy, CURLOPT_RESOLVE, t->resolve);
    }
    // No "Expect: 100-continue" round trip before a body, no form media type.
    t->headers = curl_slist_append(t->headers, "Expect:");
    t->headers = curl_slist_append(t->headers, "Content-Type:");
    for (const auto& h : request.headers)
        t->headers = curl_slist_append(t->headers, h.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
    if (request.method == "PUT") {
        // The body is fed through read_body, and the size set below becomes the Content-Length;
        // without it libcurl would not know the length beforehand.
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body);
        curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seek_body);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    } else if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes, so they must live as long as the transfer, which the
        // shared Transfer sees to. The size is given separately because a body may contain NUL
        // bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t->body->size()));
    } else if (request.method != "GET") {
        // Methods such as DELETE go out under their own name and without a body, even if the
        // request has one.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    auto exchange = http::CurlExchange::start(executor, easy, t);
    if (const auto failed = co_await exchange->wait_head()) {
        Attempt out{std::unexpected(error_of_curl(failed->code))};
        // True when the socket callback neither opened nor refused a connection during this try;
        // send_bucket_request then tries again.
        out.lost_on_reused_connection = !t->opened_connection && !t->refused_connect;
        co_return out;
    }
    Attempt out{S3Result<BucketAnswer>(std::in_place)};
    auto& answer = out.answer;
    answer->status = static_cast<std::uint16_t>(exchange->status());
    answer->header_lines = exchange->header_lines();
    answer->exchange = exchange;
    // Redirects fall through to the error path too, since following them is switched off.
    if (answer->status >= 200 && answer->status <= 299)
        co_return out;
    const std::uint16_t status = answer->status;
    std::string text;
    for (;;) {
        auto piece = co_await answer->exchange->next_piece();
        if (piece.end) {
            // A body that broke off counts as empty.
            if (piece.error)
                text.clear();
            break;
        }
        if (piece.bytes.size() > k_max_error_body - text.size()) {
            answer->exchange.reset();
            co_return Attempt{std::unexpected(s3_error(S3ErrorKind::BadAnswer))};
        }
        text += piece.bytes;
    }
    answer->exchange.reset();
    co_return Attempt{std::unexpected(error_of_answer(status, parse_s3_error_code(text)))};
}

// These two statuses are the ones worth another try; other refusals, such as 403, would most
// likely be refused again.
bool server_busy(const S3Error& error) {
    return error.kind == S3ErrorKind::Refused && (error.status == 500 || error.status == 503);
}

}  // namespace

// The signing function keeps a reference to the handle, so the handle must outlive the request.
// Address and headers are built apart: headers given here are only signed, and the caller still
// has to put them into the request's header lines.
BucketRequest signed_bucket_request(const BucketHandle& handle, std::string method, std::string key,
                                    std::vector<QueryParam> params, std::vector<QueryParam> headers,
                                    std::chrono::seconds timeout) {
    BucketRequest r;
    // method is copied and not moved, because it is needed again below for the request itself.
    r.sign_again = [&handle, method, key = std::move(key), params = std::move(params),
                    headers = std::move(headers)] {
        return presign_bucket_request(handle, method, key, params, headers,
                                      std::chrono::system_clock::now());
    };
    r.address = r.sign_again();
    r.method = std::move(method);
    r.timeout = timeout;
    return r;
}

// Handle and pass are held by reference across every suspension, so both must live until the
// coroutine has finished.
asio::awaitable<S3Result<BucketAnswer>> send_bucket_request(const BucketHandle& handle,
                                                            const EndpointPass& pass,
                                                            BucketRequest request) {
    // A missing body becomes an empty one, so the send callbacks always have a string to point at.
    const auto body = std::make_shared<const std::string>(std::move(request.body).value_or(std::string()));
    std::string address = std::move(request.address);
    auto wait = handle.client->first_retry_wait;
    // The first try is number 0, so at most k_bucket_request_retries + 1 tries are made. The last
    // result is returned whatever it is.
    for (int retry = 0;; ++retry) {
        Attempt attempt = co_await send_once(handle, pass, request, address, body, retry > 0);
        if (attempt.answer || retry == k_bucket_request_retries)
            co_return std::move(attempt.answer);
        // Only a lost connection or a busy server leads to another try; wrong keys, a missing
        // bucket or an unreachable host are answered at once.
        if (!attempt.lost_on_reused_connection && !server_busy(attempt.answer.error()))
            co_return std::move(attempt.answer);
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
        // The pauses double: with a first wait of 1 s they are 1, 2 and 4 s.
        wait *= 2;
        // Signed anew for each attempt, so that no signed address is sent twice.
        if (request.sign_again)
            address = request.sign_again();
    }
}

}  // namespace nt::backup
