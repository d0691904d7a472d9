#include "records/change_replies.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "records/bookmark_records.hpp"
#include "records/collection_records.hpp"

namespace nt::records {

namespace {

std::uint32_t capped(std::uint64_t n) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

const json::RecordReader<store::MergeGroup>& merge_group_reader() {
    static const json::RecordReader<store::MergeGroup> reader{
        "MergeGroup",
        {
            json::field("main", &store::MergeGroup::main),
            json::field("others", &store::MergeGroup::others),
        }};
    return reader;
}

}  // namespace

std::optional<std::int64_t> journal_command_id(std::optional<std::uint64_t> entry_id) {
    if (!entry_id)
        return std::nullopt;
    return static_cast<std::int64_t>(*entry_id);
}

std::string serialize_bookmark_command_result(BookmarkCommandResult result) {
    json::JsonWriter w;
    w.begin_object();
    w.key("bookmark");
    serialize_bookmark(w, result.bookmark);
    w.key("command").optional_integer(result.command);
    w.end_object();
    return w.take();
}

std::string serialize_add_bookmark_result(AddBookmarkResult result) {
    json::JsonWriter w;
    w.begin_object();
    w.key("bookmark");
    serialize_bookmark(w, result.bookmark);
    w.key("restored").boolean(result.restored);
    w.key("existing").boolean(result.existing);
    w.end_object();
    return w.take();
}

std::string serialize_bulk_update_result(BulkUpdateResult result) {
    json::JsonWriter w;
    w.begin_object();
    w.key("count").unsigned_integer(result.count);
    w.key("changed").unsigned_integer(result.changed);
    w.key("command").optional_integer(result.command);
    w.key("collection");
    if (result.collection)
        serialize_Collection(*result.collection, w);
    else
        w.null();
    w.end_object();
    return w.take();
}

std::string serialize_merge_duplicates_result(MergeDuplicatesResult result) {
    json::JsonWriter w;
    w.begin_object();
    w.key("groups").unsigned_integer(result.groups);
    w.key("trashed").unsigned_integer(result.trashed);
    w.key("title").optional_string(result.title);
    w.key("command").optional_integer(result.command);
    w.end_object();
    return w.take();
}

std::string serialize_replace_addresses_result(ReplaceAddressesResult result) {
    json::JsonWriter w;
    w.begin_object();
    w.key("replaced").unsigned_integer(result.replaced);
    w.key("skipped").unsigned_integer(result.skipped);
    w.key("address").optional_string(result.address);
    w.key("command").optional_integer(result.command);
    w.end_object();
    return w.take();
}

BulkUpdateResult bulk_update_result(store::Journaled<store::BulkUpdateOutcome> done) {
    BulkUpdateResult out;
    out.count =
        capped(static_cast<std::uint64_t>(std::max<std::int64_t>(done.result.result.count, 0)));
    out.changed = capped(done.result.result.bookmarks.size());
    out.command = journal_command_id(done.command);
    out.collection = std::move(done.result.collection);
    return out;
}

MergeDuplicatesResult merge_duplicates_result(std::span<const store::MergeGroup> groups,
                                              std::span<const store::Bookmark> changed,
                                              std::optional<std::uint64_t> entry_id) {
    MergeDuplicatesResult out;
    std::uint64_t merged = 0;
    for (const auto& g : groups)
        merged += g.others.empty() ? 0 : 1;
    std::uint64_t trashed = 0;
    for (const auto& b : changed)
        trashed += b.deleted_at ? 1 : 0;
    out.groups = capped(merged);
    out.trashed = capped(trashed);
    // A title names the outcome only when the person merged one group.
    if (groups.size() == 1) {
        const auto kept =
            std::find_if(changed.begin(), changed.end(),
                         [&](const store::Bookmark& b) { return b.id == groups.front().main; });
        if (kept != changed.end())
            out.title = kept->title;
    }
    out.command = journal_command_id(entry_id);
    return out;
}

json::ReadResult<store::MergeGroup> deserialize_MergeGroup_from_value(const nlohmann::json& value) {
    return merge_group_reader()(value);
}

TextResult<std::vector<store::MergeGroup>> deserialize_MergeGroup_list_arg(
    const json::CommandArgs& args) {
    return json::command_arg("merge_duplicates", args, "groups",
                             json::list_of(&deserialize_MergeGroup_from_value));
}

json::ReadResult<store::PageCursor> parse_json_PageCursor(std::string_view text) {
    return json::read_json_text(text, page_cursor_reader());
}

json::ReadResult<std::optional<store::PageCursor>> value_to_option_PageCursor(
    const nlohmann::json& value) {
    return json::optional_of([](const nlohmann::json& v) { return page_cursor_reader()(v); })(
        value);
}

}  // namespace nt::records
