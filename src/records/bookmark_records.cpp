#include "records/bookmark_records.hpp"

#include <nlohmann/json.hpp>

namespace nt::records {

std::string_view bookmark_change_kind_name(BookmarkChangeKind kind) {
    switch (kind) {
        case BookmarkChangeKind::created:
            return "created";
        case BookmarkChangeKind::updated:
            return "updated";
        case BookmarkChangeKind::deleted:
            return "deleted";
    }
    return "updated";
}

std::string_view bookmark_sort_name(BookmarkSort sort) {
    return bookmark_sort_reader().name_of(sort);
}

void serialize_bookmark(json::JsonWriter& w, const Bookmark& b) {
    w.begin_object();
    w.key("id").integer(b.id);
    w.key("url").string(b.url);
    w.key("title").string(b.title);
    w.key("description").optional_string(b.description);
    w.key("image_url").optional_string(b.image_url);
    w.key("favicon_url").optional_string(b.favicon_url);
    w.key("site_name").optional_string(b.site_name);
    w.key("domain").string(b.domain);
    w.key("notes").optional_string(b.notes);
    w.key("is_favorite").boolean(b.is_favorite);
    w.key("collection_id").optional_integer(b.collection_id);
    w.key("created_at").string(b.created_at);
    w.key("updated_at").string(b.updated_at);
    w.key("tags").begin_array();
    for (const auto& t : b.tags)
        w.string(t);
    w.end_array();
    w.key("revision").integer(b.revision);
    w.key("triaged_at").optional_string(b.triaged_at);
    w.key("deleted_at").optional_string(b.deleted_at);
    w.key("source").optional_string(b.source);
    if (b.source_name)
        w.key("source_name").string(*b.source_name);
    if (b.title_key)
        w.key("title_key").string(*b.title_key);
    if (b.site_key)
        w.key("site_key").string(*b.site_key);
    w.key("reading_at").optional_string(b.reading_at);
    w.key("reading_progress").real(b.reading_progress);
    w.key("read_at").optional_string(b.read_at);
    w.key("offline_at").optional_string(b.offline_at);
    w.end_object();
}

void serialize_PageCursor(json::JsonWriter& w, const PageCursor& c) {
    w.begin_object();
    w.key("at").string(c.at);
    w.key("id").integer(c.id);
    if (c.key)
        w.key("key").string(*c.key);
    w.end_object();
}

void serialize_bookmark_change(json::JsonWriter& w, const BookmarkChange& c) {
    w.begin_object();
    w.key("kind").string(bookmark_change_kind_name(c.kind));
    w.key("id").integer(c.id);
    w.key("revision").integer(c.revision);
    w.key("bookmark");
    if (c.bookmark)
        serialize_bookmark(w, *c.bookmark);
    else
        w.null();
    w.end_object();
}

void serialize_DomainCount_list(json::JsonWriter& w, std::span<const DomainCount> domains) {
    w.begin_array();
    for (const auto& d : domains) {
        w.begin_object();
        w.key("domain").string(d.domain);
        w.key("count").integer(d.count);
        w.end_object();
    }
    w.end_array();
}

void serialize_collection_suggestion(json::JsonWriter& w, const CollectionSuggestion& s) {
    w.begin_object();
    w.key("collection_id").integer(s.collection_id);
    w.key("count").integer(s.count);
    w.key("filed").integer(s.filed);
    w.end_object();
}

std::string respond_bookmark(const Bookmark& bookmark) {
    json::JsonWriter w;
    serialize_bookmark(w, bookmark);
    return w.take();
}

std::string respond_bookmark_page(const BookmarkPage& page) {
    json::JsonWriter w;
    w.begin_object();
    w.key("items").begin_array();
    for (const auto& b : page.items)
        serialize_bookmark(w, b);
    w.end_array();
    w.key("total").optional_integer(page.total);
    w.key("next");
    if (page.next)
        serialize_PageCursor(w, *page.next);
    else
        w.null();
    w.key("since_counts");
    if (page.since_counts) {
        w.begin_array();
        for (const auto n : *page.since_counts)
            w.integer(n);
        w.end_array();
    } else {
        w.null();
    }
    w.end_object();
    return w.take();
}

std::string respond_library_counts(const LibraryCounts& c) {
    json::JsonWriter w;
    w.begin_object();
    w.key("total").integer(c.total);
    w.key("favorites").integer(c.favorites);
    w.key("inbox").integer(c.inbox);
    w.key("inbox_newest").optional_string(c.inbox_newest);
    w.key("inbox_imported").integer(c.inbox_imported);
    w.key("trash").integer(c.trash);
    w.key("duplicates").integer(c.duplicates);
    w.key("links").integer(c.links);
    w.key("reading").integer(c.reading);
    w.key("reading_unread").integer(c.reading_unread);
    w.key("offline").integer(c.offline);
    w.key("feed").integer(c.feed);
    w.end_object();
    return w.take();
}

std::string serialize_bookmark_changes(std::span<const BookmarkChange> changes) {
    json::JsonWriter w;
    w.begin_array();
    for (const auto& c : changes)
        serialize_bookmark_change(w, c);
    w.end_array();
    return w.take();
}

const json::ChoiceReader<BookmarkSort>& bookmark_sort_reader() {
    static const json::ChoiceReader<BookmarkSort> reader{"BookmarkSort",
                                                         {
                                                             {"newest", BookmarkSort::newest},
                                                             {"oldest", BookmarkSort::oldest},
                                                             {"title", BookmarkSort::title},
                                                             {"site", BookmarkSort::site},
                                                         }};
    return reader;
}

const json::RecordReader<PageCursor>& page_cursor_reader() {
    // `key` may be left out of the array form too, so it takes its default rather than
    // being an optional that must hold its position.
    static const json::RecordReader<PageCursor> reader{
        "PageCursor",
        {
            json::field("at", &PageCursor::at),
            json::field("id", &PageCursor::id),
            json::defaulted_field("key", &PageCursor::key),
        }};
    return reader;
}

const json::RecordReader<BookmarkQuery>& bookmark_query_reader() {
    const auto cursor = [](const nlohmann::json& v) { return page_cursor_reader()(v); };
    const auto sort = [](const nlohmann::json& v) { return bookmark_sort_reader()(v); };
    static const json::RecordReader<BookmarkQuery> reader{
        "BookmarkQuery",
        {
            json::optional_field("search", &BookmarkQuery::search),
            json::optional_field("collection_id", &BookmarkQuery::collection_id),
            json::defaulted_field("only_collection", &BookmarkQuery::only_collection),
            json::optional_field("tag", &BookmarkQuery::tag),
            json::optional_field("domain", &BookmarkQuery::domain),
            json::defaulted_field("only_favorites", &BookmarkQuery::only_favorites),
            json::defaulted_field("only_inbox", &BookmarkQuery::only_inbox),
            json::defaulted_field("only_trash", &BookmarkQuery::only_trash),
            json::defaulted_field("only_reading", &BookmarkQuery::only_reading),
            json::optional_field("read", &BookmarkQuery::read),
            json::defaulted_field("only_offline", &BookmarkQuery::only_offline),
            json::defaulted_field("only_feed", &BookmarkQuery::only_feed),
            json::optional_field("id", &BookmarkQuery::id),
            json::optional_field("after", &BookmarkQuery::after, cursor),
            json::optional_field("limit", &BookmarkQuery::limit),
            json::optional_field("since", &BookmarkQuery::since),
            json::optional_field("sort", &BookmarkQuery::sort, sort),
        }};
    return reader;
}

TextResult<BookmarkQuery> deserialize_BookmarkQuery_command_arg(std::string_view command,
                                                                const json::CommandArgs& args) {
    return json::command_arg(command, args, "query", bookmark_query_reader());
}

}  // namespace nt::records
