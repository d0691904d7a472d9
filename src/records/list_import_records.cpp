#include "records/list_import_records.hpp"
#include "core/result.hpp"

#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace nt::records {

namespace {

using Json = nlohmann::json;
using json::ReadResult;

constexpr std::string_view k_tag = "kind";

// The fields of one alternative of a tagged record. By key they are read like any record
// (the tag itself is an unknown key there); by position they are the elements after the
// tag, so counts and positions start after it.
template <typename V>
class VariantFields {
  public:
    // name: "ListCollection::New".
    VariantFields(std::string_view name, std::initializer_list<json::Field<V>> fields)
        : variant_name_("variant " + std::string(name)),
          fields_(fields),
          object_reader_(variant_name_, fields) {}

    VariantFields(const VariantFields&) = delete;
    VariantFields& operator=(const VariantFields&) = delete;

    ReadResult<V> operator()(const Json& value) const {
        if (value.is_array())
            return from_elements(value.get_ref<const Json::array_t&>());
        return object_reader_(value);
    }

    ReadResult<V> from_elements(std::span<const Json> elements) const {
        V out{};
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i >= elements.size())
                return std::unexpected(json::invalid_length(i, short_expectation()));
            if (auto err = fields_[i].read(elements[i], out))
                return std::unexpected(std::move(*err));
        }
        if (elements.size() > fields_.size())
            return std::unexpected(
                json::invalid_length(elements.size(), "fewer elements in array"));
        return out;
    }

  private:
    std::string short_expectation() const {
        const std::size_t n = fields_.size();
        return "struct " + variant_name_ + " with " + std::to_string(n) +
               (n == 1 ? " element" : " elements");
    }

    // Declared before object_reader_, which keeps a view of it.
    std::string variant_name_;
    std::vector<json::Field<V>> fields_;
    json::RecordReader<V> object_reader_;
};

// One alternative of a tagged record T.
template <typename T>
struct TaggedChoice {
    std::string_view name;
    std::function<ReadResult<T>(const Json& object)> from_object;
    std::function<ReadResult<T>(std::span<const Json> rest)> from_elements;
};

template <typename T, typename V>
ReadResult<T> as_record(ReadResult<V> r) {
    auto value = NT_TRY(std::move(r));
    return T{std::move(value)};
}

template <typename T, typename V>
TaggedChoice<T> tagged_data(std::string_view name, const VariantFields<V>& fields) {
    return {
        name, [&fields](const Json& object) { return as_record<T>(fields(object)); },
        [&fields](std::span<const Json> rest) { return as_record<T>(fields.from_elements(rest)); }};
}

// An alternative without fields: every other key is ignored, but by position nothing may
// follow the tag.
template <typename T, typename V>
TaggedChoice<T> tagged_unit(std::string_view name) {
    return {name, [](const Json&) -> ReadResult<T> { return T{V{}}; },
            [](std::span<const Json> rest) -> ReadResult<T> {
                if (!rest.empty())
                    return std::unexpected(
                        json::invalid_length(rest.size(), "fewer elements in array"));
                return T{V{}};
            }};
}

// The index of the alternative a tag names: only a JSON string, matched exactly.
ReadResult<std::size_t> read_tag_index(const Json& tag, std::span<const std::string_view> names) {
    if (!tag.is_string())
        return std::unexpected(json::invalid_type(tag, "variant identifier"));
    const auto& given = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == given)
            return i;
    return std::unexpected(json::unknown_variant(given, names));
}

// A record tagged by "kind" beside its fields: {"kind": name, fields...}, or
// [name, fields...].
template <typename T>
class TaggedReader {
  public:
    TaggedReader(std::string_view type_name, std::initializer_list<TaggedChoice<T>> choices)
        : expectation_("internally tagged enum " + std::string(type_name)),
          choices_(choices),
          names_(make_names(choices_)),
          tag_record_name_("tag of " + std::string(type_name)),
          tag_reader_(tag_record_name_, {json::field(k_tag, &Tag::index, [this](const Json& v) {
                          return read_tag_index(v, names_);
                      })}) {}

    TaggedReader(const TaggedReader&) = delete;
    TaggedReader& operator=(const TaggedReader&) = delete;

    ReadResult<T> operator()(const Json& value) const {
        if (value.is_object()) {
            // A record reader of the tag alone: it refuses a missing or repeated tag and
            // passes over every other key.
            auto tag = NT_TRY(tag_reader_(value));
            return choices_[tag.index].from_object(value);
        }
        if (value.is_array()) {
            const auto& elements = value.get_ref<const Json::array_t&>();
            if (elements.empty())
                return std::unexpected(json::missing_field(k_tag));
            auto index = NT_TRY(read_tag_index(elements.front(), names_));
            return choices_[index].from_elements(std::span(elements).subspan(1));
        }
        return std::unexpected(json::invalid_type(value, expectation_));
    }

    ReadResult<std::size_t> read_tag(const Json& value) const {
        return read_tag_index(value, names_);
    }

  private:
    struct Tag {
        std::size_t index = 0;
    };

    static std::vector<std::string_view> make_names(const std::vector<TaggedChoice<T>>& choices) {
        std::vector<std::string_view> names;
        for (const auto& c : choices)
            names.push_back(c.name);
        return names;
    }

    std::string expectation_;
    std::vector<TaggedChoice<T>> choices_;
    std::vector<std::string_view> names_;
    // Declared before tag_reader_, which keeps a view of it.
    std::string tag_record_name_;
    json::RecordReader<Tag> tag_reader_;
};

// ---- Alternatives ----

const VariantFields<ListCollection::New>& collection_new_fields() {
    static const VariantFields<ListCollection::New> fields{
        "ListCollection::New", {json::field("name", &ListCollection::New::name)}};
    return fields;
}

const VariantFields<ListCollection::Existing>& collection_existing_fields() {
    static const VariantFields<ListCollection::Existing> fields{
        "ListCollection::Existing", {json::field("id", &ListCollection::Existing::id)}};
    return fields;
}

const VariantFields<BundleOrigin::Collection>& origin_collection_fields() {
    static const VariantFields<BundleOrigin::Collection> fields{
        "BundleOrigin::Collection", {json::field("id", &BundleOrigin::Collection::id)}};
    return fields;
}

const VariantFields<BundleOrigin::Tag>& origin_tag_fields() {
    static const VariantFields<BundleOrigin::Tag> fields{
        "BundleOrigin::Tag", {json::field("name", &BundleOrigin::Tag::name)}};
    return fields;
}

const VariantFields<BundleItem::Bookmark>& item_bookmark_fields() {
    static const VariantFields<BundleItem::Bookmark> fields{
        "BundleItem::Bookmark",
        {
            json::field("id", &BundleItem::Bookmark::id),
            json::field("use_note", &BundleItem::Bookmark::use_note),
        }};
    return fields;
}

const VariantFields<BundleItem::Feed>& item_feed_fields() {
    static const VariantFields<BundleItem::Feed> fields{
        "BundleItem::Feed", {json::field("uid", &BundleItem::Feed::uid)}};
    return fields;
}

// ---- Tagged records ----

const TaggedReader<ListCollection>& list_collection_reader() {
    static const TaggedReader<ListCollection> reader{
        "ListCollection",
        {
            tagged_data<ListCollection>("new", collection_new_fields()),
            tagged_data<ListCollection>("existing", collection_existing_fields()),
            tagged_unit<ListCollection, ListCollection::None>("none"),
        }};
    return reader;
}

const TaggedReader<BundleOrigin>& bundle_origin_reader() {
    static const TaggedReader<BundleOrigin> reader{
        "BundleOrigin",
        {
            tagged_data<BundleOrigin>("collection", origin_collection_fields()),
            tagged_data<BundleOrigin>("tag", origin_tag_fields()),
            tagged_unit<BundleOrigin, BundleOrigin::Links>("links"),
            tagged_unit<BundleOrigin, BundleOrigin::Feeds>("feeds"),
        }};
    return reader;
}

const TaggedReader<BundleItem>& bundle_item_reader() {
    static const TaggedReader<BundleItem> reader{
        "BundleItem",
        {
            tagged_data<BundleItem>("bookmark", item_bookmark_fields()),
            tagged_data<BundleItem>("feed", item_feed_fields()),
        }};
    return reader;
}

// ---- Plain records ----

const json::ChoiceReader<ExistingLinks>& existing_links_reader() {
    static const json::ChoiceReader<ExistingLinks> reader{"ExistingLinks",
                                                          {
                                                              {"leave", ExistingLinks::leave},
                                                              {"add_tags", ExistingLinks::add_tags},
                                                          }};
    return reader;
}

const json::RecordReader<ListImportOptions>& import_options_reader() {
    using O = ListImportOptions;
    static const json::RecordReader<O> reader{
        "ListImportOptions",
        {
            json::field("collection", &O::collection, &deserialize_ListCollection_from_value),
            json::field("to_inbox", &O::to_inbox),
            json::field("sections_as_tags", &O::sections_as_tags),
            json::field("existing_links", &O::existing_links,
                        &deserialize_ExistingLinks_from_value),
            json::field("follow_feeds", &O::follow_feeds),
            json::field("leave_out", &O::leave_out),
        }};
    return reader;
}

const json::RecordReader<BundleSection>& bundle_section_reader() {
    using S = BundleSection;
    static const json::RecordReader<S> reader{
        "BundleSection",
        {
            json::field("name", &S::name),
            json::field("origin", &S::origin, &deserialize_BundleOrigin_from_value),
            json::field("items", &S::items, json::list_of(&deserialize_BundleItem_from_value)),
        }};
    return reader;
}

const json::RecordReader<BundleModel>& bundle_model_reader() {
    using M = BundleModel;
    static const json::RecordReader<M> reader{
        "BundleModel",
        {
            json::field("title", &M::title),
            json::field("description", &M::description),
            json::field("author_name", &M::author_name),
            json::field("feeds_section", &M::feeds_section),
            json::field("links_word", &M::links_word),
            json::field("sections", &M::sections,
                        json::list_of(&deserialize_BundleSection_from_value)),
        }};
    return reader;
}

}  // namespace

json::ReadResult<ListImportOptions> deserialize_ListImportOptions_from_value(const Json& value) {
    return import_options_reader()(value);
}

json::ReadResult<ListCollection> deserialize_ListCollection_from_value(const Json& value) {
    return list_collection_reader()(value);
}

json::ReadResult<ExistingLinks> deserialize_ExistingLinks_from_value(const Json& value) {
    return existing_links_reader()(value);
}

json::ReadResult<BundleModel> deserialize_BundleModel_from_value(const Json& value) {
    return bundle_model_reader()(value);
}

json::ReadResult<BundleSection> deserialize_BundleSection_from_value(const Json& value) {
    return bundle_section_reader()(value);
}

json::ReadResult<BundleOrigin> deserialize_BundleOrigin_from_value(const Json& value) {
    return bundle_origin_reader()(value);
}

json::ReadResult<BundleItem> deserialize_BundleItem_from_value(const Json& value) {
    return bundle_item_reader()(value);
}

json::ReadResult<ListCollection::New> deserialize_ListCollection_New(const Json& value) {
    return collection_new_fields()(value);
}

json::ReadResult<ListCollection::Existing> deserialize_ListCollection_Existing(const Json& value) {
    return collection_existing_fields()(value);
}

json::ReadResult<BundleOrigin::Collection> deserialize_BundleOrigin_Collection(const Json& value) {
    return origin_collection_fields()(value);
}

json::ReadResult<BundleOrigin::Tag> deserialize_BundleOrigin_Tag(const Json& value) {
    return origin_tag_fields()(value);
}

json::ReadResult<BundleItem::Bookmark> deserialize_BundleItem_Bookmark(const Json& value) {
    return item_bookmark_fields()(value);
}

json::ReadResult<BundleItem::Feed> deserialize_BundleItem_Feed(const Json& value) {
    return item_feed_fields()(value);
}

json::ReadResult<BundleItemKind> read_BundleItem_kind(const Json& value) {
    auto index = NT_TRY(bundle_item_reader().read_tag(value));
    return index == 0 ? BundleItemKind::bookmark : BundleItemKind::feed;
}

TextResult<ListImportOptions> deserialize_ListImportOptions_command_arg(
    const json::CommandArgs& args) {
    return json::command_arg("import_list", args, "options", import_options_reader());
}

TextResult<BundleModel> deserialize_BundleModel_command_arg(const json::CommandArgs& args) {
    return json::command_arg("build_bundle_list", args, "model", bundle_model_reader());
}

}  // namespace nt::records
