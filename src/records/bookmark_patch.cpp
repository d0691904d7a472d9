#include "records/bookmark_patch.hpp"
#include "core/result.hpp"

#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace nt::records {

namespace {

constexpr std::array<std::string_view, 3> k_action_names = {"keep", "clear", "set"};
constexpr std::array<CollectionPatch::Action, 3> k_actions = {
    CollectionPatch::Action::keep, CollectionPatch::Action::clear, CollectionPatch::Action::set};

const json::RecordReader<BookmarkPatch>& bookmark_patch_reader() {
    static const json::RecordReader<BookmarkPatch> reader{
        "BookmarkPatch",
        {
            json::optional_field("title", &BookmarkPatch::title),
            json::optional_field("notes", &BookmarkPatch::notes),
            json::optional_field("is_favorite", &BookmarkPatch::is_favorite),
            json::optional_field("tags", &BookmarkPatch::tags),
            // Missing keeps the collection; null is no choice and is refused.
            json::defaulted_field("collection", &BookmarkPatch::collection,
                                  &deserialize_CollectionPatch_from_value),
        }};
    return reader;
}

}  // namespace

json::ReadResult<CollectionPatch::Action> visit_CollectionPatch_action_str(std::string_view name) {
    for (std::size_t i = 0; i < k_action_names.size(); ++i)
        if (k_action_names[i] == name)
            return k_actions[i];
    return std::unexpected(json::unknown_variant(name, k_action_names));
}

json::ReadResult<CollectionPatch::Action> visit_CollectionPatch_action_from_value(
    const nlohmann::json& value) {
    auto i = NT_TRY(json::detail::read_choice_index(value, "CollectionPatch", k_action_names));
    return k_actions[i];
}


json::ReadResult<BookmarkPatch> visit_BookmarkPatch_map_from_value(const nlohmann::json& value) {
    if (!value.is_object())
        return std::unexpected(json::invalid_type(value, "struct BookmarkPatch"));
    return bookmark_patch_reader()(value);
}

json::ReadResult<BookmarkPatch> visit_BookmarkPatch_seq_from_value(const nlohmann::json& value) {
    if (!value.is_array())
        return std::unexpected(json::invalid_type(value, "struct BookmarkPatch"));
    return bookmark_patch_reader()(value);
}

json::ReadResult<BookmarkPatch> deserialize_BookmarkPatch_from_value(const nlohmann::json& value) {
    return bookmark_patch_reader()(value);
}

void serialize_TagCount_list(json::JsonWriter& writer, std::span<const TagCount> tags) {
    writer.begin_array();
    for (const auto& tag : tags) {
        writer.begin_object();
        writer.key("id").integer(tag.id);
        writer.key("name").string(tag.name);
        writer.key("count").integer(tag.count);
        writer.end_object();
    }
    writer.end_array();
}

}  // namespace nt::records
