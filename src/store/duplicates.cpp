#include "store/duplicates.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/url/form_urlencoded.hpp"
#include "core/url/url.hpp"
#include "sqlite3.h"
#include "store/tags.hpp"
#include "store/trash.hpp"
#include "store/url_key.hpp"

namespace nt::store {

namespace {

bool older(const Bookmark& a, const Bookmark& b) {
    if (a.created_at != b.created_at)
        return a.created_at < b.created_at;
    return a.id < b.id;
}

// Puts the main bookmark first, then the others from the oldest to the newest, and names the
// main one: the best scored, the oldest of equals. `order` is room the caller lends.
void arrange_group(DuplicateGroup& group, std::vector<std::size_t>& order) {
    auto& members = group.bookmarks;
    group.main = 0;
    if (members.empty())
        return;
    order.resize(members.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return older(members[a], members[b]); });
    std::size_t best = 0;
    std::uint64_t best_score = std::numeric_limits<std::uint64_t>::max();
    // Only a strictly lower score takes the place, and none is lower than 0.
    for (std::size_t i = 0; i < order.size() && (i == 0 || best_score > 0); ++i) {
        const std::uint64_t score = score_link_for_main(members[order[i]].url);
        if (i == 0 || score < best_score) {
            best = i;
            best_score = score;
        }
    }
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(best),
                order.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    group.main = members[order.front()].id;
    bool in_place = true;
    for (std::size_t i = 0; i < order.size() && in_place; ++i)
        in_place = order[i] == i;
    if (in_place)
        return;
    std::vector<Bookmark> arranged;
    arranged.reserve(members.size());
    for (const std::size_t i : order)
        arranged.push_back(std::move(members[i]));
    members = std::move(arranged);
}

std::string trimmed(std::string_view text) {
    return std::string(trim_white_space(text));
}

// The keys that two or more live bookmarks share, in key order, with those bookmarks' ids.
struct KeyRuns {
    std::vector<std::string> keys;
    // The number of ids of each key.
    std::vector<std::size_t> sizes;
    // Every id with the place of its key in `keys`, in key order.
    struct Member {
        std::int64_t id;
        std::size_t run;
    };
    std::vector<Member> members;
};

db::DbResult<KeyRuns> scan_key_runs(db::Connection& connection) {
    // Served by the key index alone: it holds the live rows, and each row's id.
    auto st = NT_TRY(connection.cached(
        "SELECT url_key, id FROM bookmarks WHERE deleted_at IS NULL AND url_key IS NOT NULL "
        "ORDER BY url_key"));
    sqlite3_stmt* raw = st->raw();
    KeyRuns runs;
    std::string key;
    std::vector<std::int64_t> run;
    const auto close_run = [&] {
        if (run.size() > 1) {
            for (const std::int64_t id : run)
                runs.members.push_back({id, runs.keys.size()});
            runs.keys.push_back(key);
            runs.sizes.push_back(run.size());
        }
        run.clear();
    };
    while (NT_TRY(st->step())) {
        // Both columns are read straight from the row when they hold text and an integer;
        // anything else goes through the checked readers, which name the fault.
        std::string_view text;
        if (sqlite3_column_type(raw, 0) == SQLITE_TEXT && sqlite3_column_text(raw, 0) != nullptr)
            text = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
        else
            text = NT_TRY(st->column_text_view(0));
        const std::int64_t id = sqlite3_column_type(raw, 1) == SQLITE_INTEGER
                                    ? sqlite3_column_int64(raw, 1)
                                    : NT_TRY(st->column_int64(1));
        if (run.empty() || text != key) {
            close_run();
            key.assign(text);
        }
        run.push_back(id);
    }
    close_run();
    return runs;
}

db::DbResult<bool> any_dismissed(db::Connection& connection) {
    auto st = NT_TRY(connection.cached("SELECT EXISTS (SELECT 1 FROM duplicates_dismissed)"));
    return st->query_row([](const db::Row& row) -> db::DbResult<bool> {
        auto v = NT_TRY(row.get<std::int64_t>(0));
        return v != 0;
    });
}

struct DismissedMember {
    std::string key;
    std::int64_t id;
    friend bool operator==(const DismissedMember&, const DismissedMember&) = default;
};
struct DismissedMemberHash {
    std::size_t operator()(const DismissedMember& m) const {
        return std::hash<std::string>{}(m.key) ^ (std::hash<std::int64_t>{}(m.id) * 31);
    }
};
using DismissedMembers = std::unordered_set<DismissedMember, DismissedMemberHash>;

// The live bookmarks dismissed under their present key.
db::DbResult<DismissedMembers> dismissed_members(db::Connection& connection) {
    // CROSS JOIN keeps the dismissals outside: SQLite would otherwise walk every live
    // bookmark of the key index and look each row up for its uid.
    auto st = NT_TRY(connection.cached(
        "SELECT d.url_key, b.id FROM duplicates_dismissed d CROSS JOIN bookmarks b ON b.uid = "
        "d.uid AND b.url_key = d.url_key WHERE b.deleted_at IS NULL"));
    DismissedMembers out;
    NT_TRY(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        auto key = NT_TRY(row.get<std::string>(0));
        auto id = NT_TRY(row.get<std::int64_t>(1));
        out.insert(DismissedMember{std::move(key), id});
        return {};
    }));
    return out;
}

// The shared select list without its look-up of each row's offline copy: the listing fills
// the copies in afterwards with one statement over its members (none at all when the library
// holds no copies).
std::string select_list_without_offline_copies() {
    std::string list(k_bookmark_select_list);
    const std::string_view offline =
        "(SELECT o.saved_at FROM offline_copies o WHERE o.bookmark_id = id)";
    const auto at = list.find(offline);
    if (at != std::string::npos)
        list.replace(at, offline.size(), "NULL");
    return list;
}

db::DbResult<void> fill_offline_copies(db::Connection& connection,
                                       std::span<Bookmark* const> rows) {
    auto any = NT_TRY(connection.cached("SELECT EXISTS (SELECT 1 FROM offline_copies)"));
    const bool copies = NT_TRY(any->query_row([](const db::Row& row) -> db::DbResult<bool> {
        auto v = NT_TRY(row.get<std::int64_t>(0));
        return v != 0;
    }));
    if (!copies)
        return {};
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    std::unordered_map<std::int64_t, Bookmark*> by_id;
    by_id.reserve(rows.size());
    for (Bookmark* b : rows) {
        ids.push_back(b->id);
        by_id.emplace(b->id, b);
    }
    auto saved = NT_TRY(connection.cached(
        "SELECT bookmark_id, saved_at FROM offline_copies WHERE bookmark_id IN (SELECT value "
        "FROM json_each(?1))"));
    NT_TRY(saved->bind_all(db::ids_to_json_sql_param(ids)));
    return saved->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        auto id = NT_TRY(row.get<std::int64_t>(0));
        auto at = NT_TRY(row.get<std::string>(1));
        if (const auto it = by_id.find(id); it != by_id.end())
            it->second->offline_at = std::move(at);
        return {};
    });
}

// The live members of every key that two or more live bookmarks share, one unarranged group
// per key, in key order: one walk over the key index, then one load of all members by id,
// each record read where it stays.
db::DbResult<std::vector<DuplicateGroup>> load_member_groups(db::Connection& connection) {
    auto runs = NT_TRY(scan_key_runs(connection));
    std::vector<DuplicateGroup> groups(runs.keys.size());
    for (std::size_t r = 0; r < groups.size(); ++r) {
        groups[r].key = std::move(runs.keys[r]);
        groups[r].bookmarks.reserve(runs.sizes[r]);
    }
    if (groups.empty())
        return groups;
    // In id order SQLite fills its lookup of the list by appending and reads the rows in
    // storage order.
    auto& by_id = runs.members;
    std::sort(by_id.begin(), by_id.end(),
              [](const KeyRuns::Member& a, const KeyRuns::Member& b) { return a.id < b.id; });
    std::vector<std::int64_t> ids;
    ids.reserve(by_id.size());
    for (const auto& m : by_id)
        ids.push_back(m.id);

    static const std::string k_select = "SELECT " + select_list_without_offline_copies() +
                                        " FROM bookmarks WHERE id IN (SELECT value FROM "
                                        "json_each(?1))";
    std::vector<Bookmark*> members;
    members.reserve(ids.size());
    {
        auto st = NT_TRY(connection.cached(k_select));
        NT_TRY(st->bind_all(db::ids_to_json_sql_param(ids)));
        // The rows come in id order as SQLite reads them; the next member is looked at first.
        auto next = by_id.begin();
        while (NT_TRY(st->step())) {
            const std::int64_t id = NT_TRY(st->column_int64(0));
            auto at = next;
            if (at == by_id.end() || at->id != id)
                at = std::lower_bound(
                    by_id.begin(), by_id.end(), id,
                    [](const KeyRuns::Member& m, std::int64_t wanted) { return m.id < wanted; });
            if (at == by_id.end() || at->id != id)
                continue;
            next = at + 1;
            Bookmark& b = groups[at->run].bookmarks.emplace_back();
            NT_TRY(read_bookmark_row_into(st->row(), b));
            members.push_back(&b);
        }
    }
    NT_TRY(fill_offline_copies(connection, members));
    NT_TRY(attach_bookmark_tags(connection, members));
    return groups;
}

}  // namespace

std::uint64_t score_link_for_main(std::string_view text) {
    const auto url = url::parse_url(text);
    if (!url)
        return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t score = 0;
    if (const auto query = url->query(); query && !query->empty()) {
        const auto pairs = url::form_urlencoded_parse(*query);
        if (std::any_of(pairs.begin(), pairs.end(),
                        [](const url::FormPair& p) { return is_tracking_query_param(p.first); }))
            ++score;
    }
    if (url->fragment())
        ++score;
    if (url->scheme() == "http")
        ++score;
    const std::string_view host = url->host();
    if (host.size() >= 4 && host.starts_with("www."))
        ++score;
    return score;
}

db::DbResult<std::int64_t> count_duplicate_groups(db::Connection& connection) {
    auto dismissed = NT_TRY(any_dismissed(connection));
    if (!dismissed) {
        // Without dismissals every key with two live members is a group: one walk over the
        // key index answers the count the group query would.
        auto runs = NT_TRY(scan_key_runs(connection));
        return static_cast<std::int64_t>(runs.keys.size());
    }
    auto st = NT_TRY(
        connection.cached("SELECT count(*) FROM (" + std::string(k_duplicate_group_query) + ")"));
    return st->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); });
}

db::DbResult<DuplicateGroup> build_duplicate_group(db::Connection& connection,
                                                   std::string_view key) {
    auto st = NT_TRY(
        connection.cached("SELECT id FROM bookmarks WHERE url_key = ?1 AND deleted_at IS NULL"));
    NT_TRY(st->bind_all(key));
    auto ids = NT_TRY(st->query_all([](const db::Row& row) { return row.get<std::int64_t>(0); }));
    DuplicateGroup group;
    group.key = std::string(key);
    group.bookmarks = NT_TRY(load_bookmarks_by_ids(connection, ids));
    std::vector<std::size_t> order;
    arrange_group(group, order);
    return group;
}

db::DbResult<std::vector<DuplicateGroup>> list_duplicate_groups(db::Connection& connection) {
    // The rows the group query and build_duplicate_group read, in one statement; the order and
    // the dismissal rule are the query's.
    auto groups = NT_TRY(load_member_groups(connection));
    if (groups.empty())
        return groups;

    // Most libraries have no dismissals; then every key read is a group.
    if (NT_TRY(any_dismissed(connection))) {
        const DismissedMembers dismissed = NT_TRY(dismissed_members(connection));
        std::erase_if(groups, [&](const DuplicateGroup& group) {
            return std::all_of(group.bookmarks.begin(), group.bookmarks.end(),
                               [&](const Bookmark& b) {
                                   return dismissed.contains(DismissedMember{group.key, b.id});
                               });
        });
    }

    struct Place {
        std::string_view newest;
        std::size_t group;
    };
    std::vector<Place> places;
    places.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        Place place{{}, g};
        for (const auto& b : groups[g].bookmarks)
            if (b.created_at > place.newest)
                place.newest = b.created_at;
        places.push_back(place);
    }
    std::sort(places.begin(), places.end(), [&](const Place& a, const Place& b) {
        if (a.newest != b.newest)
            return a.newest > b.newest;
        return groups[a.group].key < groups[b.group].key;
    });
    std::vector<DuplicateGroup> listed;
    listed.reserve(groups.size());
    std::vector<std::size_t> order;
    for (const auto& place : places) {
        listed.push_back(std::move(groups[place.group]));
        arrange_group(listed.back(), order);
    }
    return listed;
}

db::DbResult<void> fill_missing_url_keys(db::Connection& connection) {
    NT_TRY(
        connection.execute("UPDATE bookmarks SET url_key = nt_url_key(url) WHERE url_key IS NULL"));
    return {};
}

db::DbResult<std::int64_t> dismiss_duplicate_bookmarks(db::Connection& connection,
                                                       std::string_view key,
                                                       std::span<const std::int64_t> ids) {
    return connection.execute(
        "INSERT OR IGNORE INTO duplicates_dismissed (url_key, uid, dismissed_at) SELECT url_key, "
        "uid, ?3 FROM bookmarks WHERE url_key = ?1 AND id IN (SELECT value FROM json_each(?2))",
        key, json::ids_to_json_array_text(ids), now_timestamp_text());
}

db::DbResult<std::int64_t> undismiss_duplicate_bookmarks(db::Connection& connection,
                                                         std::string_view key,
                                                         std::span<const std::int64_t> ids) {
    return connection.execute(
        "DELETE FROM duplicates_dismissed WHERE url_key = ?1 AND uid IN (SELECT uid FROM "
        "bookmarks WHERE id IN (SELECT value FROM json_each(?2)))",
        key, json::ids_to_json_array_text(ids));
}

db::DbResult<std::pair<Bookmark, std::string>> load_live_bookmark_with_key(
    db::Connection& connection, std::int64_t id) {
    auto st = NT_TRY(
        connection.cached("SELECT url_key FROM bookmarks WHERE id = ?1 AND deleted_at IS NULL"));
    NT_TRY(st->bind_all(id));
    auto key = NT_TRY(
        st->query_row([](const db::Row& row) { return row.get<std::optional<std::string>>(0); }));
    if (!key)
        return std::unexpected(DbError::no_row());
    auto bookmark = NT_TRY(load_bookmark_by_id(connection, id));
    if (!bookmark)
        return std::unexpected(DbError::no_row());
    return std::pair<Bookmark, std::string>(std::move(*bookmark), std::move(*key));
}

db::DbResult<std::vector<Bookmark>> merge_duplicate_groups(db::Connection& connection,
                                                           std::span<const MergeGroup> groups) {
    auto transaction = NT_TRY(db::Transaction::begin(connection));
    const std::string now = now_timestamp_text();
    std::unordered_set<std::int64_t> used;
    std::vector<std::int64_t> changed;

    for (const auto& group : groups) {
        if (group.others.empty())
            continue;
        if (!used.insert(group.main).second)
            return std::unexpected(DbError::no_row());
        auto main = NT_TRY(load_live_bookmark_with_key(connection, group.main));
        std::vector<Bookmark> others;
        others.reserve(group.others.size());
        for (const std::int64_t id : group.others) {
            auto other = NT_TRY(load_live_bookmark_with_key(connection, id));
            if (other.second != main.second || id == group.main || !used.insert(id).second)
                return std::unexpected(DbError::no_row());
            others.push_back(std::move(other.first));
        }
        std::stable_sort(others.begin(), others.end(), [](const Bookmark& a, const Bookmark& b) {
            return a.created_at < b.created_at;
        });

        const Bookmark& kept = main.first;
        std::vector<std::string> tags = kept.tags;
        std::vector<std::string> notes;
        const auto add_notes = [&](const std::optional<std::string>& text) {
            if (!text)
                return;
            std::string t = trimmed(*text);
            if (!t.empty() && std::find(notes.begin(), notes.end(), t) == notes.end())
                notes.push_back(std::move(t));
        };
        add_notes(kept.notes);
        std::optional<std::int64_t> collection = kept.collection_id;
        std::optional<std::string> triaged_at = kept.triaged_at;
        std::string created_at = kept.created_at;
        bool favorite = kept.is_favorite;
        for (const auto& other : others) {
            for (const auto& tag : other.tags)
                if (std::find(tags.begin(), tags.end(), tag) == tags.end())
                    tags.push_back(tag);
            add_notes(other.notes);
            if (!collection)
                collection = other.collection_id;
            if (!triaged_at)
                triaged_at = other.triaged_at;
            created_at = std::min(created_at, other.created_at);
            favorite = favorite || other.is_favorite;
        }
        std::optional<std::string> joined;
        for (const auto& n : notes) {
            if (joined)
                *joined += "\n\n";
            else
                joined.emplace();
            *joined += n;
        }

        NT_TRY(connection.execute(
            "UPDATE bookmarks SET notes = ?1, is_favorite = ?2, collection_id = ?3, "
            "triaged_at = ?4, created_at = ?5, updated_at = ?6, revision = revision + 1 "
            "WHERE id = ?7",
            joined, favorite, collection, triaged_at, created_at, now, group.main));
        NT_TRY(set_bookmark_tags(connection, group.main, tags, now));
        changed.push_back(group.main);
        for (const auto& other : others) {
            NT_TRY(trash_bookmark_row(connection, other.id));
            changed.push_back(other.id);
        }
    }

    auto loaded = NT_TRY(load_bookmarks_by_ids(connection, changed));
    // Read back in the order the merge changed them.
    std::unordered_map<std::int64_t, std::size_t> at;
    for (std::size_t i = 0; i < changed.size(); ++i)
        at.emplace(changed[i], i);
    std::sort(loaded.begin(), loaded.end(),
              [&](const Bookmark& a, const Bookmark& b) { return at[a.id] < at[b.id]; });
    NT_TRY(db::commit_library_transaction(std::move(transaction)));
    return loaded;
}

db::DbResult<Journaled<std::vector<Bookmark>>> merge_duplicates_recorded(
    UndoJournal& journal, db::Connection& connection, std::span<const MergeGroup> groups) {
    std::vector<std::int64_t> ids;
    for (const auto& group : groups) {
        if (group.others.empty())
            continue;
        ids.push_back(group.main);
        ids.insert(ids.end(), group.others.begin(), group.others.end());
    }
    return run_with_journal(journal, connection, JournalAction::merge, ids,
                            [&] { return merge_duplicate_groups(connection, groups); });
}

}  // namespace nt::store
