/*
 * Turns a request path into a picture answer in two stages. The first, on a thread that may block,
 * parses the path, looks up the source address, hashes it into a cache key and reads the stored
 * file; when the folder settles nothing, it hands back the source as pending work. The second, a
 * coroutine, requests the fetch and reads the file that this stored. Answers are built through
 * picture_response, which puts the security headers first and turns unusable input into a 500. The
 * store must be present with its pool set, or the answer is a 404.
 */
#include "web/thumbs/picture_answer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/runtime_asio.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"
#include "web/thumbs/picture_fetch.hpp"

namespace nt::web::thumbs {

namespace asio = boost::asio;

namespace {

// Digits only, so "-1" and "+1" give none, while "007" is 7. Eighteen digits reach at most
// 999,999,999,999,999,999, below the int64 limit of about 9.22e18, so the sum cannot overflow.
std::optional<std::int64_t> parse_id(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Spelled-out ranges keep the result independent of the process locale, which isalnum would
// follow. Colon, space and line breaks are not in the set, so a name that passes cannot end its
// header early.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!is_token_char(c)) return false;
    return true;
}

// Visible ASCII, space, tab and bytes of 0x80 and above; no control characters.
bool valid_header_value(std::string_view value) {
    for (const char ch : value) {
        // Where char is signed, byte 0xC3 would read as -61, fall below 0x20 and be rejected
        // without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t') continue;
        // CR and LF fall under 0x20, so a value cannot begin a header line of its own.
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// The whole file; none when it cannot be read. Read straight into the answer's string at
// the size the file gives, so the bytes are copied once and the string never grows; the
// read that sees the end goes to a small buffer, and a file that grew meanwhile is still
// read to its end.
std::optional<std::string> read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info{};
    std::size_t expected = 0;
    // The size is only a first guess. When fstat fails or gives 0, expected stays 0, the first
    // loop does nothing and the 4096-byte loop reads the whole file.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) expected = static_cast<std::size_t>(info.st_size);
    const auto read_some = [fd](char* into, std::size_t room) {
        ssize_t n = 0;
        // A read interrupted by a signal before a byte arrived is repeated; other errors reach the
        // caller as a negative count.
        do {
            n = ::read(fd, into, room);
        } while (n < 0 && errno == EINTR);
        return n;
    };
    std::string out;
    bool failed = false;
    bool ended = false;
    // The room is not cleared first, as the reads overwrite it.
    out.resize_and_overwrite(expected, [&](char* data, std::size_t) {
        std::size_t have = 0;
        // read may give fewer bytes than asked: for 10 expected bytes that come as 6 and 4, have
        // goes 0, 6, 10. A 0 before that means the file is shorter than fstat said; ended then
        // skips the second loop and the string keeps just the bytes read.
        while (have < expected) {
            const ssize_t n = read_some(data + have, expected - have);
            if (n <= 0) {
                failed = n < 0;
                ended = true;
                break;
            }
            have += static_cast<std::size_t>(n);
        }
        return have;
    });
    char more[4096];
    // A first loop that filled the expected size has not seen the end yet, so at least one more
    // read is needed here.
    while (!ended && !failed) {
        const ssize_t n = read_some(more, sizeof more);
        if (n < 0) failed = true;
        if (n <= 0) break;
        out.append(more, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // An error half-way gives none rather than the part read so far, so a cut picture is not
    // served as a whole one.
    if (failed) return std::nullopt;
    return out;
}

PictureAnswer empty_answer(std::uint16_t status) { return picture_response(status, {}, {}); }

// Only for bytes from a stored file: the max-age of 31,536,000 seconds is 365 days, and the 404
// and refused answers must not be kept that long.
PictureAnswer served(PictureKind kind, std::string bytes) {
    return picture_response(200,
                            {{"Content-Type", std::string(picture_kind_content_type(kind))},
                             {"Cache-Control", std::string(k_stored_picture_cache_control)}},
                            std::move(bytes));
}

}  // namespace

// One to 64 ASCII letters, digits, hyphens or underscores; a slash, dot or percent sign is turned
// down.
bool is_valid_feed_uid(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The accepted shapes are b/ID/image, b/ID/icon, p/ID/thumb and f/UID/icon. "/b/42/icon?x=1" loses
// its query and first slash and gives BookmarkIcon{42}.
std::optional<PictureRef> parse_picture_path(std::string_view path) {
    // The cut comes before decoding, so an escaped question mark stays part of the text. With
    // neither character present, npos keeps the whole path.
    path = path.substr(0, path.find_first_of("?#"));
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string decoded;
    url::detail::append_percent_decoded(decoded, path);
    if (!utf8::is_valid(decoded)) return std::nullopt;
    const std::string_view text(decoded);
    // The split works on the decoded text, so a slash that decoding produces separates parts like
    // a plain one.
    const std::size_t first = text.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    // Exactly two slashes are needed: "b/7" and "b/7/icon/" both give none.
    const std::size_t second = text.find('/', first + 1);
    if (second == std::string_view::npos || text.find('/', second + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string_view kind = text.substr(0, first);
    const std::string_view middle = text.substr(first + 1, second - first - 1);
    const std::string_view last = text.substr(second + 1);
    if (kind.size() != 1) return std::nullopt;
    if (kind == "b" || kind == "p") {
        const auto id = parse_id(middle);
        if (!id) return std::nullopt;
        if (kind == "b" && last == "image") return BookmarkImage{*id};
        if (kind == "b" && last == "icon") return BookmarkIcon{*id};
        if (kind == "p" && last == "thumb") return PostThumb{*id};
        return std::nullopt;
    }
    if (kind == "f" && last == "icon" && is_valid_feed_uid(middle)) return FeedIcon{std::string(middle)};
    return std::nullopt;
}

PictureAnswer picture_response(std::uint16_t status,
                               std::vector<std::pair<std::string, std::string>> headers,
                               std::string body) {
    PictureAnswer answer;
    answer.headers = {{"X-Content-Type-Options", "nosniff"},
                      {"Content-Security-Policy", "sandbox; default-src 'none'"}};
    // One bad header spoils the whole answer instead of being dropped alone, as the picture could
    // otherwise go out without its Content-Type. Status 99 or a value with a line break has this
    // effect.
    bool valid = status >= 100 && status <= 999;
    for (const auto& [name, value] : headers)
        valid = valid && valid_header_name(name) && valid_header_value(value);
    if (!valid) {
        // Never a 200 without the headers that keep the web view from running it.
        answer.status = 500;
        return answer;
    }
    answer.status = status;
    for (auto& header : headers) answer.headers.push_back(std::move(header));
    answer.body = std::move(body);
    return answer;
}

// A 200 with a blank picture gives the page something to draw, X-Ntimg marks it as refused, and
// no-store makes a later request ask again.
PictureAnswer refused_picture_response() {
    return picture_response(200,
                            {{"Content-Type", "image/png"},
                             {"Cache-Control", "no-store"},
                             {"X-Ntimg", "refused"}},
                            blank_picture_png());
}

namespace {

// The first blocking step: the source address, the stored file, then the folder again (a
// fetch may have finished meanwhile). Everything but a fetch is answered here, so that a
// cached picture costs this one step.
PictureStep look_in_cache(PictureStore& store, const PictureRef& ref, bool icon) {
    auto source = look_up_picture_source_url(store, ref);
    if (!source) return empty_answer(404);
    // The key depends on the source address alone, so two references to the same address share it,
    // and a changed address leads to a new key.
    const std::string key = sha256_hex(*source);
    const auto cached = find_cached_picture_file(store.folder, key, icon, std::chrono::system_clock::now());
    // A file that was found but cannot be read, perhaps removed in between, gives no answer yet,
    // and neither does a recorded miss; the second look decides both.
    if (const auto* found = std::get_if<Found>(&cached)) {
        if (auto bytes = read_whole_file(found->path)) return served(found->kind, std::move(*bytes));
    }
    // A failure of this second look goes on to the fetch.
    try {
        const auto again = find_cached_picture_file(store.folder, key, icon, std::chrono::system_clock::now());
        if (const auto* found = std::get_if<Found>(&again)) {
            auto bytes = read_whole_file(found->path);
            // Found again and still unreadable: this ends as a 404 and does not start a fetch.
            if (!bytes) return empty_answer(404);
            return served(found->kind, std::move(*bytes));
        }
        if (const auto* missed = std::get_if<Missed>(&again))
            return missed->reason == MissReason::refused ? refused_picture_response() : empty_answer(404);
    } catch (...) {
    }
    return PendingPictureFetch{std::move(*source), icon};
}

}  // namespace

// The store comes as a raw pointer, so the caller must keep it alive for the whole call. It is
// checked before the path, so a bad path without a store is a 404, not a 400.
PictureStep first_picture_step(PictureStore* store, std::string_view path) {
    if (store == nullptr || store->pool == nullptr) return empty_answer(404);
    const auto ref = parse_picture_path(path);
    if (!ref) return empty_answer(400);
    try {
        return look_in_cache(*store, *ref, picture_ref_is_icon(*ref));
    } catch (...) {
        // As when the blocking task fails: nothing to show now.
        return empty_answer(404);
    }
}

// Lambdas and arguments stay out of co_await expressions as named locals: g++ 12 can
// destroy such temporaries twice.
asio::awaitable<PictureAnswer> finish_picture_request(std::shared_ptr<PictureStore> store,
                                                      PendingPictureFetch pending) {
    if (!store || store->pool == nullptr) co_return empty_answer(404);
    BlockingPool& pool = *store->pool;
    std::shared_ptr<PictureStore> requester = store;
    std::string source = std::move(pending.source);
    const std::optional<std::chrono::milliseconds> wait = std::chrono::milliseconds(k_answer_wait);
    const PictureOutcome outcome = co_await request_picture(std::move(requester), std::move(source), pending.icon, wait);
    if (std::holds_alternative<OutcomeRefused>(outcome)) co_return refused_picture_response();
    const auto* stored = std::get_if<OutcomeStored>(&outcome);
    if (stored == nullptr) co_return empty_answer(404);
    const PictureKind kind = stored->kind;
    // The path is copied into the lambda, so the pool thread does not reach into outcome.
    auto read = [file = stored->path] { return read_whole_file(file); };
    auto bytes = co_await run_blocking(pool, std::move(read));
    // The outer level is empty when the blocking task failed, the inner one when the file could
    // not be read.
    if (!bytes || !*bytes) co_return empty_answer(404);
    co_return served(kind, std::move(**bytes));
}

asio::awaitable<PictureAnswer> answer_picture_request(std::string path,
                                                      std::shared_ptr<PictureStore> store) {
    if (!store || store->pool == nullptr) co_return empty_answer(404);
    BlockingPool& pool = *store->pool;
    // The lambda carries only this pointer; the owning store stays in the coroutine's frame during
    // the co_await and is moved on afterwards.
    PictureStore* const cache = store.get();
    auto first = [cache, path = std::move(path)] { return first_picture_step(cache, path); };
    auto looked = co_await run_blocking(pool, std::move(first));
    if (!looked) co_return empty_answer(404);
    if (auto* answer = std::get_if<PictureAnswer>(&*looked)) co_return std::move(*answer);
    PendingPictureFetch pending = std::get<PendingPictureFetch>(std::move(*looked));
    co_return co_await finish_picture_request(std::move(store), std::move(pending));
}

void handle_picture_scheme_request(Runtime& runtime, std::string path,
                                   std::shared_ptr<PictureStore> store, PictureResponder responder) {
    // With a running store, "/" fails to parse, so an empty path ends as a 400.
    if (path.empty()) path = "/";
    if (!store || store->pool == nullptr) {
        responder(empty_answer(404));
        return;
    }
    // The first step runs on the pool and answers from there; only a fetch goes on to a
    // task on the runtime. A cached picture so costs one hand-over each way.
    BlockingPool& pool = *store->pool;
    // The pool reference is taken before store moves into the lambda. The lambda then owns the
    // store, while runtime is held by reference and must outlive the work. It is mutable because
    // store and responder are moved on from inside it.
    pool.post([&runtime, path = std::move(path), store = std::move(store),
               responder = std::move(responder)]() mutable {
        PictureStep step = first_picture_step(store.get(), path);
        if (auto* answer = std::get_if<PictureAnswer>(&step)) {
            responder(std::move(*answer));
            return;
        }
        // The branch above returns before responder is moved, so just one of the two paths calls
        // it. A task that failed is answered with a 404.
        spawn(runtime, finish_picture_request(std::move(store), std::get<PendingPictureFetch>(std::move(step))),
              [responder = std::move(responder)](TaskResult<PictureAnswer> result) {
                  responder(result ? std::move(*result) : picture_response(404, {}, {}));
              });
    });
}

}  // namespace nt::web::thumbs
