#pragma once

// A list file built from the person's bundle: collections, tags, loose links and followed
// feeds, each group a section, every text and link through the list rules, repeats
// dropped, entries that no longer exist counted. Building never changes the library.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "records/list_import_records.hpp"
#include "records/list_outcome_records.hpp"

namespace nt::lists {

// A followed feed as the builder needs it.
struct BundleFeed {
    std::string uid;
    std::string link;
    std::optional<std::string> title;
    std::optional<std::string> site;
};

// Trimmed, lower-cased, a-z and 0-9 kept, every other run one '-', at most 64 characters, no
// '-' at the end. Empty when nothing is left; otherwise always a valid list id.
std::string list_slug(std::string_view text);

// The caller holds the library lock; `language` is the sort-language setting as stored.
db::DbResult<records::BundleListText> build_list_bundle(db::Connection& c, const records::BundleModel& model,
                                                        std::span<const BundleFeed> feeds,
                                                        std::string_view generator, std::string_view language,
                                                        std::string_view date);

}  // namespace nt::lists
