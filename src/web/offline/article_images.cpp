/*
 * Downloads one picture against a deadline, accepts it only when its declared type and its first
 * bytes agree, and writes it to disk within a byte budget shared by the whole save.
 * save_article_image calls fetch_article_image, which runs download in a detached coroutine and
 * races its channel against a timer. Both sides hold one Attempt: the waiter raises the abandoned
 * flag when the timer wins, and download looks at it between its steps. A failure comes back as an
 * empty optional, so a caller learns that there is no picture but not why.
 */
#include "web/offline/article_images.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime_asio.hpp"
#include "core/text.hpp"
#include "web/page_fetch.hpp"

namespace nt::web::offline {

namespace asio = boost::asio;

std::optional<OfflineImageKind> image_kind_from_content_type(std::string_view value) {
    // What follows a semicolon is parameters: "Image/JPEG; q=1" is cut to "Image/JPEG", then
    // trimmed and lower-cased to match below.
    if (const std::size_t semicolon = value.find(';'); semicolon != std::string_view::npos)
        value = value.substr(0, semicolon);
    const std::string type = ascii_lowercase(trim_white_space(value));
    if (type.empty())
        return std::nullopt;
    if (type == "image/png")
        return OfflineImageKind::png;
    if (type == "image/jpeg" || type == "image/jpg" || type == "image/pjpeg")
        return OfflineImageKind::jpeg;
    if (type == "image/gif")
        return OfflineImageKind::gif;
    if (type == "image/webp")
        return OfflineImageKind::webp;
    if (type == "image/avif")
        return OfflineImageKind::avif;
    return std::nullopt;
}

std::optional<OfflineImageKind> sniff_image_kind(std::string_view b) {
    const auto at = [&b](std::size_t offset, std::string_view word) {
        return b.size() >= offset + word.size() && b.substr(offset, word.size()) == word;
    };
    if (b.size() >= 8 && at(0, std::string_view("\x89PNG\r\n\x1a\n", 8)))
        return OfflineImageKind::png;
    if (b.size() < 3)
        return std::nullopt;
    if (at(0, "\xFF\xD8\xFF"))
        return OfflineImageKind::jpeg;
    if (b.size() < 6)
        return std::nullopt;
    if (at(0, "GIF87a") || at(0, "GIF89a"))
        return OfflineImageKind::gif;
    if (b.size() < 12)
        return std::nullopt;
    if (at(0, "RIFF") && at(8, "WEBP"))
        return OfflineImageKind::webp;
    // The first brand sits at offset 8 and the list of further brands starts at 16, so a body of
    // 12 to 15 bytes gives none even when "avif" stands at 8.
    if (b.size() < 16 || !at(4, "ftyp"))
        return std::nullopt;
    if (at(8, "avif") || at(8, "avis"))
        return OfflineImageKind::avif;
    // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended into
    // the upper bits of the sum.
    const auto byte = [&b](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
    const std::uint64_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    // The box's own big-endian size bounds the search, and the body's size bounds it again, so a
    // huge declared size reads nothing past the end. A size of 28 in a longer body checks offsets
    // 16, 20 and 24; a size below 16 leaves no brand to check.
    std::uint64_t end = size < 16 ? 16 : std::min<std::uint64_t>(size, b.size());
    end -= end % 4;
    for (std::uint64_t offset = 16; offset + 4 <= end; offset += 4)
        if (at(offset, "avif") || at(offset, "avis"))
            return OfflineImageKind::avif;
    return std::nullopt;
}

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<FetchedImage>)>;

struct Attempt {
    // Room for one message lets the download leave its result when nobody is receiving, so it does
    // not depend on a waiter that has gone.
    explicit Attempt(asio::any_io_executor executor) : done(std::move(executor), 1) {}
    Done done;
    // Set by the waiting side and read by the download. It goes from false to true once and is not
    // lowered again.
    std::atomic<bool> abandoned{false};
};

std::optional<std::uint64_t> declared_length(const Response& response) {
    const auto text = response.header("Content-Length");
    if (!text)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole header must be digits that fit 64 bits. "12abc" or an overflowing number counts as
    // no declared length, and the running cap in download still applies.
    if (ec != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

// Steps past the slot: the guard, the request, the checks of the answer, the capped body.
asio::awaitable<std::optional<FetchedImage>> download(const url::Url& address, const HttpClient& client,
                                                      const FetchSettings& settings,
                                                      const Attempt& attempt) {
    const auto host = co_await check_url_host(address, settings);
    // The flag is looked at again after a wait, because the deadline may have passed in the
    // meantime.
    if (!host || attempt.abandoned)
        co_return std::nullopt;
    // The request connects to what the host check found: one lookup per picture.
    const std::vector<std::string> no_headers;
    auto sent = co_await send_request(client, address, no_headers, &*host);
    if (!sent || attempt.abandoned)
        co_return std::nullopt;
    Response& response = *sent;
    if (response.status < 200 || response.status > 299)
        co_return std::nullopt;
    const auto content_type = response.header("Content-Type");
    const auto kind = content_type ? image_kind_from_content_type(*content_type) : std::nullopt;
    if (!kind)
        co_return std::nullopt;
    // This only saves reading a body known to be too large; a missing or understated length is
    // caught by the count in the loop.
    if (const auto length = declared_length(response); length && *length > settings.max_bytes)
        co_return std::nullopt;
    std::string body;
    // Without an exchange the body stays empty, and an empty body fails the check of its bytes
    // below.
    while (response.exchange) {
        auto piece = co_await response.exchange->next_piece();
        if (piece.end) {
            // A body that breaks off is thrown away whole, since its first bytes alone would still
            // pass as a picture.
            if (piece.error)
                co_return std::nullopt;
            break;
        }
        body += piece.bytes;
        // Past the cap, or past the deadline: the rest of the answer is dropped unread.
        if (body.size() > settings.max_bytes || attempt.abandoned)
            co_return std::nullopt;
    }
    // kind holds a value here, so an unrecognised body (none) differs from it just as JPEG bytes
    // declared as image/png do.
    if (sniff_image_kind(body) != kind)
        co_return std::nullopt;
    co_return FetchedImage{std::move(body), *kind};
}

}  // namespace

asio::awaitable<std::optional<FetchedImage>> fetch_article_image(url::Url address,
                                                                 std::shared_ptr<const HttpClient> client,
                                                                 FetchSettings settings,
                                                                 std::shared_ptr<Permits> slots,
                                                                 ImageClock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    // Shared, because the detached coroutine can outlive this call and still has to read the flag
    // and send into the channel.
    auto attempt = std::make_shared<Attempt>(executor);
    // The download runs on its own so that the deadline can leave it: a request waiting
    // for its answer cannot be interrupted, and ends by its own time limit.
    asio::co_spawn(
        executor,
        [](url::Url target, std::shared_ptr<const HttpClient> with, FetchSettings limits,
           std::shared_ptr<Permits> permits, std::shared_ptr<Attempt> own) -> asio::awaitable<void> {
            // Waiting for a slot happens inside the detached coroutine, so time spent in the queue
            // counts against the deadline. The lambda captures nothing: its arguments live in the
            // coroutine's own frame, while captures would go with the lambda object.
            co_await permits->acquire();
            std::optional<FetchedImage> image;
            {
                PermitHold hold{permits.get()};
                // The deadline may have passed while this one was queued; then no request is sent
                // and the slot is passed on.
                if (!own->abandoned) {
                    // An exception becomes an empty result, so the waiter is told at once instead
                    // of sitting until the deadline.
                    try {
                        image = co_await download(target, *with, limits, *own);
                    } catch (...) {
                        image.reset();
                    }
                }
            }
            own->done.try_send(boost::system::error_code{}, std::move(image));
        }(std::move(address), std::move(client), settings, std::move(slots), attempt),
        asio::detached);

    // The deadline is a point in time, not a span: pictures given the same one stop together, and
    // one that has passed fires at once.
    asio::steady_timer timer(executor, deadline);
    // The first side to finish wins and the other is cancelled. as_tuple returns errors as values,
    // so neither side throws, and index 0 means the channel answered while 1 means the timer did.
    auto either = attempt->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto result = co_await std::move(either);
    if (result.index() != 0) {
        attempt->abandoned = true;
        co_return std::nullopt;
    }
    auto [ec, image] = std::get<0>(std::move(result));
    if (ec)
        co_return std::nullopt;
    co_return std::move(image);
}

namespace {

bool write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    // An existing file is overwritten, but a symbolic link in its place makes the open fail.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        // A write may take only part of the bytes; the loop goes on from where it stopped.
        written += static_cast<std::size_t>(n);
    }
    // Closing can report a write error that came late, so it decides the result too.
    return ::close(fd) == 0;
}

}  // namespace

asio::awaitable<std::optional<SavedImage>> save_article_image(url::Url address, std::uint64_t position,
                                                              std::shared_ptr<const ImageSaveShared> shared) {
    // The fetch consumes its address, and the original is still needed for the SavedImage at the
    // end.
    url::Url target = address;
    auto client = shared->client;
    auto slots = shared->slots;
    auto image = co_await fetch_article_image(std::move(target), std::move(client), shared->settings,
                                              std::move(slots), shared->deadline);
    if (!image)
        co_return std::nullopt;
    // Read now, because the bytes are moved away before the size is last used. With a budget of
    // 100 and 80 taken, a picture of 30 makes 110 and gives its 30 back, while one of 20 makes
    // exactly 100 and stays.
    const std::uint64_t size = image->bytes.size();
    // First come, first served: the budget is taken before anything reaches the disk.
    if (shared->total_bytes->fetch_add(size) + size > shared->byte_budget) {
        shared->total_bytes->fetch_sub(size);
        co_return std::nullopt;
    }
    // Positions count from 0 and file names from 1. A picture that fails leaves a gap in the
    // numbers, and the others keep theirs.
    std::string name = offline_image_file_name(position + 1, image->kind);
    const std::filesystem::path path = shared->images_folder / name;
    bool written = false;
    if (shared->pool != nullptr) {
        auto write = [path, bytes = std::move(image->bytes)] { return write_whole_file(path, bytes); };
        auto done = co_await run_blocking(*shared->pool, std::move(write));
        // Both layers must succeed: the job has to have run on the pool, and the write itself has
        // to have returned true.
        written = done.has_value() && *done;
    }
    if (!written) {
        shared->total_bytes->fetch_sub(size);
        co_return std::nullopt;
    }
    co_return SavedImage{std::move(address), std::move(name), size};
}

}  // namespace nt::web::offline
