// The feed commands: following, renaming, moving and unfollowing feeds; reading, marking
// and saving posts; previews of links and feeds; the OPML export and import. Each command
// reads its arguments, then runs its database work as steps on the blocking pool, one lock
// per step (saving a post nests them, library first), announces what changed and answers.
//
// Jobs handed to the pool are named locals: a lambda that owns a container as a temporary
// inside a co_await expression is destroyed twice by this compiler's coroutines.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "feeds/cache.hpp"
#include "feeds/discover.hpp"
#include "feeds/feed_events.hpp"
#include "feeds/opml.hpp"
#include "feeds/post_store.hpp"
#include "feeds/preview.hpp"
#include "feeds/fetch.hpp"
#include "feeds/refresh_run.hpp"
#include "feeds/save.hpp"
#include "feeds/save_events.hpp"
#include "records/feed_records.hpp"
#include "records/feed_replies.hpp"
#include "web/thumbs/picture_sweep.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;
using shell::FeedCache;
using feeds::FeedRow;

// A step under the feed cache lock alone: fn(db::Connection&) gives a DbResult or a
// CommandResult.
template <typename F>
auto run_cache_job(AppHandle app, std::shared_ptr<FeedCache> cache, F fn) {
    using R = std::invoke_result_t<F&, db::Connection&>;
    using T = detail::job_value_t<R>;
    // The job owns the cache pointer and fn, so neither depends on the command's locals while it
    // waits for a pool thread. It is mutable because fn is called as a non-const object, as the F&
    // in R assumes.
    auto job = [cache = std::move(cache), fn = std::move(fn)]() mutable -> CommandResult<T> {
        // The lock is taken inside the job, so waiting for it occupies a pool thread and not a
        // runtime worker. If it is poisoned, fn never runs and the command gets an error.
        auto connection = cache->connection.lock();
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        // fn runs and its result is converted while the guard is still in scope, so the whole step
        // happens under the lock. It is released when the job returns.
        return detail::to_command_result(fn(**connection));
    };
    return run_blocking_job(std::move(app), std::move(job));
}

// The single row a change answers: the feeds table's fields, no state yet.
JsonText answer_row(FeedRow row) {
    // Four fields are carried over and the rest keep FeedRow's defaults, so the answer shows no
    // state even if the given row had some.
    FeedRow bare;
    bare.uid = std::move(row.uid);
    bare.url = std::move(row.url);
    bare.title = std::move(row.title);
    bare.destination = row.destination;
    return JsonText{records::respond_followed_feed(bare)};
}

// Starts a background refresh of one feed (or of what is due) without waiting for it.
void start_feed_refresh(const AppHandle& app, std::optional<std::string> feed_uid) {
    feeds::spawn_feed_refresh_task(app, std::move(feed_uid));
}

// What a refresh run calls for an Inbox feed's new posts.
std::expected<std::uint32_t, CommandError> deliver_to_inbox(const AppHandle& app, const FeedRow& feed,
                                                            std::span<const std::int64_t> post_ids) {
    // This function is registered once as a plain function pointer, so it can carry no state of
    // its own and looks both up through app on each call. If either is not registered, it reports
    // 0 delivered posts rather than an error.
    auto state = app.states().get<DbState>();
    auto cache = app.states().get<FeedCache>();
    if (!state || !cache)
        return std::uint32_t{0};
    // The callback borrows app by reference, so it may be used during the delivery call below but
    // must not be kept beyond it.
    const auto announce = [&app](const store::Bookmark& bookmark) { feeds::announce_saved_post(app, bookmark); };
    auto made = feeds::deliver_feed_items_to_inbox(*state, *cache, feed, post_ids, announce);
    if (!made)
        return std::unexpected(std::move(made).error());
    return static_cast<std::uint32_t>(*made);
}

// ---- Subscriptions ---------------------------------------------------------------------

boost::asio::awaitable<CommandResult<JsonText>> list_feeds(AppHandle app, std::shared_ptr<DbState>) {
    auto rows = co_await feeds::load_feeds_with_state(app);
    if (!rows)
        co_return std::unexpected(std::move(rows).error());
    // A failed load has already returned, so an empty list here means that there are no feeds to
    // show, not that reading them failed.
    co_return JsonText{records::respond_feed_list(*rows)};
}

boost::asio::awaitable<CommandResult<JsonText>> subscribe_feed(AppHandle app, std::shared_ptr<DbState> state,
                                                               std::string url, std::optional<std::string> title,
                                                               records::FeedDestination destination) {
    // Checked before any job starts, so a bad address takes no lock and writes nothing. What gets
    // stored is href() of the checked address, not the text as it was typed.
    auto checked = feeds::validate_feed_url(url);
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    auto job = [address = checked->href(), title = std::move(title), destination](db::Connection& c) {
        return feeds::insert_feed_row(c, address, title, destination);
    };
    auto row = co_await run_library_job(app, std::move(state), std::move(job));
    if (!row)
        co_return std::unexpected(std::move(row).error());
    // Reached only when the row has been stored, so listeners that read the feeds again on this
    // notice can find the new one.
    co_await feeds::notify_feeds_changed(app);
    // The uid is copied here, before answer_row moves the row's strings away; the two lines cannot
    // change places. The refresh is not awaited, so the answer does not wait for the feed's posts.
    start_feed_refresh(app, row->uid);
    co_return answer_row(std::move(*row));
}

boost::asio::awaitable<CommandResult<JsonText>> update_feed(AppHandle app, std::shared_ptr<DbState> state,
                                                            std::string uid, std::optional<std::string> title,
                                                            std::optional<records::FeedDestination> destination) {
    // An absent title or destination travels on as an empty optional. No default is filled in
    // here, so the store function can tell "not given" from a value.
    auto job = [uid = std::move(uid), title = std::move(title), destination](db::Connection& c) {
        return feeds::update_feed_title_and_destination(c, uid, title, destination);
    };
    auto row = co_await run_library_job(app, std::move(state), std::move(job));
    if (!row)
        co_return std::unexpected(std::move(row).error());
    // No refresh follows, unlike after subscribing or accepting a move: the feed's address is not
    // among the things this command can change.
    co_await feeds::notify_feeds_changed(app);
    co_return answer_row(std::move(*row));
}

boost::asio::awaitable<CommandResult<JsonText>> accept_feed_move(AppHandle app, std::shared_ptr<DbState> state,
                                                                 std::shared_ptr<FeedCache> cache, std::string uid) {
    // A move takes three jobs, because the new address is noted in the feed cache while the feed
    // itself is a library row: read the note, move the row, clear the note. The uid is copied into
    // each job, since the later ones and the refresh need it too.
    auto read_job = [uid](db::Connection& c) { return feeds::read_feed_moved_to(c, uid); };
    // The cache pointer is copied here and moved only into the clearing job, its last use.
    auto moved_to = co_await run_cache_job(app, cache, std::move(read_job));
    if (!moved_to)
        co_return std::unexpected(std::move(moved_to).error());
    // Two levels are checked: the result says whether the read worked, the optional inside says
    // whether a new address was noted. No note is the caller's mistake, answered as an invalid
    // request.
    if (!*moved_to)
        co_return std::unexpected(invalid_request_error("This feed has not moved"));
    auto move_job = [uid, to = std::move(**moved_to)](db::Connection& c) {
        return feeds::move_feed_to_new_url(c, uid, to);
    };
    auto row = co_await run_library_job(app, std::move(state), std::move(move_job));
    if (!row)
        co_return std::unexpected(std::move(row).error());
    // The note is cleared only after the library row has moved. In the other order, a failed move
    // would have lost the new address, and the command could not be repeated.
    auto clear_job = [uid](db::Connection& c) { return feeds::clear_feed_moved_to(c, uid); };
    auto cleared = co_await run_cache_job(app, std::move(cache), std::move(clear_job));
    if (!cleared)
        co_return std::unexpected(std::move(cleared).error());
    co_await feeds::notify_feeds_changed(app);
    start_feed_refresh(app, uid);
    co_return answer_row(std::move(*row));
}

boost::asio::awaitable<CommandResult<void>> unsubscribe_feed(AppHandle app, std::shared_ptr<DbState> state,
                                                             std::string uid) {
    // The library goes first, and the cached posts are dropped only after that has succeeded, so a
    // failed unsubscribe leaves the posts in place. The uid is copied because the second job needs
    // it as well.
    auto job = [uid](db::Connection& c) { return feeds::unsubscribe_feed_in_library(c, uid); };
    auto removed = co_await run_library_job(app, std::move(state), std::move(job));
    if (!removed)
        co_return std::unexpected(std::move(removed).error());
    // The delete can be large and waits for the feed cache lock: the pool takes it, never
    // a runtime worker. It reports its own failures and never fails the command.
    auto forget = [cache = app.states().get<FeedCache>(), uid] { feeds::forget_feed_posts(cache.get(), uid); };
    (void)co_await run_blocking_job(app, std::move(forget));
    co_await feeds::notify_feeds_changed(app);
    co_return CommandResult<void>{};
}

boost::asio::awaitable<CommandResult<void>> refresh_feeds(AppHandle app, std::optional<std::string> feed_uid) {
    // Without a feedUid the target stays at all feeds; a given uid replaces it with that one feed.
    feeds::RefreshTarget target = feeds::RefreshAllFeeds{};
    if (feed_uid)
        target = feeds::RefreshOneFeed{std::move(*feed_uid)};
    // Awaited, unlike start_feed_refresh, so the command answers after the run has ended and
    // passes on its failure.
    auto ran = co_await feeds::run_feed_refresh(app, std::move(target));
    if (!ran)
        co_return std::unexpected(std::move(ran).error());
    co_return CommandResult<void>{};
}

// ---- Reading ---------------------------------------------------------------------------

boost::asio::awaitable<CommandResult<JsonText>> list_feed_items(AppHandle app, std::shared_ptr<DbState> state,
                                                                std::shared_ptr<FeedCache> cache,
                                                                records::FeedItemQuery query) {
    // A page is put together from two databases: the posts come from the feed cache, the ids of
    // saved bookmarks from the library. The jobs run one after the other, so the two locks are
    // never held together here.
    auto query_job = [query = std::move(query)](db::Connection& c) { return feeds::query_feed_items(c, query); };
    auto page = co_await run_cache_job(app, std::move(cache), std::move(query_job));
    if (!page)
        co_return std::unexpected(std::move(page).error());
    // Posts carry the uid of their bookmark, while the page answers its id. Posts that were never
    // saved are left out of the lookup; if none was saved, the library job still runs, with an
    // empty list.
    std::vector<std::string> uids;
    for (const auto& row : page->items) {
        if (row.bookmark_uid)
            uids.push_back(*row.bookmark_uid);
    }
    auto map_job = [uids = std::move(uids)](db::Connection& c) { return feeds::map_bookmark_uids_to_ids(c, uids); };
    auto ids = co_await run_library_job(app, std::move(state), std::move(map_job));
    if (!ids)
        co_return std::unexpected(std::move(ids).error());
    records::FeedItemPage out;
    out.next = std::move(page->next);
    out.items.reserve(page->items.size());
    // The loop takes rows by non-const reference because it moves their strings into the answer.
    // The page's items must not be read after it.
    for (auto& row : page->items) {
        records::FeedItem item;
        item.id = row.id;
        item.feed_uid = std::move(row.feed_uid);
        item.url = std::move(row.url);
        item.title = std::move(row.title);
        item.author = std::move(row.author);
        item.excerpt = std::move(row.excerpt);
        item.thumbnail_url = std::move(row.thumbnail_url);
        item.published_at = std::move(row.published_at);
        item.fetched_at = std::move(row.fetched_at);
        item.read = row.read;
        item.full = row.full;
        // A uid that the library does not know leaves bookmark_id empty, so the post shows as not
        // saved. With rows for uids a and b and a map holding only a with id 7, the first item
        // gets 7 and the second none.
        if (row.bookmark_uid) {
            if (auto it = ids->find(*row.bookmark_uid); it != ids->end())
                item.bookmark_id = it->second;
        }
        out.items.push_back(std::move(item));
    }
    co_return JsonText{records::respond_feed_item_page(out)};
}

boost::asio::awaitable<CommandResult<JsonText>> get_feed_article(AppHandle app, std::shared_ptr<FeedCache> cache,
                                                                 std::int64_t id) {
    auto job = [id](db::Connection& c) { return feeds::read_feed_article(c, id); };
    auto row = co_await run_cache_job(app, std::move(cache), std::move(job));
    if (!row)
        co_return std::unexpected(std::move(row).error());
    records::FeedArticle article;
    article.id = row->id;
    article.url = std::move(row->url);
    article.title = std::move(row->title);
    article.author = std::move(row->author);
    article.published_at = std::move(row->published_at);
    // A missing content or excerpt is passed on as empty text, so feed_article_html sees no
    // difference between a part that is absent and one that is empty.
    article.html = records::feed_article_html(row->content_html.value_or(""), row->excerpt.value_or(""));
    article.full = row->full;
    article.language = std::move(row->language);
    co_return JsonText{records::respond_feed_article(article)};
}

boost::asio::awaitable<CommandResult<void>> set_feed_items_read(AppHandle app, std::shared_ptr<DbState>,
                                                                std::shared_ptr<FeedCache> cache,
                                                                std::vector<std::int64_t> ids, bool read) {
    // The clock is fetched before the job, but the time is read inside it, once the cache lock is
    // held. The stored time is therefore that of the change, not that of the request.
    auto job = [ids = std::move(ids), read, clock = feeds::feed_clock_of(app)](db::Connection& c) {
        return feeds::set_feed_items_read_state(c, ids, read, clock->now_text());
    };
    auto changed = co_await run_cache_job(app, std::move(cache), std::move(job));
    if (!changed)
        co_return std::unexpected(std::move(changed).error());
    // The count comes from the store function. When it is zero nobody is notified, which spares
    // listeners a reload that would show the same state.
    if (*changed != 0)
        co_await feeds::notify_feeds_changed(app);
    co_return CommandResult<void>{};
}

boost::asio::awaitable<CommandResult<std::uint32_t>> mark_feed_read(AppHandle app, std::shared_ptr<DbState>,
                                                                    std::shared_ptr<FeedCache> cache,
                                                                    std::optional<std::string> feed_uid,
                                                                    std::optional<std::string> up_to) {
    auto job = [feed_uid = std::move(feed_uid), up_to = std::move(up_to),
                clock = feeds::feed_clock_of(app)](db::Connection& c) {
        // The views point into strings owned by the job, which outlives the call. An absent
        // feedUid or upTo must stay an empty optional; turning it into empty text would pass a
        // value to match against.
        std::optional<std::string_view> uid, upper;
        if (feed_uid)
            uid = *feed_uid;
        if (up_to)
            upper = *up_to;
        return feeds::mark_feed_posts_read(c, uid, upper, clock->now_text());
    };
    auto marked = co_await run_cache_job(app, std::move(cache), std::move(job));
    if (!marked)
        co_return std::unexpected(std::move(marked).error());
    // The same rule as in set_feed_items_read: no marked posts, no notice. The command still
    // succeeds and answers 0.
    if (*marked != 0)
        co_await feeds::notify_feeds_changed(app);
    co_return static_cast<std::uint32_t>(*marked);
}

boost::asio::awaitable<CommandResult<JsonText>> save_feed_item(AppHandle app, std::shared_ptr<DbState> state,
                                                               std::shared_ptr<FeedCache> cache, std::int64_t id,
                                                               records::SavePlace place, bool favorite) {
    // The wait suspends this coroutine before the job is queued, so it holds no pool thread. It
    // needs state, which the next statement moves away.
    co_await shell::wait_for_beside_writers(state);
    // This goes straight to the pool instead of through run_library_job or run_cache_job: saving
    // needs both databases at once, and save_feed_item_to_library is given both states for that.
    auto job = [state = std::move(state), cache = std::move(cache), id, place, favorite] {
        return feeds::save_feed_item_to_library(*state, *cache, id, place, favorite);
    };
    auto saved = co_await run_blocking_job(app, std::move(job));
    if (!saved)
        co_return std::unexpected(std::move(saved).error());
    // A new bookmark is announced as a saved post. A restored one is sent with kind created, since
    // to listeners it appears anew. If neither holds, no bookmark event goes out, but the feeds
    // notice below still does.
    if (saved->created)
        feeds::announce_saved_post(app, saved->bookmark);
    else if (saved->restored)
        capture::emit_bookmark_changed(app, records::BookmarkChangeKind::created, saved->bookmark);
    co_await feeds::notify_feeds_changed(app);
    std::optional<std::int64_t> command;
    if (saved->command)
        command = static_cast<std::int64_t>(*saved->command);
    // The bookmark is moved into the answer last, after the announcements above have read it. The
    // command number is present only when the save returned one.
    co_return JsonText{records::respond_saved_post({std::move(saved->bookmark), saved->created, command})};
}

boost::asio::awaitable<CommandResult<void>> clear_feed_cache(AppHandle app, std::shared_ptr<DbState>,
                                                             std::shared_ptr<FeedCache> cache) {
    auto job = [](db::Connection& c) { return feeds::clear_feed_cache(c); };
    auto cleared = co_await run_cache_job(app, std::move(cache), std::move(job));
    if (!cleared)
        co_return std::unexpected(std::move(cleared).error());
    // Asked for only after the cache was cleared, and not awaited, so the answer does not depend
    // on how the sweep goes.
    web::thumbs::request_picture_cache_sweep();
    co_await feeds::notify_feeds_changed(app);
    co_return CommandResult<void>{};
}

// ---- Previews -------------------------------------------------------------------------

boost::asio::awaitable<CommandResult<JsonText>> preview_link(AppHandle app, std::string url) {
    // One reading of the clock serves both the lookup and the later store, so a new entry is dated
    // from when the link was asked for, not from when the preview was finished.
    const auto asked_at = feeds::DiscoveryClock::now();
    std::optional<records::LinkPreview> preview = feeds::get_cached_discovery(url, asked_at);
    if (!preview) {
        // A failed build returns before anything is stored, so failures are not remembered here
        // and the next call tries again.
        auto built = co_await feeds::build_link_preview(url);
        if (!built)
            co_return std::unexpected(std::move(built).error());
        // Stored before subscribed_uid is filled in below, so the cached entry does not keep an
        // answer that changes with each follow or unfollow. It also has to come before the move on
        // the next line.
        feeds::put_cached_discovery(url, *built, asked_at);
        preview = std::move(*built);
    }
    // Asked again on every call, cached or not, so that following a feed shows at once.
    if (auto state = app.states().get<DbState>()) {
        // The first feed found goes in front, then the preview's own address. A page that offers
        // feeds F1 and F2 gives F1 and the page; a page without feeds gives just the page. F2 is
        // not looked up.
        std::vector<std::string> candidates;
        if (!preview->feeds.empty())
            candidates.push_back(preview->feeds.front().url);
        candidates.push_back(preview->url);
        auto job = [candidates = std::move(candidates)](db::Connection& c) -> CommandResult<std::optional<std::string>> {
            return feeds::find_feed_uid_by_url(c, candidates);
        };
        auto uid = co_await run_library_job(app, std::move(state), std::move(job));
        if (!uid)
            co_return std::unexpected(std::move(uid).error());
        preview->subscribed_uid = std::move(*uid);
    }
    co_return JsonText{records::respond_link_preview(*preview)};
}

// The person's words for a feed preview that found no feed to show.
CommandError feed_preview_error(const feeds::FeedFetchOutcome& outcome) {
    // Puts the short failure code into the sentence shown to the person, so that the different
    // causes share one wording and can still be told apart.
    const auto could_not_read = [](std::string code) {
        return command_error_with_reason(ErrorCode::network, ErrorReason::service_failed,
                                         "The feed could not be read (" + code + ")");
    };
    // preview_feed sends no validators from an earlier fetch, so a "not modified" reply leaves it
    // with no feed to show. It is treated like a body that cannot be read.
    if (std::holds_alternative<feeds::FeedNotModified>(outcome.kind))
        return invalid_request_error("Not a feed the app can read");
    // 410 is the HTTP status Gone, passed so that this case gets a code in the same form as other
    // status failures.
    if (std::holds_alternative<feeds::FeedGone>(outcome.kind))
        return could_not_read(feeds::feed_fetch_error_code(feeds::FeedFetchFailure::status, 410));
    if (const auto* later = std::get_if<feeds::FeedRetryLater>(&outcome.kind))
        return could_not_read(feeds::feed_fetch_error_code(feeds::FeedFetchFailure::status, later->status));
    // By now FeedFailed is the kind that remains, as preview_feed calls this only when nothing was
    // fetched. Calling it with a fetched outcome would make std::get throw, and so would a new
    // kind that is not handled above.
    const auto& failed = std::get<feeds::FeedFailed>(outcome.kind);
    // There is no default on purpose of the language check: compilers can warn when a new failure
    // is missing from the list. Blocked and status leave the switch and get the general sentence
    // with their code.
    switch (failed.failure) {
        case feeds::FeedFetchFailure::refused:
            return feeds::link_preview_error(0);
        case feeds::FeedFetchFailure::timeout:
            return feeds::link_preview_error(1);
        case feeds::FeedFetchFailure::connection:
            return feeds::link_preview_error(2);
        case feeds::FeedFetchFailure::parse:
        // Too large is answered like a parse failure: in both cases the address replied, but with
        // nothing the app can show as a feed.
        case feeds::FeedFetchFailure::too_large:
            return invalid_request_error("Not a feed the app can read");
        case feeds::FeedFetchFailure::blocked:
        case feeds::FeedFetchFailure::status:
            break;
    }
    return could_not_read(feeds::feed_fetch_error_code(failed.failure, failed.status));
}

boost::asio::awaitable<CommandResult<JsonText>> preview_feed(AppHandle, std::string url) {
    auto address = feeds::validate_feed_url(url);
    if (!address)
        co_return std::unexpected(std::move(address).error());
    // Left empty, since a preview has no earlier fetch to compare with and needs the whole body.
    feeds::FeedValidators none;
    auto outcome = co_await feeds::fetch_feed_body(std::move(*address), std::move(none));
    // The pointer reaches into outcome, which must stay alive and unmoved until the answer below
    // has been built. It is null for the other kinds, which feed_preview_error then puts into
    // words.
    const auto* fetched = std::get_if<feeds::FeedFetched>(&outcome.kind);
    if (fetched == nullptr)
        co_return std::unexpected(feed_preview_error(outcome));
    co_return JsonText{records::respond_feed_preview(feeds::summarise_feed_preview(fetched->feed))};
}

// ---- OPML ------------------------------------------------------------------------------

inline constexpr std::size_t k_opml_max_bytes = 5'242'880;

std::string suggested_opml_name() {
    // The name carries the local date, not the UTC one, so near midnight it agrees with the
    // person's calendar. localtime_r fills the given struct instead of a buffer shared between
    // threads.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Four digits, two hyphens and two pairs of digits make 10 characters, 11 with the closing
    // null, so 16 is enough for a four-digit year.
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return "noral-tac-feeds-" + std::string(date) + ".opml";
}

boost::asio::awaitable<CommandResult<JsonText>> export_opml(AppHandle app, std::shared_ptr<DbState>) {
    auto rows = co_await feeds::load_feeds_with_state(app);
    if (!rows)
        co_return std::unexpected(std::move(rows).error());
    // The list is fixed before the dialog opens. A feed followed while the dialog is showing is
    // not in the file, and the count in the answer matches what is written.
    std::vector<feeds::OpmlOutline> outlines = feeds::build_opml_outlines(*rows);
    // Counted now because the outlines are moved into the write job further down.
    const auto count = static_cast<std::uint32_t>(outlines.size());
    shell::FileDialog dialog;
    dialog.kind = shell::FileDialog::Kind::save;
    dialog.filters = {{"OPML", {"opml", "xml"}}};
    dialog.proposed_name = suggested_opml_name();
    dialog.parent_main_window = true;
    auto chosen = co_await choose_file(app, std::move(dialog));
    if (!chosen)
        co_return std::unexpected(std::move(chosen).error());
    // An empty choice means that the person closed the dialog. That is a normal outcome, answered
    // as cancelled and not as an error, and no file is written.
    if (!*chosen)
        co_return JsonText{records::respond_opml_export(records::OpmlExportOutcome::cancelled())};
    const std::filesystem::path path = **chosen;
    std::string file_name;
    // A file name on Linux is a run of bytes and need not be UTF-8, while the answer is JSON text.
    // Only this name for display is converted; the file is written under the path exactly as
    // chosen.
    file_name = utf8::to_valid(path.filename().native());
    auto write = [path, outlines = std::move(outlines)] { return feeds::write_opml_file(path, outlines); };
    auto written = co_await run_blocking_job(app, std::move(write));
    if (!written)
        co_return std::unexpected(std::move(written).error());
    co_return JsonText{records::respond_opml_export(records::OpmlExportOutcome::saved(std::move(file_name), count))};
}

boost::asio::awaitable<CommandResult<JsonText>> import_opml(AppHandle app, std::shared_ptr<DbState> state,
                                                            std::string content) {
    // Parsing happens on the pool because the text can be megabytes long, and before the library
    // job, so the library lock is not held during it.
    auto parse = [content = std::move(content)]() -> CommandResult<std::vector<feeds::OpmlEntry>> {
        // The limit is 5 times 1024 times 1024 bytes. A text of exactly 5242880 bytes is still
        // accepted, one byte more is refused before any parsing.
        if (content.size() > k_opml_max_bytes)
            return std::unexpected(invalid_request_error("An OPML file is at most 5 MB"));
        return feeds::parse_opml_outlines(content);
    };
    auto entries = co_await run_blocking_job(app, std::move(parse));
    if (!entries)
        co_return std::unexpected(std::move(entries).error());
    auto import = [app, entries = std::move(*entries)](db::Connection& c) {
        // The callback borrows the job's own copy of app, which lives until the import has
        // returned.
        const store::EmitEventFn emit = [&app](std::string_view event, std::string_view payload) {
            // An exception let out of this callback would pass through the import in the middle of
            // its work, so a failed event must not leave it.
            try {
                app.emit(event, payload);
            } catch (...) {
                // A lost progress event only leaves the counter behind.
            }
        };
        return feeds::import_opml_feed_entries(c, entries, emit);
    };
    auto outcome = co_await run_library_job(app, std::move(state), std::move(import));
    if (!outcome)
        co_return std::unexpected(std::move(outcome).error());
    // The feeds are already in the library at this point, so a missing feed cache, or an import
    // without titles, skips this step and is not an error.
    if (auto cache = app.states().get<FeedCache>(); cache && !outcome->titles.empty()) {
        auto titles_job = [titles = outcome->titles](db::Connection& c) { return feeds::remember_feed_title(c, titles); };
        auto remembered = co_await run_cache_job(app, std::move(cache), std::move(titles_job));
        if (!remembered)
            co_return std::unexpected(std::move(remembered).error());
    }
    // Sent once after the whole import, followed by a single refresh without a uid, instead of one
    // notice and one refresh for each entry.
    co_await feeds::notify_feeds_changed(app);
    start_feed_refresh(app, std::nullopt);
    records::OpmlImportResult result{outcome->added, outcome->existing, std::move(outcome->skipped)};
    co_return JsonText{records::respond_opml_import(result)};
}

}  // namespace

void add_feed_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    // Named because two commands share it: subscribe_feed demands a destination, while update_feed
    // accepts its absence.
    const auto destination = reader_of(&records::feed_destination_reader);
    // The table is put together once, at set-up: the refresh runs save Inbox posts from here on.
    feeds::set_inbox_delivery(&deliver_to_inbox);
    // The entries of params stand in the order of the function's parameters after the app handle.
    // A db() entry needs its DbState parameter even where the body does not use it, as in
    // clear_feed_cache; add or remove the two together.
    rows.add(async_command("accept_feed_move", params(db(), feed_cache(), text("uid")), &accept_feed_move));
    rows.add(async_command("clear_feed_cache", params(db(), feed_cache()), &clear_feed_cache));
    rows.add(async_command("export_opml", params(db()), &export_opml));
    rows.add(async_command("get_feed_article", params(feed_cache(), integer("id")), &get_feed_article));
    rows.add(async_command("import_opml", params(db(), text("content")), &import_opml));
    rows.add(async_command(
        "list_feed_items",
        params(db(), feed_cache(),
               record("query", "FeedItemQuery", reader_of(&records::feed_item_query_reader))),
        &list_feed_items));
    rows.add(async_command("list_feeds", params(db()), &list_feeds));
    rows.add(async_command(
        "mark_feed_read",
        params(db(), feed_cache(), optional_text("feedUid"), optional_text("upTo")), &mark_feed_read));
    rows.add(async_command("preview_feed", params(text("url")), &preview_feed));
    rows.add(async_command("preview_link", params(text("url")), &preview_link));
    rows.add(async_command("refresh_feeds", params(optional_text("feedUid")), &refresh_feeds));
    rows.add(async_command(
        "save_feed_item",
        params(db(), feed_cache(), integer("id"),
               enumeration("place", "SavePlace", reader_of(&records::save_place_reader)),
               boolean("favorite")),
        &save_feed_item));
    rows.add(async_command("set_feed_items_read",
                           params(db(), feed_cache(), integer_list("ids"), boolean("read")),
                           &set_feed_items_read));
    rows.add(async_command("subscribe_feed",
                           params(db(), text("url"), optional_text("title"),
                                  enumeration("destination", "FeedDestination", destination)),
                           &subscribe_feed));
    rows.add(async_command("unsubscribe_feed", params(db(), text("uid")), &unsubscribe_feed));
    rows.add(
        async_command("update_feed",
                      params(db(), text("uid"), optional_text("title"),
                             optional_enumeration("destination", "FeedDestination", destination)),
                      &update_feed));
}

}  // namespace nt::commands
