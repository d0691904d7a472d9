/*
 * Builds what a person sees before an import: every accepted entry with its status in the library,
 * arranged in groups by section. It only reads from the database. build_list_preview looks up the
 * links and then the feeds, merges both back into the order of the list, and sorts them into
 * groups. The lookups are separate functions because the import judges its entries with them too.
 */
#include "lists/preview.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/result.hpp"
#include "core/text.hpp"
#include "core/url/domain.hpp"
#include "store/tags.hpp"
#include "store/text_match.hpp"

namespace nt::lists {

namespace {

using records::PreviewItem;
using records::PreviewItemKind;
using records::PreviewItemStatus;

// key points at a section name inside the ParsedList, or is null for an entry outside any named
// section. The list must therefore stay unchanged while entries are in use.
struct WorkingEntry {
    const std::string* key;
    std::uint32_t at;
    PreviewItem item;
};

std::string folded(std::string_view text) {
    // Names are valid UTF-8 in the library; anything else simply matches nothing.
    return store::fold_text(text).value_or(std::string(1, '\xFF'));
}

}  // namespace

// Compares the exact address text. Bookmarks in the trash are found as well, and the second
// column, 0 or 1, tells them apart.
db::DbResult<std::optional<SavedBookmark>> lookup_bookmark_by_url(db::Connection& c, std::string_view url) {
    auto st = NT_TRY(c.cached("SELECT id, deleted_at IS NOT NULL FROM bookmarks WHERE url = ?1"));
    NT_TRY(st->bind_all(url));
    return st->query_optional([](const db::Row& row) -> db::DbResult<SavedBookmark> {
        return SavedBookmark{NT_TRY(row.get<std::int64_t>(0)), NT_TRY(row.get<std::int64_t>(1)) != 0};
    });
}

db::DbResult<std::optional<std::string>> lookup_feed_uid_by_url(db::Connection& c, std::string_view url) {
    auto st = NT_TRY(c.cached("SELECT uid FROM feeds WHERE url = ?1"));
    NT_TRY(st->bind_all(url));
    return st->query_optional([](const db::Row& row) { return row.get<std::string>(0); });
}

// The folding is done here and not in SQL, so the names are read one by one until one matches.
// ORDER BY id makes the lowest id win when several names fold alike.
db::DbResult<std::optional<records::ExistingCollection>> find_collection_by_folded_name(db::Connection& c,
                                                                                        std::string_view name) {
    const std::string wanted = folded(trim_white_space(name));
    auto st = NT_TRY(c.prepare("SELECT id, name FROM collections ORDER BY id"));
    while (NT_TRY(st.step())) {
        const db::Row row(st);
        auto stored = NT_TRY(row.get<std::string>(1));
        // A stored name that cannot be folded gives an empty optional, which equals no string.
        if (store::fold_text(stored) == wanted)
            return std::optional<records::ExistingCollection>(
                records::ExistingCollection{NT_TRY(row.get<std::int64_t>(0)), std::move(stored)});
    }
    return std::optional<records::ExistingCollection>();
}

// Matches feeds and statuses by position, so statuses must be in the order of the feeds. If the
// lengths differ, the surplus of the longer one is ignored.
std::vector<records::NewFeed> collect_new_list_feeds(std::span<const ParsedFeed> feeds,
                                                     std::span<const PreviewItemStatus> statuses) {
    std::vector<records::NewFeed> out;
    const std::size_t n = std::min(feeds.size(), statuses.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (statuses[i] != PreviewItemStatus::new_)
            continue;
        out.push_back({feeds[i].url, feeds[i].title, feeds[i].site, feeds[i].section});
    }
    return out;
}

db::DbResult<records::ListPreview> build_list_preview(db::Connection& c, const ParsedList& list,
                                                      std::string_view source) {
    records::ListPreview p;
    std::vector<WorkingEntry> entries;
    entries.reserve(list.links.size() + list.feeds.size());
    for (const auto& link : list.links) {
        PreviewItem item;
        item.kind = PreviewItemKind::link;
        item.url = link.url;
        item.title = link.title;
        item.host = url::domain_of_url(link.url);
        if (auto saved = NT_TRY(lookup_bookmark_by_url(c, link.url))) {
            item.status = saved->in_trash ? PreviewItemStatus::in_trash : PreviewItemStatus::saved;
            item.bookmark_id = saved->id;
            ++(saved->in_trash ? p.in_trash : p.already_saved);
        }
        // A link that is in several sections is shown once, under the first of them.
        entries.push_back({link.sections.empty() ? nullptr : &link.sections.front(), link.at, std::move(item)});
    }
    std::vector<PreviewItemStatus> feed_statuses;
    feed_statuses.reserve(list.feeds.size());
    for (const auto& feed : list.feeds) {
        PreviewItem item;
        item.kind = PreviewItemKind::feed;
        item.url = feed.url;
        item.title = feed.title;
        item.host = url::domain_of_url(feed.url);
        item.site = feed.site;
        if (auto uid = NT_TRY(lookup_feed_uid_by_url(c, feed.url))) {
            item.status = PreviewItemStatus::followed;
            item.feed_uid = std::move(*uid);
            ++p.feeds_followed;
        }
        feed_statuses.push_back(item.status);
        entries.push_back({feed.section ? &*feed.section : nullptr, feed.at, std::move(item)});
    }
    p.links = static_cast<std::uint32_t>(list.links.size());
    p.feeds = static_cast<std::uint32_t>(list.feeds.size());
    // Each link raises at most one of the two counters, so the unsigned subtraction cannot go
    // below zero.
    p.new_links = p.links - p.in_trash - p.already_saved;
    p.new_feeds = collect_new_list_feeds(list.feeds, feed_statuses);
    p.meta = {list.title,    list.description, list.author_name, list.author_url, list.license, list.language,
              list.updated,  list.homepage,    list.id,          list.generator,  list.version};
    p.source = store::tidy_one_line_text(source, 255).value_or(std::string());
    p.sectioned_links = static_cast<std::uint32_t>(
        std::count_if(list.links.begin(), list.links.end(), [](const ParsedLink& l) { return !l.sections.empty(); }));
    p.existing_collection = NT_TRY(find_collection_by_folded_name(c, list.title));

    // Links and feeds were collected one after the other; at restores their common order. A link
    // at 0, a feed at 1 and a link at 2 come in as 0, 2, 1 and leave as 0, 1, 2.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const WorkingEntry& a, const WorkingEntry& b) { return a.at < b.at; });
    // Group 0 is reserved for entries without a section name. has_link runs parallel to groups and
    // has to grow with it.
    std::vector<records::PreviewGroup> groups(1);
    std::vector<bool> has_link(1, false);
    // The keys view names held by the ParsedList, not the copies in groups, whose strings can move
    // when that vector grows.
    std::unordered_map<std::string_view, std::size_t> by_name;
    for (auto& entry : entries) {
        std::size_t index = 0;
        if (entry.key != nullptr) {
            // groups.size() is the index the group will have if the name is new; otherwise emplace
            // leaves the old index in place. Two sections with the same name thus share a group,
            // in order of first entry.
            auto [it, added] = by_name.emplace(*entry.key, groups.size());
            if (added) {
                groups.push_back({*entry.key, std::nullopt, {}});
                has_link.push_back(false);
            }
            index = it->second;
        }
        if (entry.item.kind == PreviewItemKind::link)
            has_link[index] = true;
        groups[index].items.push_back(std::move(entry.item));
    }
    // Starts at 1 because group 0 has no name to read. A section that holds just feeds gets no
    // tag, since section tags go to links.
    for (std::size_t i = 1; i < groups.size(); ++i)
        if (has_link[i])
            groups[i].tag = store::tidy_one_line_text(store::unicode_lower_case(*groups[i].name), 64);
    // Has to follow the tag loop, because removing a group shifts the indexes that has_link relies
    // on. Named groups are made for an entry and so hold at least one; only group 0 can be empty
    // here.
    std::erase_if(groups, [](const records::PreviewGroup& g) { return g.items.empty(); });
    p.groups = std::move(groups);
    // Can be larger than the number of named groups, as it also counts sections without accepted
    // entries and repeated names.
    p.sections = list.sections;
    p.repeated = list.repeated;
    p.not_web = list.not_web;
    p.invalid = list.invalid;
    p.skipped_items = list.skipped_items;
    p.skipped_details = list.skipped_details;
    p.newer = list.newer;
    return p;
}

// Carries the application word along for other_app alone; the other outcomes need no detail.
records::ListPreviewOutcome preview_outcome_of(const ListReadError& error) {
    using O = records::ListPreviewOutcome;
    switch (error.kind) {
        case ListReadError::Kind::not_a_list:
            return {O::NotAList{}};
        case ListReadError::Kind::needs_newer_app:
            return {O::NeedsNewerApp{}};
        case ListReadError::Kind::other_app:
            return {O::OtherApp{error.app}};
        case ListReadError::Kind::too_big:
            return {O::TooBig{}};
        case ListReadError::Kind::empty:
            return {O::Empty{}};
        case ListReadError::Kind::unreadable:
            return {O::Unreadable{}};
    }
    // Reached just for a value outside the enumerators, and gives the same answer as not_a_list.
    return {O::NotAList{}};
}

}  // namespace nt::lists
