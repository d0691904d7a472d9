#pragma once

// The names a list file is offered under in the save dialog. Files travel to other
// systems, so the names that Windows keeps for its devices are avoided too.

#include <string>
#include <string_view>

namespace nt::lists {

// From a name the person's title gave: ".ntac" dropped and added again once, invisible and
// forbidden characters removed, at most 64 characters, no final dots or spaces, "list"
// when nothing is left, and "-list" after a device name.
std::string list_file_name_from_name(std::string_view name);

// list_slug of the id (or "list") and ".ntac".
std::string list_file_name_from_id(std::string_view id);

}  // namespace nt::lists
