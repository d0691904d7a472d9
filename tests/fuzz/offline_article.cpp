// The OfflineArticle reader (the `article` argument of save_offline_copy) on any JSON text.
// An article that reads writes back and reads as itself, and its article.json text is an
// object of the eight fields without html.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "fuzz_target.hpp"
#include "records/offline_records.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto value = nt::json::parse_json(nt::fuzz::as_text(data, size));
    if (!value)
        return;
    const auto article = nt::records::offline_article_reader()(*value);
    if (!article)
        return;
    nt::json::JsonWriter w;
    nt::records::serialize_OfflineArticle(w, *article);
    const auto reread = nt::json::parse_json(w.take());
    NT_FUZZ_CHECK(reread.has_value());
    const auto back = nt::records::offline_article_reader()(*reread);
    NT_FUZZ_CHECK(back.has_value() && *back == *article);
    const auto file = nt::json::parse_json(nt::records::article_json_file_text(*article));
    NT_FUZZ_CHECK(file.has_value() && file->is_object() && file->size() == 8 && !file->contains("html"));
}
