/*
 * Dispatches an assistant's call by tool name, checks its arguments, runs it against the library
 * and shapes the answer as JSON. A tool body first reads its arguments into a record, then queries
 * or edits through the store, and returns a result, a tool error or an argument error. Bookmarks
 * in replies pass through one writer that cleans and bounds their texts, and lists are cut to a
 * common byte budget. Tools that change the library also leave records in the context for the
 * caller: edited bookmarks in `changed`, a saved link in `captured`.
 */
#include "assistant/assistant_tools.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "assistant/assistant_text.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_specs.hpp"
#include "records/bookmark_records.hpp"
#include "records/change_replies.hpp"
#include "store/bookmark_query.hpp"
#include "store/collections.hpp"
#include "store/counts.hpp"
#include "store/tags.hpp"
#include "store/text_match.hpp"

namespace nt::assistant {

namespace {

using Json = nlohmann::json;
namespace ra = mcp_tools;

// Counted in bytes of compact JSON, not in characters. With the reserve taken off, 64512 bytes
// remain for the items and their separators.
constexpr std::size_t k_reply_budget = 65536;
constexpr std::size_t k_reply_reserve = 1024;
// Applied before the byte budget, so entries past this count are neither built nor measured.
constexpr std::size_t k_max_listed = 500;
constexpr std::uint32_t k_default_limit = 20;
constexpr std::uint32_t k_max_limit = 50;
constexpr std::size_t k_max_tags_shown = 20;

constexpr std::string_view k_tags_rule = "tags: 1 to 10 tags of at most 60 characters";
constexpr std::string_view k_move_target_rule =
    "collection_id or collection: the collection to move it into";
constexpr std::string_view k_bad_url = "url: only http and https addresses with a host can be saved";
constexpr std::string_view k_bad_cursor = "cursor: not a next_cursor of Noral Tac";

// An absent text stays null in the reply, so it can be told from one that is present but empty.
Json optional_text(const std::optional<std::string>& text, std::size_t max_chars) {
    return text ? Json(clean_text_for_assistant(*text, max_chars)) : Json(nullptr);
}

std::string trimmed(std::string_view text) {
    return std::string(trim_white_space(text));
}

db::DbResult<CollectionNames> read_collection_names(db::Connection& connection) {
    return store::query_collection_names(connection);
}

// Whether the tool was told of a collection at all: without one, nothing is looked up.
bool names_collection(const std::optional<std::string>& name, std::optional<std::int64_t> id) {
    return id || (name && !trim_white_space(*name).empty());
}

// The cursor travels as JSON text inside a string field; search_bookmarks parses the same text
// back when the assistant returns it.
std::string cursor_text(const store::PageCursor& cursor) {
    json::JsonWriter w;
    records::serialize_PageCursor(w, cursor);
    return w.take();
}

template <typename Args>
using Reader = json::ReadResult<Args> (*)(const Json&);

// The record of the arguments, or the reader's own description of what is wrong.
template <typename Args>
std::expected<Args, ArgumentError> read_args(const Json& arguments, Reader<Args> reader) {
    // Null arguments go through the reader as an empty object, so they meet the same field checks
    // as a call that sent {}. Being static, the object is built once and outlives the reference
    // chosen below.
    static const Json k_empty = Json::object();
    auto read = reader(arguments.is_null() ? k_empty : arguments);
    if (!read)
        return std::unexpected(ArgumentError{std::move(read.error().message)});
    return std::move(*read);
}

// ---- Reading tools ---------------------------------------------------------------------

ToolOutcome search_bookmarks(const Json& arguments, AssistantToolContext& context) {
    auto args = read_args<ra::SearchArgs>(arguments, &ra::deserialize_SearchArgs_from_value);
    if (!args)
        return args.error();
    // One read of the names serves the lookup and the records.
    auto names = read_collection_names(context.connection);
    if (!names)
        return ToolError{assistant_library_error_text(names.error())};
    // Naming no collection gives an empty optional here, not an error. A name or id that matches
    // nothing ends the search with an explanation, so the assistant does not mistake a misspelt
    // collection for an empty one.
    auto collection = find_collection_among(context.connection, *names, args->collection,
                                            args->collection_id);
    if (!collection)
        return ToolError{std::move(collection.error())};

    store::BookmarkQuery query;
    // An empty cursor string counts as no cursor: `after` stays unset and the reply may carry the
    // total, as for any first page.
    if (args->cursor && !args->cursor->empty()) {
        auto cursor = records::parse_json_PageCursor(*args->cursor);
        if (!cursor)
            return ToolError{std::string(k_bad_cursor)};
        query.after = std::move(*cursor);
    }
    // Trimmed before the cut to 500 characters, so leading blanks cost nothing. A blank query sets
    // no search at all.
    if (args->query) {
        std::string text = take_first_chars(trim_white_space(*args->query), 500);
        if (!text.empty())
            query.search = std::move(text);
    }
    if (args->tag) {
        // Lower-cased and trimmed just as tag_bookmark prepares the tags it stores, so a search
        // for " Work" looks for "work".
        std::string tag = store::unicode_lower_case(trim_white_space(*args->tag));
        if (!tag.empty())
            query.tag = std::move(tag);
    }
    query.collection_id = *collection;
    // The filter holds a single value, so at most one of these three flags is true.
    query.only_inbox = args->filter == ra::Filter::inbox;
    query.only_favorites = args->filter == ra::Filter::favorites;
    query.only_reading = args->filter == ra::Filter::reading;
    // A limit out of range is pulled into it instead of being refused: 0 becomes 1, 200 becomes
    // 50, and a missing limit becomes 20.
    query.limit = std::clamp(args->limit.value_or(k_default_limit), 1u, k_max_limit);

    auto page = store::query_bookmark_page(context.connection, query);
    if (!page)
        return ToolError{assistant_library_error_text(page.error())};

    // Each record is written once: its size counts against the budget, and its text goes
    // into the result as it stands.
    std::vector<std::string> records;
    records.reserve(page->items.size());
    for (const auto& b : page->items) {
        json::JsonWriter record;
        write_assistant_bookmark(record, b, *names);
        records.push_back(record.take());
    }
    const std::size_t kept = count_items_within_reply_budget(records);

    std::optional<std::string> next;
    const bool truncated = kept < records.size();
    // When the budget cuts the page, the next cursor has to come from the last record kept, not
    // from the end of the page, or the dropped records would be skipped. With 50 records read and
    // 30 kept, it is made from items[29]. With none kept there is no record to continue from, and
    // the cursor stays null.
    if (truncated) {
        if (kept > 0)
            next = cursor_text(store::make_page_cursor(query, page->items[kept - 1]));
    } else if (page->next) {
        next = cursor_text(*page->next);
    }
    // The keys are written in ascending order by hand, which is the order a nlohmann object gives
    // the tools that answer with a tree. A new key belongs in its sorted place.
    json::JsonWriter w;
    w.begin_object().key("bookmarks").begin_array();
    for (std::size_t i = 0; i < kept; ++i)
        w.raw_value(records[i]);
    w.end_array().key("next_cursor").optional_string(next);
    w.key("total");
    // The total goes out with the first page only; a call that continues from a cursor gets null.
    if (!query.after && page->total)
        w.integer(*page->total);
    else
        w.null();
    w.key("truncated").boolean(truncated).end_object();
    return ResultText{w.take()};
}

ToolOutcome get_bookmark(const Json& arguments, AssistantToolContext& context) {
    auto args = read_args<ra::IdArgs>(arguments, &ra::deserialize_IdArgs_from_value);
    if (!args)
        return args.error();
    auto loaded = store::load_bookmark_by_id(context.connection, args->id);
    if (!loaded)
        return ToolError{assistant_library_error_text(loaded.error())};
    // A bookmark in the trash gets the same answer as an id that does not exist.
    if (!*loaded || (*loaded)->deleted_at)
        return ToolError{std::string(k_no_such_bookmark)};
    auto names = read_collection_names(context.connection);
    if (!names)
        return ToolError{assistant_library_error_text(names.error())};
    const store::Bookmark& b = **loaded;
    // The long texts are added to the common record here only, which keeps the records of a search
    // small enough for many to fit one reply.
    Json record = assistant_bookmark_json(b, *names);
    record["description"] = optional_text(b.description, 1000);
    record["notes"] = optional_text(b.notes, 4000);
    record["updated_at"] = b.updated_at;
    return Json{{"bookmark", std::move(record)}};
}

ToolOutcome list_collections(const Json& arguments, AssistantToolContext& context) {
    auto args = read_args<ra::NoArgs>(arguments, &ra::deserialize_NoArgs_from_value);
    if (!args)
        return args.error();
    auto collections = store::query_collections_with_counts(context.connection);
    if (!collections)
        return ToolError{assistant_library_error_text(collections.error())};
    std::vector<Json> entries;
    // The count is capped first and the byte budget applied afterwards to what was built, so
    // either of the two may shorten the list.
    const std::size_t considered = std::min(collections->size(), k_max_listed);
    entries.reserve(considered);
    for (std::size_t i = 0; i < considered; ++i) {
        const auto& c = (*collections)[i];
        entries.push_back(Json{{"bookmarks", c.count.value_or(0)},
                               {"id", c.id},
                               {"name", clean_text_for_assistant(c.name, 100)},
                               {"parent_id", c.parent_id ? Json(*c.parent_id) : Json(nullptr)}});
    }
    entries.resize(count_items_within_reply_budget(entries));
    // Compared with everything the library returned, not with what was considered: 600 collections
    // give true even when all 500 built entries fit the budget.
    const bool truncated = entries.size() < collections->size();
    return Json{{"collections", std::move(entries)}, {"truncated", truncated}};
}

ToolOutcome list_tags(const Json& arguments, AssistantToolContext& context) {
    auto args = read_args<ra::NoArgs>(arguments, &ra::deserialize_NoArgs_from_value);
    if (!args)
        return args.error();
    auto tags = store::query_tag_counts(context.connection);
    if (!tags)
        return ToolError{assistant_library_error_text(tags.error())};
    std::vector<Json> entries;
    const std::size_t considered = std::min(tags->size(), k_max_listed);
    entries.reserve(considered);
    for (std::size_t i = 0; i < considered; ++i) {
        const auto& t = (*tags)[i];
        // Tag names have a wider bound here, 300 characters, than inside a bookmark's record,
        // where they are cut at 60.
        entries.push_back(
            Json{{"bookmarks", t.count}, {"name", clean_text_for_assistant(t.name, 300)}});
    }
    // Drops entries from the end only, so the list remains a leading part of the library's order.
    entries.resize(count_items_within_reply_budget(entries));
    const bool truncated = entries.size() < tags->size();
    return Json{{"tags", std::move(entries)}, {"truncated", truncated}};
}

// ---- Tools that change the library -----------------------------------------------------

// `names`: when the tool has read them already (the edit changes no collection).
ToolOutcome apply_assistant_edit(AssistantToolContext& context, std::int64_t id,
                                 const store::AssistantEdit& edit,
                                 const CollectionNames* names = nullptr) {
    auto done = store::apply_assistant_bookmark_edit_recorded(context.journal, context.connection,
                                                              id, edit);
    if (!done)
        return ToolError{assistant_library_error_text(done.error())};
    // Without a recorded command the edit changed nothing: the assistant still gets the bookmark,
    // with "changed" false, and the caller has nothing to announce.
    const bool changed = done->command.has_value();
    // The edit and its journal entry are saved by now: a failure to read the names must
    // not report the change as failed, or the assistant would try again and the window
    // would never hear of it.
    db::DbResult<CollectionNames> read = names != nullptr ? db::DbResult<CollectionNames>(*names)
                                                          : read_collection_names(context.connection);
    // With an empty map the record shows a null collection name but keeps the collection's id. The
    // record has to be built before the next step, which moves the bookmark out of `done`.
    Json record = assistant_bookmark_json(done->result, read ? *read : CollectionNames{});
    if (changed)
        context.changed.push_back(std::move(done->result));
    return Json{{"bookmark", std::move(record)}, {"changed", changed}};
}

ToolOutcome add_bookmark(const Json& arguments, AssistantToolContext& context) {
    auto args = read_args<ra::AddArgs>(arguments, &ra::deserialize_AddArgs_from_value);
    if (!args)
        return args.error();
    std::optional<std::string> title;
    if (args->title) {
        // Checked for emptiness after cleaning, so a title made only of blanks or invisible
        // characters counts as no title given.
        std::string cleaned = clean_text_for_assistant(trim_white_space(*args->title), 300);
        if (!cleaned.empty())
            title = std::move(cleaned);
    }
    auto added =
        capture::capture_assistant_link(context.connection, args->url, std::move(title), context.client);
    if (!added) {
        // A refused address is answered with the rule for addresses. For other failures the
        // assistant sees the error code but not the error's message.
        if (added.error().code == "invalid_request")
            return ToolError{std::string(k_bad_url)};
        return ToolError{"Noral Tac could not save the link (" + added.error().code +
                         "). Try again later."};
    }
    // "restored" takes precedence over the outcome reported by the capture.
    const std::string outcome = added->restored ? std::string("restored") : added->outcome;
    Json bookmark = nullptr;
    if (added->bookmark) {
        // The link is saved by now, so names that cannot be read cost only the collection's name
        // in the reply and do not turn the call into a failure.
        auto names = read_collection_names(context.connection);
        bookmark = assistant_bookmark_json(*added->bookmark, names ? *names : CollectionNames{});
    }
    // Done last, because the outcome and the bookmark's record are taken from `added` before it is
    // moved away.
    context.captured = std::move(*added);
    return Json{{"bookmark", std::move(bookmark)}, {"outcome", outcome}};
}

ToolOutcome tag_bookmark(const Json& arguments, AssistantToolContext& context) {
    auto args = read_args<ra::TagArgs>(arguments, &ra::deserialize_TagArgs_from_value);
    if (!args)
        return args.error();
    // Blank tags are dropped before the count is checked: twelve tags of which three are blank
    // pass as nine. Repeated tags are not merged here, so eleven times "work" is refused.
    std::vector<std::string> names;
    for (const auto& tag : args->tags) {
        std::string normal = store::unicode_lower_case(trim_white_space(tag));
        if (!normal.empty())
            names.push_back(std::move(normal));
    }
    if (names.empty() || names.size() > 10 || ra::any_tag_longer_than_60_chars(names))
        return ArgumentError{std::string(k_tags_rule)};
    return apply_assistant_edit(context, args->id, store::TagBookmarkEdit{std::move(names)});
}

ToolOutcome move_to_collection(const Json& arguments, AssistantToolContext& context) {
    auto args = read_args<ra::MoveArgs>(arguments, &ra::deserialize_MoveArgs_from_value);
    if (!args)
        return args.error();
    // A blank name names no collection; moving to "no collection" would only run into the
    // library's foreign key, so it is the same argument error as naming none.
    const bool blank_name = !args->collection || trim_white_space(*args->collection).empty();
    // An id is enough by itself, even beside a blank name. This check also ensures that the lookup
    // below yields either a real collection or an error, never an empty optional.
    if (!args->collection_id && blank_name)
        return ArgumentError{std::string(k_move_target_rule)};
    auto names = read_collection_names(context.connection);
    if (!names)
        return ToolError{assistant_library_error_text(names.error())};
    auto collection = find_collection_among(context.connection, *names, args->collection,
                                            args->collection_id);
    if (!collection)
        return ToolError{std::move(collection.error())};
    // Moving a bookmark leaves the collections as they were, so the names read for the lookup
    // still hold for the record and are not read again.
    return apply_assistant_edit(context, args->id, store::MoveToCollectionEdit{*collection},
                                &*names);
}

ToolOutcome set_favorite(const Json& arguments, AssistantToolContext& context) {
    auto args = read_args<ra::FavoriteArgs>(arguments, &ra::deserialize_FavoriteArgs_from_value);
    if (!args)
        return args.error();
    // The edit carries the wanted state itself instead of a toggle.
    return apply_assistant_edit(context, args->id, store::SetFavoriteEdit{args->favorite});
}

using ToolBody = ToolOutcome (*)(const Json&, AssistantToolContext&);

// The body of each row of the shared tool table, by the row's name.
ToolBody tool_body(std::string_view name) {
    // A tool has to be listed both here and in the shared table. A row of that table without a
    // body here is answered as an unknown tool.
    static constexpr std::array<std::pair<std::string_view, ToolBody>, 8> k_bodies{{
        {"search_bookmarks", &search_bookmarks},
        {"get_bookmark", &get_bookmark},
        {"list_collections", &list_collections},
        {"list_tags", &list_tags},
        {"add_bookmark", &add_bookmark},
        {"tag_bookmark", &tag_bookmark},
        {"move_to_collection", &move_to_collection},
        {"set_favorite", &set_favorite},
    }};
    for (const auto& [row, body] : k_bodies) {
        if (row == name)
            return body;
    }
    return nullptr;
}

}  // namespace

ToolOutcome run_assistant_tool(std::string_view name, const Json& arguments,
                               AssistantToolContext& context) {
    const mcp_tools::ToolSpec* spec = mcp_tools::find_tool_spec(name);
    // The table is consulted first, and a null body covers both a name it lacks and a row with no
    // body.
    const ToolBody body = spec != nullptr ? tool_body(spec->name) : nullptr;
    if (body == nullptr)
        return ToolError{"Noral Tac has no tool " + std::string(name)};
    return body(arguments, context);
}

void write_assistant_bookmark(json::JsonWriter& w, const store::Bookmark& b, const CollectionNames& names) {
    w.begin_object().key("collection");
    // A bookmark in no collection and one whose collection is not among the names both get a null
    // name; in the second case the id below still tells which collection it was.
    const auto found = b.collection_id ? names.find(*b.collection_id) : names.end();
    if (found != names.end())
        w.string(clean_text_for_assistant(found->second, 100));
    else
        w.null();
    w.key("collection_id").optional_integer(b.collection_id);
    w.key("favorite").boolean(b.is_favorite);
    w.key("id").integer(b.id);
    w.key("in_reading").boolean(b.reading_at.has_value());
    // An empty triage time counts the same as a missing one.
    w.key("inbox").boolean(!b.triaged_at.has_value() || b.triaged_at->empty());
    w.key("read").boolean(b.read_at.has_value());
    w.key("saved_at").string(b.created_at);
    w.key("site").string(clean_text_for_assistant(b.domain, 100));
    w.key("tags").begin_array();
    // Tags after the twentieth are left out, with no mark of it in the record.
    const std::size_t shown = std::min(b.tags.size(), k_max_tags_shown);
    for (std::size_t i = 0; i < shown; ++i)
        w.string(clean_text_for_assistant(b.tags[i], 60));
    w.end_array();
    w.key("title").string(clean_text_for_assistant(b.title, 300));
    w.key("url").string(clean_text_for_assistant(b.url, 2048));
    w.end_object();
}

// Parses what the writer produced instead of building a second tree by hand, so the fields and
// their bounds are defined in one place for both forms.
Json assistant_bookmark_json(const store::Bookmark& b, const CollectionNames& names) {
    json::JsonWriter w;
    write_assistant_bookmark(w, b, names);
    return Json::parse(w.text());
}

namespace {

// Starts from the reserve and adds each item's size and one byte for its comma. Items of 10000
// bytes give 61030 after six, and a seventh would bring 71031, over 65536, so the result is 6.
// Counting stops at the first item that does not fit, even if a smaller one follows, because
// callers keep a leading run. A total equal to the budget still fits.
std::size_t count_within_reply_budget(std::size_t count, auto&& size_of) {
    std::size_t total = k_reply_reserve;
    std::size_t n = 0;
    for (; n < count; ++n) {
        total += size_of(n) + 1;
        if (total > k_reply_budget)
            break;
    }
    return n;
}

}  // namespace

// A tree has to be serialised to learn its size; this goes no further than the first item over the
// budget.
std::size_t count_items_within_reply_budget(std::span<const Json> items) {
    return count_within_reply_budget(items.size(),
                                     [&](std::size_t i) { return json::write_json_value_compact(items[i]).size(); });
}

// Measures texts that are already written, so a caller can send the same strings without
// serialising them twice.
std::size_t count_items_within_reply_budget(std::span<const std::string> item_texts) {
    return count_within_reply_budget(item_texts.size(), [&](std::size_t i) { return item_texts[i].size(); });
}

std::expected<std::optional<std::int64_t>, std::string> find_collection_for_assistant(
    db::Connection& connection, const std::optional<std::string>& name,
    std::optional<std::int64_t> id) {
    // Tested before the read, so a call that names no collection cannot fail because of the
    // library.
    if (!names_collection(name, id))
        return std::optional<std::int64_t>{};
    auto names = read_collection_names(connection);
    if (!names)
        return std::unexpected(assistant_library_error_text(names.error()));
    return find_collection_among(connection, *names, name, id);
}

std::expected<std::optional<std::int64_t>, std::string> find_collection_among(
    db::Connection& connection, const CollectionNames& names,
    const std::optional<std::string>& name, std::optional<std::int64_t> id) {
    // Repeated here because tools also call this directly with names they have read.
    if (!names_collection(name, id))
        return std::optional<std::int64_t>{};
    // The name is ignored once an id is given: an unknown id is an error even when the name beside
    // it would match.
    if (id) {
        if (names.contains(*id))
            return std::optional<std::int64_t>{*id};
        return std::unexpected("Noral Tac has no collection with id " + std::to_string(*id) +
                               "; list_collections lists them.");
    }
    const std::string wanted = trimmed(*name);
    std::vector<std::int64_t> matches;
    // If the wanted name cannot be folded, there are no matches and the text at the end is
    // returned. Otherwise all names are compared, since several may fold to the same text.
    if (const auto folded = store::fold_text(wanted)) {
        for (const auto& [cid, cname] : names) {
            if (store::fold_text(cname) == folded)
                matches.push_back(cid);
        }
    }
    if (matches.size() == 1)
        return std::optional<std::int64_t>{matches.front()};
    if (matches.size() > 1) {
        // Names that differ only where folding joins them ("ё" and "е"): the first in the
        // library's order wins, which only the full collection list knows.
        auto ordered = store::query_collections_with_counts(connection);
        if (!ordered)
            return std::unexpected(assistant_library_error_text(ordered.error()));
        // The map's own order means nothing, so the ordered list is walked until it meets one of
        // the matches. If it holds none of them, the answer is that no such collection exists.
        for (const auto& c : *ordered) {
            if (std::ranges::find(matches, c.id) != matches.end())
                return std::optional<std::int64_t>{c.id};
        }
    }
    return std::unexpected("Noral Tac has no collection named \u00ab" +
                           clean_text_for_assistant(wanted, 100) +
                           "\u00bb; give its collection_id from list_collections.");
}

}  // namespace nt::assistant
