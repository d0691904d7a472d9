#pragma once

// Names in the messages of the browser extension (the message types and the fields of the
// hello, capture and search messages) and the reader of the search filter.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"

// Kept in a namespace of their own: the assistant tools have a different filter of the same
// name.
namespace nt::records::extension {

enum class MessageType : std::uint8_t { hello, capture, search, show, lookup };

// The value of "type"; another name is refused listing the five.
json::ReadResult<MessageType> message_type_from_name(std::string_view name);

// Field names are matched exactly; every other name is ignored with its value.
enum class HelloField : std::uint8_t { protocol, version, browser, ignored };
enum class CaptureField : std::uint8_t {
    protocol,
    version,
    browser,
    request_id,
    url,
    title,
    reading,
    ignored
};
enum class SearchField : std::uint8_t { protocol, query, filter, ignored };

HelloField hello_field_from_name(std::string_view name);
CaptureField capture_field_from_name(std::string_view name);
SearchField search_field_from_name(std::string_view name);

enum class FilterKind : std::uint8_t { All, Inbox, Favorites, Collection };

// Which bookmarks the extension's search looks in; a search without one looks in all.
struct Filter {
    FilterKind kind = FilterKind::All;
    std::int64_t collection_id = 0;  // Collection only
    friend bool operator==(const Filter&, const Filter&) = default;
};

// {"kind": "all"|"inbox"|"favorites"} or {"kind": "collection", "id": n}, other keys
// ignored; or by position ["collection", n], ["all"].
json::ReadResult<Filter> read_Filter(const nlohmann::json& value);

}  // namespace nt::records::extension
