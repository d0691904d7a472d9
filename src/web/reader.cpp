#include "web/reader.hpp"

#include "core/json_write.hpp"
#include "core/text.hpp"
#include "web/charset.hpp"

namespace nt::web {

namespace asio = boost::asio;

namespace {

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

ReaderPage decoded_reply(const PageResponse& answer) {
    DecodedPage page = decode_page_text(answer.body, answer.content_type);
    return reader_page_reply(answer, std::move(page.text), std::string(encoding_name(page.encoding)));
}

}  // namespace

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

asio::awaitable<std::string> fetch_reader_page(std::string text, const FetchSettings& settings) {
    const auto address = url::parse_url(text);
    if (!address)
        co_return serialize_reader_page(failure_reply(FetchFailure::failed));
    if (auto host = co_await check_url_host(*address, settings); !host)
        co_return serialize_reader_page(failure_reply(host.error()));
    auto client = build_page_http_client(settings);
    if (!client)
        co_return serialize_reader_page(failure_reply(FetchFailure::failed));
    // The reader needs a page it can show: an answer without Content-Type is none.
    auto first = co_await fetch_page(*client, *address, settings, /*absent_is_html=*/false);
    if (!first)
        co_return serialize_reader_page(failure_reply(first.error()));
    if (!is_page(*first))
        co_return serialize_reader_page(reader_reply_for_answer(*first));
    ReaderPage reply = decoded_reply(*first);
    if (const auto target = find_meta_refresh_target(reply.html, first->url);
        target && *target != first->url.href()) {
        const auto next = url::parse_url(*target);
        if (!next || !is_fetchable_url(*next, settings.address_check))
            co_return serialize_reader_page(failure_reply(FetchFailure::refused));
        auto second = co_await fetch_page(*client, *next, settings, false);
        if (!second)
            co_return serialize_reader_page(failure_reply(second.error()));
        if (!is_page(*second))
            co_return serialize_reader_page(reader_reply_for_answer(*second));
        co_return serialize_reader_page(decoded_reply(*second));
    }
    co_return serialize_reader_page(reply);
}

}  // namespace nt::web
