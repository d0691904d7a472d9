#include "store/collection_moves.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "store/position_keys.hpp"

namespace nt::store {

namespace {

using Kind = CollectionError::Kind;
namespace pk = position_keys;

std::unexpected<CollectionError> fail(Kind kind) {
    return std::unexpected(CollectionError::of(kind));
}

struct Sibling {
    std::int64_t id = 0;
    std::optional<std::string> key;
};

// The children of `parent` (top level for none) in display order.
db::DbResult<std::vector<Sibling>> read_siblings(db::Connection& connection,
                                                 std::optional<std::int64_t> parent,
                                                 bool null_means_top_level) {
    const std::string_view sql =
        null_means_top_level
            ? "SELECT id, position_key FROM collections WHERE parent_id IS ?1 ORDER BY "
              "position_key IS NULL, position_key, nt_sort_key(name), id"
            : "SELECT id, position_key FROM collections WHERE parent_id = ?1 ORDER BY "
              "position_key IS NULL, position_key, nt_sort_key(name), id";
    auto st = NT_TRY(connection.prepare(sql));
    NT_TRY(st.bind_all(parent));
    return st.query_all([](const db::Row& row) -> db::DbResult<Sibling> {
        auto id = NT_TRY(row.get<std::int64_t>(0));
        auto key = NT_TRY(row.get<std::optional<std::string>>(1));
        return Sibling{id, std::move(key)};
    });
}

std::vector<std::optional<std::string>> keys_of(const std::vector<Sibling>& list) {
    std::vector<std::optional<std::string>> keys;
    keys.reserve(list.size());
    for (const auto& s : list)
        keys.push_back(s.key);
    return keys;
}

db::DbResult<void> set_key(db::Connection& connection, std::int64_t id, const std::string& key) {
    NT_TRY(connection.execute("UPDATE collections SET position_key = ?1 WHERE id = ?2", key, id));
    return {};
}

}  // namespace

bool next_valid_position_key(std::span<const std::optional<std::string>> keys) {
    return std::any_of(keys.begin(), keys.end(), [](const std::optional<std::string>& k) {
        return k && pk::is_valid_key(*k);
    });
}

std::optional<std::string> max_position_key_below(std::span<const std::string> keys,
                                                  std::string_view bound) {
    std::optional<std::string> best;
    for (const auto& k : keys) {
        if (k < bound && (!best || k >= *best))
            best = k;
    }
    return best;
}

std::optional<std::string> min_position_key_above(std::span<const std::string> keys,
                                                  std::string_view bound) {
    std::optional<std::string> best;
    for (const auto& k : keys) {
        if (k > bound && (!best || k < *best))
            best = k;
    }
    return best;
}

CollectionResult<void> move_collection_in_tree(db::Connection& connection, std::int64_t id,
                                               std::optional<std::int64_t> parent,
                                               std::optional<std::int64_t> before) {
    auto tx = NT_TRY_MAP(db::Transaction::begin(connection), CollectionError::from_database);
    auto map = NT_TRY_MAP(load_parent_map(connection), CollectionError::from_database);
    if (!map.contains(id))
        return fail(Kind::NotFound);
    int parent_depth = 0;
    if (parent) {
        if (!map.contains(*parent))
            return fail(Kind::NotFound);
        if (is_in_collection_ancestor_chain(map, id, *parent))
            return fail(Kind::InsideItself);
        parent_depth = collection_depth(map, *parent);
    }
    // A subtree that already reaches too deep (from outside data) may still move, as long
    // as it ends no deeper than it is now.
    const int height = collection_subtree_height(map, id);
    const int depth = collection_depth(map, id);
    if (parent_depth + height > MAX_COLLECTION_DEPTH && parent_depth + height > depth + height - 1)
        return fail(Kind::TooDeep);

    auto siblings =
        NT_TRY_MAP(read_siblings(connection, parent, true), CollectionError::from_database);
    std::optional<std::size_t> old_index;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i].id == id) {
            old_index = i;
            siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }

    std::size_t target = siblings.size();
    if (before) {
        const auto at = std::find_if(siblings.begin(), siblings.end(),
                                     [&](const Sibling& s) { return s.id == *before; });
        if (at == siblings.end())
            return fail(Kind::BeforeElsewhere);
        target = static_cast<std::size_t>(at - siblings.begin());
    }
    if (old_index && *old_index == target)
        return {};

    std::optional<std::string> lower;
    if (target > 0)
        lower = siblings[target - 1].key;
    std::optional<std::string> upper;
    if (target < siblings.size())
        upper = siblings[target].key;
    const bool lower_fits = target == 0 || (lower && pk::is_valid_key(*lower));
    const bool upper_fits = !upper || (pk::is_valid_key(*upper) && (!lower || *upper > *lower));
    if (lower_fits && upper_fits) {
        const std::string key = pk::key_between(lower, upper);
        NT_TRY_MAP(connection.execute(
                       "UPDATE collections SET parent_id = ?1, position_key = ?2 WHERE id = ?3",
                       parent, key, id),
                   CollectionError::from_database);
    } else {
        NT_TRY_MAP(
            connection.execute("UPDATE collections SET parent_id = ?1 WHERE id = ?2", parent, id),
            CollectionError::from_database);
        siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(target),
                        Sibling{id, std::nullopt});
        for (const auto& [index, key] : pk::repair_keys(keys_of(siblings))) {
            NT_TRY_MAP(set_key(connection, siblings[index].id, key),
                       CollectionError::from_database);
        }
    }
    NT_TRY_MAP(db::commit_library_transaction(std::move(tx)), CollectionError::from_database);
    return {};
}

db::DbResult<void> delete_collection_lift_children(db::Connection& connection, std::int64_t id) {
    auto tx = NT_TRY(db::Transaction::begin(connection));
    const std::string now = now_timestamp_text();

    struct Place {
        std::optional<std::int64_t> parent;
        std::optional<std::string> key;
    };
    auto st =
        NT_TRY(connection.prepare("SELECT parent_id, position_key FROM collections WHERE id = ?1"));
    NT_TRY(st.bind_all(id));
    auto place = NT_TRY(st.query_optional([](const db::Row& row) -> db::DbResult<Place> {
        auto parent = NT_TRY(row.get<std::optional<std::int64_t>>(0));
        auto key = NT_TRY(row.get<std::optional<std::string>>(1));
        return Place{parent, std::move(key)};
    }));

    if (place) {
        const Place& own = *place;
        auto children = NT_TRY(read_siblings(connection, id, false));
        std::vector<std::optional<std::string>> child_keys(children.size());
        if (children.empty()) {
            // nothing to lift
        } else if (own.key && pk::is_valid_key(*own.key)) {
            auto sib = NT_TRY(connection.prepare(
                "SELECT position_key FROM collections WHERE parent_id IS ?1 AND id <> ?2 AND "
                "position_key IS NOT NULL"));
            NT_TRY(sib.bind_all(own.parent, id));
            auto keys =
                NT_TRY(sib.query_all([](const db::Row& row) { return row.get<std::string>(0); }));
            const auto low = max_position_key_below(keys, *own.key);
            const auto high = min_position_key_above(keys, *own.key);
            auto fresh = pk::n_keys_between(low, high, children.size());
            for (std::size_t i = 0; i < fresh.size(); ++i)
                child_keys[i] = std::move(fresh[i]);
        } else if (next_valid_position_key(keys_of(children))) {
            auto siblings = NT_TRY(read_siblings(connection, own.parent, true));
            // The deleted collection's entry is replaced by its children, unkeyed, so that
            // the repair gives them keys at its place.
            auto at = std::find_if(siblings.begin(), siblings.end(),
                                   [&](const Sibling& s) { return s.id == id; });
            std::size_t first_child = static_cast<std::size_t>(at - siblings.begin());
            if (at != siblings.end())
                at = siblings.erase(at);
            std::vector<Sibling> lifted;
            for (const auto& c : children)
                lifted.push_back(Sibling{c.id, std::nullopt});
            siblings.insert(at, lifted.begin(), lifted.end());
            const std::size_t end_child = first_child + lifted.size();
            for (const auto& [index, key] : pk::repair_keys(keys_of(siblings))) {
                if (index >= first_child && index < end_child) {
                    child_keys[index - first_child] = key;
                } else {
                    NT_TRY(set_key(connection, siblings[index].id, key));
                }
            }
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            NT_TRY(connection.execute(
                "UPDATE collections SET parent_id = ?1, position_key = ?2 WHERE id = ?3",
                own.parent, child_keys[i], children[i].id));
        }
    }

    NT_TRY(
        connection.execute("UPDATE bookmarks SET collection_id=NULL,revision=revision+1,"
                           "updated_at=?1 WHERE collection_id=?2",
                           now, id));
    NT_TRY(connection.execute(
        "INSERT OR REPLACE INTO tombstones (uid, kind, deleted_at, purged_at) SELECT uid, "
        "'collection', ?1, ?1 FROM collections WHERE id = ?2",
        now, id));
    NT_TRY(connection.execute("DELETE FROM collections WHERE id = ?1", id));
    return db::commit_library_transaction(std::move(tx));
}

}  // namespace nt::store
