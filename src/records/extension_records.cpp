#include "records/extension_records.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace nt::records::extension {

namespace {

constexpr std::array<std::string_view, 5> k_message_types = {"hello", "capture", "search", "show",
                                                             "lookup"};
constexpr std::array<std::string_view, 4> k_filter_kinds = {"all", "inbox", "favorites",
                                                            "collection"};
constexpr std::string_view k_filter_expected = "internally tagged enum Filter";

// The position of name in names, or none.
template <std::size_t N>
std::optional<std::size_t> index_of(std::string_view name,
                                    const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name)
            return i;
    return std::nullopt;
}

json::ReadResult<FilterKind> read_filter_kind(const nlohmann::json& v) {
    if (!v.is_string())
        return std::unexpected(json::invalid_type(v, "variant identifier"));
    const auto& name = v.get_ref<const std::string&>();
    const auto i = index_of(name, k_filter_kinds);
    if (!i)
        return std::unexpected(json::unknown_variant(name, k_filter_kinds));
    return static_cast<FilterKind>(*i);
}

// The tag and the collection's fields are read as records of their own so that a repeated
// "kind" or "id" in the text is refused like any repeated record key.
struct Tag {
    FilterKind kind = FilterKind::All;
};
struct CollectionFields {
    std::int64_t id = 0;
};

const json::RecordReader<Tag>& tag_reader() {
    static const json::RecordReader<Tag> reader{
        "Filter", {json::field("kind", &Tag::kind, &read_filter_kind)}};
    return reader;
}

const json::RecordReader<CollectionFields>& collection_reader() {
    static const json::RecordReader<CollectionFields> reader{
        "variant Filter::Collection", {json::field("id", &CollectionFields::id)}};
    return reader;
}

json::ReadResult<Filter> read_filter_object(const nlohmann::json& v) {
    auto tag = NT_TRY(tag_reader()(v));
    Filter out{tag.kind, 0};
    if (out.kind == FilterKind::Collection) {
        auto fields = NT_TRY(collection_reader()(v));
        out.collection_id = fields.id;
    }
    return out;
}

json::ReadResult<Filter> read_filter_array(const nlohmann::json& v) {
    const std::size_t n = v.size();
    if (n == 0)
        return std::unexpected(json::invalid_length(0, k_filter_expected));
    auto kind = NT_TRY(read_filter_kind(v[0]));
    Filter out{kind, 0};
    std::size_t used = 1;
    if (out.kind == FilterKind::Collection) {
        if (n < 2)
            return std::unexpected(
                json::invalid_length(0, "struct variant Filter::Collection with 1 element"));
        out.collection_id = NT_TRY(json::read_i64(v[1]));
        used = 2;
    }
    if (n > used)
        return std::unexpected(json::invalid_length(n, "fewer elements in array"));
    return out;
}

}  // namespace

json::ReadResult<MessageType> message_type_from_name(std::string_view name) {
    const auto i = index_of(name, k_message_types);
    if (!i)
        return std::unexpected(json::unknown_variant(name, k_message_types));
    return static_cast<MessageType>(*i);
}

HelloField hello_field_from_name(std::string_view name) {
    if (name == "protocol")
        return HelloField::protocol;
    if (name == "version")
        return HelloField::version;
    if (name == "browser")
        return HelloField::browser;
    return HelloField::ignored;
}

CaptureField capture_field_from_name(std::string_view name) {
    static constexpr std::pair<std::string_view, CaptureField> fields[] = {
        {"protocol", CaptureField::protocol}, {"version", CaptureField::version},
        {"browser", CaptureField::browser},   {"request_id", CaptureField::request_id},
        {"url", CaptureField::url},           {"title", CaptureField::title},
        {"reading", CaptureField::reading},
    };
    for (const auto& [n, f] : fields)
        if (n == name)
            return f;
    return CaptureField::ignored;
}

SearchField search_field_from_name(std::string_view name) {
    if (name == "protocol")
        return SearchField::protocol;
    if (name == "query")
        return SearchField::query;
    if (name == "filter")
        return SearchField::filter;
    return SearchField::ignored;
}

json::ReadResult<Filter> read_Filter(const nlohmann::json& value) {
    if (value.is_object())
        return read_filter_object(value);
    if (value.is_array())
        return read_filter_array(value);
    return std::unexpected(json::invalid_type(value, k_filter_expected));
}

}  // namespace nt::records::extension
