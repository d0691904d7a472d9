#pragma once

// The answers of the `ntimg` scheme: which picture an address names, the common answer
// with its security headers, the refused placeholder, and the task that answers one
// request from the cache (fetching a missing picture once).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "web/thumbs/picture_store.hpp"

namespace nt {
class Runtime;
}

namespace nt::web::thumbs {

struct PictureAnswer {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    friend bool operator==(const PictureAnswer&, const PictureAnswer&) = default;
};

inline constexpr std::string_view k_stored_picture_cache_control =
    "private, max-age=31536000, immutable";

std::optional<PictureRef> parse_picture_path(std::string_view path);
bool is_valid_feed_uid(std::string_view text);

// The two security headers first, then the given ones in order. An answer that would not
// be valid HTTP becomes a 500 with only the security headers.
PictureAnswer picture_response(std::uint16_t status,
                               std::vector<std::pair<std::string, std::string>> headers,
                               std::string body);
PictureAnswer refused_picture_response();

// A request the cache cannot answer yet: the picture is to be fetched.
struct PendingPictureFetch {
    std::string source;
    bool icon = false;
};
using PictureStep = std::variant<PictureAnswer, PendingPictureFetch>;

// The first blocking step of an answer, on the calling thread (the pool, or a thread that
// may wait): a bad path, no cache, no source, a recorded miss and a stored picture are
// answered here; only a picture to fetch is left for finish_picture_request.
PictureStep first_picture_step(PictureStore* store, std::string_view path);

// The fetch and the read of what it stored (a task on the runtime).
boost::asio::awaitable<PictureAnswer> finish_picture_request(std::shared_ptr<PictureStore> store,
                                                             PendingPictureFetch pending);

// The answer to one request path; `store` is null while the cache is not running.
boost::asio::awaitable<PictureAnswer> answer_picture_request(std::string path,
                                                             std::shared_ptr<PictureStore> store);

// The scheme's entry: returns at once; the first step runs on the blocking pool and a
// fetch on the runtime. The responder gets the answer exactly once, on the calling thread
// (no cache), a pool thread or a runtime thread.
using PictureResponder = std::function<void(PictureAnswer)>;
void handle_picture_scheme_request(Runtime& runtime, std::string path,
                                   std::shared_ptr<PictureStore> store, PictureResponder responder);

}  // namespace nt::web::thumbs
