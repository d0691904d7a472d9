#include "records/backup_folder_state.hpp"

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/time.hpp"

namespace nt::records {

namespace {

using json::defaulted_field;
using json::field;
using Json = nlohmann::json;

Json time_or_null(const std::optional<UtcTime>& t) {
    return t ? Json(format_datetime_utc(*t)) : Json(nullptr);
}

// The components that name a folder: repeated separators and "." steps name nothing
// (except a leading "."), and a trailing separator adds nothing.
std::vector<std::filesystem::path> folder_components(const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    bool first = true;
    for (const auto& c : p) {
        const bool dot = c == ".";
        if (c.empty() || (dot && !first)) {
            first = false;
            continue;
        }
        first = false;
        out.push_back(c);
    }
    return out;
}

const json::RecordReader<Removed>& removed_reader() {
    static const json::RecordReader<Removed> reader{
        "Removed",
        {
            field("folder", &Removed::folder, &read_path),
            field("written", &Removed::written),
        }};
    return reader;
}

const json::RecordReader<RemovedBucket>& removed_bucket_reader() {
    static const json::RecordReader<RemovedBucket> reader{
        "RemovedBucket",
        {
            field("place", &RemovedBucket::place),
            field("written", &RemovedBucket::written),
        }};
    return reader;
}

const json::RecordReader<Single>& single_reader() {
    static const json::RecordReader<Single> reader{
        "Single",
        {
            defaulted_field("folder", &Single::folder, json::optional_of(&read_path)),
            defaulted_field("last_copy", &Single::last_copy, &content_to_option_datetime),
            defaulted_field("failed", &Single::failed),
            defaulted_field("written", &Single::written),
        }};
    return reader;
}

const json::RecordReader<FolderEntry>& folder_entry_reader() {
    static const json::RecordReader<FolderEntry> reader{
        "FolderEntry",
        {
            field("id", &FolderEntry::id),
            field("folder", &FolderEntry::folder, &read_path),
            json::optional_field("last_copy", &FolderEntry::last_copy, &read_datetime),
            defaulted_field("failed", &FolderEntry::failed),
            defaulted_field("written", &FolderEntry::written),
        }};
    return reader;
}

}  // namespace

bool names_same_folder(const Removed& a, const Removed& b) {
    return folder_components(a.folder) == folder_components(b.folder);
}

bool names_same_bucket(const RemovedBucket& a, const RemovedBucket& b) {
    return a.place == b.place;
}

TextResult<Json> Removed_to_value(const Removed& r) {
    auto folder = NT_TRY(path_to_document_text(r.folder));
    Json v = Json::object();
    v["folder"] = std::move(folder);
    v["written"] = r.written;
    return v;
}

Json RemovedBucket_to_value(const RemovedBucket& r) {
    Json v = Json::object();
    v["place"] = r.place;
    v["written"] = r.written;
    return v;
}

TextResult<Json> Single_to_value(const Single& s) {
    Json v = Json::object();
    if (s.folder) {
        auto folder = NT_TRY(path_to_document_text(*s.folder));
        v["folder"] = std::move(folder);
    } else {
        v["folder"] = nullptr;
    }
    v["last_copy"] = time_or_null(s.last_copy);
    v["failed"] = s.failed;
    v["written"] = s.written;
    return v;
}

TextResult<Json> FolderEntry_to_value(const FolderEntry& e) {
    auto folder = NT_TRY(path_to_document_text(e.folder));
    Json v = Json::object();
    v["id"] = e.id;
    v["folder"] = std::move(folder);
    v["last_copy"] = time_or_null(e.last_copy);
    v["failed"] = e.failed;
    v["written"] = e.written;
    return v;
}

TextResult<Json> Destination_to_value(const Destination& d) {
    if (const auto* folder = std::get_if<FolderEntry>(&d))
        return FolderEntry_to_value(*folder);
    return BucketEntry_to_value(std::get<BucketEntry>(d));
}

TextResult<Json> BackupFolderState_to_value(const BackupFolderState& state) {
    Json v = Json::object();
    if (state.computer)
        v["computer"] = *state.computer;
    Json destinations = Json::array();
    for (const auto& d : state.destinations) {
        auto value = NT_TRY(Destination_to_value(d));
        destinations.push_back(std::move(value));
    }
    v["destinations"] = std::move(destinations);
    Json removed = Json::array();
    for (const auto& r : state.removed) {
        auto value = NT_TRY(Removed_to_value(r));
        removed.push_back(std::move(value));
    }
    v["removed"] = std::move(removed);
    if (!state.removed_buckets.empty()) {
        Json buckets = Json::array();
        for (const auto& r : state.removed_buckets)
            buckets.push_back(RemovedBucket_to_value(r));
        v["removed_buckets"] = std::move(buckets);
    }
    return v;
}

json::ReadResult<Removed> read_Removed(const Json& value) {
    return removed_reader()(value);
}

json::ReadResult<RemovedBucket> read_RemovedBucket(const Json& value) {
    return removed_bucket_reader()(value);
}

json::ReadResult<Single> read_Single(const Json& value) {
    return single_reader()(value);
}

json::ReadResult<FolderEntry> read_FolderEntry(const Json& value) {
    return folder_entry_reader()(value);
}

json::ReadResult<Destination> read_destination_entry(const Json& value) {
    if (auto bucket = read_BucketEntry(value))
        return Destination{std::move(*bucket)};
    if (auto folder = read_FolderEntry(value))
        return Destination{std::move(*folder)};
    return std::unexpected(
        json::ReadError{"data did not match any variant of untagged enum Destination"});
}

}  // namespace nt::records
