#pragma once

// A small blocking HTTP client over libcurl for fetching one address: time-outs, a cap on
// the body, an optional CA bundle, no proxy unless one is given, a bounded number of
// redirects. Every call blocks, so run it on the blocking pool (run_blocking), never on a
// runtime thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nt::http {

struct Request {
    std::string url;
    // Extra request header lines, "Name: value".
    std::vector<std::string> headers;
    // Connecting, and also the longest silence of a running transfer.
    std::chrono::milliseconds timeout{30'000};
    // The whole request, redirects included; none: only the silence limit applies, so that a
    // large file on a slow line is not cut off while bytes keep arriving.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Answers whose body would grow past this are abandoned.
    std::uint64_t max_body_bytes = 8 * 1024 * 1024;
    // Trusted certificates instead of the system's; for tests with a private CA.
    std::optional<std::string> ca_file;
    // A proxy address; none means a direct connection whatever the environment says,
    // unless system_proxy asks for the proxy of the environment (http_proxy, https_proxy,
    // no_proxy), as the desktop's session sets it.
    std::optional<std::string> proxy;
    bool system_proxy = false;
    // 0: a redirect is answered as it is.
    long max_redirects = 5;
    // Only https, also for every redirect.
    bool https_only = true;
    // Called with each piece of the body as it arrives and the announced length (none when
    // the server announced none). The body is collected all the same.
    std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)> on_chunk;
    // A stop request abandons the transfer within moments.
    std::stop_token stop;
};

struct Response {
    long status = 0;
    // The announced length of the body, when the server sent one.
    std::optional<std::uint64_t> content_length;
    std::string content_type;
    // The address that answered, after redirects.
    std::string final_url;
    std::string body;
};

enum class ErrorKind : std::uint8_t {
    // The address is malformed or of a refused scheme.
    bad_address,
    // Name resolution, connecting, TLS and certificate checks, or a broken transfer.
    connection,
    timeout,
    too_many_redirects,
    body_too_large,
    stopped,
    other,
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string message;
};

// Sends one GET request and waits for the whole answer. Any status is a Response; only a
// failure to get an answer is an Error.
std::expected<Response, Error> get(const Request& request);
// The same as a POST of `body` with the given media type. Only the request's own headers
// are sent beside it (no Accept header of the client's choosing).
std::expected<Response, Error> post(const Request& request, std::string_view body,
                                    std::string_view content_type);

}  // namespace nt::http
