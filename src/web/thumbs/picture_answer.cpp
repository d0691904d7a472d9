#include "web/thumbs/picture_answer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/runtime_asio.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"
#include "web/thumbs/picture_fetch.hpp"

namespace nt::web::thumbs {

namespace asio = boost::asio;

namespace {

std::optional<std::int64_t> parse_id(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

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
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// The whole file; none when it cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat info{};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

PictureAnswer empty_answer(std::uint16_t status) { return picture_response(status, {}, {}); }

PictureAnswer served(PictureKind kind, std::string bytes) {
    return picture_response(200,
                            {{"Content-Type", std::string(picture_kind_content_type(kind))},
                             {"Cache-Control", std::string(k_stored_picture_cache_control)}},
                            std::move(bytes));
}

}  // namespace

bool is_valid_feed_uid(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<PictureRef> parse_picture_path(std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string decoded;
    url::detail::append_percent_decoded(decoded, path);
    if (!utf8::is_valid(decoded)) return std::nullopt;
    const std::string_view text(decoded);
    const std::size_t first = text.find('/');
    if (first == std::string_view::npos) return std::nullopt;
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

PictureAnswer refused_picture_response() {
    return picture_response(200,
                            {{"Content-Type", "image/png"},
                             {"Cache-Control", "no-store"},
                             {"X-Ntimg", "refused"}},
                            blank_picture_png());
}

namespace {

// The first two looks, both on the blocking pool: the source address and the stored file,
// then the folder again (a fetch may have finished meanwhile).
struct Look {
    enum class Next : std::uint8_t { not_found, served, refused, fetch, read };
    Next next = Next::not_found;
    std::string source;
    fs::path path;
    PictureKind kind = PictureKind::png;
    std::string bytes;
};

Look look_in_cache(PictureStore& store, const PictureRef& ref, bool icon) {
    Look look;
    auto source = look_up_picture_source_url(store, ref);
    if (!source) return look;
    const std::string key = sha256_hex(*source);
    look.source = std::move(*source);
    const auto cached = find_cached_picture_file(store.folder, key, icon, std::chrono::system_clock::now());
    if (const auto* found = std::get_if<Found>(&cached)) {
        if (auto bytes = read_whole_file(found->path)) {
            look.next = Look::Next::served;
            look.kind = found->kind;
            look.bytes = std::move(*bytes);
            return look;
        }
    }
    look.next = Look::Next::fetch;
    // A failure of this second look goes on to the fetch.
    try {
        const auto again = find_cached_picture_file(store.folder, key, icon, std::chrono::system_clock::now());
        if (const auto* found = std::get_if<Found>(&again)) {
            look.next = Look::Next::read;
            look.path = found->path;
            look.kind = found->kind;
        } else if (const auto* missed = std::get_if<Missed>(&again)) {
            look.next = missed->reason == MissReason::refused ? Look::Next::refused : Look::Next::not_found;
        }
    } catch (...) {
        look.next = Look::Next::fetch;
    }
    return look;
}

}  // namespace

// Lambdas and arguments stay out of co_await expressions as named locals: g++ 12 can
// destroy such temporaries twice.
asio::awaitable<PictureAnswer> answer_picture_request(std::string path,
                                                      std::shared_ptr<PictureStore> store) {
    if (!store || store->pool == nullptr) co_return empty_answer(404);
    const auto ref = parse_picture_path(path);
    if (!ref) co_return empty_answer(400);
    const bool icon = picture_ref_is_icon(*ref);
    BlockingPool& pool = *store->pool;
    PictureStore* const cache = store.get();

    auto first_look = [cache, ref = *ref, icon] { return look_in_cache(*cache, ref, icon); };
    auto looked = co_await run_blocking(pool, std::move(first_look));
    if (!looked) co_return empty_answer(404);
    Look look = std::move(*looked);
    switch (look.next) {
        case Look::Next::not_found: co_return empty_answer(404);
        case Look::Next::served: co_return served(look.kind, std::move(look.bytes));
        case Look::Next::refused: co_return refused_picture_response();
        case Look::Next::fetch: break;
        case Look::Next::read: break;
    }
    if (look.next == Look::Next::fetch) {
        std::shared_ptr<PictureStore> requester = store;
        std::string source = look.source;
        const std::optional<std::chrono::milliseconds> wait = std::chrono::milliseconds(k_answer_wait);
        const PictureOutcome outcome = co_await request_picture(std::move(requester), std::move(source), icon, wait);
        if (std::holds_alternative<OutcomeRefused>(outcome)) co_return refused_picture_response();
        const auto* stored = std::get_if<OutcomeStored>(&outcome);
        if (stored == nullptr) co_return empty_answer(404);
        look.path = stored->path;
        look.kind = stored->kind;
    }
    auto read = [file = look.path] { return read_whole_file(file); };
    auto bytes = co_await run_blocking(pool, std::move(read));
    if (!bytes || !*bytes) co_return empty_answer(404);
    co_return served(look.kind, std::move(**bytes));
}

void handle_picture_scheme_request(Runtime& runtime, std::string path,
                                   std::shared_ptr<PictureStore> store, PictureResponder responder) {
    if (path.empty()) path = "/";
    spawn(runtime, answer_picture_request(std::move(path), std::move(store)),
          [responder = std::move(responder)](TaskResult<PictureAnswer> result) {
              responder(result ? std::move(*result) : picture_response(404, {}, {}));
          });
}

}  // namespace nt::web::thumbs
