#pragma once

// Small text producers for other records: digests as hexadecimal text, and the collection
// paths that library lookups and the browser bookmark import show.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nt::records {

// Two lower-case hexadecimal digits per byte, nothing between them.
std::string bytes_to_hex_text(std::span<const std::uint8_t> bytes);

// The names of a chain (the collection itself first, its top-level ancestor last) from the
// top down; ids without a name are skipped.
std::vector<std::string> collection_path_names_from_top(
    std::span<const std::int64_t> chain,
    const std::unordered_map<std::int64_t, std::string>& names);

// One folder enclosing a link of a browser bookmark file.
struct BookmarkFolder {
    std::string name;
    bool toolbar = false;
    bool unfiled = false;
};

// Whether a folder heading's mark attribute ("personal_toolbar_folder",
// "unfiled_bookmarks_folder") holds the value that sets the mark: "true" in any ASCII case.
bool is_folder_mark_value(std::string_view value);

// The collection names under which a link is filed, from its folder path (top-level folder
// first). When the file has an unfiled top-level folder, every toolbar or unfiled folder is
// left out; otherwise, when it has a toolbar top-level folder, the top-level folder of the
// path is. Names are trimmed of white space, and folders with nothing left are left out.
std::vector<std::string> bookmark_folder_path_names(std::span<const BookmarkFolder> path,
                                                    bool file_has_unfiled_top,
                                                    bool file_has_toolbar_top);

}  // namespace nt::records
