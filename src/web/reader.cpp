/*
 * Fetches one page for the reader view and answers with JSON text whatever happens, so refusals,
 * timeouts and error statuses are replies of their own kind. A fetch takes a permit, checks the
 * host, requests the page and decodes it on the parse threads. It follows at most one meta
 * refresh, whose answer then replaces the first page entirely. Page replies are serialized on the
 * parse threads, while the short failure and status replies are written directly in the coroutine.
 */
#include "web/reader.hpp"

#include "core/json_write.hpp"
#include "core/text.hpp"
#include "web/charset.hpp"
#include "web/parse_pool.hpp"
#include "web/permits.hpp"

namespace nt::web {

namespace asio = boost::asio;

namespace {

// Sets the kind alone; the serializer writes no other field for these three kinds.
ReaderPage failure_reply(FetchFailure failure) {
    ReaderPage reply;
    reply.kind = failure == FetchFailure::refused   ? ReaderPage::Kind::refused
                 : failure == FetchFailure::timeout ? ReaderPage::Kind::timeout
                                                    : ReaderPage::Kind::failed;
    return reply;
}

bool is_page(const PageResponse& answer) {
    return answer.status >= 200 && answer.status <= 299 && answer.is_html;
}

// The text is moved out while the encoding is read from another member, so the order in which the
// arguments are evaluated does not matter.
ReaderPage decoded_reply(const PageResponse& answer) {
    DecodedPage page = decode_page_text(answer.body, answer.content_type);
    return reader_page_reply(answer, std::move(page.text), std::string(encoding_name(page.encoding)));
}

}  // namespace

// Meant only for answers that is_page turned down: a 2xx HTML answer would be labelled not_html
// here. The status is judged first, so a 404 with an HTML body is reported as status.
ReaderPage reader_reply_for_answer(const PageResponse& answer) {
    ReaderPage reply;
    reply.url = answer.url.href();
    if (answer.status < 200 || answer.status > 299) {
        reply.kind = ReaderPage::Kind::status;
        reply.status = answer.status;
    } else {
        reply.kind = ReaderPage::Kind::not_html;
        reply.content_type = answer.content_type.value_or("");
    }
    return reply;
}

ReaderPage reader_page_reply(const PageResponse& answer, std::string text, std::string charset) {
    ReaderPage reply;
    reply.kind = ReaderPage::Kind::page;
    reply.url = answer.url.href();
    reply.status = answer.status;
    reply.charset = std::move(charset);
    reply.html = std::move(text);
    reply.truncated = answer.truncated;
    return reply;
}

// Each kind has its own set of keys, and a reader of the JSON must look at "kind" before it
// expects any other.
std::string serialize_reader_page(const ReaderPage& page) {
    json::JsonWriter w;
    w.begin_object();
    switch (page.kind) {
        case ReaderPage::Kind::page:
            w.key("kind").string("page");
            w.key("url").string(page.url);
            serialize_page_status_field(w, page.status);
            w.key("charset").string(page.charset);
            w.key("html").string(page.html);
            w.key("truncated").boolean(page.truncated);
            break;
        case ReaderPage::Kind::status:
            w.key("kind").string("status");
            w.key("url").string(page.url);
            serialize_page_status_field(w, page.status);
            break;
        case ReaderPage::Kind::not_html:
            w.key("kind").string("not_html");
            w.key("url").string(page.url);
            w.key("content_type").string(page.content_type);
            break;
        case ReaderPage::Kind::refused:
            w.key("kind").string("refused");
            break;
        case ReaderPage::Kind::timeout:
            w.key("kind").string("timeout");
            break;
        case ReaderPage::Kind::failed:
            w.key("kind").string("failed");
            break;
    }
    w.end_object();
    return w.take();
}

namespace {

// Separate from the permits of the metadata fetch, so a long refresh does not use up the reader's
// slots. The parse budget is still shared by both.
Permits& reader_fetch_permits() {
    static Permits permits(k_reader_fetches_at_once);
    return permits;
}

// The decoded page and its refresh target, read on the parse threads.
struct DecodedAnswer {
    ReaderPage reply;
    std::optional<std::string> refresh;
};

// Both the coroutine and its job use `answer` by reference, so the caller must keep it in place
// until the await ends. With find_refresh false the target stays empty, which is how the second
// page ends the chain.
asio::awaitable<TaskResult<DecodedAnswer>> decode_on_parse_threads(const PageResponse& answer,
                                                                   bool find_refresh) {
    co_return co_await run_parse(answer.body.size(), [&answer, find_refresh] {
        DecodedAnswer out{decoded_reply(answer), std::nullopt};
        if (find_refresh)
            out.refresh = find_meta_refresh_target(out.reply.html, answer.url);
        return out;
    });
}

// Writing the JSON copies the whole page, so it is charged to the parse budget by the size of the
// HTML. If the job fails, a short failed reply is built here instead.
asio::awaitable<std::string> serialize_on_parse_threads(const ReaderPage& reply) {
    auto text = co_await run_parse(reply.html.size(), [&reply] { return serialize_reader_page(reply); });
    if (!text)
        co_return serialize_reader_page(failure_reply(FetchFailure::failed));
    co_return std::move(*text);
}

}  // namespace

asio::awaitable<std::string> fetch_reader_page(std::string text, const FetchSettings& settings) {
    const auto address = url::parse_url(text);
    if (!address)
        co_return serialize_reader_page(failure_reply(FetchFailure::failed));
    // Each fetch holds its page, its text and its reply at once: a few at a time.
    co_await reader_fetch_permits().acquire();
    // Lives until the coroutine returns, so the permit also covers the second fetch and the final
    // serialization. An address that does not parse has been answered before any waiting.
    PermitHold hold{&reader_fetch_permits()};
    auto host = co_await check_url_host(*address, settings);
    if (!host)
        co_return serialize_reader_page(failure_reply(host.error()));
    auto client = build_page_http_client(settings);
    if (!client)
        co_return serialize_reader_page(failure_reply(FetchFailure::failed));
    // The reader needs a page it can show: an answer without Content-Type is none. The
    // request connects to what the host check found.
    auto first = co_await fetch_page(*client, *address, settings, /*absent_is_html=*/false, &*host);
    if (!first)
        co_return serialize_reader_page(failure_reply(first.error()));
    if (!is_page(*first))
        co_return serialize_reader_page(reader_reply_for_answer(*first));
    auto decoded = co_await decode_on_parse_threads(*first, true);
    if (!decoded)
        co_return serialize_reader_page(failure_reply(FetchFailure::failed));
    // The decoded text now stands on its own, so the raw bytes are freed early. The answer's URL
    // is still needed for the comparison below.
    first->body = std::string();
    if (const auto& target = decoded->refresh; target && *target != first->url.href()) {
        const auto next = url::parse_url(*target);
        // A refused or unreadable target ends the whole request as refused; the first page is not
        // shown in its place.
        if (!next || !is_fetchable_url(*next, settings.address_check))
            co_return serialize_reader_page(failure_reply(FetchFailure::refused));
        // Frees the first page's text before the second is loaded, so the two are not held
        // together. From here on there is nothing to fall back to.
        decoded->reply = ReaderPage();
        auto second = co_await fetch_page(*client, *next, settings, false);
        if (!second)
            co_return serialize_reader_page(failure_reply(second.error()));
        if (!is_page(*second))
            co_return serialize_reader_page(reader_reply_for_answer(*second));
        auto decoded2 = co_await decode_on_parse_threads(*second, false);
        if (!decoded2)
            co_return serialize_reader_page(failure_reply(FetchFailure::failed));
        second->body = std::string();
        co_return co_await serialize_on_parse_threads(decoded2->reply);
    }
    co_return co_await serialize_on_parse_threads(decoded->reply);
}

}  // namespace nt::web
