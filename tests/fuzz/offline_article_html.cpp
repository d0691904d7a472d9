// The offline copy's HTML walks on any text: collect_article_image_urls and then
// point_article_images_to_offline_copy with every other collected image taken as saved.
// The first line is the article's address, the rest its HTML. What is collected is at most
// the limit, distinct, and http or https; after the rewrite no saved image is collected
// again from the written HTML (each now names its file in the copy).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/utf8.hpp"
#include "fuzz_target.hpp"
#include "web/offline/offline_html.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string text = nt::utf8::to_valid(nt::fuzz::as_text(data, size));
    const auto [address, html] = nt::fuzz::split_at(text, "\n");
    constexpr std::size_t limit = 8;
    const auto list = nt::web::offline::collect_article_image_urls(html, address, limit);
    NT_FUZZ_CHECK(list.size() <= limit);
    std::set<std::string> seen;
    nt::web::offline::OfflineImageMap saved;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string href = list[i].href();
        NT_FUZZ_CHECK(list[i].scheme() == "http" || list[i].scheme() == "https");
        NT_FUZZ_CHECK(seen.insert(href).second);
        if (i % 2 == 0)
            saved.emplace(href, nt::web::offline::offline_image_file_name(i + 1, nt::web::offline::OfflineImageKind::png));
    }
    const std::string written = nt::web::offline::point_article_images_to_offline_copy(html, address, saved);
    NT_FUZZ_CHECK(nt::utf8::is_valid(written));
    for (const auto& again : nt::web::offline::collect_article_image_urls(written, address, 1000))
        NT_FUZZ_CHECK(!saved.contains(again.href()));
}
