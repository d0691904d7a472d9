#pragma once

// The argument records of the shareable-list commands: the options of a list import and
// the model of a list to build. The front end writes them; they are only ever read here.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"

namespace nt::records {

// The alternatives' members have no initializers (inside an enclosing class they would keep
// the variant from being default constructible): make them with {}.

// Which collection receives the links of an imported list; {"kind": ..., fields}.
struct ListCollection {
    struct New {
        std::string name;
        friend bool operator==(const New&, const New&) = default;
    };
    struct Existing {
        std::int64_t id;
        friend bool operator==(const Existing&, const Existing&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    std::variant<New, Existing, None> value;
    friend bool operator==(const ListCollection&, const ListCollection&) = default;
};

// What happens to links of the list that are already saved.
enum class ExistingLinks { leave, add_tags };

struct ListImportOptions {
    ListCollection collection;
    bool to_inbox = false;
    bool sections_as_tags = false;
    ExistingLinks existing_links = ExistingLinks::leave;
    std::vector<std::string> follow_feeds;
    std::vector<std::string> leave_out;
    friend bool operator==(const ListImportOptions&, const ListImportOptions&) = default;
};

// Where a section's entries were taken from; {"kind": ..., fields}.
struct BundleOrigin {
    struct Collection {
        std::int64_t id;
        friend bool operator==(const Collection&, const Collection&) = default;
    };
    struct Tag {
        std::string name;
        friend bool operator==(const Tag&, const Tag&) = default;
    };
    struct Links {
        friend bool operator==(const Links&, const Links&) = default;
    };
    struct Feeds {
        friend bool operator==(const Feeds&, const Feeds&) = default;
    };
    std::variant<Collection, Tag, Links, Feeds> value;
    friend bool operator==(const BundleOrigin&, const BundleOrigin&) = default;
};

// One entry of a section; {"kind": ..., fields}.
struct BundleItem {
    struct Bookmark {
        std::int64_t id;
        // The bookmark's note, when it has one, stands in for its description.
        bool use_note;
        friend bool operator==(const Bookmark&, const Bookmark&) = default;
    };
    struct Feed {
        std::string uid;
        friend bool operator==(const Feed&, const Feed&) = default;
    };
    std::variant<Bookmark, Feed> value;
    friend bool operator==(const BundleItem&, const BundleItem&) = default;
};

enum class BundleItemKind { bookmark, feed };

struct BundleSection {
    std::string name;
    BundleOrigin origin;
    std::vector<BundleItem> items;
    friend bool operator==(const BundleSection&, const BundleSection&) = default;
};

struct BundleModel {
    std::string title;
    std::string description;
    std::string author_name;
    std::string feeds_section;
    // Tells a section of links apart when its name equals the feeds section's name.
    std::string links_word;
    std::vector<BundleSection> sections;
    friend bool operator==(const BundleModel&, const BundleModel&) = default;
};

// ---- Readers: each takes an object (by key) or an array (by position) ----

json::ReadResult<ListImportOptions> deserialize_ListImportOptions_from_value(
    const nlohmann::json& value);
// The tagged records also come as an array whose first element is the tag.
json::ReadResult<ListCollection> deserialize_ListCollection_from_value(const nlohmann::json& value);
json::ReadResult<ExistingLinks> deserialize_ExistingLinks_from_value(const nlohmann::json& value);
json::ReadResult<BundleModel> deserialize_BundleModel_from_value(const nlohmann::json& value);
json::ReadResult<BundleSection> deserialize_BundleSection_from_value(const nlohmann::json& value);
json::ReadResult<BundleOrigin> deserialize_BundleOrigin_from_value(const nlohmann::json& value);
json::ReadResult<BundleItem> deserialize_BundleItem_from_value(const nlohmann::json& value);

// The fields of one alternative, from the tagged object itself (the tag is skipped like any
// unknown key) or from an array of the fields that follow the tag.
json::ReadResult<ListCollection::New> deserialize_ListCollection_New(const nlohmann::json& value);
json::ReadResult<ListCollection::Existing> deserialize_ListCollection_Existing(
    const nlohmann::json& value);
json::ReadResult<BundleOrigin::Collection> deserialize_BundleOrigin_Collection(
    const nlohmann::json& value);
json::ReadResult<BundleOrigin::Tag> deserialize_BundleOrigin_Tag(const nlohmann::json& value);
json::ReadResult<BundleItem::Bookmark> deserialize_BundleItem_Bookmark(const nlohmann::json& value);
json::ReadResult<BundleItem::Feed> deserialize_BundleItem_Feed(const nlohmann::json& value);
// The tag of a BundleItem: only the strings "bookmark" and "feed".
json::ReadResult<BundleItemKind> read_BundleItem_kind(const nlohmann::json& value);

// ---- Command arguments; the error is the whole invalid-args text ----

// `options` of import_list.
TextResult<ListImportOptions> deserialize_ListImportOptions_command_arg(
    const json::CommandArgs& args);
// `model` of build_bundle_list.
TextResult<BundleModel> deserialize_BundleModel_command_arg(const json::CommandArgs& args);

}  // namespace nt::records
