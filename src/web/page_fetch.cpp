#include "web/page_fetch.hpp"

#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.hpp"
#include "web/charset.hpp"

namespace nt::web {

namespace asio = boost::asio;

namespace {

// A counting semaphore for coroutines: a waiter holds no thread.
class Permits {
  public:
    explicit Permits(int count) : available_(count) {}

    asio::awaitable<void> acquire() {
        auto initiate = [this](auto handler) {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                auto resume = [h] {
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, [h] { std::move (*h)(); });
                };
                std::unique_lock lock(mutex_);
                if (available_ > 0) {
                    --available_;
                    lock.unlock();
                    resume();
                } else {
                    waiters_.push_back(std::move(resume));
                }
            };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                              asio::use_awaitable);
    }

    void release() {
        std::unique_lock lock(mutex_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        next();
    }

  private:
    std::mutex mutex_;
    int available_;
    std::deque<std::function<void()>> waiters_;
};

Permits& page_fetch_permits() {
    static Permits permits(4);
    return permits;
}

struct PermitHold {
    Permits* permits;
    ~PermitHold() {
        if (permits)
            permits->release();
    }
};

PageFetchOutcome outcome_of(FetchFailure f) {
    switch (f) {
        case FetchFailure::refused:
            return PageFetchOutcome::refused;
        case FetchFailure::timeout:
            return PageFetchOutcome::timeout;
        case FetchFailure::failed:
            break;
    }
    return PageFetchOutcome::network;
}

asio::awaitable<std::expected<PageResponse, FetchFailure>> get_page(const HttpClient& client,
                                                                    const url::Url& address,
                                                                    const FetchSettings& settings,
                                                                    bool absent_is_html,
                                                                    bool head_only_reader) {
    if (!is_fetchable_url(address, settings.address_check))
        co_return std::unexpected(FetchFailure::refused);
    auto sent = co_await send_request(client, address);
    if (!sent)
        co_return std::unexpected(classify_fetch_error(sent.error()));
    PageResponse page{sent->url, {}, sent->header("Content-Type"), sent->status, false, false};
    page.is_html = is_html_content_type(page.content_type, absent_is_html);
    if (page.status < 200 || page.status > 299)
        co_return page;
    bool head_only = false;
    if (!page.is_html) {
        if (!head_only_reader || !is_feed_media_type(page.content_type))
            co_return page;
    } else {
        head_only = head_only_reader;
    }
    auto body = co_await read_response_body_capped(*sent, settings.max_bytes, head_only);
    if (!body)
        co_return std::unexpected(body.error());
    page.body = std::move(body->bytes);
    page.truncated = body->truncated;
    co_return page;
}

}  // namespace

bool is_html_content_type(std::optional<std::string_view> content_type, bool absent_is_html) {
    if (!content_type)
        return absent_is_html;
    std::string_view v = *content_type;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    const std::string lower = ascii_lowercase(v);
    return lower.starts_with("text/html") || lower.starts_with("application/xhtml+xml");
}

asio::awaitable<std::expected<void, FetchFailure>> check_url_host(const url::Url& address,
                                                                  const FetchSettings& settings) {
    if (!is_fetchable_url(address, settings.address_check))
        co_return std::unexpected(FetchFailure::refused);
    if (address.host_kind() != url::HostKind::domain)
        co_return std::expected<void, FetchFailure>{};
    // Arguments are named locals: g++ 12 can destroy temporaries of a co_await expression
    // twice.
    std::string host(address.host());
    auto found = co_await resolve_public_addresses(std::move(host), settings.address_check,
                                                   settings.connect_timeout);
    if (!found)
        co_return std::unexpected(found.error().kind == LookupError::Kind::not_public
                                      ? FetchFailure::refused
                                      : FetchFailure::failed);
    co_return std::expected<void, FetchFailure>{};
}

asio::awaitable<std::expected<PageResponse, FetchFailure>> fetch_page(const HttpClient& client,
                                                                      const url::Url& address,
                                                                      const FetchSettings& settings,
                                                                      bool absent_is_html) {
    return get_page(client, address, settings, absent_is_html, false);
}

asio::awaitable<std::expected<PageResponse, FetchFailure>> read_html_page(
    const HttpClient& client, const url::Url& address, const FetchSettings& settings) {
    return get_page(client, address, settings, true, true);
}

asio::awaitable<void> check_url_host_is_public(PageMetadata& metadata) {
    for (std::optional<std::string>* field : {&metadata.image_url, &metadata.favicon_url}) {
        if (!*field)
            continue;
        const auto parsed = url::parse_url(**field);
        if (!parsed || !is_fetchable_url(*parsed, &is_public_address)) {
            field->reset();
            continue;
        }
        if (parsed->host_kind() != url::HostKind::domain)
            continue;
        // Every address must pass: a picture is fetched later, by whichever address the
        // lookup then gives.
        std::string host(parsed->host());
        const AddressCheck any = [](const IpAddress&) { return true; };
        auto all = co_await resolve_public_addresses(std::move(host), any,
                                                     METADATA_FETCH.connect_timeout);
        bool keep = all.has_value() && !all->empty();
        if (keep)
            for (const auto& ip : *all)
                keep = keep && is_public_address(ip);
        if (!keep)
            field->reset();
    }
}

asio::awaitable<FetchedMetadata> fetch_page_metadata(std::string link, const FetchSettings& settings) {
    FetchedMetadata result{metadata_with_favicon_service(link), PageFetchOutcome::not_fetched};
    const auto address = url::parse_url(link);
    bool fetch = address.has_value();
    if (fetch) {
        if (!is_fetchable_url(*address, settings.address_check)) {
            fetch = false;
            // Names of this machine or its network must not reach an outside service either.
            result.metadata.favicon_url.reset();
        } else if (address->host_kind() == url::HostKind::domain) {
            std::string host(address->host());
            auto found = co_await resolve_public_addresses(std::move(host), settings.address_check,
                                                           settings.connect_timeout);
            if (!found) {
                fetch = false;
                const LookupError& e = found.error();
                if (e.kind == LookupError::Kind::not_public)
                    result.metadata.favicon_url.reset();
                // A lookup that could not be made now (no name server answered) says nothing
                // about the site: it is the network's trouble, as a failed connection is, so
                // that a refresh on a computer without name service ends offline instead of
                // counting every page as read with nothing new.
                else if (e.temporary || e.kind == LookupError::Kind::timed_out)
                    result.outcome = PageFetchOutcome::network;
            }
        }
    }
    if (fetch) {
        co_await page_fetch_permits().acquire();
        PermitHold hold{&page_fetch_permits()};
        auto client = build_page_http_client(settings);
        if (!client) {
            result.outcome = PageFetchOutcome::network;
        } else {
            auto first = co_await fetch_page(*client, *address, settings, true);
            if (!first) {
                result.outcome = outcome_of(first.error());
            } else if (first->status < 200 || first->status > 299 || !first->is_html) {
                result.outcome = PageFetchOutcome::not_page;
            } else {
                const DecodedPage page = decode_page_text(first->body, first->content_type);
                bool parsed = false;
                const ParsedHtml first_html(page.text);
                if (const auto target = find_meta_refresh_target(first_html, first->url);
                    target && *target != first->url.href()) {
                    if (const auto next = url::parse_url(*target)) {
                        auto second = co_await fetch_page(*client, *next, settings, true);
                        if (second && second->status >= 200 && second->status <= 299 &&
                            second->is_html) {
                            const DecodedPage text2 =
                                decode_page_text(second->body, second->content_type);
                            parse_page_metadata(text2.text, second->url, result.metadata);
                            parsed = true;
                        }
                    }
                }
                if (!parsed)
                    parse_page_metadata(first_html, first->url, result.metadata);
                result.outcome = PageFetchOutcome::read;
            }
        }
    }
    co_await check_url_host_is_public(result.metadata);
    co_return result;
}

}  // namespace nt::web
