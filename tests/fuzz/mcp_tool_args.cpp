// The assistant tools' argument readers and the assistant `Message` reader: the first byte
// chooses the reader (one of the seven records, or the message), the rest is JSON text. An
// object a record accepts names only that record's keys, a whole number written as a float
// is read as exactly that integer, and an accepted message keeps its arguments exactly as
// given.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "fuzz_target.hpp"
#include "mcp_tools/tool_args.hpp"

namespace {

using namespace nt::mcp_tools;

template <typename T>
void record(nt::json::ReadResult<T> (*reader)(const nlohmann::json&), const nlohmann::json& value,
            std::initializer_list<std::string_view> keys) {
    const auto read = reader(value);
    if (!read) {
        NT_FUZZ_CHECK(!read.error().message.empty());
        return;
    }
    NT_FUZZ_CHECK(value.is_object() || value.is_array());
    if (value.is_object())
        for (const auto& [key, v] : value.items()) {
            bool known = false;
            for (std::string_view k : keys)
                known = known || k == key;
            NT_FUZZ_CHECK(known);
        }
    if (value.is_array())
        NT_FUZZ_CHECK(value.size() <= keys.size());
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    auto value = nt::json::parse_json(nt::fuzz::as_text(data + 1, size - 1));
    if (!value)
        return;
    switch (data[0] % 8) {
    case 0:
        return record(&deserialize_SearchArgs_from_value, *value,
                      {"query", "collection_id", "collection", "tag", "filter", "limit", "cursor"});
    case 1: {
        record(&deserialize_IdArgs_from_value, *value, {"id"});
        // A number written with a fraction part of zero is read as that integer, exactly.
        const auto read = deserialize_IdArgs_from_value(*value);
        if (read && value->is_object() && value->at("id").is_number_float())
            NT_FUZZ_CHECK(static_cast<double>(read->id) == value->at("id").get<double>());
        return;
    }
    case 2:
        return record(&deserialize_NoArgs_from_value, *value, {});
    case 3:
        return record(&deserialize_AddArgs_from_value, *value, {"url", "title"});
    case 4:
        return record(&deserialize_TagArgs_from_value, *value, {"id", "tags"});
    case 5:
        return record(&deserialize_MoveArgs_from_value, *value, {"id", "collection_id", "collection"});
    case 6:
        return record(&deserialize_FavoriteArgs_from_value, *value, {"id", "favorite"});
    default: {
        const auto message = deserialize_Message_from_value(*value);
        if (!message)
            return;
        if (value->is_object()) {
            const auto given = value->find("arguments");
            NT_FUZZ_CHECK(message->arguments() == (given == value->end() ? nlohmann::json() : *given));
        }
        return;
    }
    }
}
