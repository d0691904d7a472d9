// build_offline_article_reply on a stored copy made of any bytes: the text before the line
// "--8<--" is article.html (repaired to UTF-8, as load_offline_copy refuses anything else),
// the rest article.json. The copy holds two images. An answer is an article that writes and
// reads back as itself, whose html names no stored image by its noral-offline: address.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "fuzz_target.hpp"
#include "records/offline_records.hpp"
#include "web/offline/offline_html.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto [html, json] = nt::fuzz::split_at(nt::fuzz::as_text(data, size), "\n--8<--\n");
    nt::web::offline::LoadedOfflineCopy loaded;
    loaded.row = {1, "2026-01-01T00:00:00.000Z", "https://a.example/", 1, 2, 3};
    loaded.html = nt::utf8::to_valid(html);
    loaded.json = std::string(json);
    loaded.images = {{"01.png", std::string("\x89PNG\r\n\x1a\n", 8)}, {"02.jpg", "\xFF\xD8\xFF"}};
    const auto view = nt::web::offline::build_offline_article_reply(std::move(loaded));
    if (!view)
        return;
    NT_FUZZ_CHECK(view->article.html.find("noral-offline:01.png") == std::string::npos);
    NT_FUZZ_CHECK(view->article.html.find("noral-offline:02.jpg") == std::string::npos);
    nt::json::JsonWriter w;
    nt::records::serialize_OfflineArticle(w, view->article);
    const auto reread = nt::json::parse_json(w.take());
    NT_FUZZ_CHECK(reread.has_value());
    const auto back = nt::records::offline_article_reader()(*reread);
    NT_FUZZ_CHECK(back.has_value() && *back == view->article);
}
