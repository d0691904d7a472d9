/*
 * Builds the SQL with which a library records its own changes: the clock, origin and counter
 * tables and the triggers that fill them. build_schema_text joins the trigger builders' output
 * with the column lists, and sync_schema_text keeps the result. A captured insert, update or link
 * change writes sync_clock and a captured record delete writes tombstones; each takes its stamp
 * from k_stamp_values, then k_store_last saves the state the next stamp starts from. The nt_
 * functions are not part of SQLite, so a connection that fires these triggers must have them
 * registered.
 */
#include "sync/schema.hpp"

namespace nt::sync {

namespace {

// A column's index is the field number stored in sync_clock. Reordering the list or inserting in
// the middle would give stored clocks another meaning, so new columns go at the end.
constexpr std::string_view k_collection_columns[] = {"name", "color", "icon", "position_key",
                                                     "parent_id"};
// Runs parallel to k_collection_columns: index 3 is position_key in the table and position on the
// wire.
constexpr std::string_view k_collection_wire[] = {"name", "color", "icon", "position", "parent"};
constexpr int k_collection_required[] = {0};

constexpr std::string_view k_tag_columns[] = {"name"};
constexpr int k_tag_required[] = {0};

constexpr std::string_view k_bookmark_columns[] = {
    "url",         "title",         "description",      "image_url",  "favicon_url", "notes",
    "is_favorite", "collection_id", "triaged_at",       "deleted_at", "source",      "source_name",
    "created_at",  "reading_at",    "reading_progress", "read_at",    "site_name"};
constexpr std::string_view k_bookmark_wire[] = {
    "url",         "title",      "description",      "image_url",  "favicon_url", "notes",
    "is_favorite", "collection", "triaged_at",       "deleted_at", "source",      "source_name",
    "created_at",  "reading_at", "reading_progress", "read_at",    "site_name"};
// Indexes into k_bookmark_columns: url, title, is_favorite, created_at and reading_progress.
constexpr int k_bookmark_required[] = {0, 1, 6, 12, 14};

constexpr std::string_view k_feed_columns[] = {"url", "title", "destination"};
constexpr int k_feed_required[] = {0, 2};

// %f gives seconds with milliseconds, so a time ends like 07.250Z.
constexpr std::string_view k_now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The three clock values of one stamp, in the order they must be evaluated.
constexpr std::string_view k_stamp_values =
    "nt_hlc((SELECT value FROM sync_meta WHERE key = 'hlc')), nt_sync_origin(), "
    "nt_sync_counter((SELECT counter FROM sync_vector WHERE origin = nt_sync_origin()))";

// A clock is unique per (entity, row, field), so a later change replaces the earlier stamp: the
// table holds the latest change of a field, not a history.
constexpr std::string_view k_clock_upsert =
    " ON CONFLICT (entity, row, field) DO UPDATE SET hlc = excluded.hlc, origin = "
    "excluded.origin, counter = excluded.counter;\n";

// Every recording trigger ends by storing the last counter and clock it gave.
constexpr std::string_view k_store_last =
    "  UPDATE sync_vector SET counter = nt_sync_counter_last() WHERE origin = nt_sync_origin();\n"
    "  UPDATE sync_meta SET value = nt_hlc_last() WHERE key = 'hlc';\n";

// There is no nt_sync_capture() condition here: clocks also go when a record is deleted with
// capture off, or they would stay behind for a row that is gone.
std::string forget_trigger_sql(std::string_view trigger, std::string_view table,
                               std::string_view body) {
    std::string s;
    s += "CREATE TRIGGER ";
    s += trigger;
    s += " AFTER DELETE ON ";
    s += table;
    s += " BEGIN\n";
    s += body;
    s += "END;\n";
    return s;
}

// Links have no record of their own: the clock sits on (bookmark, tag), row and field.
std::string link_trigger_sql(std::string_view trigger, std::string_view event, std::string_view row,
                             std::string_view condition) {
    // row is "new" for an insert and "old" for a delete, the one SQLite offers for that event.
    // Adding and removing tag 9 on bookmark 5 both stamp (3, 5, 9), so the clock tells when the
    // link changed, not whether it exists. condition follows the WHEN test directly, so it must be
    // empty or start with " AND ".
    std::string s;
    s += "CREATE TRIGGER ";
    s += trigger;
    s += " AFTER ";
    s += event;
    s += " ON bookmark_tags WHEN nt_sync_capture()";
    s += condition;
    s += " BEGIN\n  INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) VALUES (3, ";
    s += row;
    s += ".bookmark_id, ";
    s += row;
    s += ".tag_id, ";
    s += k_stamp_values;
    s += ")";
    s += k_clock_upsert;
    s += k_store_last;
    s += "END;\n";
    return s;
}

std::string build_schema_text() {
    // The ALTER and trigger statements need tombstones, collections, tags, bookmarks and
    // bookmark_tags to exist before this text runs. position_key is added ahead of the triggers
    // because sync_collections_update names it.
    std::string s =
        "CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;\n"
        "CREATE TABLE sync_origins (id INTEGER PRIMARY KEY, origin TEXT NOT NULL UNIQUE);\n"
        "CREATE TABLE sync_vector (origin INTEGER PRIMARY KEY, counter INTEGER NOT NULL);\n"
        "CREATE TABLE sync_clock (entity INTEGER NOT NULL, row INTEGER NOT NULL, field INTEGER "
        "NOT NULL, hlc INTEGER NOT NULL, origin INTEGER NOT NULL, counter INTEGER NOT NULL, "
        "PRIMARY KEY (entity, row, field)) WITHOUT ROWID;\n"
        "CREATE INDEX sync_clock_change ON sync_clock (origin, counter);\n"
        "ALTER TABLE tombstones ADD COLUMN hlc INTEGER;\n"
        "ALTER TABLE tombstones ADD COLUMN origin INTEGER;\n"
        "ALTER TABLE tombstones ADD COLUMN counter INTEGER;\n"
        "ALTER TABLE tombstones ADD COLUMN merged_into TEXT;\n"
        "CREATE INDEX tombstones_change ON tombstones (origin, counter) WHERE origin IS NOT "
        "NULL;\n"
        "ALTER TABLE collections ADD COLUMN position_key TEXT;\n"
        "-- Capture. Stamps a clock on every synced field that changes while capture is on.\n";
    // The first trigger set: collections without their parent, bookmarks with the 13
    // fields they had before the Reading list and site names; feeds come later.
    const std::span<const std::string_view> collections(k_collection_columns, 4);
    const std::span<const std::string_view> bookmarks(k_bookmark_columns, 13);
    s += capture_insert_trigger_sql("sync_collections_insert", "collections", k_entity_collection);
    s += capture_update_trigger_sql("sync_collections_update", "collections", k_entity_collection,
                                    collections);
    s += capture_delete_trigger_sql("sync_collections_delete", "collections", "collection", false);
    s += capture_insert_trigger_sql("sync_tags_insert", "tags", k_entity_tag);
    s += capture_update_trigger_sql("sync_tags_update", "tags", k_entity_tag, k_tag_columns);
    s += capture_delete_trigger_sql("sync_tags_delete", "tags", "tag", false);
    s += capture_insert_trigger_sql("sync_bookmarks_insert", "bookmarks", k_entity_bookmark);
    s += capture_update_trigger_sql("sync_bookmarks_update", "bookmarks", k_entity_bookmark,
                                    bookmarks);
    s += capture_delete_trigger_sql("sync_bookmarks_delete", "bookmarks", "bookmark", true);
    s += link_trigger_sql("sync_links_insert", "INSERT", "new", "");
    // A link that goes with its bookmark or tag records nothing: the tombstone of the
    // deleted record covers it.
    s += link_trigger_sql("sync_links_delete", "DELETE", "old",
                          " AND EXISTS (SELECT 1 FROM bookmarks WHERE id = old.bookmark_id) AND "
                          "EXISTS (SELECT 1 FROM tags WHERE id = old.tag_id)");
    s += forget_trigger_sql("sync_collections_forget", "collections",
                            "  DELETE FROM sync_clock WHERE entity = 0 AND row = old.id;\n");
    // A link clock holds the bookmark id in row and the tag id in field, so a deleted tag clears
    // entity 3 by field and a deleted bookmark clears it by row.
    s += forget_trigger_sql("sync_tags_forget", "tags",
                            "  DELETE FROM sync_clock WHERE entity = 1 AND row = old.id;\n"
                            "  DELETE FROM sync_clock WHERE entity = 3 AND field = old.id;\n");
    s += forget_trigger_sql("sync_bookmarks_forget", "bookmarks",
                            "  DELETE FROM sync_clock WHERE entity IN (2, 3) AND row = old.id;\n");
    return s;
}

}  // namespace

std::string_view sync_stamp_values_sql() {
    return k_stamp_values;
}

// The views and spans point at constant arrays that live as long as the program. The kind here and
// the kind given to the table's delete trigger must stay equal.
const EntitySpec k_collection_spec{"collections",     "collection",          k_collection_columns,
                                   k_collection_wire, k_collection_required, k_entity_collection};
const EntitySpec k_tag_spec{"tags",        "tag",          k_tag_columns,
                            k_tag_columns, k_tag_required, k_entity_tag};
const EntitySpec k_bookmark_spec{"bookmarks",     "bookmark",          k_bookmark_columns,
                                 k_bookmark_wire, k_bookmark_required, k_entity_bookmark};
const EntitySpec k_feed_spec{"feeds",        "feed",          k_feed_columns,
                             k_feed_columns, k_feed_required, k_entity_feed};
// An index in this array is not the entity number: feeds stand at 3 but have entity 4, because 3
// belongs to links.
const std::array<const EntitySpec*, 4> k_entity_specs = {&k_collection_spec, &k_tag_spec,
                                                         &k_bookmark_spec, &k_feed_spec};

// Runs after the insert, when new.id is final. A single clock with field -1 stands for the whole
// insert; no column gets its own. Names go into the SQL as they are, so callers must pass plain
// identifiers.
std::string capture_insert_trigger_sql(std::string_view trigger, std::string_view table,
                                       int entity) {
    std::string s;
    s += "CREATE TRIGGER ";
    s += trigger;
    s += " AFTER INSERT ON ";
    s += table;
    s += " WHEN nt_sync_capture() BEGIN\n";
    s += "  INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) VALUES (";
    s += std::to_string(entity);
    s += ", new.id, -1, ";
    s += k_stamp_values;
    s += ")";
    s += k_clock_upsert;
    s += k_store_last;
    s += "END;\n";
    return s;
}

// SQLite fires UPDATE OF when a statement names a column, even if the value stays the same, so the
// WHEN part compares old and new values. columns must not be empty: the column list and the
// comparison would both be blank and the SQL invalid.
std::string capture_update_trigger_sql(std::string_view trigger, std::string_view table, int entity,
                                       std::span<const std::string_view> columns) {
    std::string s;
    s += "CREATE TRIGGER ";
    s += trigger;
    s += " AFTER UPDATE OF ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i)
            s += ", ";
        s += columns[i];
    }
    s += " ON ";
    s += table;
    s += " WHEN nt_sync_capture() AND (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i)
            s += " OR ";
        s += "old.";
        s += columns[i];
        // IS NOT treats null as a value: null to 'x' counts as a change and null to null does not.
        // With <> the first case would yield null and be missed.
        s += " IS NOT new.";
        s += columns[i];
    }
    s += ") BEGIN\n";
    // One row per changed field, in field order; each row takes its own stamp, so the
    // fields of one update get consecutive counters.
    s += "  INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) SELECT ";
    s += std::to_string(entity);
    s += ", new.id, f, ";
    s += k_stamp_values;
    s += " FROM (";
    // Each column adds one SELECT that yields its index or nothing. If only color changes in a
    // collection, just the second yields, f = 1, and the clock (0, id, 1) is written.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i)
            s += " UNION ALL ";
        s += "SELECT ";
        s += std::to_string(i);
        s += " AS f WHERE old.";
        s += columns[i];
        s += " IS NOT new.";
        s += columns[i];
    }
    // Without a WHERE, SQLite's parser would read the ON of the ON CONFLICT clause that follows as
    // a join condition of this SELECT.
    s += ") WHERE true";
    s += k_clock_upsert;
    s += k_store_last;
    s += "END;\n";
    return s;
}

// If the uid already has a tombstone, it gets the new stamp and loses merged_into, but keeps its
// kind, deleted_at and purged_at, which the conflict clause does not set.
std::string capture_delete_trigger_sql(std::string_view trigger, std::string_view table,
                                       std::string_view kind, bool keeps_deleted_at) {
    std::string s;
    s += "CREATE TRIGGER ";
    s += trigger;
    s += " AFTER DELETE ON ";
    s += table;
    s += " WHEN nt_sync_capture() BEGIN\n";
    s += "  INSERT INTO tombstones (uid, kind, deleted_at, purged_at, hlc, origin, counter, "
         "merged_into) VALUES (old.uid, '";
    s += kind;
    s += "', ";
    // Only a table with a deleted_at column may set the flag, since the SQL then reads
    // old.deleted_at. Where that is null, the current time is used, as for purged_at.
    if (keeps_deleted_at) {
        s += "coalesce(old.deleted_at, ";
        s += k_now;
        s += ")";
    } else {
        s += k_now;
    }
    s += ", ";
    s += k_now;
    s += ", ";
    s += k_stamp_values;
    s += ", NULL) ON CONFLICT (uid) DO UPDATE SET hlc = excluded.hlc, origin = excluded.origin, "
         "counter = excluded.counter, merged_into = NULL;\n";
    s += k_store_last;
    s += "END;\n";
    return s;
}

std::string_view sync_schema_text() {
    // Built on the first call and kept until the program ends, so the returned view stays valid.
    // C++ runs this initialisation once even when several threads call at the same time.
    static const std::string text = build_schema_text();
    return text;
}

// Both parts are views into text, which must outlive them. Joined in order they give text back
// unchanged.
SchemaSections split_sync_schema_text(std::string_view text) {
    // The capture section starts at the first line that begins "-- Capture."; the split
    // falls right before the line break that precedes it.
    constexpr std::string_view marker = "-- Capture.";
    // The search below needs a line break before the marker, so a text that begins with the marker
    // is handled here and has no table part.
    if (text.starts_with(marker))
        return {{}, text};
    const std::size_t pos = text.find("\n-- Capture.");
    if (pos == std::string_view::npos)
        return {text, {}};
    // With the line break at 40, tables takes 0 to 39 and capture begins with the break itself.
    return {text.substr(0, pos), text.substr(pos)};
}

}  // namespace nt::sync
