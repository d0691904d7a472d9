#pragma once

// The reader view's page fetch: the page through the guard, decoded, one meta refresh
// followed, every outcome an ordinary reply.

#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "web/page_fetch.hpp"

namespace nt::web {

struct ReaderPage {
    enum class Kind : std::uint8_t { page, status, not_html, refused, timeout, failed };
    Kind kind = Kind::failed;
    std::string url;
    std::uint16_t status = 0;
    std::string charset;
    std::string html;
    bool truncated = false;
    std::string content_type;
};

ReaderPage reader_reply_for_answer(const PageResponse& answer);
ReaderPage reader_page_reply(const PageResponse& answer, std::string text, std::string charset);
std::string serialize_reader_page(const ReaderPage& page);

// Reader fetches that run at once; more wait their turn. One holds up to 5 MiB of page,
// its decoded text and its reply.
inline constexpr int k_reader_fetches_at_once = 4;

// The body of the command fetch_reader_page: the reply as JSON text.
boost::asio::awaitable<std::string> fetch_reader_page(std::string url,
                                                      const FetchSettings& settings = ARTICLE_FETCH);

}  // namespace nt::web
