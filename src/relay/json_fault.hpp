#pragma once

// Where and why a text is not one JSON value, worded for the extension's developers as the
// browser host reports it: "EOF while parsing a value at line 1 column 0".

#include <optional>
#include <string>
#include <string_view>

namespace nt::relay {

// None when the text is one JSON value (white space around it allowed), nested at most 128
// deep, with valid UTF-8 and escapes.
std::optional<std::string> describe_json_fault(std::string_view text);

}  // namespace nt::relay
