/*
 * Turns JSON from the pipe and from commands into typed records, and the two enums into their wire
 * names and back. Each reader is a constant table built on first use inside its function, so the
 * order of static initialization across sources does not matter, and the deserialize functions
 * only hand their value to it. The integers of the tool records pass through as_whole_number
 * before the integer reader sees them. The tables add no limits of their own: the tag length rule
 * is a separate call.
 */
#include "mcp_tools/tool_args.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace nt::mcp_tools {

namespace {

using json::UnknownKeys;

// One table serves both directions: calling the reader turns a name into a level, and name_of
// turns a level into its name. Changing a text here also changes what access_from_name accepts and
// what serialize_Access writes.
const json::ChoiceReader<Access>& access_reader() {
    static const json::ChoiceReader<Access> reader{"Access",
                                                   {
                                                       {"off", Access::off},
                                                       {"read", Access::read},
                                                       {"read_and_add", Access::read_and_add},
                                                   }};
    return reader;
}

// These texts must stay equal to the filter values published in the schema in tool_specs.cpp, or
// an assistant that follows the schema would be refused.
const json::ChoiceReader<Filter>& filter_reader() {
    static const json::ChoiceReader<Filter> reader{"Filter",
                                                   {
                                                       {"all", Filter::all},
                                                       {"inbox", Filter::inbox},
                                                       {"favorites", Filter::favorites},
                                                       {"reading", Filter::reading},
                                                   }};
    return reader;
}

// The schemas ask for integers, and JSON has only numbers: an assistant that writes 1.0 or
// 1e2 means the integer, so a number without a fraction is read as that integer. Anything
// else goes to the integer reader unchanged and is refused with its own words.
nlohmann::json as_whole_number(const nlohmann::json& v) {
    // Integers pass untouched, and so does a string such as "5".
    if (!v.is_number_float())
        return v;
    const double d = v.get<double>();
    // 1.5 truncates to 1, differs, and is handed back as it came. NaN leaves here too, being
    // unequal to itself; infinity does not, and falls through both range checks below.
    if (std::trunc(d) != d)
        return v;
    // Converting a double outside the target's range is undefined, so the bounds come before the
    // cast. -2^63 is itself an int64 and is included; 2^63 is one past the largest and is not.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);
    // Whole numbers from 2^63 to just below 2^64 fit only the unsigned type: 1e19 ends up here.
    // The test for d >= 0 keeps out values below -2^63, which failed the first range as well.
    if (d >= 0 && d < 18446744073709551616.0)
        return static_cast<std::uint64_t>(d);
    // 1e20 and the infinities stay floating point.
    return v;
}

json::ReadResult<std::int64_t> read_whole_i64(const nlohmann::json& v) {
    return json::read_i64(as_whole_number(v));
}

// 100.0 becomes a signed JSON integer, while the parser stores a plain 100 as unsigned, so
// read_u32 meets both forms. Sign and 32-bit range are left to it.
json::ReadResult<std::uint32_t> read_whole_u32(const nlohmann::json& v) {
    return json::read_u32(as_whole_number(v));
}

// Copies the whole value to the heap, so the message does not depend on the parsed document it
// came from. A null that is present gives a pointer to a null value, not an empty pointer;
// Message::arguments makes the two look alike.
json::ReadResult<std::shared_ptr<const nlohmann::json>> read_any_value(const nlohmann::json& v) {
    return std::make_shared<const nlohmann::json>(v);
}

// The rows stand in the order of the array form, so moving one changes how arrays are read.
// protocol does not go through as_whole_number, unlike the integers of the tool records.
const json::RecordReader<Message>& message_reader() {
    static const json::RecordReader<Message> reader{
        "Message",
        {
            json::defaulted_field("protocol", &Message::protocol),
            json::defaulted_field("client", &Message::client),
            json::defaulted_field("tool", &Message::tool),
            json::defaulted_field("arguments", &Message::arguments_value, &read_any_value),
        }};
    return reader;
}

// filter is a plain value, not an optional one: leaving the key out keeps Filter::all, but null
// does not stand for a missing key as it does for collection_id and limit.
const json::RecordReader<SearchArgs>& search_args_reader() {
    static const json::RecordReader<SearchArgs> reader{
        "SearchArgs",
        {
            json::defaulted_field("query", &SearchArgs::query),
            json::defaulted_field("collection_id", &SearchArgs::collection_id,
                                  json::optional_of(&read_whole_i64)),
            json::defaulted_field("collection", &SearchArgs::collection),
            json::defaulted_field("tag", &SearchArgs::tag),
            json::defaulted_field("filter", &SearchArgs::filter, filter_reader()),
            json::defaulted_field("limit", &SearchArgs::limit, json::optional_of(&read_whole_u32)),
            json::defaulted_field("cursor", &SearchArgs::cursor),
        },
        UnknownKeys::refuse};
    return reader;
}

const json::RecordReader<IdArgs>& id_args_reader() {
    static const json::RecordReader<IdArgs> reader{
        "IdArgs", {json::field("id", &IdArgs::id, &read_whole_i64)}, UnknownKeys::refuse};
    return reader;
}

const json::RecordReader<NoArgs>& no_args_reader() {
    static const json::RecordReader<NoArgs> reader{"NoArgs", {}, UnknownKeys::refuse};
    return reader;
}

const json::RecordReader<AddArgs>& add_args_reader() {
    static const json::RecordReader<AddArgs> reader{
        "AddArgs",
        {
            json::field("url", &AddArgs::url),
            json::defaulted_field("title", &AddArgs::title),
        },
        UnknownKeys::refuse};
    return reader;
}

// This table adds no rule on the number or length of tags; any_tag_longer_than_60_chars has to be
// called on the tags once they are read.
const json::RecordReader<TagArgs>& tag_args_reader() {
    static const json::RecordReader<TagArgs> reader{"TagArgs",
                                                    {
                                                        json::field("id", &TagArgs::id, &read_whole_i64),
                                                        json::field("tags", &TagArgs::tags),
                                                    },
                                                    UnknownKeys::refuse};
    return reader;
}

// Naming both targets is not refused here: both reach the record, and the caller has to choose.
const json::RecordReader<MoveArgs>& move_args_reader() {
    static const json::RecordReader<MoveArgs> reader{
        "MoveArgs",
        {
            json::field("id", &MoveArgs::id, &read_whole_i64),
            json::defaulted_field("collection_id", &MoveArgs::collection_id,
                                  json::optional_of(&read_whole_i64)),
            json::defaulted_field("collection", &MoveArgs::collection),
        },
        UnknownKeys::refuse};
    return reader;
}

// favorite is required although the record starts at false; otherwise a call that forgot it would
// read as a request to take the star off.
const json::RecordReader<FavoriteArgs>& favorite_args_reader() {
    static const json::RecordReader<FavoriteArgs> reader{
        "FavoriteArgs",
        {
            json::field("id", &FavoriteArgs::id, &read_whole_i64),
            json::field("favorite", &FavoriteArgs::favorite),
        },
        UnknownKeys::refuse};
    return reader;
}

}  // namespace

// ---- Access ----------------------------------------------------------------------------

std::string_view access_name(Access access) {
    return access_reader().name_of(access);
}

// Compares with each level's name in turn. A new level must join this list as well as the reader's
// table, or its name would be read from JSON yet be unknown here.
std::optional<Access> access_from_name(std::string_view name) {
    for (const Access a : {Access::off, Access::read, Access::read_and_add})
        if (access_name(a) == name)
            return a;
    return std::nullopt;
}

json::ReadResult<Access> deserialize_Access_from_value(const nlohmann::json& value) {
    return access_reader()(value);
}

void serialize_Access(Access access, json::JsonWriter& writer) {
    writer.string(access_name(access));
}

TextResult<Access> deserialize_set_mcp_access_arg(const json::CommandArgs& args) {
    return json::command_arg("set_mcp_access", args, "access", access_reader());
}

// ---- The pipe message ------------------------------------------------------------------

const nlohmann::json& Message::arguments() const {
    // The static gives the returned reference something that outlives the call. In the other case
    // the reference is good only while something still holds arguments_value.
    static const nlohmann::json null_value;
    return arguments_value ? *arguments_value : null_value;
}

// Reads only the envelope: the arguments stay raw JSON, because the record they must fit depends
// on the tool.
json::ReadResult<Message> deserialize_Message_from_value(const nlohmann::json& value) {
    return message_reader()(value);
}

// ---- Tool arguments --------------------------------------------------------------------

std::string_view filter_name(Filter filter) {
    return filter_reader().name_of(filter);
}

json::ReadResult<Filter> deserialize_Filter_from_value(const nlohmann::json& value) {
    return filter_reader()(value);
}

json::ReadResult<SearchArgs> deserialize_SearchArgs_from_value(const nlohmann::json& value) {
    return search_args_reader()(value);
}

json::ReadResult<IdArgs> deserialize_IdArgs_from_value(const nlohmann::json& value) {
    return id_args_reader()(value);
}

json::ReadResult<NoArgs> deserialize_NoArgs_from_value(const nlohmann::json& value) {
    return no_args_reader()(value);
}

json::ReadResult<AddArgs> deserialize_AddArgs_from_value(const nlohmann::json& value) {
    return add_args_reader()(value);
}

json::ReadResult<TagArgs> deserialize_TagArgs_from_value(const nlohmann::json& value) {
    return tag_args_reader()(value);
}

json::ReadResult<MoveArgs> deserialize_MoveArgs_from_value(const nlohmann::json& value) {
    return move_args_reader()(value);
}

json::ReadResult<FavoriteArgs> deserialize_FavoriteArgs_from_value(const nlohmann::json& value) {
    return favorite_args_reader()(value);
}

// Exactly 60 characters pass and 61 do not. Sixty "é", each one scalar value, take 120 bytes in
// UTF-8 and still pass.
bool any_tag_longer_than_60_chars(std::span<const std::string> tags) {
    return std::ranges::any_of(tags, [](const std::string& tag) { return count_chars(tag) > 60; });
}

}  // namespace nt::mcp_tools
