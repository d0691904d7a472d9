/*
 * Checks, stores and reads the tree of collections: style and name rules first, then pure
 * functions over an id-to-parent map, then the SQL operations built on both. Rules that SQL does
 * not express here, such as Unicode name comparison and nesting depth, are tested by loading rows
 * and working on them in memory. Create and rename put the name test and the write in one
 * transaction, which takes effect only through the commit at their end. The tree functions and the
 * listing accept damaged parent links: loops, self-parents and parents that do not exist still end
 * in a finite result.
 */
#include "store/collections.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "core/utf8.hpp"
#include "store/position_keys.hpp"

namespace nt::store {

namespace {

using Kind = CollectionError::Kind;

// For the kinds that carry no database error; its field stays default-constructed.
std::unexpected<CollectionError> fail(Kind kind) {
    return std::unexpected(CollectionError::of(kind));
}

// Matched exactly, including case, so "Green" is refused. Collections store this text itself, not
// an index, so changing an entry leaves stored rows holding a value that the check no longer
// accepts.
constexpr std::array<std::string_view, 5> k_colours = {"terracotta", "green", "ochre", "blue",
                                                       "lilac"};

constexpr std::array<std::string_view, 40> k_icons = {
    "folder",    "code",           "palette",       "book-open",     "briefcase", "house",
    "heart",     "star",           "bookmark",      "music",         "film",      "camera",
    "gamepad-2", "plane",          "map-pin",       "shopping-cart", "utensils",  "coffee",
    "dumbbell",  "graduation-cap", "flask-conical", "cpu",           "wrench",    "newspaper",
    "globe",     "lightbulb",      "pen-tool",      "rocket",        "leaf",      "paw-print",
    "car",       "wallet",         "chart-line",    "calendar",      "users",     "gift",
    "bot",       "terminal",       "cloud",         "sun",
};

// Counted in UTF-8 bytes, not characters. Two four-byte emoji with a three-byte joiner between
// them take 11 bytes and fit; three emoji with two joiners take 18 and do not.
constexpr std::size_t k_max_emoji_bytes = 16;

// A coarse test by code point: single characters first, then ranges inclusive at both ends. The
// ranges span whole stretches, so they also admit symbols that have no emoji form of their own.
// Skin tone modifiers and regional indicators fall inside 0x1F000 to 0x1FAFF and so count as
// characters that may stand first.
bool is_emoji_char(char32_t c) {
    switch (c) {
        case 0x00A9:
        case 0x00AE:
        case 0x203C:
        case 0x2049:
        case 0x2122:
        case 0x2139:
        case 0x24C2:
        case 0x3030:
        case 0x303D:
        case 0x3297:
        case 0x3299:
            return true;
        default:
            break;
    }
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        {0x2194, 0x21AA}, {0x231A, 0x23FA}, {0x25AA, 0x25FE},   {0x2600, 0x27BF},
        {0x2934, 0x2935}, {0x2B05, 0x2B55}, {0x1F000, 0x1FAFF}, {0x1FC00, 0x1FFFD},
    };
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Zero width joiner, variation selector 16 and the combining enclosing keycap: code points that
// only modify or connect what stands before them.
bool is_emoji_joiner(char32_t c) {
    return c == 0x200D || c == 0xFE0F || c == 0x20E3;
}

bool is_emoji_text(std::string_view text) {
    if (text.empty() || text.size() > k_max_emoji_bytes)
        return false;
    bool first = true;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        if (!d.valid)
            return false;
        // A joiner is accepted anywhere but at the start. U+2764 followed by U+FE0F passes, while
        // U+FE0F alone fails, so an icon has at least one visible character.
        if (!is_emoji_char(d.scalar) && (first || !is_emoji_joiner(d.scalar)))
            return false;
        first = false;
        pos += d.length;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

// Absent values pass, since a collection may have neither colour nor icon.
CollectionResult<void> check_style(const std::optional<std::string>& color,
                                   const std::optional<std::string>& icon) {
    if (color && !is_collection_colour(*color))
        return fail(Kind::BadStyle);
    if (icon && !is_collection_icon(*icon))
        return fail(Kind::BadStyle);
    return {};
}

}  // namespace

std::string collection_error_message(const CollectionError& error) {
    switch (error.kind) {
        case Kind::Database:
            return error.database.message;
        case Kind::NotFound:
            return "The collection no longer exists";
        case Kind::InsideItself:
            return "A collection cannot go inside itself";
        case Kind::TooDeep:
            return "Collections nest at most " + std::to_string(MAX_COLLECTION_DEPTH) +
                   " levels deep";
        case Kind::BeforeElsewhere:
            return "The collection to land before is elsewhere";
        case Kind::EmptyName:
            return "Enter a collection name";
        case Kind::NameTaken:
            return "Another collection has this name";
        case Kind::BadStyle:
            return "Not a colour or icon of a collection";
    }
    // The switch has no default, so a compiler can warn when a new kind lacks a text; this return
    // serves only values outside the enumeration.
    return {};
}

bool is_collection_colour(std::string_view text) {
    return std::find(k_colours.begin(), k_colours.end(), text) != k_colours.end();
}

bool is_collection_icon(std::string_view text) {
    if (std::find(k_icons.begin(), k_icons.end(), text) != k_icons.end())
        return true;
    return is_emoji_text(text);
}

// Remembers where the first character that is not white space starts and where the last one ends,
// in a single forward pass. For two spaces, "a b" and one space, begin becomes 2 and end 5, and
// the inner space stays.
std::string trim_collection_name(std::string_view text) {
    // Start values that cross: if no character qualifies, begin stays at or above end and the
    // result is empty.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        // Ill-formed bytes are no white space: they stay in the name.
        if (!d.valid || !is_white_space(d.scalar)) {
            begin = std::min(begin, pos);
            end = pos + d.length;
        }
        pos += d.length;
    }
    if (begin >= end)
        return {};
    return std::string(text.substr(begin, end - begin));
}

// The root locale keeps the result independent of the user's language; Turkish rules, for one,
// would lower "I" differently. This is lower-casing and not case folding, so "STRASSE" and
// "Straße" remain two different names.
std::string lower_collection_name(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Compares in memory because the lower-casing is ICU's, not SQLite's, so each call reads the whole
// table. The name is not trimmed here: callers pass it trimmed already.
db::DbResult<bool> collection_name_taken(db::Connection& connection, std::string_view name,
                                         std::optional<std::int64_t> except) {
    const std::string wanted = lower_collection_name(name);
    auto st = NT_TRY(connection.prepare("SELECT id, name FROM collections"));
    bool taken = false;
    NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        auto id = NT_TRY(row.get<std::int64_t>(0));
        // Skipping the collection's own row lets a rename change only the case of its name.
        if (except && id == *except)
            return {};
        auto stored = NT_TRY(row.get<std::string_view>(1));
        if (lower_collection_name(stored) == wanted)
            taken = true;
        return {};
    }));
    return taken;
}

db::DbResult<CollectionParentMap> load_parent_map(db::Connection& connection) {
    auto st = NT_TRY(connection.prepare("SELECT id, parent_id FROM collections"));
    CollectionParentMap map;
    NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        auto id = NT_TRY(row.get<std::int64_t>(0));
        auto parent = NT_TRY(row.get<std::optional<std::int64_t>>(1));
        map.emplace(id, parent);
        return {};
    }));
    return map;
}

// The first entry is the id itself, so an entry's index is its distance upwards: with 3 under 2
// under 1, the chain of 3 is {3, 2, 1}. If 1 and 2 are each other's parent, the chain of 1 is {1,
// 2}.
std::vector<std::int64_t> collection_ancestor_chain(const CollectionParentMap& map,
                                                    std::int64_t id) {
    std::vector<std::int64_t> chain;
    auto it = map.find(id);
    if (it == map.end())
        return chain;
    chain.push_back(id);
    while (it->second) {
        const std::int64_t parent = *it->second;
        if (std::find(chain.begin(), chain.end(), parent) != chain.end())
            break;
        it = map.find(parent);
        if (it == map.end())
            break;
        chain.push_back(parent);
    }
    return chain;
}

// A collection whose parent is missing from the map counts as level 1, like a top-level one.
int collection_depth(const CollectionParentMap& map, std::int64_t id) {
    return static_cast<int>(collection_ancestor_chain(map, id).size());
}

// Looks upwards from each collection instead of down from this one: if the id stands at index 2 of
// some chain, that collection lies two levels below it and the height is at least 3. A leaf, and
// also an unknown id, gives 1.
int collection_subtree_height(const CollectionParentMap& map, std::int64_t id) {
    int height = 1;
    for (const auto& entry : map) {
        const auto chain = collection_ancestor_chain(map, entry.first);
        const auto at = std::find(chain.begin(), chain.end(), id);
        if (at != chain.end())
            height = std::max(height, static_cast<int>(at - chain.begin()) + 1);
    }
    return height;
}

// True as well when both ids are the same known collection, so one call covers "itself or below
// itself".
bool is_in_collection_ancestor_chain(const CollectionParentMap& map, std::int64_t id,
                                     std::int64_t of) {
    const auto chain = collection_ancestor_chain(map, of);
    return std::find(chain.begin(), chain.end(), id) != chain.end();
}

CollectionResult<std::string> check_collection_name_free(db::Connection& connection,
                                                         std::string_view name,
                                                         std::optional<std::int64_t> except) {
    std::string trimmed = trim_collection_name(name);
    if (trimmed.empty())
        return fail(Kind::EmptyName);
    const bool taken = NT_TRY_MAP(collection_name_taken(connection, trimmed, except),
                                  CollectionError::from_database);
    if (taken)
        return fail(Kind::NameTaken);
    return trimmed;
}

// The name and style are tested before the transaction begins, as they need no database. Name,
// parent and depth are then tested in the same transaction as the insert.
CollectionResult<Collection> create_collection_checked(db::Connection& connection,
                                                       std::string_view name,
                                                       std::optional<std::int64_t> parent,
                                                       std::optional<std::string> color,
                                                       std::optional<std::string> icon) {
    const std::string trimmed = trim_collection_name(name);
    if (trimmed.empty())
        return fail(Kind::EmptyName);
    NT_TRY(check_style(color, icon));

    auto tx = NT_TRY_MAP(db::Transaction::begin(connection), CollectionError::from_database);
    auto taken = NT_TRY_MAP(collection_name_taken(connection, trimmed, std::nullopt),
                            CollectionError::from_database);
    if (taken)
        return fail(Kind::NameTaken);
    if (parent) {
        auto map = NT_TRY_MAP(load_parent_map(connection), CollectionError::from_database);
        if (!map.contains(*parent))
            return fail(Kind::NotFound);
        // The new collection lands one level below its parent: a parent at level 2 gives level 3,
        // which is allowed, and a parent at level 3 is refused.
        if (collection_depth(map, *parent) >= MAX_COLLECTION_DEPTH)
            return fail(Kind::TooDeep);
    }
    auto inserted = NT_TRY_MAP(
        insert_collection_last(connection, trimmed, parent, std::move(color), std::move(icon)),
        CollectionError::from_database);
    NT_TRY_MAP(db::commit_library_transaction(std::move(tx)), CollectionError::from_database);
    return inserted;
}

db::DbResult<Collection> insert_collection_last(db::Connection& connection, std::string_view name,
                                                std::optional<std::int64_t> parent,
                                                std::optional<std::string> color,
                                                std::optional<std::string> icon) {
    std::string created_at = now_timestamp_text();
    const std::string uid = new_uuid_text();

    struct Siblings {
        std::optional<std::string> largest;
        std::int64_t keyed = 0;
    };
    // IS matches NULL with NULL, so an absent parent selects the top level, where "=" would match
    // nothing. Both aggregates skip NULL keys and yield one row even when there are no siblings.
    auto siblings = NT_TRY(connection.query_row(
        "SELECT max(position_key), count(position_key) FROM collections WHERE parent_id IS ?1",
        [](const db::Row& row) -> db::DbResult<Siblings> {
            auto largest = NT_TRY(row.get<std::optional<std::string>>(0));
            auto keyed = NT_TRY(row.get<std::int64_t>(1));
            return Siblings{std::move(largest), keyed};
        },
        parent));

    const auto key = position_keys::key_after_largest(siblings.largest);
    NT_TRY(connection.execute(
        "INSERT INTO collections (uid, name, color, icon, created_at, position_key, parent_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        uid, name, color, icon, created_at, key, parent));

    Collection out;
    // Must be read before anything else is inserted on this connection.
    out.id = connection.last_insert_rowid();
    out.name = std::string(name);
    out.color = std::move(color);
    out.icon = std::move(icon);
    out.count = 0;
    out.created_at = std::move(created_at);
    // Positions count from 0 among keyed siblings, so with two keyed siblings already there the
    // new one gets 2.
    if (key)
        out.position = siblings.keyed;
    out.parent_id = parent;
    return out;
}

// The new name is tested first, so an unknown id with a taken name reports NameTaken and not
// NotFound.
CollectionResult<void> rename_collection_checked(db::Connection& connection, std::int64_t id,
                                                 std::string_view name) {
    const std::string trimmed = trim_collection_name(name);
    if (trimmed.empty())
        return fail(Kind::EmptyName);

    auto tx = NT_TRY_MAP(db::Transaction::begin(connection), CollectionError::from_database);
    auto taken =
        NT_TRY_MAP(collection_name_taken(connection, trimmed, id), CollectionError::from_database);
    if (taken)
        return fail(Kind::NameTaken);
    auto changed = NT_TRY_MAP(
        connection.execute("UPDATE collections SET name = ?1 WHERE id = ?2", trimmed, id),
        CollectionError::from_database);
    // SQLite counts matched rows even when the value stays the same, so zero means that the id
    // does not exist; storing the same name again succeeds.
    if (changed == 0)
        return fail(Kind::NotFound);
    NT_TRY_MAP(db::commit_library_transaction(std::move(tx)), CollectionError::from_database);
    return {};
}

CollectionResult<void> update_collection_style(db::Connection& connection, std::int64_t id,
                                               std::optional<std::string> color,
                                               std::optional<std::string> icon) {
    NT_TRY(check_style(color, icon));
    auto changed =
        NT_TRY_MAP(connection.execute("UPDATE collections SET color = ?1, icon = ?2 WHERE id = ?3",
                                      color, icon, id),
                   CollectionError::from_database);
    if (changed == 0)
        return fail(Kind::NotFound);
    return {};
}

// Three steps: SQL supplies the counts and the sibling order, a walk in memory puts each subtree
// behind its parent, and a last pass numbers the keyed collections.
db::DbResult<std::vector<Collection>> query_collections_with_counts(db::Connection& connection) {
    // The deleted_at test belongs to the join condition: in a WHERE clause it would drop
    // collections whose bookmarks are all deleted. COUNT(b.id) skips the NULL of an unmatched row,
    // so an empty collection counts 0. Keyed siblings sort before keyless ones, and the id settles
    // ties.
    auto st = NT_TRY(connection.prepare(
        "SELECT c.id, c.name, c.color, c.icon, c.created_at, COUNT(b.id) as count, "
        "c.position_key IS NOT NULL, c.parent_id FROM collections c LEFT JOIN bookmarks b ON "
        "c.id = b.collection_id AND b.deleted_at IS NULL GROUP BY c.id ORDER BY "
        "c.position_key IS NULL, c.position_key, nt_sort_key(c.name), c.id"));
    auto rows = NT_TRY(st.query_all([](const db::Row& row) -> db::DbResult<Collection> {
        std::optional<DbError> error;
        // Keeps the first error and turns the later reads into no-ops, so one test after the last
        // column is enough.
        auto read = [&]<typename T>(int column, T& out) {
            if (error)
                return;
            auto value = row.get<T>(column);
            if (value)
                out = std::move(*value);
            else
                error = std::move(value.error());
        };
        Collection c;
        std::int64_t count = 0;
        bool keyed = false;
        read(0, c.id);
        read(1, c.name);
        read(2, c.color);
        read(3, c.icon);
        read(4, c.created_at);
        read(5, count);
        read(6, keyed);
        read(7, c.parent_id);
        if (error)
            return std::unexpected(std::move(*error));
        c.count = count;
        // Only a mark that the row has a key; the last pass replaces it with the real ordinal.
        if (keyed)
            c.position = 0;
        return c;
    }));

    // Parents before children, depth first; rows a parent loop keeps from every root are
    // walked afterwards, so each row appears exactly once.
    const std::size_t n = rows.size();
    std::unordered_map<std::int64_t, std::size_t> index_of;
    for (std::size_t i = 0; i < n; ++i)
        index_of.emplace(rows[i].id, i);
    std::vector<std::vector<std::size_t>> children(n);
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& parent = rows[i].parent_id;
        const auto it = parent ? index_of.find(*parent) : index_of.end();
        // A row with a missing parent, or one that is its own parent, becomes a root. Indexes are
        // appended in query order, which keeps siblings sorted.
        if (it != index_of.end() && it->second != i)
            children[it->second].push_back(i);
        else
            roots.push_back(i);
    }
    std::vector<bool> reached(n, false);
    std::vector<std::size_t> order;
    order.reserve(n);
    // Depth first with its own stack, so the depth of the data does not load the call stack.
    // Children are pushed in reverse because the last one pushed is popped first: for children a
    // and b, a and its whole subtree come out before b.
    auto walk = [&](std::size_t start) {
        std::vector<std::size_t> stack{start};
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            if (reached[i])
                continue;
            reached[i] = true;
            order.push_back(i);
            for (auto c = children[i].rbegin(); c != children[i].rend(); ++c)
                if (!reached[*c])
                    stack.push_back(*c);
        }
    };
    for (const std::size_t r : roots)
        walk(r);
    // Must follow the walk from the roots: started earlier, it could list a child ahead of its
    // parent. In a loop, the row that comes first in query order leads.
    for (std::size_t i = 0; i < n; ++i)
        if (!reached[i])
            walk(i);

    // A keyed collection's position is its ordinal among the keyed collections under the
    // same stored parent, taken in the final order (a dangling parent id still groups).
    std::map<std::optional<std::int64_t>, std::int64_t> keyed_before;
    std::vector<Collection> out;
    out.reserve(n);
    for (const std::size_t i : order) {
        Collection& c = rows[i];
        // Keyed A and B and keyless C at the top level get 0, 1 and no position. The parent id is
        // read before the row is moved out below.
        if (c.position)
            c.position = keyed_before[c.parent_id]++;
        out.push_back(std::move(c));
    }
    return out;
}

// Names are read into owned strings, since the map outlives the statement's rows.
db::DbResult<CollectionNameMap> query_collection_names(db::Connection& connection) {
    auto st = NT_TRY(connection.cached("SELECT id, name FROM collections"));
    CollectionNameMap names;
    NT_TRY(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        auto cid = NT_TRY(row.get<std::int64_t>(0));
        auto name = NT_TRY(row.get<std::string>(1));
        names.emplace(cid, std::move(name));
        return {};
    }));
    return names;
}

// The chain runs from the collection upwards, so it is read backwards: for 3 under 2 under 1 the
// path holds the names of 1, 2 and 3. An id without a name in the map is left out, not shown as
// empty text.
db::DbResult<std::vector<std::string>> collection_name_path(db::Connection& connection,
                                                            std::int64_t id) {
    const auto names = NT_TRY(query_collection_names(connection));
    auto map = NT_TRY(load_parent_map(connection));
    const auto chain = collection_ancestor_chain(map, id);
    std::vector<std::string> path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (auto n = names.find(*it); n != names.end())
            path.push_back(n->second);
    }
    return path;
}

}  // namespace nt::store
