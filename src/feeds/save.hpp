#pragma once

// Posts kept as bookmarks: saved one at a time when the person asks (placed, with an undo
// entry), or delivered into the Inbox after a refresh for feeds that want that, and the
// lookup from saved posts to the live bookmarks they became.
//
// Lock order: the library lock, then the journal lock, then the feed cache lock. Only the
// save on request nests them; the Inbox delivery takes one at a time. Nothing takes the
// library or journal lock while holding the feed cache lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/lock.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "feeds/feed_cache_state.hpp"
#include "feeds/feeds_table.hpp"
#include "feeds/post_store.hpp"
#include "records/feed_replies.hpp"
#include "shell/db_state.hpp"
#include "store/bookmark_rows.hpp"
#include "store/undo_journal.hpp"

namespace nt::feeds {

using records::SavePlace;

inline constexpr std::size_t k_inbox_delivery_max = 20;

struct SavedPost {
    store::Bookmark bookmark;
    std::string uid;
    bool created = false;
    bool restored = false;
    std::optional<std::uint64_t> command;
};

// The feed's own name, else its cached title, when not blank; else the host of its
// address; else the address itself.
std::string source_name_for_feed(const FeedRow& feed);

// One transaction on the library connection (the caller holds the library and journal
// locks). A live bookmark with the link is answered unchanged; a trashed one, or a new one,
// is placed and journaled.
std::expected<SavedPost, CommandError> save_post_into_library(db::Connection& library, store::UndoJournal& journal,
                                                              const PostForSaving& post, const FeedRow& feed,
                                                              SavePlace place, bool favorite);

// The save on request, taking its own locks in the order above; runs on the blocking pool.
std::expected<SavedPost, CommandError> save_feed_item_to_library(shell::DbState& library, FeedCache& cache,
                                                                 std::int64_t post_id, SavePlace place,
                                                                 bool favorite);

// Called once per bookmark the delivery made, after every lock is released.
using AnnounceSavedPost = std::function<void(const store::Bookmark&)>;

// New posts of an Inbox feed into the Inbox: at most 20 looked at, none whose link or an
// equivalent link (url_key) is anywhere in the library. Answers how many were made. The
// write waits out a bookmark import's transaction, holding no lock.
std::expected<std::size_t, CommandError> deliver_feed_items_to_inbox(shell::DbState& library,
                                                                     FeedCache& cache, const FeedRow& feed,
                                                                     std::span<const std::int64_t> new_post_ids,
                                                                     const AnnounceSavedPost& announce);

// uid -> id of the live bookmarks among the uids; one query for all.
db::DbResult<std::unordered_map<std::string, std::int64_t>> map_bookmark_uids_to_ids(
    db::Connection& library, std::span<const std::string> uids);

}  // namespace nt::feeds
