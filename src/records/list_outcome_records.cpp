#include "records/list_outcome_records.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "core/json_write.hpp"

namespace nt::records {

namespace {

using json::JsonWriter;

// The "outcome" names, in the order of each record's alternatives.
constexpr std::array<std::string_view, 7> k_preview_outcomes = {
    "ready", "not_a_list", "needs_newer_app", "other_app", "too_big", "empty", "unreadable"};
constexpr std::array<std::string_view, 10> k_download_outcomes = {
    "done",        "not_https",          "refused",    "status",   "too_big", "timeout",
    "unreachable", "too_many_redirects", "not_a_list", "cancelled"};
constexpr std::array<std::string_view, 4> k_file_read_outcomes = {"read", "not_a_list", "too_big",
                                                                  "unreadable"};
static_assert(k_preview_outcomes.size() ==
              std::variant_size_v<decltype(ListPreviewOutcome::value)>);
static_assert(k_download_outcomes.size() ==
              std::variant_size_v<decltype(ListDownloadOutcome::value)>);
static_assert(k_file_read_outcomes.size() ==
              std::variant_size_v<decltype(ListFileReadOutcome::value)>);

std::string_view kind_name(PreviewItemKind kind) {
    return kind == PreviewItemKind::feed ? "feed" : "link";
}

std::string_view status_name(PreviewItemStatus status) {
    switch (status) {
        case PreviewItemStatus::new_:
            return "new";
        case PreviewItemStatus::saved:
            return "saved";
        case PreviewItemStatus::in_trash:
            return "in_trash";
        case PreviewItemStatus::followed:
            return "followed";
    }
    return "new";
}

void write_meta(JsonWriter& w, const ListMeta& m) {
    w.begin_object();
    w.key("title").string(m.title);
    w.key("description").optional_string(m.description);
    w.key("author_name").optional_string(m.author_name);
    w.key("author_url").optional_string(m.author_url);
    w.key("license").optional_string(m.license);
    w.key("language").optional_string(m.language);
    w.key("updated").optional_string(m.updated);
    w.key("homepage").optional_string(m.homepage);
    w.key("id").optional_string(m.id);
    w.key("generator").optional_string(m.generator);
    w.key("version").string(m.version);
    w.end_object();
}

void write_item(JsonWriter& w, const PreviewItem& item) {
    w.begin_object();
    w.key("kind").string(kind_name(item.kind));
    w.key("url").string(item.url);
    w.key("title").optional_string(item.title);
    w.key("host").string(item.host);
    w.key("site").optional_string(item.site);
    w.key("status").string(status_name(item.status));
    w.key("bookmark_id").optional_integer(item.bookmark_id);
    w.key("feed_uid").optional_string(item.feed_uid);
    w.end_object();
}

void write_preview(JsonWriter& w, const ListPreview& p) {
    w.begin_object();
    w.key("meta");
    write_meta(w, p.meta);
    w.key("source").string(p.source);
    w.key("newer").boolean(p.newer);
    const std::pair<std::string_view, std::uint32_t> counts[] = {
        {"links", p.links},
        {"feeds", p.feeds},
        {"sections", p.sections},
        {"sectioned_links", p.sectioned_links},
        {"new_links", p.new_links},
        {"already_saved", p.already_saved},
        {"in_trash", p.in_trash},
        {"repeated", p.repeated},
        {"not_web", p.not_web},
        {"invalid", p.invalid},
        {"feeds_followed", p.feeds_followed},
        {"skipped_details", p.skipped_details},
        {"skipped_items", p.skipped_items},
    };
    for (const auto& [key, n] : counts)
        w.key(key).unsigned_integer(n);
    w.key("new_feeds").begin_array();
    for (const auto& feed : p.new_feeds) {
        w.begin_object();
        w.key("url").string(feed.url);
        w.key("title").optional_string(feed.title);
        w.key("site").optional_string(feed.site);
        w.key("section").optional_string(feed.section);
        w.end_object();
    }
    w.end_array();
    w.key("existing_collection");
    if (p.existing_collection) {
        w.begin_object();
        w.key("id").integer(p.existing_collection->id);
        w.key("name").string(p.existing_collection->name);
        w.end_object();
    } else {
        w.null();
    }
    w.key("groups").begin_array();
    for (const auto& group : p.groups) {
        w.begin_object();
        w.key("name").optional_string(group.name);
        w.key("tag").optional_string(group.tag);
        w.key("items").begin_array();
        for (const auto& item : group.items)
            write_item(w, item);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

}  // namespace

std::string respond_list_preview_outcome(ListPreviewOutcome outcome) {
    JsonWriter w;
    w.begin_object();
    w.key("outcome").string(k_preview_outcomes[outcome.value.index()]);
    if (const auto* ready = std::get_if<ListPreviewOutcome::Ready>(&outcome.value)) {
        w.key("preview");
        write_preview(w, ready->preview);
    } else if (const auto* other = std::get_if<ListPreviewOutcome::OtherApp>(&outcome.value)) {
        w.key("app").string(other->app);
    }
    w.end_object();
    return w.take();
}

std::string respond_list_import_outcome(ListImportReport r) {
    JsonWriter w;
    w.begin_object();
    w.key("added").unsigned_integer(r.added);
    w.key("already_saved").unsigned_integer(r.already_saved);
    w.key("in_trash").unsigned_integer(r.in_trash);
    w.key("repeated").unsigned_integer(r.repeated);
    w.key("not_web").unsigned_integer(r.not_web);
    w.key("invalid").unsigned_integer(r.invalid);
    w.key("skipped_items").unsigned_integer(r.skipped_items);
    w.key("feeds_followed").unsigned_integer(r.feeds_followed);
    w.key("feeds_already").unsigned_integer(r.feeds_already);
    w.key("collection_id").optional_integer(r.collection_id);
    w.end_object();
    return w.take();
}

std::string respond_bundle_list_text(BundleListText b) {
    JsonWriter w;
    w.begin_object();
    w.key("text").string(b.text);
    w.key("items").unsigned_integer(b.items);
    w.key("left").unsigned_integer(b.left);
    w.key("too_big");
    if (b.too_big)
        w.unsigned_integer(*b.too_big);
    else
        w.null();
    w.end_object();
    return w.take();
}

std::string respond_list_download_outcome(ListDownloadOutcome outcome) {
    JsonWriter w;
    w.begin_object();
    w.key("outcome").string(k_download_outcomes[outcome.value.index()]);
    if (const auto* done = std::get_if<ListDownloadOutcome::Done>(&outcome.value)) {
        w.key("text").string(done->text);
        w.key("url").string(done->url);
    } else if (const auto* status = std::get_if<ListDownloadOutcome::Status>(&outcome.value)) {
        w.key("status").unsigned_integer(status->status);
    }
    w.end_object();
    return w.take();
}

std::string respond_list_file_read_outcome(ListFileReadOutcome outcome) {
    JsonWriter w;
    w.begin_object();
    w.key("outcome").string(k_file_read_outcomes[outcome.value.index()]);
    if (const auto* read = std::get_if<ListFileReadOutcome::Read>(&outcome.value)) {
        w.key("text").string(read->text);
        w.key("name").string(read->name);
    }
    w.end_object();
    return w.take();
}

std::string serialize_list_download_progress(const ListDownloadProgress& progress) {
    JsonWriter w;
    w.begin_object();
    w.key("ticket").unsigned_integer(progress.ticket);
    w.key("received").unsigned_integer(progress.received);
    w.key("total").optional_integer(progress.total);
    w.end_object();
    return w.take();
}

}  // namespace nt::records
