#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nt::http {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
    const Request* request = nullptr;
    CURL* curl = nullptr;
    std::string body;
    bool too_large = false;
    bool stopped = false;
};

std::optional<std::uint64_t> announced_length(CURL* curl) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.request->stop.stop_requested()) {
        t.stopped = true;
        return 0;
    }
    if (n > t.request->max_body_bytes -
                std::min<std::uint64_t>(t.body.size(), t.request->max_body_bytes)) {
        t.too_large = true;
        return 0;
    }
    t.body.append(data, n);
    if (t.request->on_chunk)
        t.request->on_chunk(std::string_view(data, n), announced_length(t.curl));
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.request->stop.stop_requested()) {
        t.stopped = true;
        return 1;
    }
    return 0;
}

ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return ErrorKind::bad_address;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::timeout;
        case CURLE_TOO_MANY_REDIRECTS:
            return ErrorKind::too_many_redirects;
        case CURLE_FILESIZE_EXCEEDED:
            return ErrorKind::body_too_large;
        case CURLE_ABORTED_BY_CALLBACK:
            return ErrorKind::stopped;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_PROXY:
            return ErrorKind::connection;
        default:
            return ErrorKind::other;
    }
}

struct PostBody {
    std::string_view body;
    std::string_view content_type;
};

std::expected<Response, Error> perform(const Request& request, std::optional<PostBody> post) {
    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return std::unexpected(Error{ErrorKind::other, "the HTTP client could not start"});
    CURL* curl = easy.get();

    Transfer transfer;
    transfer.request = &request;
    transfer.curl = curl;
    char error_text[CURL_ERROR_SIZE] = {};

    std::vector<std::string> header_lines = request.headers;
    if (post) {
        header_lines.push_back("Content-Type: " + std::string(post->content_type));
        // An empty value takes out the header libcurl would add.
        header_lines.emplace_back("Accept:");
    }
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& line : header_lines) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next)
            return std::unexpected(Error{ErrorKind::other, "out of memory"});
        (void)headers.release();
        headers.reset(next);
    }

    const char* protocols = request.https_only ? "https" : "http,https";
    const auto silence_seconds =
        std::max<long>(1, static_cast<long>((request.timeout.count() + 999) / 1000));

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(post->body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
    if (request.proxy)
        curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy->c_str());
    else if (!request.system_proxy)
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, silence_seconds);
    if (request.total_timeout)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(request.total_timeout->count()));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(
                         request.max_body_bytes, static_cast<std::uint64_t>(INT64_MAX))));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file)
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        if (transfer.stopped)
            return std::unexpected(Error{ErrorKind::stopped, "the transfer was stopped"});
        if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            return std::unexpected(Error{
                ErrorKind::body_too_large,
                "the answer is larger than " + std::to_string(request.max_body_bytes) + " bytes"});
        }
        std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return std::unexpected(Error{kind_of(code), std::move(message)});
    }

    Response response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.content_length = announced_length(curl);
    const char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        response.content_type = type;
    const char* final_url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url)
        response.final_url = final_url;
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace

std::expected<Response, Error> get(const Request& request) {
    return perform(request, std::nullopt);
}

std::expected<Response, Error> post(const Request& request, std::string_view body,
                                    std::string_view content_type) {
    return perform(request, PostBody{body, content_type});
}

}  // namespace nt::http
