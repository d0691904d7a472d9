/*
 * Turns a parsed bookmark file into library rows. The links are looked up in one pass, and the
 * collections are read together with the votes that earlier placements cast. Each new link's
 * folder path is then mapped to a collection id through that in-memory state, which has to learn
 * of every collection made on the way. Bookmarks go in with search rows, indexes and sync capture
 * held back; tags follow, and then the held-back work is done in a fixed order. One entry point
 * wraps this in a transaction, the other leaves the transaction to its caller.
 */
#include "library_io/bookmark_import.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "core/url/domain.hpp"
#include "library_io/quiet_capture.hpp"
#include "store/bookmark_batch.hpp"
#include "store/collections.hpp"
#include "store/link_lookups.hpp"
#include "store/search_index.hpp"
#include "store/tags.hpp"
#include "store/text_match.hpp"
#include "store/url_key.hpp"

namespace nt::library_io {

namespace {

std::string fold(std::string_view name) {
    auto folded = store::fold_text(name);
    return folded ? std::move(*folded) : std::string(name);
}

// The limits count characters, not value: with 1 and 3, "007" passes and "1000" does not.
bool is_decimal(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// What the library held for one link before the import wrote anything. Entry i belongs to
// links[i].
struct Lookup {
    bool found = false;
    bool in_trash = false;
    std::optional<std::int64_t> collection;
};

using ParentKey = std::optional<std::int64_t>;

// Read once, then kept current by resolve_import_collection. by_folded_name spans the whole
// library rather than one parent, which is why a new collection may need a suffix although no
// sibling shares its name.
struct CollectionState {
    std::unordered_map<std::string, std::int64_t> by_folded_name;
    std::unordered_map<std::int64_t, std::string> names;
    std::unordered_map<std::int64_t, std::optional<std::int64_t>> parents;
    std::map<std::pair<ParentKey, std::string>, std::int64_t> resolved;
    // A folded folder path from the top level down, with the collection that got the most votes
    // for it.
    std::map<std::vector<std::string>, std::int64_t> voted_paths;
};

// Counts the collection itself, so a top-level one gives 1 and an id that is not in parents gives
// 0. The set of met ids ends the walk if the parent links form a loop.
int collection_chain_depth(const CollectionState& state, std::int64_t id) {
    int depth = 0;
    std::unordered_set<std::int64_t> met;
    std::optional<std::int64_t> at = id;
    while (at && met.insert(*at).second) {
        auto it = state.parents.find(*at);
        if (it == state.parents.end())
            break;
        ++depth;
        at = it->second;
    }
    return depth;
}

db::DbResult<CollectionState> load_import_collection_state(
    db::Connection& connection, const std::vector<ImportLink>& links,
    const std::vector<Lookup>& lookups) {
    CollectionState state;
    auto st = NT_TRY(connection.prepare("SELECT id, name, parent_id FROM collections"));
    NT_TRY(st.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        const auto id = NT_TRY(row.get<std::int64_t>(0));
        auto name = NT_TRY(row.get<std::string>(1));
        const auto parent = NT_TRY(row.get<std::optional<std::int64_t>>(2));
        state.by_folded_name[fold(name)] = id;
        state.names[id] = std::move(name);
        state.parents[id] = parent;
        return {};
    }));

    // Where the file's links that the library already holds sit now says where their
    // folders went last time (also under a name with a suffix, or after a move).
    std::map<std::vector<std::string>, std::map<std::int64_t, std::uint64_t>> votes;
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (!lookups[i].found || !lookups[i].collection)
            continue;
        std::vector<std::string> path;
        for (const auto& name : links[i].collection_path)
            path.push_back(fold(name));
        std::size_t j = path.size();
        std::int64_t m = *lookups[i].collection;
        // Climbs from the link's collection and the innermost folder together and stops at the
        // first pair whose names do not match. For the path work/tools and a link in "tools
        // (work)" under "work", both {work, tools} and {work} get a vote; had the link been moved
        // to "misc", neither would.
        while (j > 0) {
            auto name = state.names.find(m);
            const std::string folded = name == state.names.end() ? std::string() : fold(name->second);
            if (!import_name_matches_folder(folded, path[j - 1]))
                break;
            ++votes[std::vector<std::string>(path.begin(), path.begin() + static_cast<long>(j))][m];
            --j;
            auto parent = state.parents.find(m);
            if (parent == state.parents.end() || !parent->second)
                break;
            m = *parent->second;
        }
    }
    for (const auto& [key, counts] : votes) {
        std::int64_t best = 0;
        std::uint64_t best_votes = 0;
        for (const auto& [id, n] : counts) {  // ascending id: a tie keeps the smaller
            if (n > best_votes) {
                best = id;
                best_votes = n;
            }
        }
        state.voted_paths[key] = best;
    }
    return state;
}

// The k-th name (from 1) the import tries for a folder named n under a parent named pn.
std::string candidate_name(std::string_view n, const std::string* pn, std::size_t k) {
    // For "Tools" under "Work" the sequence is "Tools", "Tools (Work)", "Tools (Work) 2"; without
    // a parent it is "Tools", "Tools 2", "Tools 3". import_name_matches_folder has to recognise
    // what is built here, or the votes would miss collections that got a suffix.
    std::string name(n);
    if (k == 1)
        return name;
    if (pn) {
        name += " (";
        name += *pn;
        name += ")";
        if (k >= 3) {
            name += ' ';
            name += std::to_string(k - 1);
        }
        return name;
    }
    name += ' ';
    name += std::to_string(k);
    return name;
}

// Walks the path from the top: v is the level being placed, parent the collection chosen for the
// level above. Each round tries the sources in order, from a choice already made to a new
// collection, and moves v forward by at least one. The path must not be empty, since the final
// dereference of parent needs at least one placed level.
db::DbResult<std::int64_t> resolve_import_collection(CollectionState& state,
                                                     db::Connection& connection,
                                                     const std::vector<std::string>& path,
                                                     records::HtmlImportReport& report) {
    const std::size_t a = path.size();
    std::vector<std::string> f;
    for (const auto& name : path)
        f.push_back(fold(name));
    ParentKey parent;
    std::size_t v = 0;
    auto choose = [&](std::int64_t id) {
        // Stored before parent and v move on, because the key is the place of the level just
        // decided, not of the next one.
        state.resolved[{parent, f[v]}] = id;
        parent = id;
        ++v;
    };
    auto parent_name = [&]() -> const std::string* {
        if (!parent)
            return nullptr;
        auto it = state.names.find(*parent);
        return it == state.names.end() ? nullptr : &it->second;
    };
    // The collection's own depth plus the folders still to be placed must stay within the limit:
    // depth 2 with three levels below needs a limit of at least 5.
    auto fits = [&](std::int64_t id, std::size_t levels_below) {
        return static_cast<std::size_t>(collection_chain_depth(state, id)) + levels_below <=
               static_cast<std::size_t>(store::MAX_COLLECTION_DEPTH);
    };

    while (v < a) {
        // Already chosen during this import.
        if (auto it = state.resolved.find({parent, f[v]}); it != state.resolved.end()) {
            parent = it->second;
            ++v;
            continue;
        }
        // The same name in the same place.
        {
            const std::string* pn = parent_name();
            bool chosen = false;
            // Goes through the same names that creation would use and ends at the first one the
            // library does not have. A name taken under another parent is passed over, so "Tools
            // (Work)" under Work is found again even though "Tools" belongs elsewhere.
            for (std::size_t k = 1;; ++k) {
                auto it = state.by_folded_name.find(fold(candidate_name(path[v], pn, k)));
                if (it == state.by_folded_name.end())
                    break;
                auto p = state.parents.find(it->second);
                const ParentKey its_parent = p == state.parents.end() ? ParentKey() : p->second;
                if (its_parent == parent) {
                    choose(it->second);
                    chosen = true;
                    break;
                }
            }
            if (chosen)
                continue;
        }
        // A path the votes lead to, as long as what remains still fits below it.
        {
            bool chosen = false;
            // Longest prefix first, so one hit can place several levels at once. For a path of
            // four levels with v at 1, prefixes of 4, 3 and 2 levels are tried.
            for (std::size_t l = a; l >= v + 1; --l) {
                std::vector<std::string> key(f.begin(), f.begin() + static_cast<long>(l));
                auto it = state.voted_paths.find(key);
                if (it == state.voted_paths.end() || !fits(it->second, a - l))
                    continue;
                // Only a step of one level is remembered; when several are skipped, the
                // collections in between are not known here.
                if (l == v + 1)
                    state.resolved[{parent, f[v]}] = it->second;
                parent = it->second;
                v = l;
                chosen = true;
                break;
            }
            if (chosen)
                continue;
        }
        // A collection of this name that the votes show deeper paths through.
        if (auto it = state.by_folded_name.find(f[v]); it != state.by_folded_name.end()) {
            bool deeper = false;
            for (const auto& [key, id] : state.voted_paths) {
                if (key.size() > v + 1 && std::equal(f.begin(), f.begin() + static_cast<long>(v),
                                                     key.begin())) {
                    deeper = true;
                    break;
                }
            }
            if (deeper && fits(it->second, a - v - 1)) {
                choose(it->second);
                continue;
            }
        }
        // A new collection under the first name that is free.
        const std::string* pn = parent_name();
        std::string name;
        std::string folded;
        // The test covers names in the whole library, including those made earlier in this import.
        for (std::size_t k = 1;; ++k) {
            name = candidate_name(path[v], pn, k);
            folded = fold(name);
            if (!state.by_folded_name.contains(folded))
                break;
        }
        auto created =
            NT_TRY(store::insert_collection_last(connection, name, parent, std::nullopt, std::nullopt));
        // The maps must learn of the new collection before the next level or link is handled:
        // otherwise its name would look free again, and its depth and its name as a parent would
        // be missing.
        state.by_folded_name[folded] = created.id;
        state.parents[created.id] = parent;
        state.names[created.id] = name;
        const auto names = NT_TRY(store::collection_name_path(connection, created.id));
        std::string joined;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (k > 0)
                joined += '/';
            joined += names[k];
        }
        report.collections.push_back(std::move(joined));
        choose(created.id);
    }
    return *parent;
}

db::DbResult<std::int64_t> count_tags(db::Connection& connection) {
    return connection.query_row("SELECT count(*) FROM tags",
                                [](const db::Row& row) { return row.get<std::int64_t>(0); });
}

}  // namespace

// Both arguments are expected in folded form. For the folder "tools", the names "tools", "tools
// 2", "tools (work)" and "tools (work) 2" match; "toolset" fails for lack of a space and "tools
// 2024" for having four digits.
bool import_name_matches_folder(std::string_view name, std::string_view folder) {
    if (!name.starts_with(folder))
        return false;
    std::string_view rest = name.substr(folder.size());
    if (rest.empty())
        return true;
    if (!rest.starts_with(' '))
        return false;
    rest.remove_prefix(1);
    if (is_decimal(rest, 1, 3))
        return true;
    if (!rest.starts_with('('))
        return false;
    const auto close = rest.find(')');
    if (close == std::string_view::npos || close == 1)
        return false;
    rest.remove_prefix(close + 1);
    if (rest.empty())
        return true;
    return rest.starts_with(' ') && is_decimal(rest.substr(1), 1, 3);
}

// Relies on file.links naming each URL once: the lookups are all made before the first insert, so
// a second equal URL would also count as new.
db::DbResult<ImportOutcome> write_imported_links(db::Connection& connection,
                                                 const ParsedBookmarkFile& file, bool to_inbox,
                                                 const ImportProgressSink& progress) {
    const std::string now = format_timestamp_text(std::chrono::system_clock::now());
    ImportOutcome outcome;
    records::HtmlImportReport& report = outcome.report;

    for (const auto& skipped : file.skipped) {
        switch (skipped.reason) {
            case SkipReason::not_web:
                ++report.not_web;
                break;
            case SkipReason::invalid:
                ++report.invalid;
                break;
            case SkipReason::repeated:
                ++report.repeated;
                break;
        }
        // The counters take in every skipped entry, while this list stops at the sample size.
        if (report.skipped.size() < k_import_skipped_sample)
            report.skipped.push_back(skipped);
    }

    std::vector<Lookup> lookups;
    lookups.reserve(file.links.size());
    {
        auto st = NT_TRY(connection.prepare(store::k_look_up_link_sql));
        // The views point into file.links. The results must come back in the order of the URLs,
        // since the loop below pairs them with the links by index.
        std::vector<std::string_view> urls;
        urls.reserve(file.links.size());
        for (const auto& link : file.links)
            urls.push_back(link.url);
        for (const auto& entry : NT_TRY(store::look_up_links_in_library(st, urls)))
            lookups.push_back({entry.saved, entry.in_trash, entry.collection_id});
    }

    // Follows the lookups, whose collection ids feed the votes, and comes before the first insert,
    // so the votes reflect only earlier placements.
    auto state = NT_TRY(load_import_collection_state(connection, file.links, lookups));
    const std::int64_t tags_before = NT_TRY(count_tags(connection));
    const std::optional<std::string> triaged_at =
        to_inbox ? std::nullopt : std::optional<std::string>(now);

    // The new bookmarks go in many to a statement with their sort keys, and their search rows
    // are made once, in a set-based statement, instead of by the triggers row by row. In a
    // library that syncs, capture is kept quiet the same way: it would stamp every row, link,
    // tag and collection with three statements of its own; the import's new records are
    // stamped once they are all in.
    auto cache = NT_TRY(store::LargePageCache::begin(connection));
    auto quiet = NT_TRY(QuietCapture::begin_if_capturing(connection));
    auto pause = NT_TRY(store::pause_search_index(connection));
    // Into a library that holds no more bookmarks than the file brings new, the indexes are built
    // once the rows are in, as a restore builds them.
    std::size_t fresh = 0;
    for (const Lookup& found : lookups)
        fresh += found.found ? 0 : 1;
    const auto set_aside = NT_TRY(store::drop_indexes_before_many_rows(connection, fresh));
    store::BookmarkRowWriter writer(connection);
    std::vector<std::size_t> written;
    const std::size_t total = file.links.size();
    for (std::size_t i = 0; i < total; ++i) {
        const ImportLink& link = file.links[i];
        const Lookup& found = lookups[i];
        if (!found.found) {
            // Paths are resolved for new links only, so a folder whose links are all saved already
            // creates no collection.
            std::optional<std::int64_t> collection;
            if (!link.collection_path.empty())
                collection = NT_TRY(
                    resolve_import_collection(state, connection, link.collection_path, report));
            store::NewBookmarkRow row;
            row.uid = new_uuid_text();
            row.url = link.url;
            row.title = link.title.empty() ? link.url : link.title;
            row.domain = url::domain_of_url(link.url);
            row.collection_id = collection;
            row.source = "import";
            row.created_at = link.created_at.value_or(now);
            row.updated_at = now;
            row.triaged_at = triaged_at;
            row.url_key = store::compute_url_key(link.url);
            row.notes = link.notes;
            NT_TRY(writer.add(std::move(row)));
            // Remembers which link each row came from: with links 0 and 3 new, written is {0, 3}
            // and added_ids[1] belongs to link 3.
            written.push_back(i);
            ++report.added;
        } else if (found.in_trash) {
            ++report.in_trash;
        } else {
            ++report.existing;
        }
        const std::size_t done = i + 1;
        // For 250 links the sink is called at 100, 200 and 250; for an empty list it is not called
        // at all.
        if (progress && (done % 100 == 0 || done == total))
            progress({static_cast<std::uint32_t>(done), static_cast<std::uint32_t>(total)});
    }
    // Must come before the ids are read, because rows are written in groups and the tags below
    // need the id of each one.
    NT_TRY(writer.finish());
    outcome.added_ids = writer.ids();
    // The tags after the rows, in the same order, so tags are made as a row at a time made them.
    for (std::size_t k = 0; k < written.size(); ++k)
        if (const ImportLink& link = file.links[written[k]]; !link.tags.empty())
            NT_TRY(store::add_tag_to_bookmark(connection, outcome.added_ids[k], link.tags, now));
    NT_TRY(store::create_indexes(connection, set_aside));
    NT_TRY(store::resume_search_index(std::move(pause), connection,
                                      store::NotedRows::new_with_sort_keys));
    // Comes after the last bookmark, collection and tag is written, so that the stamping covers
    // them all.
    if (quiet)
        NT_TRY(quiet->stamp(connection));

    const std::int64_t tags_after = NT_TRY(count_tags(connection));
    const std::int64_t created = tags_after - tags_before;
    // A difference that does not fit the report's field is given as 0 rather than as a truncated
    // number.
    report.tags = created >= 0 && created <= std::numeric_limits<std::uint32_t>::max()
                      ? static_cast<std::uint32_t>(created)
                      : 0;
    return outcome;
}

db::DbResult<ImportOutcome> import_html_bookmarks_into_library(db::Connection& connection,
                                                               const ParsedBookmarkFile& file,
                                                               bool to_inbox,
                                                               const ImportProgressSink& progress) {
    auto transaction = NT_TRY(db::Transaction::begin(connection));
    auto outcome = NT_TRY(write_imported_links(connection, file, to_inbox, progress));
    // The outcome is handed out only once the commit has succeeded, so its ids never belong to
    // rows that were not stored.
    NT_TRY(db::commit_library_transaction(std::move(transaction)));
    return outcome;
}

}  // namespace nt::library_io
