#include "records/offline_records.hpp"

#include <nlohmann/json.hpp>

namespace nt::records {

namespace {
nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}
}  // namespace

void serialize_OfflineArticle(json::JsonWriter& w, const OfflineArticle& a) {
    w.begin_object();
    w.key("url").string(a.url);
    w.key("title").string(a.title);
    w.key("author").optional_string(a.author);
    w.key("site").optional_string(a.site);
    w.key("published").optional_string(a.published);
    w.key("description").optional_string(a.description);
    w.key("language").optional_string(a.language);
    w.key("html").string(a.html);
    w.key("words").integer(a.words);
    w.end_object();
}

void serialize_OfflineCopy(json::JsonWriter& w, const OfflineCopy& c) {
    w.begin_object();
    w.key("bookmark_id").integer(c.bookmark_id);
    w.key("saved_at").string(c.saved_at);
    w.key("url").string(c.url);
    w.key("bytes").integer(c.bytes);
    w.key("images").integer(c.images);
    w.key("words").integer(c.words);
    w.end_object();
}

std::string respond_offline_copy(const OfflineCopy& copy) {
    json::JsonWriter w;
    serialize_OfflineCopy(w, copy);
    return w.take();
}

std::string respond_get_offline_copy(const std::optional<OfflineCopyView>& view) {
    json::JsonWriter w;
    if (!view) {
        w.null();
        return w.take();
    }
    // The html is most of it; its quotes gain a backslash each.
    const std::size_t html = view->article.html.size();
    w.reserve(html + html / 16 + view->article.title.size() + 4096);
    w.begin_object();
    w.key("copy");
    serialize_OfflineCopy(w, view->copy);
    w.key("article");
    serialize_OfflineArticle(w, view->article);
    w.end_object();
    return w.take();
}

std::string respond_offline_stats(const OfflineStats& stats) {
    json::JsonWriter w;
    w.begin_object();
    w.key("count").integer(stats.count);
    w.key("bytes").integer(stats.bytes);
    w.end_object();
    return w.take();
}

std::string article_json_file_text(const OfflineArticle& a) {
    // A document value keeps its keys in byte order whatever order they were set in; the
    // html is left out here because the copy keeps it in a file of its own.
    nlohmann::json doc = nlohmann::json::object();
    doc["url"] = a.url;
    doc["title"] = a.title;
    doc["author"] = optional_text(a.author);
    doc["site"] = optional_text(a.site);
    doc["published"] = optional_text(a.published);
    doc["description"] = optional_text(a.description);
    doc["language"] = optional_text(a.language);
    doc["words"] = a.words;
    return json::write_json_value_pretty(doc);
}

const json::RecordReader<OfflineArticle>& offline_article_reader() {
    static const json::RecordReader<OfflineArticle> reader{
        "OfflineArticle",
        {
            json::field("url", &OfflineArticle::url),
            json::field("title", &OfflineArticle::title),
            json::optional_field("author", &OfflineArticle::author),
            json::optional_field("site", &OfflineArticle::site),
            json::optional_field("published", &OfflineArticle::published),
            json::optional_field("description", &OfflineArticle::description),
            json::optional_field("language", &OfflineArticle::language),
            json::field("html", &OfflineArticle::html),
            json::field("words", &OfflineArticle::words),
        }};
    return reader;
}

TextResult<OfflineArticle> deserialize_OfflineArticle_command_arg(const json::CommandArgs& args) {
    return json::command_arg("save_offline_copy", args, "article", offline_article_reader());
}

}  // namespace nt::records
