#include "records/list_file_records.hpp"

#include "core/json_write.hpp"
#include "core/utf8.hpp"

namespace nt::records {

namespace {

void write_if(json::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    if (v)
        w.key(key).string(*v);
}

void write_item(json::JsonWriter& w, const ListItem& item) {
    w.begin_object();
    if (const auto* link = std::get_if<ListItem::Link>(&item.value)) {
        w.key("type").string("link");
        w.key("url").string(link->url);
        write_if(w, "title", link->title);
        write_if(w, "description", link->description);
        if (!link->tags.empty()) {
            w.key("tags").begin_array();
            for (const auto& tag : link->tags)
                w.string(tag);
            w.end_array();
        }
    } else {
        const auto& feed = std::get<ListItem::Feed>(item.value);
        w.key("type").string("feed");
        w.key("url").string(feed.url);
        write_if(w, "site", feed.site);
        write_if(w, "title", feed.title);
    }
    w.end_object();
}

void write_items(json::JsonWriter& w, const std::vector<ListItem>& items) {
    w.key("items").begin_array();
    for (const auto& item : items)
        write_item(w, item);
    w.end_array();
}

bool is_dropped_from_file_name(char32_t c) {
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f))
        return true;
    switch (c) {
        case U'/':
        case U'\\':
        case U':':
        case U'*':
        case U'?':
        case U'"':
        case U'<':
        case U'>':
        case U'|':
            return true;
        default:
            return false;
    }
}

}  // namespace

void serialize_list_document(const ListDocument& d, std::string& out) {
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("format").string(d.format);
    w.key("app").string(d.app);
    w.key("kind").string(d.kind);
    w.key("version").string(d.version);
    w.key("generator").string(d.generator);
    write_if(w, "id", d.id);
    w.key("title").string(d.title);
    write_if(w, "description", d.description);
    if (d.author) {
        w.key("author").begin_object();
        write_if(w, "name", d.author->name);
        write_if(w, "url", d.author->url);
        w.end_object();
    }
    write_if(w, "license", d.license);
    write_if(w, "language", d.language);
    write_if(w, "updated", d.updated);
    if (d.sections) {
        w.key("sections").begin_array();
        for (const auto& section : *d.sections) {
            w.begin_object();
            w.key("name").string(section.name);
            write_items(w, section.items);
            w.end_object();
        }
        w.end_array();
    }
    write_items(w, d.items);
    w.end_object();
    out += w.text();
}

std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = utf8::decode_next(text, pos);
        // Ill-formed bytes are no character of the dropped sets and stay as they are.
        if (!d.valid || !is_dropped_from_file_name(d.scalar))
            out.append(text.substr(pos, d.length));
        pos += d.length;
    }
    return out;
}

}  // namespace nt::records
