/*
 * Writes a parsed list into the library within a single transaction. It settles the target
 * collection, the chosen feeds and the tags of each link first, then goes through the links and
 * after them the feeds, counting what happens to each in the report. Any database error returns
 * through NT_TRY before the commit. The lookups by address are shared with the preview, and so is
 * the search for a collection by name, so both judge an entry by the same rules.
 */
#include "lists/import.hpp"

#include <chrono>
#include <unordered_set>

#include "core/result.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "core/url/domain.hpp"
#include "core/url/url.hpp"
#include "feeds/feeds_table.hpp"
#include "lists/preview.hpp"
#include "store/collections.hpp"
#include "store/tags.hpp"
#include "store/url_key.hpp"

namespace nt::lists {

namespace {

using records::ListCollection;

// At most one of the two is set. Both are empty when the links go into no collection.
struct Target {
    std::optional<std::int64_t> id;
    // A collection still to be made, when id is empty.
    std::optional<std::string> to_create;
};

}  // namespace

// Used before and after tagging a saved bookmark, to tell whether it gained anything.
db::DbResult<std::int64_t> count_bookmark_tags(db::Connection& c, std::int64_t bookmark_id) {
    auto st = NT_TRY(c.cached("SELECT count(*) FROM bookmark_tags WHERE bookmark_id = ?1"));
    NT_TRY(st->bind_all(bookmark_id));
    return st->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); });
}

// An existing collection or no collection gives false, since there is no name to judge.
bool is_blank_new_collection(const records::ListImportOptions& options) {
    const auto* made = std::get_if<ListCollection::New>(&options.collection.value);
    return made != nullptr && trim_white_space(made->name).empty();
}

db::DbResult<ListImportResult> import_list_into_library(db::Connection& c, const ParsedList& list,
                                                        const records::ListImportOptions& options,
                                                        const ImportProgress& progress) {
    auto tx = NT_TRY(db::Transaction::begin(c));
    const std::string now = format_timestamp_text(std::chrono::system_clock::now());

    ListImportResult result;
    auto& out = result.report;
    out.repeated = list.repeated;
    out.not_web = list.not_web;
    out.invalid = list.invalid;
    out.skipped_items = list.skipped_items;

    Target target;
    if (const auto* existing = std::get_if<ListCollection::Existing>(&options.collection.value)) {
        // Reads the id back from the table, so target.id comes from a row seen inside this
        // transaction.
        target.id = NT_TRY(c.query_row("SELECT id FROM collections WHERE id = ?1",
                                       [](const db::Row& row) { return row.get<std::int64_t>(0); }, existing->id));
    } else if (const auto* made = std::get_if<ListCollection::New>(&options.collection.value)) {
        // A "new" collection whose folded name is already there is reused instead of made twice.
        if (auto found = NT_TRY(find_collection_by_folded_name(c, made->name)))
            target.id = found->id;
        else
            target.to_create = std::string(trim_white_space(made->name));
    }
    // Still empty when a collection is waiting to be made; the first inserted link fills it in.
    out.collection_id = target.id;

    std::unordered_set<std::string> follow;
    // The chosen addresses are brought to the href form so that they can be compared with feed.url
    // as plain text. One that does not parse is passed over.
    for (const auto& text : options.follow_feeds)
        if (auto parsed = url::parse_url(trim_white_space(text)))
            follow.insert(parsed->href());
    const std::unordered_set<std::string> leave(options.leave_out.begin(), options.leave_out.end());

    // Runs parallel to list.links: tags[i] belongs to list.links[i]. An empty entry is pushed for
    // a link without tags to keep the indexes in step.
    std::vector<std::vector<std::string>> tags;
    tags.reserve(list.links.size());
    bool any_tag = false;
    for (const auto& link : list.links) {
        tags.push_back(store::list_link_tags(link.sections, link.tags, options.sections_as_tags));
        any_tag = any_tag || !tags.back().empty();
    }
    if (any_tag)
        NT_TRY(store::clean_tag_names(c));

    // Left null for the inbox; otherwise the bookmark counts as triaged at the moment of the
    // import.
    const std::optional<std::string> triaged_at = options.to_inbox ? std::nullopt : std::optional<std::string>(now);
    const bool add_tags = options.existing_links == records::ExistingLinks::add_tags;
    const auto total = static_cast<std::uint32_t>(list.links.size());
    for (std::uint32_t i = 0; i < total; ++i) {
        const ParsedLink& link = list.links[i];
        const auto& link_tags = tags[i];
        auto found = NT_TRY(lookup_bookmark_by_url(c, link.url));
        // A link in the trash is counted and left alone: it is neither restored, tagged nor added
        // a second time.
        if (found && found->in_trash) {
            ++out.in_trash;
        } else if (found) {
            ++out.already_saved;
            if (add_tags && !link_tags.empty()) {
                const std::int64_t id = found->id;
                const std::int64_t before = NT_TRY(count_bookmark_tags(c, id));
                NT_TRY(store::add_tag_to_bookmark(c, id, link_tags, now));
                // A bookmark that already had all the tags keeps its revision and updated_at.
                if (NT_TRY(count_bookmark_tags(c, id)) != before) {
                    auto bump = NT_TRY(c.cached("UPDATE bookmarks SET revision=revision+1, updated_at=?1 WHERE id=?2"));
                    NT_TRY(bump->bind_all(now, id));
                    NT_TRY(bump->execute());
                }
            }
        } else if (leave.empty() || !leave.contains(link.url)) {
            // The collection is made for the first link that is really inserted, so an import that
            // adds nothing leaves no empty collection behind. The reset keeps the next link from
            // making another.
            if (target.to_create) {
                auto made = NT_TRY(store::insert_collection_last(c, *target.to_create, std::nullopt, std::nullopt,
                                                                 std::nullopt));
                target.id = made.id;
                target.to_create.reset();
                out.collection_id = target.id;
            }
            auto insert = NT_TRY(c.cached(
                "INSERT INTO bookmarks (uid, url, title, description, domain, collection_id, source, source_name, "
                "created_at, updated_at, triaged_at, url_key) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'list', ?7, ?8, ?8, ?9, ?10)"));
            // now is bound once as ?8 and fills both created_at and updated_at. A link without a
            // title gets its address as title.
            NT_TRY(insert->bind_all(new_uuid_text(), link.url, link.title.value_or(link.url), link.description,
                                    url::domain_of_url(link.url), target.id, list.title, now, triaged_at,
                                    store::compute_url_key(link.url)));
            NT_TRY(insert->execute());
            const std::int64_t id = c.last_insert_rowid();
            if (!link_tags.empty())
                NT_TRY(store::add_tag_to_bookmark(c, id, link_tags, now));
            result.new_ids.push_back(id);
            ++out.added;
        }
        // With 250 links this reports at 100, 200 and 250. A list without links reports nothing.
        const std::uint32_t done = i + 1;
        if (progress && (done == total || done % 100 == 0))
            progress(done, total);
    }

    for (const auto& feed : list.feeds) {
        // Feeds followed already are counted whether or not they were chosen.
        if (NT_TRY(lookup_feed_uid_by_url(c, feed.url))) {
            ++out.feeds_already;
            continue;
        }
        if (follow.empty() || !follow.contains(feed.url))
            continue;
        auto parsed = url::parse_url(feed.url);
        if (!parsed)
            return std::unexpected(DbError::other("the feed address " + feed.url + " is not a URL"));
        auto row = NT_TRY(feeds::insert_feed_row(c, parsed->href(), std::nullopt, feeds::FeedDestination::feeds));
        if (feed.title)
            result.feed_titles.emplace_back(row.uid, *feed.title);
        ++out.feeds_followed;
    }
    NT_TRY(tx.commit());
    return result;
}

}  // namespace nt::lists
