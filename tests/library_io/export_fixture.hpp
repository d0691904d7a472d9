/*
 * Offers one batch of SQL and a function that runs it on an open connection. Expected texts in the
 * export tests are written out against these rows, so a changed value, id or time has to be
 * changed there too, and in the CSV fixture file they are compared with.
 */
#pragma once

// A small library that holds what the exports must get right: nested collections, a
// collection without bookmarks, two collections whose parents point at each other, a
// trashed bookmark, texts that need escaping, quoting or a formula guard, notes with line
// breaks or only white space, times that do not parse or lie before 1970, and tags.

#include <string_view>

#include "core/sqlite.hpp"

namespace nt::library_io::testing {

// The loop takes two steps: Loop B is inserted below Loop A, then the UPDATE puts Loop A below
// Loop B, which by then exists. Bookmark 1 is given tech before news and bookmark 2 b before a, so
// an export that does not sort its tags shows up. Bookmark 3 was saved in the last millisecond of
// 2023 in UTC, which is already 2024 in Berlin. The tag unused belongs to no bookmark.
inline constexpr std::string_view k_export_fixture_sql = R"sql(
INSERT INTO collections (id, uid, name, color, icon, created_at, position_key, parent_id) VALUES
  (1, 'c-work', 'Work', 'blue', NULL, '2023-05-01T08:00:00.000Z', 'a', NULL),
  (2, 'c-projects', 'Projects', NULL, NULL, '2023-05-02T08:00:00.000Z', 'a', 1),
  (3, 'c-archive', 'Archive', NULL, NULL, '2023-05-03T08:00:00.000Z', NULL, 2),
  (4, 'c-empty', 'Empty', NULL, NULL, '2023-05-04T08:00:00.000Z', 'b', NULL),
  (5, 'c-loop-a', 'Loop A', NULL, NULL, '2023-05-05T08:00:00.000Z', NULL, NULL),
  (6, 'c-loop-b', 'Loop B', NULL, NULL, 'not a time', NULL, 5),
  (7, 'c-reading', 'Reading & <Later>', NULL, NULL, '2023-05-07T08:00:00.000Z', 'c', NULL),
  (8, 'c-deep', 'Deep', NULL, NULL, '2023-05-08T08:00:00.000Z', NULL, 7);
UPDATE collections SET parent_id = 6 WHERE id = 5;
INSERT INTO bookmarks (id, uid, url, title, notes, domain, is_favorite, collection_id, source,
                       created_at, updated_at, triaged_at, deleted_at) VALUES
  (1, 'b-1', 'https://example.com/tom?a=1&b="2"', 'Tom & Jerry <1940>',
   'First line' || char(10) || char(10) || '   second   line  ', 'example.com', 1, 3, 'app',
   '2024-01-01T10:00:00.000Z', '2024-02-01T12:30:00.500Z', '2024-01-01T10:00:00.000Z', NULL),
  (2, 'b-2', 'https://calc.example/formula', '=SUM(A1)', '-minus first', 'calc.example', 0,
   NULL, 'import', '2024-03-05T23:30:00.000Z', '2024-03-05T23:30:00.000Z', NULL, NULL),
  (3, 'b-3', 'https://loop.example/', ' Spaced, title ', NULL, 'loop.example', 0, 6, NULL,
   '2023-12-31T23:59:59.999Z', '2023-12-31T23:59:59.999Z', '2023-12-31T23:59:59.999Z', NULL),
  (4, 'b-4', 'https://quote.example/', 'He said "hi"', '   ' || char(10) || char(9) || ' ',
   'quote.example', 0, 8, NULL, '2022-06-15T06:07:08.000Z', '2022-06-15T06:07:08.000Z',
   '2022-06-15T06:07:08.000Z', NULL),
  (5, 'b-5', 'https://trash.example/', 'Trashed one', NULL, 'trash.example', 0, 1, NULL,
   '2024-04-01T00:00:00.000Z', '2024-04-02T00:00:00.000Z', '2024-04-01T00:00:00.000Z',
   '2024-04-02T00:00:00.000Z'),
  (6, 'b-6', 'https://odd.example/', '@handle''s page', '+plus' || char(13) || char(10) || 'next',
   'odd.example', 0, NULL, NULL, 'yesterday', '2024-01-01T00:00:00.000Z',
   '2024-01-01T00:00:00.000Z', NULL),
  (7, 'b-7', 'https://tab.example/', char(9) || 'Tabbed', NULL, 'tab.example', 0, 2, NULL,
   '1969-12-31T23:59:59.000Z', '1970-01-01T00:00:01.000Z', '1970-01-01T00:00:01.000Z', NULL);
INSERT INTO tags (id, uid, name, created_at) VALUES
  (1, 't-news', 'news', '2023-01-01T00:00:00.000Z'),
  (2, 't-tech', 'tech', '2023-01-01T00:00:00.000Z'),
  (3, 't-a', 'a', '2023-01-01T00:00:00.000Z'),
  (4, 't-b', 'b', '2023-01-01T00:00:00.000Z'),
  (5, 't-semi', 'semi;colon', '2023-01-01T00:00:00.000Z'),
  (6, 't-unused', 'unused', '2023-01-01T00:00:00.000Z');
INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES
  (1, 2), (1, 1), (2, 4), (2, 3), (7, 5), (5, 1);
)sql";

// Runs the batch and passes its error, if any, to the caller. The rows bring their own ids, so the
// library should not hold these yet. It is inline because several test files may include this
// header.
inline db::DbResult<void> fill_export_fixture(db::Connection& connection) {
    return connection.exec_batch(k_export_fixture_sql);
}

}  // namespace nt::library_io::testing
