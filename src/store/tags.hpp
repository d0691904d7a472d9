#pragma once

// Tags: the one normal form of their names, finding or creating them, the tags of one
// bookmark, and the clean-up that brings names written by older versions (or arriving
// through sync, restores and lists) into that form, with a log the person can review.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_read.hpp"
#include "core/sqlite.hpp"

namespace nt::json {
class JsonWriter;
}

namespace nt::store {

// ---- Text rules shared by every place that writes tag names ----------------------------

// The one-line tidy: control and invisible format characters dropped (joiners kept where a
// script or an emoji sequence needs them), every run of white space between visible
// characters made one plain space, both ends trimmed, then cut to max_chars characters when
// a limit is given. Nothing left gives none. A text that needs no change is returned as is.
std::optional<std::string> tidy_one_line_text(std::string_view text,
                                              std::optional<std::size_t> max_chars = std::nullopt);

// The same invisible characters removed, but line feeds kept: CR LF becomes LF, every other
// control character goes, spaces and blank lines inside stay, both ends are trimmed, then
// the cut as above. For descriptions and notes.
std::optional<std::string> tidy_multiline_text(std::string_view text,
                                               std::optional<std::size_t> max_chars = std::nullopt);

// Only the invisible format characters dropped, by the same rules (flags whole, joiners
// where a script or an emoji sequence needs them). A text without any comes back as is.
std::string remove_invisible_chars(std::string_view text);

// Whether the text holds a white-space or a control character anywhere.
bool contains_space_or_control_char(std::string_view text);

// The full Unicode lower-case mapping of the whole text (root locale).
std::string unicode_lower_case(std::string_view text);

// Lower case by the full Unicode mapping, then the one-line tidy without a limit; none when
// nothing is left, which means no tag.
std::optional<std::string> normalize_tag_name(std::string_view name);

// The tag names of one link taken from a shareable list: when sections_as_tags is on, the
// names of its sections (lower-cased, tidied to at most 64 characters, empty ones skipped),
// then its own tags as they are; exact repeats dropped, at most 20 names.
std::vector<std::string> list_link_tags(std::span<const std::string> section_names,
                                        std::span<const std::string> own_tags,
                                        bool sections_as_tags);

inline constexpr std::size_t k_max_list_link_tags = 20;
inline constexpr std::size_t k_max_section_tag_chars = 64;

// ---- Tag rows and links ----------------------------------------------------------------

// The id of the tag with this (already normal) name, made with a new uid and created_at
// when missing. An existing tag keeps its uid and created time.
db::DbResult<std::int64_t> get_or_create_tag(db::Connection& connection,
                                             std::string_view normal_name,
                                             std::string_view created_at);

// The bookmark's tags become exactly the given names (normalised, empty ones skipped);
// new tags are created at `now`. Revision and updated_at are the caller's business.
db::DbResult<void> set_bookmark_tags(db::Connection& connection, std::int64_t bookmark_id,
                                     std::span<const std::string> names, std::string_view now);

// Adds the given names to the bookmark's tags; nothing is removed.
db::DbResult<void> add_tag_to_bookmark(db::Connection& connection, std::int64_t bookmark_id,
                                       std::span<const std::string> names, std::string_view now);

// ---- The clean-up log ------------------------------------------------------------------

enum class CleanedAction { renamed, merged, removed };

std::string_view cleaned_action_name(CleanedAction action);

// One logged action of the clean-up, in its stored form.
struct CleanedEntry {
    std::string at;
    CleanedAction action = CleanedAction::renamed;
    std::string uid;
    std::string name;
    std::optional<std::string> now_named;
    std::optional<std::string> into;
    std::vector<std::string> bookmarks;
    std::uint64_t more_bookmarks = 0;

    friend bool operator==(const CleanedEntry&, const CleanedEntry&) = default;
};

// A fresh "renamed" entry for the tag, which the clean-up then completes.
CleanedEntry new_tag_cleanup_entry(std::string_view at, std::string_view uid,
                                   std::string_view name);

// Writes the key "action" and the action's name into the object under way.
void serialize_cleanup_action_field(json::JsonWriter& writer, CleanedAction action);

// The entry as the compact JSON object stored in the settings.
std::string serialize_cleaned_entry(const CleanedEntry& entry);

// "tag_cleanup/<at>/<position, six digits>/<uid>": keys sort by run, then by position.
std::string tag_cleanup_key(std::string_view at, std::size_t position, std::string_view uid);

inline constexpr std::string_view k_tag_cleanup_pattern = "tag_cleanup/*";
inline constexpr std::int64_t k_tag_cleanup_log_keep = 1000;
inline constexpr std::size_t k_tag_sample_limit = 200;

// Up to 200 uids of the bookmarks carrying the tag (trash included, in id order) and the
// number of further bookmarks carrying it.
struct TagSample {
    std::vector<std::string> uids;
    std::uint64_t more = 0;
};
db::DbResult<TagSample> sample_tag_bookmarks(db::Connection& connection, std::int64_t tag_id);

// Stores the entries of one run under their keys, then keeps only the newest 1000 keys.
db::DbResult<void> write_tag_cleanup_log(db::Connection& connection,
                                         std::span<const CleanedEntry> entries);

// One stored entry from its whole JSON text (an object, or an array in field order whose
// first two elements are required). Only "action" is required; a missing time or name reads
// as empty, a missing now_named as none, missing counts as 0. uid and into are read past and
// stay empty. The elements of "bookmarks" are only counted: the entry read back has that
// many empty texts there.
json::ReadResult<CleanedEntry> parse_json_CleanedEntry(std::string_view text);

// Every readable entry with its key, newest first (parse_json_CleanedEntry); values that do
// not read as an entry are skipped.
db::DbResult<std::vector<std::pair<std::string, CleanedEntry>>> read_tag_cleanup_log(
    db::Connection& connection);

// ---- The clean-up ----------------------------------------------------------------------

// Renames, merges and removes the tags whose names are not in normal form, inside the
// caller's transaction, and logs each action. Answers the number of logged actions.
db::DbResult<std::size_t> clean_tag_names(db::Connection& connection);

// clean_tag_names in a transaction of its own, committed when it succeeds.
db::DbResult<std::size_t> clean_tag_names_in_transaction(db::Connection& connection);

// The clean-up that runs after the library was opened or replaced: a failure only goes to
// standard error as "The tag names were not cleaned: <error>".
void run_tag_cleanup_transaction(db::Connection& connection);

}  // namespace nt::store
