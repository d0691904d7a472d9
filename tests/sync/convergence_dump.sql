-- The canonical dump of a sync replica: what must be byte-identical on every replica once
-- they have all seen each other's changes. Records by uid, references as uids, every synced
-- field with its effective clock (its own, else the record's creation clock) as
-- hlc:replica:counter; links with their state and clock; tombstones with kind, merged_into
-- and clock. Local ids, revision, updated_at and the tombstone dates are left out: they
-- differ between replicas by design.
-- Run as: sqlite3 -readonly LIBRARY < convergence_dump.sql
.mode list
.separator " "
.headers off
CREATE TEMP VIEW dump_clock AS
  SELECT c.entity, c.row, c.field,
         c.hlc || ':' || coalesce(o.origin, '?' || c.origin) || ':' || c.counter AS t
  FROM sync_clock c LEFT JOIN sync_origins o ON o.id = c.origin;
CREATE TEMP VIEW dump_field AS
  SELECT r.entity, r.row, f.field,
         coalesce((SELECT t FROM dump_clock k WHERE k.entity = r.entity AND k.row = r.row
                   AND k.field = f.field),
                  (SELECT t FROM dump_clock k WHERE k.entity = r.entity AND k.row = r.row
                   AND k.field = -1), '-') AS t
  FROM (SELECT DISTINCT entity, row FROM sync_clock WHERE entity <> 3) r,
       (WITH RECURSIVE n(field) AS (SELECT 0 UNION ALL SELECT field + 1 FROM n WHERE field < 16)
        SELECT field FROM n) f;
CREATE TEMP VIEW dump_collection_uid AS SELECT id, uid FROM collections;

SELECT 'collection', c.uid,
       'name=' || quote(c.name) || '@' || coalesce(f0.t, '-'),
       'color=' || quote(c.color) || '@' || coalesce(f1.t, '-'),
       'icon=' || quote(c.icon) || '@' || coalesce(f2.t, '-'),
       'position=' || quote(c.position_key) || '@' || coalesce(f3.t, '-'),
       'parent=' || quote((SELECT uid FROM dump_collection_uid WHERE id = c.parent_id)) || '@' ||
           coalesce(f4.t, '-')
FROM collections c
LEFT JOIN dump_field f0 ON f0.entity = 0 AND f0.row = c.id AND f0.field = 0
LEFT JOIN dump_field f1 ON f1.entity = 0 AND f1.row = c.id AND f1.field = 1
LEFT JOIN dump_field f2 ON f2.entity = 0 AND f2.row = c.id AND f2.field = 2
LEFT JOIN dump_field f3 ON f3.entity = 0 AND f3.row = c.id AND f3.field = 3
LEFT JOIN dump_field f4 ON f4.entity = 0 AND f4.row = c.id AND f4.field = 4
ORDER BY c.uid;

SELECT 'tag', t.uid, 'name=' || quote(t.name) || '@' || coalesce(f0.t, '-')
FROM tags t LEFT JOIN dump_field f0 ON f0.entity = 1 AND f0.row = t.id AND f0.field = 0
ORDER BY t.uid;

SELECT 'bookmark', b.uid,
       (SELECT group_concat(v, ' ') FROM (
          SELECT n.name || '=' || n.value || '@' || coalesce(
                   (SELECT t FROM dump_field f WHERE f.entity = 2 AND f.row = b.id
                    AND f.field = n.field), '-') AS v
          FROM (SELECT 0 AS field, 'url' AS name, quote(b.url) AS value
                UNION ALL SELECT 1, 'title', quote(b.title)
                UNION ALL SELECT 2, 'description', quote(b.description)
                UNION ALL SELECT 3, 'image_url', quote(b.image_url)
                UNION ALL SELECT 4, 'favicon_url', quote(b.favicon_url)
                UNION ALL SELECT 5, 'notes', quote(b.notes)
                UNION ALL SELECT 6, 'is_favorite', quote(b.is_favorite)
                UNION ALL SELECT 7, 'collection',
                          quote((SELECT uid FROM dump_collection_uid WHERE id = b.collection_id))
                UNION ALL SELECT 8, 'triaged_at', quote(b.triaged_at)
                UNION ALL SELECT 9, 'deleted_at', quote(b.deleted_at)
                UNION ALL SELECT 10, 'source', quote(b.source)
                UNION ALL SELECT 11, 'source_name', quote(b.source_name)
                UNION ALL SELECT 12, 'created_at', quote(b.created_at)
                UNION ALL SELECT 13, 'reading_at', quote(b.reading_at)
                UNION ALL SELECT 14, 'reading_progress', quote(b.reading_progress)
                UNION ALL SELECT 15, 'read_at', quote(b.read_at)
                UNION ALL SELECT 16, 'site_name', quote(b.site_name)) n
          ORDER BY n.field))
FROM bookmarks b ORDER BY b.uid;

-- Every pair that is linked now or carries a link clock (a removed link keeps its clock).
SELECT 'link', b.uid, t.uid,
       CASE WHEN EXISTS (SELECT 1 FROM bookmark_tags l WHERE l.bookmark_id = b.id
                         AND l.tag_id = t.id) THEN 'present' ELSE 'absent' END,
       coalesce((SELECT k.t FROM dump_clock k WHERE k.entity = 3 AND k.row = b.id
                 AND k.field = t.id), '-')
FROM (SELECT bookmark_id AS b, tag_id AS t FROM bookmark_tags
      UNION SELECT row, field FROM sync_clock WHERE entity = 3) p
JOIN bookmarks b ON b.id = p.b JOIN tags t ON t.id = p.t
ORDER BY b.uid, t.uid;

SELECT 'feed', d.uid,
       'url=' || quote(d.url) || '@' || coalesce(f0.t, '-'),
       'title=' || quote(d.title) || '@' || coalesce(f1.t, '-'),
       'destination=' || quote(d.destination) || '@' || coalesce(f2.t, '-')
FROM feeds d
LEFT JOIN dump_field f0 ON f0.entity = 4 AND f0.row = d.id AND f0.field = 0
LEFT JOIN dump_field f1 ON f1.entity = 4 AND f1.row = d.id AND f1.field = 1
LEFT JOIN dump_field f2 ON f2.entity = 4 AND f2.row = d.id AND f2.field = 2
ORDER BY d.uid;

SELECT 'gone', g.uid, g.kind, 'merged_into=' || quote(g.merged_into),
       coalesce(g.hlc || ':' || coalesce(o.origin, '?' || g.origin) || ':' || g.counter, '-')
FROM tombstones g LEFT JOIN sync_origins o ON o.id = g.origin
ORDER BY g.uid;
