#include "feeds/fetch.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "core/overloaded.hpp"
#include "core/runtime_asio.hpp"
#include "core/text.hpp"
#include "feeds/feed_dates.hpp"
#include "web/parse_pool.hpp"

namespace nt::feeds {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t k_max_wait_secs = 86400;

// An unsigned decimal number with at most one leading plus sign; none for a lone sign, any
// other character or a number beyond 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

FeedFailed failed_with(FeedFetchFailure failure, std::uint16_t status) {
    FeedFailed f;
    f.failure = failure;
    f.status = status;
    return f;
}

FeedFetchOutcome failed(FeedFetchFailure failure) {
    FeedFetchOutcome outcome;
    outcome.kind = failed_with(failure, 0);
    return outcome;
}

FeedFetchFailure failure_of(web::FetchFailure failure) {
    switch (failure) {
        case web::FetchFailure::refused:
            return FeedFetchFailure::refused;
        case web::FetchFailure::timeout:
            return FeedFetchFailure::timeout;
        case web::FetchFailure::failed:
            break;
    }
    return FeedFetchFailure::connection;
}

}  // namespace

std::optional<FeedFailed> feed_fetch_failure_of(const FeedFetchOutcome& outcome) {
    if (const auto* f = std::get_if<FeedFailed>(&outcome.kind))
        return *f;
    return std::nullopt;
}

std::string feed_fetch_error_code(FeedFetchFailure failure, std::uint16_t status) {
    switch (failure) {
        case FeedFetchFailure::refused:
            return "refused";
        case FeedFetchFailure::timeout:
            return "timeout";
        case FeedFetchFailure::connection:
            return "connection";
        case FeedFetchFailure::blocked:
            return "blocked";
        case FeedFetchFailure::status:
            return "status:" + std::to_string(status);
        case FeedFetchFailure::parse:
            return "parse";
        case FeedFetchFailure::too_large:
            return "too_large";
    }
    return "connection";
}

std::string feed_preview_failure_message(FeedFetchFailure failure, std::uint16_t status) {
    switch (failure) {
        case FeedFetchFailure::refused:
            return "Pages on this computer or the local network are not requested";
        case FeedFetchFailure::timeout:
            return "The site did not answer in time";
        case FeedFetchFailure::connection:
            return "The page could not be read";
        case FeedFetchFailure::parse:
        case FeedFetchFailure::too_large:
            return "Not a feed the app can read";
        case FeedFetchFailure::blocked:
        case FeedFetchFailure::status:
            break;
    }
    return "The feed could not be read (" + feed_fetch_error_code(failure, status) + ")";
}

std::optional<std::uint64_t> parse_cache_max_age(std::string_view header) {
    std::vector<std::string> directives;
    std::size_t start = 0;
    for (;;) {
        const auto comma = header.find(',', start);
        const auto piece = header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        directives.push_back(ascii_lowercase(trim_white_space(piece)));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    for (const auto& d : directives)
        if (d == "no-store" || d == "no-cache")
            return std::nullopt;
    for (const auto& d : directives) {
        if (!d.starts_with("max-age="))
            continue;
        std::string_view value = std::string_view(d).substr(8);
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        if (const auto n = read_unsigned(value))
            return std::min(*n, k_max_wait_secs);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view header, std::chrono::system_clock::time_point now) {
    const std::string_view text = trim_white_space(header);
    if (const auto n = read_unsigned(text))
        return std::min(*n, k_max_wait_secs);
    // A lone sign or a signed number is no date either; only the date reader decides the rest.
    const auto date = parse_rfc822_date(text);
    if (!date)
        return std::nullopt;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t now_secs = since_epoch / 1'000'000'000;
    const std::int64_t now_nanos = since_epoch % 1'000'000'000;
    // Whole seconds from now to the date, the fraction dropped.
    const std::int64_t diff_secs = date->seconds - now_secs;
    if (diff_secs > static_cast<std::int64_t>(k_max_wait_secs))
        return k_max_wait_secs;
    if (diff_secs < -1)
        return 0;
    const std::int64_t diff_nanos = diff_secs * 1'000'000'000 + (date->nanos - now_nanos);
    if (diff_nanos <= 0)
        return 0;
    return std::min(static_cast<std::uint64_t>(diff_nanos / 1'000'000'000), k_max_wait_secs);
}

bool looks_like_challenge_page(std::string_view body) {
    // Decoding as UTF-8 first would change no ASCII byte, and every marker is ASCII, so the
    // raw bytes are searched.
    const std::string text = ascii_lowercase(body.substr(0, 65536));
    if (text.find("<html") == std::string::npos && text.find("<!doctype html") == std::string::npos)
        return false;
    static constexpr std::array<std::string_view, 10> markers{
        "just a moment...", "cf-chl",          "challenge-platform", "attention required", "captcha",
        "are you a robot",  "access denied",   "px-captcha",         "datadome",           "ddos-guard"};
    for (const auto marker : markers)
        if (text.find(marker) != std::string::npos)
            return true;
    return false;
}

asio::awaitable<FeedFetchOutcome> fetch_feed_body(url::Url address, FeedValidators validators,
                                                  web::FetchSettings limits) {
    // The guarded lookup of each hop happens inside the request and the connection is
    // pinned to the addresses it accepted, so a name that turns private between a separate
    // check and the connect is never reached; the first hop's lookup is the host check.
    auto client = web::build_feed_http_client(limits);
    if (!client)
        co_return failed(FeedFetchFailure::connection);
    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    // Built field by field: g++ 12 mishandles braced aggregates of coroutine locals.
    web::ConditionalHeaders sent;
    sent.etag = validators.etag;
    sent.last_modified = validators.last_modified;
    auto fetched = co_await web::conditional_fetch(*client, address, limits, sent, deadline);
    if (!fetched)
        co_return failed(failure_of(fetched.error()));
    web::FetchedDocument& doc = *fetched;

    FeedFetchOutcome outcome;
    outcome.moved_to = doc.moved_to;
    if (doc.cache_control)
        outcome.max_age_secs = parse_cache_max_age(*doc.cache_control);
    const std::uint16_t status = doc.status;
    if (status == 304) {
        FeedNotModified same;
        same.etag = doc.etag ? doc.etag : validators.etag;
        same.last_modified = doc.last_modified ? doc.last_modified : validators.last_modified;
        outcome.kind = std::move(same);
        co_return outcome;
    }
    if (status == 403) {
        outcome.kind = failed_with(FeedFetchFailure::blocked, status);
        co_return outcome;
    }
    if (status == 410) {
        outcome.kind = FeedGone{};
        co_return outcome;
    }
    if (status == 429 || status == 503) {
        const auto wait = doc.retry_after ? parse_retry_after(*doc.retry_after, std::chrono::system_clock::now())
                                          : std::nullopt;
        if (wait) {
            FeedRetryLater later;
            later.seconds = *wait;
            later.status = status;
            outcome.kind = later;
        } else {
            outcome.kind = failed_with(FeedFetchFailure::status, status);
        }
        co_return outcome;
    }
    if (status < 200 || status > 299) {
        outcome.kind = failed_with(FeedFetchFailure::status, status);
        co_return outcome;
    }
    // The time limit of the request is what is left of the overall deadline.
    if (doc.timed_out) {
        outcome.kind = failed_with(FeedFetchFailure::timeout, status);
        co_return outcome;
    }
    if (doc.truncated && !doc.cut_short) {
        outcome.kind = failed_with(FeedFetchFailure::too_large, status);
        co_return outcome;
    }
    auto final_address = url::parse_url(doc.url);
    const url::Url document_address = final_address ? std::move(*final_address) : address;
    struct Parsed {
        std::expected<ParsedFeed, FeedParseError> feed;
        bool challenge = false;
    };
    // Outside text: read on the parse threads, within their budget, never on the runtime's
    // workers or the database's pool.
    const std::size_t size = doc.body.size();
    auto job = [body = std::move(doc.body), document_address]() {
        Parsed parsed{parse_feed(body, document_address), false};
        if (!parsed.feed && parsed.feed.error() == FeedParseError::NotAFeed)
            parsed.challenge = looks_like_challenge_page(body);
        return parsed;
    };
    auto parsed = co_await web::run_parse(size, std::move(job));
    if (!parsed) {
        outcome.kind = failed_with(FeedFetchFailure::parse, status);
        co_return outcome;
    }
    if (!parsed->feed) {
        if (parsed->feed.error() == FeedParseError::TooLarge)
            outcome.kind = failed_with(FeedFetchFailure::too_large, status);
        else
            outcome.kind = failed_with(parsed->challenge ? FeedFetchFailure::blocked : FeedFetchFailure::parse, status);
        co_return outcome;
    }
    // An answer that broke off is not what its validators stand for: sending them back
    // would get a 304 and the posts it lost would never come. Its posts are kept, its
    // validators are not.
    FeedFetched ok;
    ok.feed = std::move(*parsed->feed);
    if (!doc.cut_short) {
        ok.etag = doc.etag;
        ok.last_modified = doc.last_modified;
    }
    outcome.kind = std::move(ok);
    co_return outcome;
}

}  // namespace nt::feeds
