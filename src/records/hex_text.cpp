#include "records/hex_text.hpp"

#include "core/text.hpp"

namespace nt::records {

std::string bytes_to_hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::vector<std::string> collection_path_names_from_top(
    std::span<const std::int64_t> chain,
    const std::unordered_map<std::int64_t, std::string>& names) {
    std::vector<std::string> out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (const auto found = names.find(*it); found != names.end())
            out.push_back(found->second);
    }
    return out;
}

bool is_folder_mark_value(std::string_view value) {
    static constexpr std::string_view word = "true";
    if (value.size() != word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

std::vector<std::string> bookmark_folder_path_names(std::span<const BookmarkFolder> path,
                                                    bool file_has_unfiled_top,
                                                    bool file_has_toolbar_top) {
    // Without an unfiled folder, a file with a toolbar folder puts every link under one of
    // the browser's root folders, so the top of each path goes whatever it is called.
    const bool drop_top = !file_has_unfiled_top && file_has_toolbar_top;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto& folder = path[i];
        if (file_has_unfiled_top && (folder.toolbar || folder.unfiled))
            continue;
        if (drop_top && i == 0)
            continue;
        const std::string_view name = trim_white_space(folder.name);
        if (!name.empty())
            out.emplace_back(name);
    }
    return out;
}

}  // namespace nt::records
