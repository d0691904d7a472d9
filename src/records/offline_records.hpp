#pragma once

// JSON forms of offline copies: the article the reader view hands over (and its reader),
// the stored copy row, a copy opened for reading, the totals, and the text of a copy's
// `article.json` file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"

namespace nt::records {

struct OfflineArticle {
    std::string url;
    std::string title;
    std::optional<std::string> author;
    std::optional<std::string> site;
    // As the page gives it, not interpreted.
    std::optional<std::string> published;
    std::optional<std::string> description;
    std::optional<std::string> language;
    std::string html;
    std::int64_t words = 0;
    friend bool operator==(const OfflineArticle&, const OfflineArticle&) = default;
};

struct OfflineCopy {
    std::int64_t bookmark_id = 0;
    std::string saved_at;
    std::string url;
    std::int64_t bytes = 0;
    std::int64_t images = 0;
    std::int64_t words = 0;
};

struct OfflineCopyView {
    OfflineCopy copy;
    OfflineArticle article;
};

struct OfflineStats {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
};

// ---- Writers ----

void serialize_OfflineArticle(json::JsonWriter& writer, const OfflineArticle& article);
void serialize_OfflineCopy(json::JsonWriter& writer, const OfflineCopy& copy);

// save_offline_copy: the copy just stored.
std::string respond_offline_copy(const OfflineCopy& copy);
// get_offline_copy: null when the bookmark has no copy.
std::string respond_get_offline_copy(const std::optional<OfflineCopyView>& view);
std::string respond_offline_stats(const OfflineStats& stats);
// The content of `article.json`: the article without its html (which lives in
// `article.html`), keys in ascending byte order, pretty layout, no final newline.
std::string article_json_file_text(const OfflineArticle& article);

// ---- Readers ----

// Object by key, or the array of the nine values in declared order.
const json::RecordReader<OfflineArticle>& offline_article_reader();
// The `article` argument of save_offline_copy; the error is the whole invalid-args text.
TextResult<OfflineArticle> deserialize_OfflineArticle_command_arg(const json::CommandArgs& args);

}  // namespace nt::records
