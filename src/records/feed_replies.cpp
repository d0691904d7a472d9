#include "records/feed_replies.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/json_write.hpp"
#include "records/bookmark_records.hpp"

namespace nt::records {

OpmlExportOutcome OpmlExportOutcome::saved(std::string file_name, std::uint32_t count) {
    OpmlExportOutcome o;
    o.outcome = Kind::saved;
    o.file_name = std::move(file_name);
    o.count = count;
    return o;
}

std::string_view feed_skip_reason_name(FeedSkipReason reason) {
    return reason == FeedSkipReason::refused ? "refused" : "invalid_url";
}

std::string respond_feed_preview(const FeedPreview& p) {
    json::JsonWriter w;
    w.begin_object();
    w.key("title").optional_string(p.title);
    w.key("site_url").optional_string(p.site_url);
    w.key("icon_url").optional_string(p.icon_url);
    w.key("posts_per_day");
    if (p.posts_per_day)
        w.real32(*p.posts_per_day);
    else
        w.null();
    w.key("last_post_at").optional_string(p.last_post_at);
    w.end_object();
    return w.take();
}

std::string respond_link_preview(const LinkPreview& p) {
    json::JsonWriter w;
    w.begin_object();
    w.key("url").string(p.url);
    w.key("metadata").raw_value(p.metadata);
    w.key("feeds").begin_array();
    for (const auto& f : p.feeds) {
        w.begin_object();
        w.key("url").string(f.url);
        w.key("title").optional_string(f.title);
        w.key("kind").string(f.kind);
        w.end_object();
    }
    w.end_array();
    w.key("is_feed").boolean(p.is_feed);
    w.key("subscribed_uid").optional_string(p.subscribed_uid);
    w.end_object();
    return w.take();
}

std::string respond_saved_post(const SavedPost& p) {
    json::JsonWriter w;
    w.begin_object();
    w.key("bookmark");
    serialize_bookmark(w, p.bookmark);
    w.key("created").boolean(p.created);
    w.key("command").optional_integer(p.command);
    w.end_object();
    return w.take();
}

std::string respond_opml_export(const OpmlExportOutcome& o) {
    json::JsonWriter w;
    w.begin_object();
    if (o.outcome == OpmlExportOutcome::Kind::saved) {
        w.key("outcome").string("saved");
        w.key("file_name").string(o.file_name);
        w.key("count").unsigned_integer(o.count);
    } else {
        w.key("outcome").string("cancelled");
    }
    w.end_object();
    return w.take();
}

std::string respond_opml_import(const OpmlImportResult& r) {
    json::JsonWriter w;
    w.begin_object();
    w.key("added").unsigned_integer(r.added);
    w.key("existing").unsigned_integer(r.existing);
    w.key("skipped").begin_array();
    for (const auto& s : r.skipped) {
        w.begin_object();
        w.key("title").string(s.title);
        w.key("url").string(s.url);
        w.key("reason").string(feed_skip_reason_name(s.reason));
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

std::string serialize_feeds_refresh(const FeedsRefresh& p) {
    json::JsonWriter w;
    w.begin_object();
    w.key("running").boolean(p.running);
    w.key("done").unsigned_integer(p.done);
    w.key("total").unsigned_integer(p.total);
    w.end_object();
    return w.take();
}

const json::ChoiceReader<SavePlace>& save_place_reader() {
    static const json::ChoiceReader<SavePlace> reader{"SavePlace",
                                                      {
                                                          {"library", SavePlace::library},
                                                          {"reading", SavePlace::reading},
                                                          {"inbox", SavePlace::inbox},
                                                      }};
    return reader;
}

TextResult<SavePlace> deserialize_SavePlace_command_arg(const json::CommandArgs& args) {
    return json::command_arg("save_feed_item", args, "place", save_place_reader());
}

}  // namespace nt::records
