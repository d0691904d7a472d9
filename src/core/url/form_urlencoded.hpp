#pragma once

// application/x-www-form-urlencoded: the name=value&... form of query strings and form
// bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nt::url {

using FormPair = std::pair<std::string, std::string>;

// Splits `bytes` at "&" (empty pieces skipped) and each piece at its first "=", reads "+" as
// a space, decodes percent escapes and replaces invalid UTF-8 by U+FFFD.
std::vector<FormPair> form_urlencoded_parse(std::string_view bytes);

// Appends `bytes` with ASCII alphanumerics and "*-._" kept, a space written "+" and every
// other byte as "%" and two upper-case hex digits.
void form_urlencoded_byte_serialize(std::string_view bytes, std::string& out);

// "name=value" for every pair, joined by "&"; the "=" is written for empty values too.
std::string form_urlencoded_serialize(const std::vector<FormPair>& pairs);

}  // namespace nt::url
