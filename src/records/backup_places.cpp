#include "records/backup_places.hpp"

#include "core/time.hpp"
#include "core/url/url.hpp"
#include "core/utf8.hpp"

namespace nt::records {

namespace {

// The host with ":" and the port when the address names one other than its scheme's.
std::string host_and_port(const url::Url& url) {
    std::string out(url.host());
    if (const auto port = url.port()) {
        out.push_back(':');
        out += std::to_string(*port);
    }
    return out;
}

void optional_time(json::JsonWriter& w, const std::optional<UtcTime>& t) {
    if (t)
        w.string(format_datetime_utc(*t));
    else
        w.null();
}

}  // namespace

std::string bucket_place_label(const BucketSettings& settings) {
    std::string label = settings.bucket;
    label += '/';
    label += settings.prefix;
    label += " \u00b7 ";
    const auto url = url::parse_url(settings.endpoint);
    if (!url || url->host().empty())
        label += settings.endpoint;
    else
        label += host_and_port(*url);
    return label;
}

std::string bucket_place_key(const BucketSettings& settings) {
    std::string key;
    if (const auto url = url::parse_url(settings.endpoint)) {
        key = url->scheme();
        key += "://";
        key += host_and_port(*url);
    } else {
        key = settings.endpoint;
        for (char& c : key)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    }
    key += '|';
    key += settings.bucket;
    key += '|';
    key += settings.prefix;
    return key;
}

std::string_view place_kind_name(PlaceKind kind) {
    return kind == PlaceKind::bucket ? "bucket" : "folder";
}

BackupPlace destination_to_place_row(const Destination& destination) {
    BackupPlace row;
    if (const auto* folder = std::get_if<FolderEntry>(&destination)) {
        row.id = folder->id;
        row.kind = PlaceKind::folder;
        row.path = utf8::to_valid(folder->folder.native());
        row.last_copy_at = folder->last_copy;
        row.unreachable = folder->failed;
        return row;
    }
    const auto& bucket = std::get<BucketEntry>(destination);
    row.id = bucket.id;
    row.kind = PlaceKind::bucket;
    row.path = bucket_place_label(bucket.bucket);
    row.last_copy_at = bucket.last_copy;
    row.size = bucket.size;
    row.unreachable = bucket.failed;
    row.problem = bucket.problem;
    row.sealed = bucket.public_key.has_value();
    row.checked_at = bucket.checked;
    return row;
}

void serialize_BackupPlace(json::JsonWriter& w, const BackupPlace& p) {
    w.begin_object();
    w.key("id").string(p.id);
    w.key("kind").string(place_kind_name(p.kind));
    w.key("path").string(p.path);
    w.key("last_copy_at");
    optional_time(w, p.last_copy_at);
    w.key("size");
    if (p.size)
        w.unsigned_integer(*p.size);
    else
        w.null();
    w.key("unreachable").boolean(p.unreachable);
    w.key("problem");
    if (p.problem)
        w.string(bucket_problem_name(*p.problem));
    else
        w.null();
    w.key("sealed");
    if (p.sealed)
        w.boolean(*p.sealed);
    else
        w.null();
    w.key("checked_at");
    optional_time(w, p.checked_at);
    w.end_object();
}

std::string serialize_backup_places(std::span<const BackupPlace> places) {
    json::JsonWriter w;
    w.begin_array();
    for (const auto& p : places)
        serialize_BackupPlace(w, p);
    w.end_array();
    return w.take();
}

}  // namespace nt::records
