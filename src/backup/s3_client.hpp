#pragma once

// The storage-bucket client: the handle made from a bucket's settings and secret, request
// addresses in path and virtual-host style, presigning (AWS Signature Version 4 in the
// query), the endpoint check that keeps plain http on this computer and its local network,
// sending one request and judging its answer, and the client's error record.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/curl_exchange.hpp"
#include "core/result.hpp"
#include "core/url/public_address.hpp"
#include "core/url/url.hpp"
#include "records/bucket_settings.hpp"

namespace nt {
class BlockingPool;
}

namespace nt::backup {

// ---- Errors ----

enum class S3ErrorKind : std::uint8_t {
    WrongKeys,
    NoBucket,
    Offline,
    Refused,
    PlainHttp,
    BadEndpoint,
    BadAnswer,
    LocalFile,
};

struct S3Error {
    S3ErrorKind kind = S3ErrorKind::Offline;
    // The S3 error code of an error answer; kept so that operations can recognise codes
    // such as NoSuchKey and NoSuchUpload.
    std::optional<std::string> code;
    // The HTTP status of Refused.
    std::uint16_t status = 0;
    // The text of LocalFile.
    std::string local_text;

    // The text shown to the person.
    std::string text() const;
    // The same error without its code, as operations hand it to their callers.
    S3Error kind_only() const;

    friend bool operator==(const S3Error&, const S3Error&) = default;
};

S3Error s3_error(S3ErrorKind kind);
S3Error refused_error(std::uint16_t status, std::optional<std::string> code = std::nullopt);
S3Error local_file_error(std::string text);

template <typename T>
using S3Result = std::expected<T, S3Error>;

// The error an error answer stands for: by its code, else Refused with the status.
S3Error error_of_answer(std::uint16_t status, std::optional<std::string> code);

// The S3 error code of an error answer's body, found without an XML parser so that a body
// that is not well-formed still yields it: the text between the first "<Code>" after the
// first "<Error" and the next "</Code>", trimmed, when it is 1 to 64 ASCII letters, digits
// and dots.
std::optional<std::string> parse_s3_error_code(std::string_view body);

// Base64 (standard alphabet, padded) of the MD5 digest of the bytes: the content-md5 value.
std::string content_md5_base64(std::string_view bytes);

// ---- The client and the handle ----

inline constexpr std::uint64_t k_bucket_part_size = 16'777'216;
inline constexpr std::chrono::seconds k_presign_validity{3600};
// What is read whole from an answer: error bodies and XML documents. A longer one is not
// read on: the answer is BadAnswer.
inline constexpr std::size_t k_max_error_body = 1'048'576;
inline constexpr std::size_t k_max_xml_body = 16'777'216;

// Shared by the requests of one command or job; immutable.
struct BucketHttpClient {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{10'000};
    // Trusted certificates instead of the system's (tests with a private CA).
    std::optional<std::string> ca_file;
    // Where file work runs; none: on the calling thread.
    BlockingPool* pool = nullptr;
    // Shortens every request's time limit (tests of stalled answers).
    std::optional<std::chrono::milliseconds> timeout_cap;
    // The wait before the first retry of a request; each later one waits twice as long.
    std::chrono::milliseconds first_retry_wait{1000};
    // How long a download or a listing may go without receiving anything, and how long a
    // whole listing may take (shortened by tests).
    std::chrono::milliseconds stall_limit{60'000};
    std::chrono::milliseconds listing_limit{600'000};
};

// A request that got no answer over a reused connection, or a 500 or 503, is sent again up
// to this many times, each time on a fresh connection after a growing wait.
inline constexpr int k_bucket_request_retries = 3;

// "NoralTac/<version>", with nothing after it.
std::string bucket_user_agent();
TextResult<std::shared_ptr<const BucketHttpClient>> build_bucket_http_client();

enum class AddressStyle : std::uint8_t { path, virtual_host };

// The day's signing key, kept by the handle's copies together.
struct SigningKeyCache;

struct BucketHandle {
    url::Url endpoint;
    // The endpoint as the address parser writes it: the endpoint of upload state files.
    std::string endpoint_text;
    // The bucket's own address, ending in "/": scheme, host, port and path, no query.
    std::string base_address;
    // The host requests go to and its host header ("name" or "name:port").
    std::string request_host;
    std::string host_header;
    bool https = true;
    std::uint16_t port = 443;
    AddressStyle style = AddressStyle::path;
    std::string bucket;
    std::string region;
    std::string prefix;
    std::string key_id;
    std::string secret;
    std::shared_ptr<const BucketHttpClient> client;
    std::uint64_t part_size = k_bucket_part_size;
    bool plain_http_ok = false;
    std::shared_ptr<SigningKeyCache> signing_keys;
};

S3Result<BucketHandle> make_bucket_handle(const records::BucketSettings& settings,
                                          std::string secret,
                                          std::shared_ptr<const BucketHttpClient> client);

// ---- Addresses and signing ----

struct QueryParam {
    std::string name;
    std::string value;
};

// The SigV4 encodings: every byte but ASCII letters, digits and "-._~" as %XX (upper-case
// hex); the object form leaves "/" too.
std::string sigv4_encode(std::string_view bytes, bool keep_slash);

// The presigned address of one request on the object `key` (the full key, prefix included):
// the base address, the encoded key, the query parameters in the order given, then the
// signature's own. `signed_headers` are signed besides host (lower-case names) and must be
// sent with the same values.
std::string presign_bucket_request(const BucketHandle& handle, std::string_view method,
                                   std::string_view key, std::span<const QueryParam> params,
                                   std::span<const QueryParam> signed_headers,
                                   std::chrono::system_clock::time_point now,
                                   std::chrono::seconds validity = k_presign_validity);

// ---- The endpoint check ----

// The IP addresses local to this computer or its network, where plain http may go.
bool is_local_bucket_address(const url::IpAddress& address);

// What the check accepted: the connections of the operation go only to these.
struct EndpointPass {
    // False for https: any address the name resolves to.
    bool pinned = false;
    // Names such as localhost: only loopback addresses.
    bool loopback_only = false;
    std::vector<url::IpAddress> addresses;
};

boost::asio::awaitable<S3Result<EndpointPass>> check_bucket_endpoint(const BucketHandle& handle);

// ---- Sending ----

// An answer with a status of 200 to 299 whose body has not been read.
struct BucketAnswer {
    std::uint16_t status = 0;
    std::vector<std::string> header_lines;
    std::shared_ptr<http::CurlExchange> exchange;
    // The value when the header is present once or more (the last), trimmed; nothing when
    // absent or when it holds bytes outside visible ASCII and tab.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::uint64_t> content_length() const;
};

struct BucketRequest {
    std::string method;
    std::string address;
    // Presigns the request again for a retry; none: a retry sends the same address.
    std::function<std::string()> sign_again;
    std::optional<std::string> body;
    std::chrono::seconds timeout{60};
    // Ends the transfer when it receives nothing for this long (whole seconds).
    std::optional<std::chrono::milliseconds> stall_limit;
    // A time limit shorter than `timeout` (what is left of a listing's).
    std::optional<std::chrono::milliseconds> time_limit;
    // Header lines sent as they are ("name: value"), the signed ones among them.
    std::vector<std::string> headers;
};

// A request on the object `key` (prefix included) presigned now, which presigns itself
// anew for each retry. The handle must outlive the request.
BucketRequest signed_bucket_request(const BucketHandle& handle, std::string method, std::string key,
                                    std::vector<QueryParam> params, std::vector<QueryParam> headers,
                                    std::chrono::seconds timeout);

// Sends the request and judges the answer: no answer maps by its failure, a status outside
// 200-299 (redirects included: none is followed) reads the error body, up to
// k_max_error_body, for its code. No answer over a reused connection, and a 500 or 503, are
// retried (k_bucket_request_retries) on fresh connections; the body is sent whole each time.
boost::asio::awaitable<S3Result<BucketAnswer>> send_bucket_request(const BucketHandle& handle,
                                                                   const EndpointPass& pass,
                                                                   BucketRequest request);

// Reads a 2xx answer's whole body, at most `cap` bytes (more: BadAnswer); a broken body is
// Offline.
boost::asio::awaitable<S3Result<std::string>> read_answer_body(BucketAnswer& answer,
                                                               std::size_t cap);

// The request headers for a signed content-md5.
inline QueryParam content_md5_header(std::string value) { return {"content-md5", std::move(value)}; }

}  // namespace nt::backup
