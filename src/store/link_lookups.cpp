#include "store/link_lookups.hpp"

#include "core/result.hpp"

namespace nt::store {

db::DbResult<std::vector<LinkEntry>> look_up_links_in_library(db::Statement& statement,
                                                               std::span<const std::string_view> links) {
    std::vector<LinkEntry> entries;
    entries.reserve(links.size());
    for (const std::string_view url : links) {
        NT_TRY(statement.bind_all(url));
        auto found = NT_TRY(statement.query_optional([](const db::Row& row) -> db::DbResult<LinkEntry> {
            LinkEntry entry;
            entry.saved = true;
            entry.in_trash = NT_TRY(row.get<std::int64_t>(0)) != 0;
            entry.collection_id = NT_TRY(row.get<std::optional<std::int64_t>>(1));
            return entry;
        }));
        entries.push_back(found.value_or(LinkEntry{}));
    }
    return entries;
}

}  // namespace nt::store
