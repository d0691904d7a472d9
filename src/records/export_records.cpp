#include "records/export_records.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/json_write.hpp"

namespace nt::records {

namespace {

using json::JsonWriter;

void write_strings(JsonWriter& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const auto& t : texts)
        w.string(t);
    w.end_array();
}

void write_collection(JsonWriter& w, const JsonCollection& c) {
    w.begin_object();
    w.key("uid").string(c.uid);
    w.key("name").string(c.name);
    w.key("color").optional_string(c.color);
    w.key("icon").optional_string(c.icon);
    w.key("created_at").string(c.created_at);
    if (c.position)
        w.key("position").integer(*c.position);
    if (c.parent)
        w.key("parent").string(*c.parent);
    w.end_object();
}

void write_tag(JsonWriter& w, const JsonTag& t) {
    w.begin_object();
    w.key("uid").string(t.uid);
    w.key("name").string(t.name);
    w.key("created_at").string(t.created_at);
    w.end_object();
}

void write_bookmark(JsonWriter& w, const JsonBookmark& b) {
    w.begin_object();
    w.key("uid").string(b.uid);
    w.key("url").string(b.url);
    w.key("title").string(b.title);
    w.key("description").optional_string(b.description);
    w.key("notes").optional_string(b.notes);
    w.key("domain").string(b.domain);
    w.key("image_url").optional_string(b.image_url);
    w.key("favicon_url").optional_string(b.favicon_url);
    if (b.site_name)
        w.key("site_name").string(*b.site_name);
    w.key("is_favorite").boolean(b.is_favorite);
    w.key("collection").optional_string(b.collection);
    w.key("tags");
    write_strings(w, b.tags);
    w.key("source").optional_string(b.source);
    if (b.source_name)
        w.key("source_name").string(*b.source_name);
    w.key("created_at").string(b.created_at);
    w.key("updated_at").string(b.updated_at);
    w.key("triaged_at").optional_string(b.triaged_at);
    w.key("deleted_at").optional_string(b.deleted_at);
    if (b.reading_at)
        w.key("reading_at").string(*b.reading_at);
    // Negative zero compares equal to 0. A progress that is no finite number would come out
    // as null, which the reader refuses for this key, and one such bookmark would make the
    // whole document impossible to restore: it goes like 0 and reads back as 0.
    if (b.reading_progress != 0.0 && std::isfinite(b.reading_progress))
        w.key("reading_progress").real(b.reading_progress);
    if (b.read_at)
        w.key("read_at").string(*b.read_at);
    w.end_object();
}

const json::RecordReader<JsonCollection>& collection_reader() {
    using C = JsonCollection;
    static const json::RecordReader<C> reader{"JsonCollection",
                                              {
                                                  json::field("uid", &C::uid),
                                                  json::field("name", &C::name),
                                                  json::optional_field("color", &C::color),
                                                  json::optional_field("icon", &C::icon),
                                                  json::field("created_at", &C::created_at),
                                                  json::optional_field("position", &C::position),
                                                  json::optional_field("parent", &C::parent),
                                              }};
    return reader;
}

const json::RecordReader<JsonTag>& tag_reader() {
    static const json::RecordReader<JsonTag> reader{
        "JsonTag",
        {
            json::field("uid", &JsonTag::uid),
            json::field("name", &JsonTag::name),
            json::field("created_at", &JsonTag::created_at),
        }};
    return reader;
}

const json::RecordReader<JsonBookmark>& bookmark_reader() {
    using B = JsonBookmark;
    static const json::RecordReader<B> reader{
        "JsonBookmark",
        {
            json::field("uid", &B::uid),
            json::field("url", &B::url),
            json::field("title", &B::title),
            json::optional_field("description", &B::description),
            json::optional_field("notes", &B::notes),
            json::field("domain", &B::domain),
            json::optional_field("image_url", &B::image_url),
            json::optional_field("favicon_url", &B::favicon_url),
            json::optional_field("site_name", &B::site_name),
            json::field("is_favorite", &B::is_favorite),
            json::optional_field("collection", &B::collection),
            json::field("tags", &B::tags),
            json::optional_field("source", &B::source),
            json::optional_field("source_name", &B::source_name),
            json::field("created_at", &B::created_at),
            json::field("updated_at", &B::updated_at),
            json::optional_field("triaged_at", &B::triaged_at),
            json::optional_field("deleted_at", &B::deleted_at),
            json::optional_field("reading_at", &B::reading_at),
            json::defaulted_field("reading_progress", &B::reading_progress, 0.0),
            json::optional_field("read_at", &B::read_at),
        }};
    return reader;
}

// The inner reader, with `seen` called on the fast path with each value as soon as it is
// read, in text order and in its place (an element of a list is already in the list); false
// from it sends the text to the tree reader. The tree reader never calls it: a caller that
// works on the values as they pass must do that work itself on what the tree reader gives
// when the fast path gives up.
template <json::JsonReader Inner>
class WatchedReader {
  public:
    using Value = json::reader_value_t<Inner>;
    WatchedReader(Inner inner, json::detail::FnRef<bool(Value&)> seen)
        : inner_(std::move(inner)), seen_(seen) {}

    json::ReadResult<Value> operator()(const nlohmann::json& v) const { return inner_(v); }

    bool fast(const json::detail::FastValue& v, Value& out) const {
        return json::detail::fast_read_with(inner_, v, out) && seen_(out);
    }

  private:
    Inner inner_;
    json::detail::FnRef<bool(Value&)> seen_;
};

template <json::JsonReader Inner>
auto watched(Inner inner, json::detail::FnRef<bool(json::reader_value_t<Inner>&)> seen) {
    return WatchedReader<Inner>(std::move(inner), seen);
}

// A list on the fast path whose elements are each read afresh into one place and handed to
// `seen`, then dropped: the list read stays empty. The tree reader reads the whole list, as
// list_of does (see WatchedReader for what the caller then owes).
template <json::JsonReader Element>
class PassingListReader {
  public:
    using Value = std::vector<json::reader_value_t<Element>>;
    PassingListReader(Element element, json::detail::FnRef<bool(json::reader_value_t<Element>&)> seen,
                      std::size_t* announced)
        : list_(element), element_(std::move(element)), seen_(seen), announced_(announced) {}

    json::ReadResult<Value> operator()(const nlohmann::json& v) const { return list_(v); }

    bool fast(const json::detail::FastValue& v, Value& out) const {
        if (json::detail::fast_kind(v) != json::detail::FastKind::array)
            return false;
        out.clear();
        if (announced_)
            *announced_ = json::detail::fast_size_hint(v);
        json::reader_value_t<Element> slot;
        return json::detail::fast_elements(v, [&](const json::detail::FastValue& e) {
            // A record reader leaves a member it finds no key for as it was.
            slot = {};
            return json::detail::fast_read_with(element_, e, slot) && seen_(slot);
        });
    }

  private:
    json::ListReader<Element> list_;
    Element element_;
    json::detail::FnRef<bool(json::reader_value_t<Element>&)> seen_;
    std::size_t* announced_;
};

// The document's reader with the readers of its three lists given.
template <typename Collections, typename Tags, typename Bookmarks>
json::RecordReader<JsonLibrary> make_library_reader(Collections collections, Tags tags,
                                                    Bookmarks bookmarks) {
    using L = JsonLibrary;
    return json::RecordReader<L>{
        "JsonLibrary",
        {
            json::field("format", &L::format),
            json::field("version", &L::version),
            json::field("exported_at", &L::exported_at),
            json::field("app_version", &L::app_version),
            json::field("collections", &L::collections, std::move(collections)),
            json::field("tags", &L::tags, std::move(tags)),
            json::field("bookmarks", &L::bookmarks, std::move(bookmarks)),
        }};
}

const json::RecordReader<JsonLibrary>& library_reader() {
    static const json::RecordReader<JsonLibrary> reader =
        make_library_reader(json::list_of(collection_reader()), json::list_of(tag_reader()),
                            json::list_of(bookmark_reader()));
    return reader;
}

const json::ChoiceReader<ExportFormat>& export_format_reader() {
    static const json::ChoiceReader<ExportFormat> reader{"ExportFormat",
                                                         {
                                                             {"html", ExportFormat::html},
                                                             {"json", ExportFormat::json},
                                                             {"csv", ExportFormat::csv},
                                                         }};
    return reader;
}

}  // namespace

void write_library_json_head(JsonWriter& w, const JsonLibrary& library) {
    w.begin_object();
    w.key("format").string(library.format);
    w.key("version").unsigned_integer(library.version);
    w.key("exported_at").string(library.exported_at);
    w.key("app_version").string(library.app_version);
    w.key("collections").begin_array();
    for (const auto& c : library.collections)
        write_collection(w, c);
    w.end_array();
    w.key("tags").begin_array();
    for (const auto& t : library.tags)
        write_tag(w, t);
    w.end_array();
    w.key("bookmarks").begin_array();
}

void write_library_json_bookmark(JsonWriter& w, const JsonBookmark& bookmark) {
    write_bookmark(w, bookmark);
}

void write_library_json_tail(JsonWriter& w) {
    w.end_array();
    w.end_object();
}

std::string write_library_json(const JsonLibrary& library) {
    JsonWriter w(json::Layout::pretty);
    write_library_json_head(w, library);
    for (const auto& b : library.bookmarks)
        write_bookmark(w, b);
    write_library_json_tail(w);
    return w.take();
}

void finish_json_text_with_newline(std::string& text) {
    text.push_back('\n');
}

json::ReadResult<JsonLibrary> deserialize_JsonLibrary_from_value(const nlohmann::json& value) {
    return library_reader()(value);
}

bool read_JsonLibrary_fast(const json::detail::FastValue& value, JsonLibrary& out) {
    return library_reader().fast(value, out);
}

bool read_JsonLibrary_fast(const json::detail::FastValue& value, JsonLibrary& out,
                           const JsonLibraryWatch& watch) {
    auto collections = watched(json::list_of(collection_reader()), watch.collections);
    auto tags = watched(json::list_of(tag_reader()), watch.tags);
    if (!watch.keep_bookmarks)
        return make_library_reader(std::move(collections), std::move(tags),
                                   PassingListReader(bookmark_reader(), watch.bookmark,
                                                     watch.bookmarks_announced))
            .fast(value, out);
    return make_library_reader(std::move(collections), std::move(tags),
                               json::list_of(watched(bookmark_reader(), watch.bookmark)))
        .fast(value, out);
}

json::ReadResult<JsonCollection> deserialize_JsonCollection_from_value(
    const nlohmann::json& value) {
    return collection_reader()(value);
}

json::ReadResult<JsonTag> deserialize_JsonTag_from_value(const nlohmann::json& value) {
    return tag_reader()(value);
}

json::ReadResult<JsonBookmark> deserialize_JsonBookmark_from_value(const nlohmann::json& value) {
    return bookmark_reader()(value);
}

json::ReadResult<ExportFormat> deserialize_ExportFormat_from_value(const nlohmann::json& value) {
    return export_format_reader()(value);
}

TextResult<ExportFormat> deserialize_ExportFormat_command_arg(const json::CommandArgs& args) {
    return json::command_arg("export_library", args, "format", export_format_reader());
}

}  // namespace nt::records
