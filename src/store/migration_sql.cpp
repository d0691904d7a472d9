#include "store/migration_sql.hpp"

#include <array>
#include <span>

#include "sync/schema.hpp"

namespace nt::store {

namespace {

// The row that indexes one bookmark: the view folds "ё" to "е" in every text, as the
// search queries fold their input.
#define NT_INDEX_ROW(where)                                                                 \
    "INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes, tags) "   \
    "SELECT id, title, url, domain, description, notes, tags FROM bookmarks_search_source " \
    "WHERE " where ";"

constexpr std::string_view k_step1 = R"sql(
CREATE TABLE collections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL UNIQUE,
  color TEXT,
  icon TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE bookmarks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  url TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  description TEXT,
  image_url TEXT,
  favicon_url TEXT,
  domain TEXT NOT NULL,
  notes TEXT,
  is_favorite INTEGER NOT NULL DEFAULT 0,
  collection_id INTEGER REFERENCES collections(id) ON DELETE SET NULL,
  source TEXT CHECK (source IN ('app','chrome','edge','firefox','extension','bookmarklet','import')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  triaged_at TEXT,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE bookmark_tags (
  bookmark_id INTEGER NOT NULL REFERENCES bookmarks(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (bookmark_id, tag_id)
);
CREATE INDEX idx_bookmarks_domain ON bookmarks (domain);
CREATE INDEX idx_bookmarks_fav ON bookmarks (is_favorite);
CREATE INDEX idx_bookmarks_collection ON bookmarks (collection_id);
CREATE INDEX idx_bookmarks_created ON bookmarks (created_at DESC);
CREATE TABLE capture_receipts (
  request_id TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  bookmark_id INTEGER NOT NULL,
  outcome TEXT NOT NULL
);
CREATE TABLE app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE tombstones (
  uid TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('bookmark','collection','tag')),
  deleted_at TEXT NOT NULL,
  purged_at TEXT NOT NULL
);
)sql";

constexpr std::string_view k_step2 = R"sql(
CREATE VIRTUAL TABLE bookmarks_search USING fts5 (
  title, url, domain, description, notes, tags,
  content='', contentless_delete=1, tokenize='trigram'
);
CREATE VIEW bookmarks_search_source AS
SELECT
  b.id AS id,
  replace(replace(b.title, 'ё', 'е'), 'Ё', 'Е') AS title,
  replace(replace(b.url, 'ё', 'е'), 'Ё', 'Е') AS url,
  replace(replace(b.domain, 'ё', 'е'), 'Ё', 'Е') AS domain,
  replace(replace(coalesce(b.description, ''), 'ё', 'е'), 'Ё', 'Е') AS description,
  replace(replace(coalesce(b.notes, ''), 'ё', 'е'), 'Ё', 'Е') AS notes,
  replace(replace(coalesce((SELECT group_concat(t.name, ' ') FROM bookmark_tags bt
                            JOIN tags t ON t.id = bt.tag_id
                            WHERE bt.bookmark_id = b.id), ''),
                  'ё', 'е'), 'Ё', 'Е') AS tags
FROM bookmarks b;
CREATE TRIGGER bookmarks_search_insert AFTER INSERT ON bookmarks BEGIN
  )sql" NT_INDEX_ROW("id = new.id") R"sql(
END;
CREATE TRIGGER bookmarks_search_update AFTER UPDATE OF title, url, domain, description, notes ON bookmarks BEGIN
  DELETE FROM bookmarks_search WHERE rowid = old.id;
  )sql" NT_INDEX_ROW("id = new.id") R"sql(
END;
CREATE TRIGGER bookmarks_search_delete AFTER DELETE ON bookmarks BEGIN
  DELETE FROM bookmarks_search WHERE rowid = old.id;
END;
CREATE TRIGGER bookmarks_search_tag_link AFTER INSERT ON bookmark_tags BEGIN
  DELETE FROM bookmarks_search WHERE rowid = new.bookmark_id;
  )sql" NT_INDEX_ROW("id = new.bookmark_id") R"sql(
END;
CREATE TRIGGER bookmarks_search_tag_unlink AFTER DELETE ON bookmark_tags BEGIN
  DELETE FROM bookmarks_search WHERE rowid = old.bookmark_id;
  )sql" NT_INDEX_ROW("id = old.bookmark_id") R"sql(
END;
CREATE TRIGGER bookmarks_search_tag_rename AFTER UPDATE OF name ON tags BEGIN
  DELETE FROM bookmarks_search WHERE rowid IN (SELECT bookmark_id FROM bookmark_tags WHERE tag_id = new.id);
  )sql" NT_INDEX_ROW("id IN (SELECT bookmark_id FROM bookmark_tags WHERE tag_id = new.id)") R"sql(
END;
)sql" NT_INDEX_ROW("true") R"sql(
DROP INDEX idx_bookmarks_created;
CREATE INDEX idx_bookmarks_order ON bookmarks (created_at, id);
)sql";

constexpr std::string_view k_step3 = R"sql(
CREATE INDEX idx_bookmarks_inbox ON bookmarks (created_at, id) WHERE triaged_at IS NULL;
)sql";

constexpr std::string_view k_step4 = R"sql(
DROP INDEX idx_bookmarks_domain;
CREATE INDEX idx_bookmarks_domain ON bookmarks (domain, deleted_at);
DROP INDEX idx_bookmarks_collection;
CREATE INDEX idx_bookmarks_collection ON bookmarks (collection_id, deleted_at);
CREATE INDEX idx_bookmarks_trash ON bookmarks (deleted_at, id) WHERE deleted_at IS NOT NULL;
)sql";

constexpr std::string_view k_step5 = R"sql(
ALTER TABLE bookmarks ADD COLUMN url_key TEXT;
CREATE INDEX idx_bookmarks_url_key ON bookmarks (url_key) WHERE deleted_at IS NULL;
CREATE TABLE duplicates_dismissed (
  url_key TEXT NOT NULL,
  uid TEXT NOT NULL,
  dismissed_at TEXT NOT NULL,
  PRIMARY KEY (url_key, uid)
) WITHOUT ROWID;
)sql";

constexpr std::string_view k_step6 = R"sql(
CREATE TABLE link_checks (
  bookmark_id INTEGER PRIMARY KEY REFERENCES bookmarks(id) ON DELETE CASCADE,
  url TEXT NOT NULL,
  checked_at TEXT NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('ok','gone','moved','failed','local')),
  status INTEGER,
  reason TEXT,
  target TEXT
);
CREATE INDEX idx_link_checks_outcome ON link_checks (outcome) WHERE outcome IN ('gone','moved','failed');
)sql";

constexpr std::string_view k_step7 = R"sql(
ALTER TABLE collections ADD COLUMN position INTEGER;
ALTER TABLE bookmarks ADD COLUMN title_key BLOB;
ALTER TABLE bookmarks ADD COLUMN site_key BLOB;
CREATE INDEX idx_bookmarks_title ON bookmarks (title_key, created_at DESC, id DESC, deleted_at) WHERE deleted_at IS NULL;
CREATE INDEX idx_bookmarks_site ON bookmarks (site_key, created_at DESC, id DESC, deleted_at) WHERE deleted_at IS NULL;
CREATE TRIGGER bookmarks_sort_insert AFTER INSERT ON bookmarks BEGIN
  UPDATE bookmarks SET title_key = nt_sort_key(new.title), site_key = nt_site_key(new.domain) WHERE id = new.id;
END;
CREATE TRIGGER bookmarks_sort_update AFTER UPDATE OF title, domain ON bookmarks BEGIN
  UPDATE bookmarks SET title_key = nt_sort_key(new.title), site_key = nt_site_key(new.domain) WHERE id = new.id;
END;
DROP INDEX idx_bookmarks_order;
CREATE INDEX idx_bookmarks_order ON bookmarks (created_at, id, deleted_at) WHERE deleted_at IS NULL;
DROP INDEX idx_bookmarks_inbox;
CREATE INDEX idx_bookmarks_inbox ON bookmarks (created_at, id, triaged_at, deleted_at, source) WHERE triaged_at IS NULL AND deleted_at IS NULL;
DROP INDEX idx_bookmarks_collection;
CREATE INDEX idx_bookmarks_collection ON bookmarks (collection_id, deleted_at, created_at, id);
DROP INDEX idx_bookmarks_domain;
CREATE INDEX idx_bookmarks_domain ON bookmarks (domain, deleted_at, created_at, id);
DROP INDEX idx_bookmarks_fav;
CREATE INDEX idx_bookmarks_favorites ON bookmarks (created_at, id, is_favorite, deleted_at) WHERE is_favorite = 1 AND deleted_at IS NULL;
CREATE INDEX idx_bookmark_tags_tag ON bookmark_tags (tag_id, bookmark_id);
)sql";

constexpr std::string_view k_step8 = R"sql(
ALTER TABLE bookmarks ADD COLUMN source_name TEXT;
)sql";

constexpr std::string_view k_step11 = R"sql(
ALTER TABLE bookmarks ADD COLUMN reading_at TEXT;
ALTER TABLE bookmarks ADD COLUMN reading_progress REAL NOT NULL DEFAULT 0 CHECK (reading_progress BETWEEN 0 AND 1);
ALTER TABLE bookmarks ADD COLUMN read_at TEXT;
CREATE INDEX idx_bookmarks_reading ON bookmarks (reading_at, read_at, id, deleted_at) WHERE reading_at IS NOT NULL AND deleted_at IS NULL;
)sql";

constexpr std::string_view k_step12 = R"sql(
CREATE TABLE offline_copies (
  bookmark_id INTEGER PRIMARY KEY REFERENCES bookmarks(id) ON DELETE CASCADE,
  saved_at TEXT NOT NULL,
  url TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  images INTEGER NOT NULL,
  words INTEGER NOT NULL
);
)sql";

constexpr std::string_view k_step13 = R"sql(
ALTER TABLE bookmarks ADD COLUMN site_name TEXT;
)sql";

constexpr std::string_view k_step14 = R"sql(
CREATE TABLE feeds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  url TEXT NOT NULL UNIQUE,
  title TEXT,
  destination TEXT NOT NULL DEFAULT 'feeds' CHECK (typeof(destination) = 'text'),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view k_step15 = R"sql(
ALTER TABLE collections ADD COLUMN parent_id INTEGER REFERENCES collections(id) ON DELETE SET NULL;
CREATE INDEX idx_collections_parent ON collections (parent_id);
)sql";

constexpr std::array<std::string_view, 15> k_steps = {
    k_step1, k_step2, k_step3,  k_step4,  k_step5,  k_step6,  k_step7,  k_step8,
    {},      {},      k_step11, k_step12, k_step13, k_step14, k_step15,
};

// Search and sort-key triggers that skip their work while the index is paused.
constexpr std::string_view k_paused_triggers = R"sql(
DROP TRIGGER bookmarks_search_insert;
CREATE TRIGGER bookmarks_search_insert AFTER INSERT ON bookmarks WHEN nt_index_now(new.id) BEGIN
  )sql" NT_INDEX_ROW("id = new.id") R"sql(
END;
DROP TRIGGER bookmarks_search_update;
CREATE TRIGGER bookmarks_search_update AFTER UPDATE OF title, url, domain, description, notes ON bookmarks WHEN nt_index_now(new.id) BEGIN
  DELETE FROM bookmarks_search WHERE rowid = old.id;
  )sql" NT_INDEX_ROW("id = new.id") R"sql(
END;
DROP TRIGGER bookmarks_search_delete;
CREATE TRIGGER bookmarks_search_delete AFTER DELETE ON bookmarks WHEN nt_index_now(old.id) BEGIN
  DELETE FROM bookmarks_search WHERE rowid = old.id;
END;
DROP TRIGGER bookmarks_search_tag_link;
CREATE TRIGGER bookmarks_search_tag_link AFTER INSERT ON bookmark_tags WHEN nt_index_now(new.bookmark_id) BEGIN
  DELETE FROM bookmarks_search WHERE rowid = new.bookmark_id;
  )sql" NT_INDEX_ROW("id = new.bookmark_id") R"sql(
END;
DROP TRIGGER bookmarks_search_tag_unlink;
CREATE TRIGGER bookmarks_search_tag_unlink AFTER DELETE ON bookmark_tags WHEN nt_index_now(old.bookmark_id) BEGIN
  DELETE FROM bookmarks_search WHERE rowid = old.bookmark_id;
  )sql" NT_INDEX_ROW("id = old.bookmark_id") R"sql(
END;
DROP TRIGGER bookmarks_sort_insert;
CREATE TRIGGER bookmarks_sort_insert AFTER INSERT ON bookmarks WHEN nt_index_now(new.id) BEGIN
  UPDATE bookmarks SET title_key = nt_sort_key(new.title), site_key = nt_site_key(new.domain) WHERE id = new.id;
END;
DROP TRIGGER bookmarks_sort_update;
CREATE TRIGGER bookmarks_sort_update AFTER UPDATE OF title, domain ON bookmarks WHEN nt_index_now(new.id) BEGIN
  UPDATE bookmarks SET title_key = nt_sort_key(new.title), site_key = nt_site_key(new.domain) WHERE id = new.id;
END;
)sql";

#undef NT_INDEX_ROW

}  // namespace

std::string_view migration_step_sql(int step) {
    if (step < 1 || step > k_library_schema_version)
        return {};
    return k_steps[static_cast<std::size_t>(step - 1)];
}

std::string search_and_sort_triggers_with_pause_sql() {
    return std::string(k_paused_triggers);
}

std::string bookmarks_update_capture_trigger_sql(int watched_fields) {
    std::string s = "DROP TRIGGER IF EXISTS sync_bookmarks_update;\n";
    s += sync::capture_update_trigger_sql(
        "sync_bookmarks_update", "bookmarks", sync::k_entity_bookmark,
        sync::k_bookmark_spec.columns.first(static_cast<std::size_t>(watched_fields)));
    return s;
}

std::string collections_update_capture_trigger_sql() {
    std::string s = "DROP TRIGGER IF EXISTS sync_collections_update;\n";
    s += sync::capture_update_trigger_sql("sync_collections_update", "collections",
                                          sync::k_entity_collection,
                                          sync::k_collection_spec.columns);
    return s;
}

std::string feeds_capture_triggers_sql() {
    std::string s;
    s += sync::capture_insert_trigger_sql("sync_feeds_insert", "feeds", sync::k_entity_feed);
    s += sync::capture_update_trigger_sql("sync_feeds_update", "feeds", sync::k_entity_feed,
                                          sync::k_feed_spec.columns);
    s += sync::capture_delete_trigger_sql("sync_feeds_delete", "feeds", "feed", false);
    s += "CREATE TRIGGER sync_feeds_forget AFTER DELETE ON feeds BEGIN\n"
         "  DELETE FROM sync_clock WHERE entity = 4 AND row = old.id;\n"
         "END;\n";
    return s;
}

}  // namespace nt::store
