#include "records/collection_records.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/result.hpp"
#include "core/utf8.hpp"

namespace nt::records {

namespace {

using store::CollectionError;
using store::CollectionPatch;
using Kind = CollectionError::Kind;

const json::AdjacentChoiceReader<CollectionPatch>& collection_patch_reader() {
    static const json::AdjacentChoiceReader<CollectionPatch> reader{
        "CollectionPatch",
        "action",
        "id",
        {
            json::unit_choice("keep", CollectionPatch{CollectionPatch::Action::keep, 0}),
            json::unit_choice("clear", CollectionPatch{CollectionPatch::Action::clear, 0}),
            json::AdjacentChoice<CollectionPatch>{
                "set",
                true,
                [](const nlohmann::json& v) -> json::ReadResult<CollectionPatch> {
                    auto id = NT_TRY(json::read_i64(v));
                    return CollectionPatch{CollectionPatch::Action::set, id};
                },
                {}},
        }};
    return reader;
}

// The choices without data are declared as Keep and Clear; refusals name them that way
// even though the written names are lower case.
void use_declared_spelling(json::ReadError& error) {
    static constexpr std::pair<std::string_view, std::string_view> spellings[] = {
        {"unit variant CollectionPatch::keep", "unit variant CollectionPatch::Keep"},
        {"unit variant CollectionPatch::clear", "unit variant CollectionPatch::Clear"},
    };
    for (const auto& [written, declared] : spellings) {
        if (error.message.ends_with(written)) {
            error.message.replace(error.message.size() - written.size(), written.size(), declared);
            return;
        }
    }
}

const json::RecordReader<store::StarterLink>& starter_link_reader() {
    static const json::RecordReader<store::StarterLink> reader{
        "StarterLink",
        {
            json::field("url", &store::StarterLink::url),
            json::field("title", &store::StarterLink::title),
            json::field("description", &store::StarterLink::description),
        }};
    return reader;
}

}  // namespace

void serialize_Collection(const store::Collection& c, json::JsonWriter& w) {
    w.begin_object();
    w.key("id").integer(c.id);
    w.key("name").string(c.name);
    w.key("color").optional_string(c.color);
    w.key("icon").optional_string(c.icon);
    w.key("count").optional_integer(c.count);
    w.key("created_at").string(c.created_at);
    if (c.position)
        w.key("position").integer(*c.position);
    w.key("parent_id").optional_integer(c.parent_id);
    w.end_object();
}

void serialize_Collection_list(std::span<const store::Collection> collections,
                               json::JsonWriter& w) {
    w.begin_array();
    for (const auto& c : collections)
        serialize_Collection(c, w);
    w.end_array();
}

std::string respond_create_collection(const store::Collection& collection) {
    json::JsonWriter w;
    serialize_Collection(collection, w);
    return w.take();
}

std::string respond_collection_list(std::span<const store::Collection> collections) {
    json::JsonWriter w;
    serialize_Collection_list(collections, w);
    return w.take();
}

std::string respond_starter_library(std::span<const store::Collection> collections,
                                    std::span<const std::string> link_records) {
    json::JsonWriter w;
    w.begin_object();
    w.key("collections");
    serialize_Collection_list(collections, w);
    w.key("links").begin_array();
    for (const auto& link : link_records)
        w.raw_value(link);
    w.end_array();
    w.end_object();
    return w.take();
}

std::string fmt_collection_error(const store::CollectionError& error) {
    return store::collection_error_message(error);
}

CommandError collection_error_to_command_error(const store::CollectionError& error) {
    std::string message = fmt_collection_error(error);
    switch (error.kind) {
        case Kind::Database:
            return database_error_to_command_error(error.database);
        case Kind::NotFound:
            return CommandError{std::move(message), ErrorCode::not_found, std::nullopt};
        case Kind::InsideItself:
            return command_error_with_reason(ErrorCode::invalid_request,
                                             ErrorReason::collection_inside_itself, message);
        case Kind::TooDeep:
            return command_error_with_reason(ErrorCode::invalid_request,
                                             ErrorReason::collection_too_deep, message);
        case Kind::BeforeElsewhere:
        case Kind::BadStyle:
            return invalid_request_error(std::move(message));
        case Kind::EmptyName:
            return command_error_with_reason(ErrorCode::invalid_request,
                                             ErrorReason::empty_collection_name, message);
        case Kind::NameTaken:
            return command_error_with_reason(ErrorCode::conflict,
                                             ErrorReason::collection_name_taken, message);
    }
    return internal_error(std::move(message));
}

json::ReadResult<store::CollectionPatch> deserialize_CollectionPatch_from_value(
    const nlohmann::json& value) {
    auto patch = collection_patch_reader()(value);
    if (!patch)
        use_declared_spelling(patch.error());
    return patch;
}

json::ReadResult<store::StarterLink> deserialize_StarterLink_from_value(
    const nlohmann::json& value) {
    return starter_link_reader()(value);
}

TextResult<std::vector<store::StarterLink>> deserialize_StarterLink_list_arg(
    const json::CommandArgs& args) {
    return json::command_arg("create_starter_library", args, "links",
                             json::list_of(&deserialize_StarterLink_from_value));
}

std::string join_csv_row(char32_t separator, std::vector<std::string> fields) {
    std::string sep;
    utf8::append_scalar(sep, separator);
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += sep;
        out += fields[i];
    }
    out += "\r\n";
    return out;
}

}  // namespace nt::records
