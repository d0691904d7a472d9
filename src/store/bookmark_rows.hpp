#pragma once

// The one way a full bookmark is read from the library: the select list, the mapping of a
// result row, the tag names, and the loads by id.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"

namespace nt::store {

// The 24 columns every full bookmark is read with, in the order read_bookmark_row expects.
// The same text serves "FROM bookmarks b" and "FROM bookmarks": the offline sub-select's
// bare `id` resolves to the outer row in both.
inline constexpr std::string_view k_bookmark_select_list =
    "id, url, title, description, image_url, favicon_url, domain, notes, is_favorite, "
    "collection_id, created_at, updated_at, revision, triaged_at, deleted_at, source, "
    "hex(title_key), hex(site_key), source_name, reading_at, reading_progress, read_at, "
    "(SELECT o.saved_at FROM offline_copies o WHERE o.bookmark_id = id), site_name";

inline constexpr int k_bookmark_column_count = 24;

struct Bookmark {
    std::int64_t id = 0;
    std::string url;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> image_url;
    std::optional<std::string> favicon_url;
    std::string domain;
    std::optional<std::string> notes;
    bool is_favorite = false;
    std::optional<std::int64_t> collection_id;
    std::string created_at;
    std::string updated_at;
    std::int64_t revision = 0;
    std::optional<std::string> triaged_at;
    std::optional<std::string> deleted_at;
    std::optional<std::string> source;
    // Upper-case hexadecimal of the stored sort keys; none when the key is null or empty.
    std::optional<std::string> title_key;
    std::optional<std::string> site_key;
    std::optional<std::string> source_name;
    std::optional<std::string> reading_at;
    double reading_progress = 0.0;
    std::optional<std::string> read_at;
    // When the offline copy was saved.
    std::optional<std::string> offline_at;
    std::optional<std::string> site_name;
    // Names in ascending tag id order (oldest tag first).
    std::vector<std::string> tags;

    friend bool operator==(const Bookmark&, const Bookmark&) = default;
};

// One row of a statement over k_bookmark_select_list; tags stay empty. A value of another
// storage class than the column's (a null where text is required, text where an integer is
// read) is a column-type error.
db::DbResult<Bookmark> read_bookmark_row(const db::Row& row);
// The same into a record the caller holds (its tags are left alone).
db::DbResult<void> read_bookmark_row_into(const db::Row& row, Bookmark& bookmark);

// Replaces the tags of every bookmark with its tag names, in one statement for all.
db::DbResult<void> attach_bookmark_tags(db::Connection& connection, std::span<Bookmark> bookmarks);
// The same for records held wherever the caller keeps them.
db::DbResult<void> attach_bookmark_tags(db::Connection& connection,
                                        std::span<Bookmark* const> bookmarks);

// The bookmark with its tags, trashed or not; none when no bookmark has the id.
db::DbResult<std::optional<Bookmark>> load_bookmark_by_id(db::Connection& connection,
                                                          std::int64_t id);

// The bookmarks of the listed ids with their tags, in the order SQLite reads them; unknown
// ids are skipped, a repeated id gives one record, trashed bookmarks are included.
db::DbResult<std::vector<Bookmark>> load_bookmarks_by_ids(db::Connection& connection,
                                                          std::span<const std::int64_t> ids);

}  // namespace nt::store
