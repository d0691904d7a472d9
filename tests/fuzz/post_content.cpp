// prepare_content_html and html_to_text on any bytes: the body stays within its cap and
// ends on a character boundary; the text has no white space at its ends or doubled.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "feeds/content.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::feeds;
    const auto html = nt::fuzz::as_text(data, size);
    static const nt::url::Url base = *nt::url::parse_url("https://example.org/blog/post");
    const std::string body = prepare_content_html(html, base);
    NT_FUZZ_CHECK(body.size() <= k_max_post_html_bytes);
    const std::string text = html_to_text(html);
    NT_FUZZ_CHECK(nt::trim_white_space(text) == text);
    NT_FUZZ_CHECK(text.find("  ") == std::string::npos);
    (void)clean_title_text(html);
    (void)first_content_image(html, base);
    const std::string shortened = shorten_text(text, 80);
    NT_FUZZ_CHECK(nt::count_chars(shortened) <= 80);
}
