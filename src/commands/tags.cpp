// The figures and lists around the bookmark list: counts, tags, sites, the record of tag
// clean-ups, and the collection a bookmark's site usually goes to. Each reads under one
// hold of the library lock and changes nothing.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "core/json_write.hpp"
#include "records/bookmark_patch.hpp"
#include "records/bookmark_records.hpp"
#include "store/counts.hpp"
#include "store/duplicates.hpp"
#include "store/link_checks.hpp"
#include "store/tags.hpp"
#include "store/unseen_characters.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

// Runs five queries in turn on the one connection it is given. Each result is unwrapped before the
// next query starts, so the struct is filled only when all five have succeeded, and a failure
// never yields partial counts.
db::DbResult<store::LibraryCounts> read_library_counts(db::Connection& c) {
    const auto bookmarks = NT_TRY(store::query_bookmark_counts(c));
    const auto duplicates = NT_TRY(store::count_duplicate_groups(c));
    const auto links = NT_TRY(store::count_broken_links(c));
    const auto reading = NT_TRY(store::query_reading_counts(c));
    const auto offline = NT_TRY(store::count_offline_copies(c));
    // Designated initializers must follow the order in which the struct declares its fields. That
    // is why feed, which comes from the first query, stands last: a new field has to go in at its
    // declared place.
    return store::LibraryCounts{
        .total = bookmarks.total,
        .favorites = bookmarks.favorites,
        .inbox = bookmarks.inbox,
        .inbox_newest = bookmarks.inbox_newest,
        .inbox_imported = bookmarks.inbox_imported,
        .trash = bookmarks.trash,
        .duplicates = duplicates,
        .links = links,
        .reading = reading.reading,
        .reading_unread = reading.unread,
        .offline = offline,
        .feed = bookmarks.feed,
    };
}

// The database work is a plain function handed to run_library_job; this coroutine only awaits it
// and writes the JSON from the finished result. An error is moved through to the caller unchanged.
boost::asio::awaitable<CommandResult<JsonText>> get_counts(AppHandle app,
                                                           std::shared_ptr<DbState> state) {
    auto counts = co_await run_library_job(app, std::move(state), &read_library_counts);
    if (!counts)
        co_return std::unexpected(std::move(counts).error());
    co_return JsonText{records::respond_library_counts(*counts)};
}

boost::asio::awaitable<CommandResult<JsonText>> get_tags(AppHandle app,
                                                         std::shared_ptr<DbState> state) {
    auto tags = co_await run_library_job(app, std::move(state), &store::query_tag_counts);
    if (!tags)
        co_return std::unexpected(std::move(tags).error());
    // The JSON is written after the job has ended, from a result this coroutine owns, so it needs
    // no connection.
    json::JsonWriter w;
    records::serialize_TagCount_list(w, *tags);
    co_return JsonText{w.take()};
}

boost::asio::awaitable<CommandResult<JsonText>> get_domains(AppHandle app,
                                                            std::shared_ptr<DbState> state) {
    auto domains = co_await run_library_job(app, std::move(state), &store::query_domain_counts);
    if (!domains)
        co_return std::unexpected(std::move(domains).error());
    json::JsonWriter w;
    records::serialize_DomainCount_list(w, *domains);
    co_return JsonText{w.take()};
}

// One row of the clean-up record as the settings list shows it: the former name in
// pieces, every character the tidying changed or dropped as its own "U+XXXX" piece.
void write_cleaned_tag_row(json::JsonWriter& w, const std::string& key,
                           const store::CleanedEntry& entry) {
    // The entry keeps some bookmarks as a list and the rest as a bare number, so the total is
    // their sum: 50 listed and 250 more give 300. The size is widened first so that the addition
    // is done in 64 bits.
    const std::uint64_t carried =
        static_cast<std::uint64_t>(entry.bookmarks.size()) + entry.more_bookmarks;
    w.begin_object();
    w.key("key").string(key);
    w.key("at").string(entry.at);
    w.key("action").string(store::cleaned_action_name(entry.action));
    w.key("parts").begin_array();
    // The pieces are written in the order they come, so joining their texts follows the order of
    // the marked name.
    for (const auto& part : store::mark_unseen_characters(entry.name)) {
        w.begin_object();
        w.key("text").string(part.text);
        w.key("unseen").boolean(part.unseen);
        w.end_object();
    }
    w.end_array();
    // The key is written in either case, with null when the entry has no present name. A key
    // without a value would break the JSON.
    w.key("now_named");
    if (entry.now_named)
        w.string(*entry.now_named);
    else
        w.null();
    // Written as a number, not a list, and capped at the largest 32-bit value: a total of
    // 4294967300 comes out as 4294967295. The template argument is spelled out because the two
    // operands have different types.
    w.key("bookmarks")
        .unsigned_integer(
            std::min<std::uint64_t>(carried, std::numeric_limits<std::uint32_t>::max()));
    w.end_object();
}

boost::asio::awaitable<CommandResult<JsonText>> get_cleaned_tags(AppHandle app,
                                                                 std::shared_ptr<DbState> state) {
    auto log = co_await run_library_job(app, std::move(state), &store::read_tag_cleanup_log);
    if (!log)
        co_return std::unexpected(std::move(log).error());
    json::JsonWriter w;
    // The array is opened and closed outside the loop, so an empty record gives an empty array and
    // not an error.
    w.begin_array();
    for (const auto& [key, entry] : *log)
        write_cleaned_tag_row(w, key, entry);
    w.end_array();
    co_return JsonText{w.take()};
}

boost::asio::awaitable<CommandResult<JsonText>> suggest_collection(AppHandle app,
                                                                   std::shared_ptr<DbState> state,
                                                                   std::int64_t id) {
    // The id is copied into the job, which therefore does not refer back to this coroutine's
    // parameter.
    auto job = [id](db::Connection& c) { return store::suggest_collection_by_domain(c, id); };
    auto suggestion = co_await run_library_job(app, std::move(state), std::move(job));
    if (!suggestion)
        co_return std::unexpected(std::move(suggestion).error());
    // There are two layers here: the outer one says whether the job succeeded, the inner one
    // whether it found a collection. Finding none is a successful reply of null, and the double
    // dereference below relies on both checks.
    if (!*suggestion)
        co_return JsonText{"null"};
    json::JsonWriter w;
    records::serialize_collection_suggestion(w, **suggestion);
    co_return JsonText{w.take()};
}

}  // namespace

// db() stands for the shared DbState argument, and it comes first in each row because the handlers
// take it right after app.
void add_tag_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("get_cleaned_tags", params(db()), &get_cleaned_tags));
    rows.add(async_command("get_counts", params(db()), &get_counts));
    rows.add(async_command("get_domains", params(db()), &get_domains));
    rows.add(async_command("get_tags", params(db()), &get_tags));
    rows.add(async_command("suggest_collection", params(db(), integer("id")), &suggest_collection));
}

}  // namespace nt::commands
