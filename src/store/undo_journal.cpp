#include "store/undo_journal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <map>
#include <unordered_map>

#include "core/json_write.hpp"
#include "core/utf8.hpp"

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/url/domain.hpp"
#include "store/search_index.hpp"
#include "store/tags.hpp"
#include "store/url_key.hpp"

namespace nt::store {

namespace {

bool same_progress(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A field passes when the entry did not touch it, or nobody touched it since.
template <typename T, typename Eq = std::equal_to<>>
bool field_passes(const T& before, const T& after, const T& now, Eq eq = {}) {
    return eq(before, after) || eq(now, after);
}

bool snapshot_passes(const JournalChange& change, const JournalSnapshot& now) {
    const auto& b = change.before;
    const auto& a = change.after;
    // In this order, though the first failing field decides alike.
    return field_passes(b.url, a.url, now.url) && field_passes(b.title, a.title, now.title) &&
           field_passes(b.notes, a.notes, now.notes) &&
           field_passes(b.is_favorite, a.is_favorite, now.is_favorite) &&
           field_passes(b.collection_id, a.collection_id, now.collection_id) &&
           field_passes(b.tags, a.tags, now.tags) &&
           field_passes(b.triaged_at, a.triaged_at, now.triaged_at) &&
           field_passes(b.deleted_at, a.deleted_at, now.deleted_at) &&
           field_passes(b.created_at, a.created_at, now.created_at) &&
           field_passes(b.reading_at, a.reading_at, now.reading_at) &&
           field_passes(b.read_at, a.read_at, now.read_at) &&
           field_passes(b.reading_progress, a.reading_progress, now.reading_progress,
                        same_progress);
}

db::DbResult<bool> exists(db::Connection& connection, std::string_view sql,
                          const db::SqlValue& first, std::optional<std::int64_t> second) {
    auto st = NT_TRY(connection.cached(sql));
    if (const auto* text = std::get_if<std::string>(&first)) {
        NT_TRY(st->bind_text(1, *text));
    } else if (const auto* id = std::get_if<std::int64_t>(&first)) {
        NT_TRY(st->bind_int64(1, *id));
    }
    if (second) {
        NT_TRY(st->bind_int64(2, *second));
    }
    return st->query_row([](const db::Row& row) -> db::DbResult<bool> {
        auto v = NT_TRY(row.get<std::int64_t>(0));
        return v != 0;
    });
}

// What stops the undo of one change, if anything.
db::DbResult<std::optional<UndoOutcome>> check_change(db::Connection& connection,
                                                      JournalAction action,
                                                      const JournalChange& change,
                                                      const JournalSnapshot* current) {
    if (current == nullptr)
        return std::optional<UndoOutcome>(UndoGone{action, change.after.title});
    const JournalSnapshot& now = *current;
    if (!snapshot_passes(change, now))
        return std::optional<UndoOutcome>(UndoConflict{action, current->title});
    if (change.before.url != change.after.url) {
        auto taken = NT_TRY(
            exists(connection, "SELECT EXISTS (SELECT 1 FROM bookmarks WHERE url=?1 AND id<>?2)",
                   change.before.url, change.id));
        if (taken)
            return std::optional<UndoOutcome>(UndoConflict{action, current->title});
    }
    if (change.before.collection_id && change.before.collection_id != change.after.collection_id) {
        auto there =
            NT_TRY(exists(connection, "SELECT EXISTS (SELECT 1 FROM collections WHERE id=?1)",
                          *change.before.collection_id, std::nullopt));
        if (!there)
            return std::optional<UndoOutcome>(UndoNoCollection{action, current->title});
    }
    return std::optional<UndoOutcome>();
}

db::DbResult<void> restore_change(db::Connection& connection, const JournalChange& change,
                                  const std::string& now) {
    const auto& b = change.before;
    const auto& a = change.after;
    std::string sql = "UPDATE bookmarks SET ";
    std::vector<db::SqlValue> values;
    const auto text = [](const std::optional<std::string>& v) -> db::SqlValue {
        if (v)
            return *v;
        return std::monostate{};
    };
    const auto set = [&](std::string_view column, db::SqlValue value) {
        sql += column;
        sql += "=?, ";
        values.push_back(std::move(value));
    };
    if (b.url != a.url) {
        set("url", b.url);
        set("url_key", text(compute_url_key(b.url)));
        set("domain", url::domain_of_url(b.url));
    }
    if (b.title != a.title)
        set("title", b.title);
    if (b.notes != a.notes)
        set("notes", text(b.notes));
    if (b.is_favorite != a.is_favorite)
        set("is_favorite", std::int64_t{b.is_favorite ? 1 : 0});
    if (b.collection_id != a.collection_id)
        set("collection_id", b.collection_id ? db::SqlValue(*b.collection_id) : std::monostate{});
    if (b.triaged_at != a.triaged_at)
        set("triaged_at", text(b.triaged_at));
    if (b.deleted_at != a.deleted_at)
        set("deleted_at", text(b.deleted_at));
    if (b.created_at != a.created_at)
        set("created_at", b.created_at);
    if (b.reading_at != a.reading_at)
        set("reading_at", text(b.reading_at));
    if (b.read_at != a.read_at)
        set("read_at", text(b.read_at));
    if (!same_progress(b.reading_progress, a.reading_progress))
        set("reading_progress", b.reading_progress);
    sql += "updated_at=?, revision=revision+1 WHERE id=?";
    values.emplace_back(now);
    values.emplace_back(change.id);

    auto st = NT_TRY(connection.cached(sql));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        db::DbResult<void> bound;
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>)
                    bound = st->bind_null(index);
                else if constexpr (std::is_same_v<V, std::int64_t>)
                    bound = st->bind_int64(index, v);
                else if constexpr (std::is_same_v<V, double>)
                    bound = st->bind_double(index, v);
                else if constexpr (std::is_same_v<V, std::string>)
                    bound = st->bind_text(index, v);
                else
                    bound = st->bind_blob(index, v);
            },
            values[i]);
        if (!bound)
            return bound;
    }
    NT_TRY(st->execute());
    if (b.tags != a.tags)
        return set_bookmark_tags(connection, change.id, b.tags, now);
    return {};
}

// The columns one change writes back, as bits in the order of restore_change.
enum RestoredColumn : unsigned {
    k_url = 1u << 0,  // with url_key and domain
    k_title = 1u << 1,
    k_notes = 1u << 2,
    k_favorite = 1u << 3,
    k_collection = 1u << 4,
    k_triaged = 1u << 5,
    k_deleted = 1u << 6,
    k_created = 1u << 7,
    k_reading = 1u << 8,
    k_read = 1u << 9,
    k_progress = 1u << 10,
};

unsigned restored_columns(const JournalChange& change) {
    const auto& b = change.before;
    const auto& a = change.after;
    unsigned columns = 0;
    if (b.url != a.url)
        columns |= k_url;
    if (b.title != a.title)
        columns |= k_title;
    if (b.notes != a.notes)
        columns |= k_notes;
    if (b.is_favorite != a.is_favorite)
        columns |= k_favorite;
    if (b.collection_id != a.collection_id)
        columns |= k_collection;
    if (b.triaged_at != a.triaged_at)
        columns |= k_triaged;
    if (b.deleted_at != a.deleted_at)
        columns |= k_deleted;
    if (b.created_at != a.created_at)
        columns |= k_created;
    if (b.reading_at != a.reading_at)
        columns |= k_reading;
    if (b.read_at != a.read_at)
        columns |= k_read;
    if (!same_progress(b.reading_progress, a.reading_progress))
        columns |= k_progress;
    return columns;
}

// A text that a JSON parameter carries byte for byte.
bool carries(const std::string& text) {
    return text.find('\0') == std::string::npos && utf8::is_valid(text);
}
bool carries(const std::optional<std::string>& text) {
    return !text || carries(*text);
}

// Whether the before values of a change can travel in one JSON parameter unchanged; the
// rare others are written back with a statement of their own.
bool travels_in_json(const JournalChange& change) {
    const auto& b = change.before;
    const double p = b.reading_progress;
    return carries(b.url) && carries(b.title) && carries(b.notes) && carries(b.triaged_at) &&
           carries(b.deleted_at) && carries(b.created_at) && carries(b.reading_at) &&
           carries(b.read_at) && std::isfinite(p) && !(p == 0.0 && std::signbit(p));
}

void append_text(std::string& row, const std::optional<std::string>& text) {
    row.push_back(',');
    if (text)
        json::write_json_string_value(row, *text);
    else
        row.append("null");
}

// Writes back every change of a group that sets the same columns with one statement: the
// before values travel as one JSON array of rows [id, value, ...] read with json_each.
db::DbResult<void> restore_group(db::Connection& connection, unsigned columns,
                                 std::span<const JournalChange* const> changes,
                                 const std::string& now) {
    std::string sql = "UPDATE bookmarks SET ";
    int at = 1;
    const auto set = [&](std::string_view column) {
        sql += column;
        sql += "=j.value->>";
        sql += std::to_string(at++);
        sql += ", ";
    };
    if (columns & k_url) {
        set("url");
        set("url_key");
        set("domain");
    }
    if (columns & k_title)
        set("title");
    if (columns & k_notes)
        set("notes");
    if (columns & k_favorite)
        set("is_favorite");
    if (columns & k_collection)
        set("collection_id");
    if (columns & k_triaged)
        set("triaged_at");
    if (columns & k_deleted)
        set("deleted_at");
    if (columns & k_created)
        set("created_at");
    if (columns & k_reading)
        set("reading_at");
    if (columns & k_read)
        set("read_at");
    if (columns & k_progress)
        set("reading_progress");
    sql += "updated_at=?2, revision=revision+1 FROM json_each(?1) AS j "
           "WHERE bookmarks.id = j.value->>0";

    std::string rows = "[";
    for (const JournalChange* change : changes) {
        const auto& b = change->before;
        if (rows.size() > 1)
            rows.push_back(',');
        rows.push_back('[');
        rows += std::to_string(change->id);
        if (columns & k_url) {
            append_text(rows, b.url);
            append_text(rows, compute_url_key(b.url));
            append_text(rows, url::domain_of_url(b.url));
        }
        if (columns & k_title)
            append_text(rows, b.title);
        if (columns & k_notes)
            append_text(rows, b.notes);
        if (columns & k_favorite)
            rows += b.is_favorite ? ",1" : ",0";
        if (columns & k_collection) {
            rows.push_back(',');
            rows += b.collection_id ? std::to_string(*b.collection_id) : std::string("null");
        }
        if (columns & k_triaged)
            append_text(rows, b.triaged_at);
        if (columns & k_deleted)
            append_text(rows, b.deleted_at);
        if (columns & k_created)
            append_text(rows, b.created_at);
        if (columns & k_reading)
            append_text(rows, b.reading_at);
        if (columns & k_read)
            append_text(rows, b.read_at);
        if (columns & k_progress) {
            rows.push_back(',');
            json::write_json_real(rows, b.reading_progress);
        }
        rows.push_back(']');
    }
    rows.push_back(']');
    NT_TRY(connection.execute(sql, rows, now));
    return {};
}

// Gives the tagged bookmarks of an entry their before tags again. Their tags now are the
// after lists (the checks made sure), so only the difference is written: one statement
// takes the links the change added away, one puts back those it took.
db::DbResult<void> restore_tags(db::Connection& connection,
                                std::span<const JournalChange* const> changes,
                                const std::string& now) {
    std::unordered_map<std::string, std::int64_t> tag_ids;
    std::string removed = "[";
    std::string added = "[";
    for (const JournalChange* change : changes) {
        const auto& before = change->before.tags;
        const auto& after = change->after.tags;
        // Both lists are sorted; what each holds that the other does not.
        std::vector<std::string> gone;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(gone));
        for (const auto& name : gone) {
            if (removed.size() > 1)
                removed.push_back(',');
            removed += "[" + std::to_string(change->id) + ",";
            json::write_json_string_value(removed, name);
            removed.push_back(']');
        }
        for (const auto& name : before) {
            if (std::binary_search(after.begin(), after.end(), name))
                continue;
            auto normal = normalize_tag_name(name);
            if (!normal)
                continue;
            auto found = tag_ids.find(*normal);
            if (found == tag_ids.end())
                found = tag_ids.emplace(*normal, NT_TRY(get_or_create_tag(connection, *normal, now)))
                            .first;
            if (added.size() > 1)
                added.push_back(',');
            added += "[" + std::to_string(change->id) + "," + std::to_string(found->second) + "]";
        }
    }
    removed.push_back(']');
    added.push_back(']');
    if (removed.size() > 2)
        NT_TRY(connection.execute(
            "DELETE FROM bookmark_tags WHERE (bookmark_id, tag_id) IN (SELECT j.value->>0, t.id "
            "FROM json_each(?1) AS j JOIN tags t ON t.name = j.value->>1)",
            removed));
    if (added.size() > 2)
        NT_TRY(connection.execute(
            "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT j.value->>0, j.value->>1 "
            "FROM json_each(?1) AS j WHERE true ON CONFLICT DO NOTHING",
            added));
    return {};
}

// Writes back every change of an entry: one statement for each set of columns that changes
// share (a bulk change has one), and one each for taking tag links away and putting them
// back, however many bookmarks the entry holds.
db::DbResult<void> restore_changes(db::Connection& connection,
                                   const std::vector<JournalChange>& changes,
                                   const std::string& now) {
    std::map<unsigned, std::vector<const JournalChange*>> groups;
    std::vector<const JournalChange*> tagged;
    std::vector<const JournalChange*> alone;
    for (const auto& change : changes) {
        const bool tags_differ = change.before.tags != change.after.tags;
        if (!travels_in_json(change) ||
            (tags_differ && !std::all_of(change.before.tags.begin(), change.before.tags.end(),
                                         [](const std::string& t) { return carries(t); })) ||
            (tags_differ && !std::all_of(change.after.tags.begin(), change.after.tags.end(),
                                         [](const std::string& t) { return carries(t); }))) {
            alone.push_back(&change);
            continue;
        }
        groups[restored_columns(change)].push_back(&change);
        if (tags_differ)
            tagged.push_back(&change);
    }
    for (const auto& [columns, group] : groups)
        NT_TRY(restore_group(connection, columns, group, now));
    if (!tagged.empty())
        NT_TRY(restore_tags(connection, tagged, now));
    for (const JournalChange* change : alone)
        NT_TRY(restore_change(connection, *change, now));
    return {};
}

}  // namespace

std::string_view journal_action_name(JournalAction action) {
    switch (action) {
        case JournalAction::keep:
            return "keep";
        case JournalAction::edit:
            return "edit";
        case JournalAction::favorite:
            return "favorite";
        case JournalAction::move:
            return "move";
        case JournalAction::tag:
            return "tag";
        case JournalAction::trash:
            return "trash";
        case JournalAction::restore:
            return "restore";
        case JournalAction::merge:
            return "merge";
        case JournalAction::replace:
            return "replace";
        case JournalAction::to_reading:
            return "to_reading";
        case JournalAction::from_reading:
            return "from_reading";
        case JournalAction::read:
            return "read";
        case JournalAction::unread:
            return "unread";
        case JournalAction::finished:
            return "finished";
    }
    return "edit";
}

bool operator==(const JournalSnapshot& a, const JournalSnapshot& b) {
    return a.collection_id == b.collection_id && a.url == b.url && a.title == b.title &&
           a.tags == b.tags && a.created_at == b.created_at && a.notes == b.notes &&
           a.triaged_at == b.triaged_at && a.deleted_at == b.deleted_at &&
           a.reading_at == b.reading_at && a.read_at == b.read_at &&
           same_progress(a.reading_progress, b.reading_progress) && a.is_favorite == b.is_favorite;
}

JournalSnapshot bookmark_to_journal_snapshot(const Bookmark& b) {
    JournalSnapshot s;
    s.collection_id = b.collection_id;
    s.url = b.url;
    s.title = b.title;
    s.tags = b.tags;
    std::sort(s.tags.begin(), s.tags.end());
    s.created_at = b.created_at;
    s.notes = b.notes;
    s.triaged_at = b.triaged_at;
    s.deleted_at = b.deleted_at;
    s.reading_at = b.reading_at;
    s.read_at = b.read_at;
    s.reading_progress = b.reading_progress;
    s.is_favorite = b.is_favorite;
    return s;
}

std::uint64_t push_undo_journal_entry(UndoJournal& journal, JournalAction action,
                                      std::vector<JournalChange> changes) {
    const std::uint64_t id = ++journal.last_id;
    journal.entries.push_back(JournalEntry{id, action, std::move(changes)});
    if (journal.entries.size() > k_journal_max_entries)
        journal.entries.pop_front();
    std::size_t total = 0;
    for (const auto& e : journal.entries)
        total += e.changes.size();
    while (total > k_journal_max_changes && journal.entries.size() > 1) {
        total -= journal.entries.front().changes.size();
        journal.entries.pop_front();
    }
    return id;
}

db::DbResult<JournalSnapshots> load_journal_snapshots(db::Connection& connection,
                                                      std::span<const std::int64_t> ids) {
    JournalSnapshots out;
    if (ids.empty())
        return out;
    // The twelve fields alone, not whole bookmark records: for a large selection the
    // records' other texts are most of what a load reads and copies.
    const std::string list = db::ids_to_json_sql_param(ids);
    out.reserve(ids.size());
    {
        auto st = NT_TRY(connection.cached(
            "SELECT id, collection_id, url, title, created_at, notes, triaged_at, deleted_at, "
            "reading_at, read_at, reading_progress, is_favorite FROM bookmarks "
            "WHERE id IN (SELECT value FROM json_each(?1))"));
        NT_TRY(st->bind_all(list));
        NT_TRY(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
            JournalSnapshot& s = out[NT_TRY(row.get<std::int64_t>(0))];
            s.collection_id = NT_TRY(row.get<std::optional<std::int64_t>>(1));
            s.url = NT_TRY(row.get<std::string>(2));
            s.title = NT_TRY(row.get<std::string>(3));
            s.created_at = NT_TRY(row.get<std::string>(4));
            s.notes = NT_TRY(row.get<std::optional<std::string>>(5));
            s.triaged_at = NT_TRY(row.get<std::optional<std::string>>(6));
            s.deleted_at = NT_TRY(row.get<std::optional<std::string>>(7));
            s.reading_at = NT_TRY(row.get<std::optional<std::string>>(8));
            s.read_at = NT_TRY(row.get<std::optional<std::string>>(9));
            s.reading_progress = NT_TRY(row.get<double>(10));
            s.is_favorite = NT_TRY(row.get<bool>(11));
            return {};
        }));
    }
    auto st = NT_TRY(connection.cached(
        "SELECT bt.bookmark_id, t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
        "WHERE bt.bookmark_id IN (SELECT value FROM json_each(?1))"));
    NT_TRY(st->bind_all(list));
    NT_TRY(st->for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        auto id = NT_TRY(row.get<std::int64_t>(0));
        auto name = NT_TRY(row.get<std::string>(1));
        if (auto it = out.find(id); it != out.end())
            it->second.tags.push_back(std::move(name));
        return {};
    }));
    for (auto& [id, snapshot] : out)
        std::sort(snapshot.tags.begin(), snapshot.tags.end());
    return out;
}

std::vector<JournalChange> collect_journal_pairs(JournalSnapshots before,
                                                 std::span<const Bookmark> after) {
    // The before snapshots move into the pairs; a row listed again finds its before state in
    // the pair made for it first.
    std::vector<JournalChange> out;
    out.reserve(after.size());
    std::unordered_map<std::int64_t, std::size_t> paired;
    paired.reserve(after.size());
    for (const auto& row : after) {
        const JournalSnapshot* was = nullptr;
        const auto found = before.find(row.id);
        if (found != before.end())
            was = &found->second;
        else if (const auto first = paired.find(row.id); first != paired.end())
            was = &out[first->second].before;
        if (was == nullptr)
            continue;
        JournalSnapshot now = bookmark_to_journal_snapshot(row);
        if (now == *was)
            continue;
        if (found != before.end()) {
            paired.emplace(row.id, out.size());
            out.push_back(JournalChange{row.id, std::move(found->second), std::move(now)});
            before.erase(found);
        } else {
            out.push_back(JournalChange{row.id, *was, std::move(now)});
        }
    }
    return out;
}

std::optional<std::uint64_t> record_journal_changes(UndoJournal& journal, JournalAction action,
                                                    JournalSnapshots before,
                                                    std::span<const Bookmark> after) {
    auto changes = collect_journal_pairs(std::move(before), after);
    if (changes.empty())
        return std::nullopt;
    return push_undo_journal_entry(journal, action, std::move(changes));
}

db::DbResult<UndoOutcome> undo_journal_entry(UndoJournal& journal, db::Connection& connection,
                                             std::optional<std::uint64_t> entry_id) {
    auto& entries = journal.entries;
    auto chosen = entries.end();
    if (entry_id) {
        chosen = std::find_if(entries.begin(), entries.end(),
                              [&](const JournalEntry& e) { return e.id == *entry_id; });
    } else if (!entries.empty()) {
        chosen = std::prev(entries.end());
    }
    if (chosen == entries.end())
        return UndoNothing{};
    const JournalEntry& entry = *chosen;

    std::vector<std::int64_t> ids;
    ids.reserve(entry.changes.size());
    for (const auto& change : entry.changes)
        ids.push_back(change.id);

    auto transaction = NT_TRY(db::Transaction::begin(connection));
    const auto current = NT_TRY(load_journal_snapshots(connection, ids));

    std::optional<UndoOutcome> stopped;
    for (const auto& change : entry.changes) {
        const auto found = current.find(change.id);
        auto checked = NT_TRY(check_change(connection, entry.action, change,
                                           found == current.end() ? nullptr : &found->second));
        if (checked) {
            stopped = std::move(checked);
            break;
        }
    }
    if (stopped) {
        // Nothing was written; the rollback only ends the transaction, and its failure
        // cannot leave anything behind.
        (void)transaction.rollback();
        entries.erase(chosen);
        return std::move(*stopped);
    }

    const std::string now = now_timestamp_text();
    {
        // Row by row, every restored field and tag link would delete and index the bookmark's
        // search row again; paused, each bookmark is indexed once, set-based, at the end.
        // The sort keys follow the title and the domain: when no change gives either back,
        // they stand.
        const bool keys_kept =
            std::none_of(entry.changes.begin(), entry.changes.end(), [](const JournalChange& c) {
                return c.before.title != c.after.title || c.before.url != c.after.url;
            });
        auto pause = NT_TRY(pause_search_index(connection));
        NT_TRY(restore_changes(connection, entry.changes, now));
        NT_TRY(resume_search_index(std::move(pause), connection,
                                   keys_kept ? NotedRows::sort_keys_kept : NotedRows::any));
    }
    auto after = NT_TRY(load_bookmarks_by_ids(connection, ids));
    NT_TRY(db::commit_library_transaction(std::move(transaction)));

    std::unordered_map<std::int64_t, Bookmark*> by_id;
    by_id.reserve(after.size());
    for (auto& b : after)
        by_id.emplace(b.id, &b);
    UndoUndone undone{entry.action, {}};
    undone.bookmarks.reserve(entry.changes.size());
    for (const auto& change : entry.changes) {
        if (auto it = by_id.find(change.id); it != by_id.end())
            undone.bookmarks.push_back(*it->second);
    }
    entries.erase(chosen);
    return UndoOutcome(std::move(undone));
}

}  // namespace nt::store
