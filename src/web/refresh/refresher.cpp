/*
 * Refreshes the previews of saved bookmarks as one background job at a time. A start registers an
 * inbox, reads the targets from the library and spawns a run; stops, resets and further targets
 * then reach the run through that inbox. The run sleeps on a single channel, woken by finished
 * tasks and by the inbox, and starts fetches in turn over the sites. Each task fetches a page,
 * stores its metadata under the library lock and reports back. When enough sites in a row cannot
 * be reached, the run ends as offline, and otherwise the bookmarks that failed are handed to the
 * link checker.
 */
#include "web/refresh/refresher.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/json_write.hpp"
#include "core/runtime_asio.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/url/url.hpp"
#include "records/bookmark_records.hpp"
#include "shell/library_writes.hpp"
#include "store/bookmark_writes.hpp"
#include "web/linkcheck/checker.hpp"

namespace nt::web {

namespace asio = boost::asio;

std::string_view refresh_state_text(RefreshState state) {
    switch (state) {
        case RefreshState::idle: return "idle";
        case RefreshState::running: return "running";
        case RefreshState::done: return "done";
        case RefreshState::stopped: return "stopped";
        case RefreshState::offline: return "offline";
    }
    return "idle";
}

// The check_ids array is filled only in the final status of a run that ended as done; end()
// empties it in the other cases.
std::string refresh_status_json(const RefreshStatus& s) {
    json::JsonWriter w;
    w.begin_object();
    w.key("started_at").optional_string(s.started_at);
    w.key("state").string(refresh_state_text(s.state));
    w.key("done").unsigned_integer(s.done);
    w.key("total").unsigned_integer(s.total);
    w.key("updated").unsigned_integer(s.updated);
    w.key("unchanged").unsigned_integer(s.unchanged);
    w.key("failed").unsigned_integer(s.failed);
    w.key("check_ids").begin_array();
    for (const std::int64_t id : s.check_ids)
        w.integer(id);
    w.end_array();
    w.end_object();
    return w.take();
}

std::string preview_counts_json(const PreviewCounts& counts) {
    json::JsonWriter w;
    w.begin_object();
    w.key("missing").unsigned_integer(counts.missing);
    w.key("all").unsigned_integer(counts.all);
    w.end_object();
    return w.take();
}

std::string refresh_group_key(const RefreshTarget& target) {
    const auto parsed = url::parse_url(trim_white_space(target.url));
    if (!parsed || !parsed->has_host() || parsed->host().empty())
        return "#" + std::to_string(target.id);
    std::string host = ascii_lowercase(parsed->host());
    std::string_view rest = host;
    while (rest.starts_with("www."))
        rest.remove_prefix(4);
    return std::string(rest);
}

// `seen` covers the whole life of the queue, so an id that was already refreshed in this run is
// not taken again. Gives the number of targets that were really new.
std::uint32_t add_refresh_targets(RefreshQueue& queue, std::vector<RefreshTarget> targets) {
    std::uint32_t added = 0;
    for (RefreshTarget& target : targets) {
        if (!queue.seen.insert(target.id).second)
            continue;
        std::string key = refresh_group_key(target);
        auto& group = queue.groups[key];
        // A site enters the order when its group goes from empty to filled. Targets a1, b1, a2
        // give the order a, b with the groups a: 1, 2 and b: 1.
        if (group.empty())
            queue.order.push_back(key);
        group.push_back(std::move(target));
        if (added < 0xFFFFFFFFu)
            ++added;
    }
    return added;
}

namespace {

// Shared by the selection and the count, so that both agree on what is missing. NULL and the empty
// string are treated alike.
constexpr std::string_view k_missing_condition =
    "(coalesce(image_url, '') = '' OR coalesce(site_name, '') = '')";

// How many of the ids asked for are read under one hold of the library lock.
constexpr std::size_t k_select_slice = 2000;

// The ids in the order given, each at its first place.
std::vector<std::int64_t> each_once(const std::vector<std::int64_t>& asked) {
    std::vector<std::int64_t> ids;
    std::unordered_set<std::int64_t> seen;
    for (const std::int64_t id : asked)
        if (seen.insert(id).second)
            ids.push_back(id);
    return ids;
}

// Expects the id in column 0 and the URL in column 1. An unreadable row ends the reading with its
// error and no partial list is returned.
db::DbResult<std::vector<RefreshTarget>> read_targets(db::Statement& statement) {
    std::vector<RefreshTarget> out;
    NT_TRY(statement.for_each_row([&](const db::Row& row) -> db::DbResult<void> {
        RefreshTarget target;
        target.id = NT_TRY(row.get<std::int64_t>(0));
        target.url = NT_TRY(row.get<std::string>(1));
        out.push_back(std::move(target));
        return {};
    }));
    return out;
}

std::uint32_t clamp_u32(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
}

// Filled by position, so the order here has to follow the members of store::PageMetadata.
store::PageMetadata to_store_metadata(const PageMetadata& m) {
    return store::PageMetadata{m.title, m.description, m.image_url, m.favicon_url, m.site_name};
}

}  // namespace

// A scope gives the newest ids first, whereas a list of ids keeps the order of the caller. Unknown
// and deleted bookmarks drop out silently: for 7, 3, 7, 99 with no bookmark 99 the result is 7, 3.
db::DbResult<std::vector<RefreshTarget>> select_refresh_targets(db::Connection& connection,
                                                                const RefreshRequest& request) {
    if (const auto* scope = std::get_if<updates::Scope>(&request)) {
        std::string sql = "SELECT id, url FROM bookmarks WHERE deleted_at IS NULL AND ";
        sql += *scope == updates::Scope::missing ? k_missing_condition : std::string_view("1");
        sql += " ORDER BY id DESC";
        auto statement = NT_TRY(connection.prepare(sql));
        return read_targets(statement);
    }
    // Without this step an id asked for twice would come back as two rows from the join.
    const std::vector<std::int64_t> ids = each_once(std::get<std::vector<std::int64_t>>(request));
    json::JsonWriter w;
    w.begin_array();
    for (const std::int64_t id : ids)
        w.integer(id);
    w.end_array();
    // The ids travel as one JSON array in a single parameter, so the statement text is the same
    // for any number of them. Sorting by j.key, the array index, restores the order asked for.
    auto statement = NT_TRY(connection.prepare(
        "SELECT b.id, b.url FROM json_each(?1) j JOIN bookmarks b ON b.id = j.value\n"
        "WHERE b.deleted_at IS NULL ORDER BY j.key"));
    NT_TRY(statement.bind_all(w.take()));
    return read_targets(statement);
}

// Large id lists are read in slices, with the library lock released between them so that other
// work can get in. The result is therefore no single snapshot: a bookmark deleted between two
// slices is left out only if its own slice comes later.
std::expected<std::vector<RefreshTarget>, std::string> select_refresh_targets(shell::DbState& db,
                                                                            const RefreshRequest& request) {
    const auto under_lock = [&db](const RefreshRequest& part)
        -> std::expected<std::vector<RefreshTarget>, std::string> {
        auto connection = db.connection.lock();
        if (!connection)
            return std::unexpected(std::string(k_poisoned_lock_message));
        auto targets = select_refresh_targets(**connection, part);
        if (!targets)
            return std::unexpected(std::move(targets.error().message));
        return std::move(*targets);
    };
    const auto* asked = std::get_if<std::vector<std::int64_t>>(&request);
    if (asked == nullptr || asked->size() <= k_select_slice)
        return under_lock(request);
    // Duplicates are removed over the whole list first, since the removal inside each slice cannot
    // see a repeat in another one.
    const std::vector<std::int64_t> ids = each_once(*asked);
    std::vector<RefreshTarget> targets;
    // With 4500 distinct ids the slices hold 2000, 2000 and 500. An error in one of them discards
    // what the earlier ones gave.
    for (std::size_t at = 0; at < ids.size(); at += k_select_slice) {
        const auto first = ids.begin() + static_cast<std::ptrdiff_t>(at);
        const auto n = static_cast<std::ptrdiff_t>(std::min(k_select_slice, ids.size() - at));
        auto part = under_lock(std::vector<std::int64_t>(first, first + n));
        if (!part)
            return std::unexpected(std::move(part.error()));
        std::move(part->begin(), part->end(), std::back_inserter(targets));
    }
    return targets;
}

// An empty result means that there is nothing to announce: the bookmark is gone or deleted, or the
// page brought no change. The caller must hold the library lock, as the row is loaded before the
// transaction begins.
db::DbResult<std::optional<store::Bookmark>> store_refreshed_preview(db::Connection& connection,
                                                                     std::int64_t id,
                                                                     std::string_view url,
                                                                     const PageMetadata& metadata) {
    const auto before = NT_TRY(store::load_bookmark_by_id(connection, id));
    if (!before || before->deleted_at)
        return std::optional<store::Bookmark>();
    auto transaction = NT_TRY(db::Transaction::begin(connection));
    auto after = NT_TRY(store::apply_preview_metadata(connection, id, url, to_store_metadata(metadata)));
    // The new values are written first and compared afterwards, so the comparison sees what the
    // store made of the metadata and not the raw page fields.
    if (after.title == before->title && after.description == before->description &&
        after.image_url == before->image_url && after.favicon_url == before->favicon_url &&
        after.site_name == before->site_name) {
        // Abandoned: neither the revision nor updated_at moves for a refresh that found
        // nothing new.
        NT_TRY(transaction.rollback());
        return std::optional<store::Bookmark>();
    }
    NT_TRY(transaction.commit());
    // A preview refresh leaves tags alone, so those read before the change complete the bookmark
    // that is sent to listeners.
    after.tags = before->tags;
    return std::optional<store::Bookmark>(std::move(after));
}

db::DbResult<PreviewCounts> count_bookmarks_missing_preview(db::Connection& connection) {
    // The condition yields 0 or 1 per row, so its sum is the count. Over an empty library SQL's
    // sum is NULL, which the coalesce turns into 0.
    std::string sql = "SELECT count(*), coalesce(sum(";
    sql += k_missing_condition;
    sql += "), 0) FROM bookmarks WHERE deleted_at IS NULL";
    return connection.query_row(sql, [](const db::Row& row) -> db::DbResult<PreviewCounts> {
        const auto all = NT_TRY(row.get<std::int64_t>(0));
        const auto missing = NT_TRY(row.get<std::int64_t>(1));
        // The floor at zero keeps a negative number from turning into a huge one in the cast to an
        // unsigned type.
        return PreviewCounts{clamp_u32(static_cast<std::size_t>(std::max<std::int64_t>(missing, 0))),
                             clamp_u32(static_cast<std::size_t>(std::max<std::int64_t>(all, 0)))};
    });
}

namespace {

// In the status, unreachable is counted as failed; it is kept apart because only it feeds the
// offline detection.
enum class RefreshResult : std::uint8_t { updated, unchanged, failed, unreachable };

// What wakes the run: a finished target, or the inbox (a stop, further targets).
struct RunMessage {
    // When false, the message is a bare wake-up and the other two fields carry no meaning.
    bool finished = false;
    std::uint64_t task = 0;
    RefreshResult result = RefreshResult::unchanged;
};

using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, RunMessage)>;

}  // namespace

// The registered run's stop signal and its channel of further targets: reached by starts,
// stops and resets from any thread, drained by the run.
class RefreshInbox {
  public:
    // The flag is set before the wake, so the run finds it when it looks again.
    void set_stop() {
        stop_.store(true, std::memory_order_release);
        wake();
    }
    bool stop_set() const { return stop_.load(std::memory_order_acquire); }
    // A reset: the run stores, publishes and starts nothing more.
    void discard() { discarded_.store(true, std::memory_order_release); }
    bool discarded() const { return discarded_.load(std::memory_order_acquire); }

    // False once the run has closed it: the targets are dropped.
    bool send(std::vector<RefreshTarget> targets) {
        {
            // The closed flag is tested under the mutex that close_and_take holds. A batch is thus
            // either turned away here or part of the final drain, and cannot fall between the two.
            std::lock_guard lock(mutex_);
            if (closed_)
                return false;
            waiting_.push_back(std::move(targets));
        }
        // Called after the lock is released, because wake takes the same non-recursive mutex.
        wake();
        return true;
    }
    std::vector<std::vector<RefreshTarget>> take() {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<RefreshTarget>> out(std::make_move_iterator(waiting_.begin()),
                                                    std::make_move_iterator(waiting_.end()));
        waiting_.clear();
        return out;
    }
    // Closing and draining happen in one hold, so no batch can be added after the last look.
    std::vector<std::vector<RefreshTarget>> close_and_take() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        std::vector<std::vector<RefreshTarget>> out(std::make_move_iterator(waiting_.begin()),
                                                    std::make_move_iterator(waiting_.end()));
        waiting_.clear();
        return out;
    }
    // Only a weak reference is kept, so the inbox does not prolong the life of the channel. A stop
    // or a batch that arrived before this call caused no wake, but the run looks at both on its
    // first pass.
    void watch(const std::shared_ptr<Channel>& channel) {
        std::lock_guard lock(mutex_);
        channel_ = channel;
    }

  private:
    void wake() {
        std::shared_ptr<Channel> channel;
        {
            // The lock covers only the copy of the pointer; the send itself happens outside it.
            std::lock_guard lock(mutex_);
            channel = channel_.lock();
        }
        // A full channel already holds a message that makes the run look again.
        if (channel)
            channel->try_send(boost::system::error_code{}, RunMessage{});
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> discarded_{false};
    std::mutex mutex_;
    std::deque<std::vector<RefreshTarget>> waiting_;
    bool closed_ = false;
    std::weak_ptr<Channel> channel_;
};

namespace {

struct RunInput {
    shell::AppHandle app;
    std::shared_ptr<shell::DbState> db;
    std::shared_ptr<Refresher> refresher;
    std::shared_ptr<RefreshInbox> inbox;
    std::vector<RefreshTarget> targets;
    RefreshStatus first;
};

// What a target's task shares with its run.
struct TaskContext {
    shell::AppHandle app;
    std::shared_ptr<shell::DbState> db;
    std::shared_ptr<Refresher> refresher;
    std::shared_ptr<RefreshInbox> inbox;
    PreviewFetch fetch;
    // Set when the run went offline: results that come later are not stored.
    std::shared_ptr<std::atomic<bool>> aborted;
    // The pages stored so far, counted under the library lock.
    std::shared_ptr<std::atomic<std::uint32_t>> stored;
};

// The flag in the inbox is never cleared, while a later start clears the refresher's stop request.
// A run that was reset therefore stays silent even when a new one has begun.
bool silenced(const TaskContext& context) {
    return context.refresher->discarded() || context.inbox->discarded() ||
           context.aborted->load(std::memory_order_acquire);
}

void emit_bookmark_updated(const shell::AppHandle& app, const store::Bookmark& bookmark) {
    json::JsonWriter w;
    records::serialize_bookmark_change(
        w, {records::BookmarkChangeKind::updated, bookmark.id, bookmark.revision, bookmark});
    app.emit("bookmark-changed", w.take());
}

// One target: fetch, then store on the blocking pool under the library lock.
asio::awaitable<RefreshResult> refresh_one_preview(std::shared_ptr<TaskContext> context,
                                                   RefreshTarget target) {
    FetchedMetadata fetched = co_await context->fetch(target.url);
    // A page that was not fetched at all counts as unchanged, so it does not reach the link check.
    // Refusals and answers that are no page are failures of that bookmark, while timeouts and
    // network errors may be the fault of the connection.
    switch (fetched.outcome) {
        case PageFetchOutcome::read: break;
        case PageFetchOutcome::not_fetched: co_return RefreshResult::unchanged;
        case PageFetchOutcome::not_page:
        case PageFetchOutcome::refused: co_return RefreshResult::failed;
        case PageFetchOutcome::timeout:
        case PageFetchOutcome::network: co_return RefreshResult::unreachable;
    }
    BlockingPool* pool = context->app.services().blocking_pool();
    if (pool == nullptr)
        co_return RefreshResult::failed;
    // Owns copies of all it needs, the shared context included, so it stays valid on the pool
    // thread even if the run has ended meanwhile.
    auto store = [context, target, metadata = std::move(fetched.metadata)]() -> RefreshResult {
        std::optional<store::Bookmark> changed;
        {
            auto connection = shell::lock_library_for_writing(*context->db);
            if (!connection)
                return RefreshResult::failed;
            // Only the atomic flags are read here, never the registration: a reset under
            // this same lock either comes before this store or after it.
            if (silenced(*context))
                return RefreshResult::unchanged;
            auto stored = store_refreshed_preview(**connection, target.id, target.url, metadata);
            if (!stored)
                return RefreshResult::failed;
            changed = std::move(*stored);
            // Counted before the lock is released, so that abort_stores, which reads the tally
            // under the same lock, gets every page stored before the abort.
            if (changed)
                context->stored->fetch_add(1, std::memory_order_acq_rel);
        }
        if (!changed)
            return RefreshResult::unchanged;
        // Sent after the block above has given up the library lock, so listeners are not called
        // while it is held.
        emit_bookmark_updated(context->app, *changed);
        return RefreshResult::updated;
    };
    // A bookmark import's transaction is waited out here, not on a pool thread.
    co_await shell::wait_for_beside_writers(context->db);
    // A job that ended with an exception has no value and becomes failed.
    auto stored = co_await run_blocking(*pool, std::move(store));
    co_return stored ? *stored : RefreshResult::failed;
}

enum class Stopping : std::uint8_t { no, stopped, offline };

// All members are touched by the coroutine of run() alone; the tasks share only the TaskContext
// and the channel. That is why the queue, the counters and the status need no lock.
class RefreshRun {
  public:
    explicit RefreshRun(RunInput input) : in_(std::move(input)) {}

    // Each pass looks for a stop, takes further targets, fills free slots and then sleeps until a
    // message arrives. After a stop nothing new is started, but the loop goes on until the running
    // tasks have reported. An offline ending leaves at once without waiting for them.
    asio::awaitable<void> run() {
        const auto executor = co_await asio::this_coro::executor;
        // Holds up to 16 messages. A finished task waits for room, whereas a wake-up that finds
        // the channel full is dropped.
        channel_ = std::make_shared<Channel>(executor, 16);
        // Must come before the first look at the inbox: whatever arrives after that look then
        // finds a channel to wake.
        in_.inbox->watch(channel_);
        const RefreshLimits& limits = in_.refresher->limits();
        PreviewFetch fetch = in_.refresher->fetch();
        if (!fetch)
            fetch = [](std::string link) { return fetch_page_metadata(std::move(link)); };
        context_ = std::make_shared<TaskContext>(TaskContext{in_.app, in_.db, in_.refresher, in_.inbox,
                                                             std::move(fetch),
                                                             std::make_shared<std::atomic<bool>>(false),
                                                             std::make_shared<std::atomic<std::uint32_t>>(0)});

        status_ = in_.first;
        status_.total = add_refresh_targets(queue_, std::move(in_.targets));

        for (;;) {
            // The first reason to stop is kept. Batches that arrive after a stop remain in the
            // inbox, where end() collects them.
            if (stopping_ == Stopping::no && in_.inbox->stop_set())
                stopping_ = Stopping::stopped;
            if (stopping_ == Stopping::no)
                take_waiting_targets();
            if (stopping_ == Stopping::no)
                start_ready_tasks(limits);
            // Nothing is running although free slots were just offered, so the queue is used up or
            // a stop was asked for. Waiting on the channel here could last forever.
            if (running_.empty())
                break;
            auto [error, message] =
                co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
            if (error)
                break;
            if (message.finished) {
                co_await handle_result(limits, message);
                if (stopping_ == Stopping::offline)
                    break;
            }
        }
        end();
    }

  private:
    void take_waiting_targets() {
        for (auto& batch : in_.inbox->take()) {
            // A batch that only repeats known ids adds nothing and causes no status event.
            const std::uint32_t added = add_refresh_targets(queue_, std::move(batch));
            if (added == 0)
                continue;
            // Added in 64 bits and then capped, so the total cannot wrap around to a small number.
            status_.total = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::uint64_t{status_.total} + added, 0xFFFFFFFFu));
            publish();
        }
    }

    // A site's key leaves the order when one of its targets starts and goes to the back when that
    // target has finished. With one slot and the targets a1, a2, b1 the fetches run as a1, b1, a2.
    void start_ready_tasks(const RefreshLimits& limits) {
        while (running_.size() < limits.max_running && !queue_.order.empty()) {
            std::string key = std::move(queue_.order.front());
            queue_.order.pop_front();
            auto group = queue_.groups.find(key);
            // A key whose group has nothing left is simply passed over.
            if (group == queue_.groups.end() || group->second.empty())
                continue;
            RefreshTarget target = std::move(group->second.front());
            group->second.pop_front();
            const std::uint64_t task = ++task_counter_;
            // Recorded before the task is spawned and before the target is moved into it, so that
            // its result finds an entry.
            running_.emplace(task, Running{key, target.url, target.id});
            // The lambda has no captures and gets everything as parameters, because those are
            // copied into the coroutine frame. Captures would live in the lambda object, which is
            // gone while the coroutine still runs.
            asio::co_spawn(
                channel_->get_executor(),
                [](std::shared_ptr<TaskContext> context, RefreshTarget t, std::uint64_t id,
                   std::shared_ptr<Channel> channel) -> asio::awaitable<void> {
                    RunMessage message;
                    message.finished = true;
                    message.task = id;
                    // An exception has to become a result as well. Without a message the entry
                    // would stay in running_ and the loop would never see it empty.
                    try {
                        message.result = co_await refresh_one_preview(std::move(context), std::move(t));
                    } catch (...) {
                        message.result = RefreshResult::failed;
                    }
                    // Closed once the run has ended: the result is dropped.
                    co_await channel->async_send(boost::system::error_code{}, message,
                                                 asio::as_tuple(asio::use_awaitable));
                }(context_, std::move(target), task, channel_),
                asio::detached);
        }
    }

    // Books one finished task and decides whether the network has gone. It may suspend for a probe
    // fetch or for the abort, and during that time no other message is handled and no task is
    // started.
    asio::awaitable<void> handle_result(const RefreshLimits& limits, const RunMessage& message) {
        const auto found = running_.find(message.task);
        if (found == running_.end())
            co_return;
        // Copied out first, since the erase destroys the entry and the key is used several times
        // below.
        const Running ended = found->second;
        running_.erase(found);
        if (auto group = queue_.groups.find(ended.key);
            group != queue_.groups.end() && !group->second.empty())
            queue_.order.push_back(ended.key);

        ++status_.done;
        switch (message.result) {
            case RefreshResult::updated:
                ++status_.updated;
                ++updated_seen_;
                break;
            case RefreshResult::unchanged: ++status_.unchanged; break;
            case RefreshResult::failed:
            case RefreshResult::unreachable:
                ++status_.failed;
                // Collects unreachable bookmarks too; the ids are used only if the run ends as
                // done.
                failed_ids_.push_back(ended.id);
                break;
        }
        if (message.result == RefreshResult::unreachable) {
            ++streak_;
            unreachable_sites_.insert(ended.key);
            // Task numbers rise in the order of starting. If 6 tasks have started when task 3
            // proves unreachable, the mark is 6: an answer from task 5 leaves the streak alone,
            // one from task 7 ends it.
            unreachable_mark_ = task_counter_;
        } else if (message.task > unreachable_mark_) {
            // Only an answer to a fetch started after the latest unreachable one shows that
            // the network works: one under way before may have got through just before the
            // network went.
            streak_ = 0;
            unreachable_sites_.clear();
        }
        // Remembers the latest page that ended without a failure, as something to try when the
        // network is in doubt.
        if ((message.result == RefreshResult::updated || message.result == RefreshResult::unchanged) &&
            ended.url.starts_with("http"))
            probe_ = ended.url;

        // Both limits must be met. With offline_sites above 1, many bookmarks of a single dead
        // site cannot end the run by themselves.
        if (stopping_ == Stopping::no && streak_ >= limits.offline_streak &&
            unreachable_sites_.size() >= limits.offline_sites) {
            bool offline = true;
            // Without such a page there is nothing to compare with, and the streak alone is taken
            // as proof. Otherwise the known page is fetched again, and only a timeout or a network
            // error confirms the suspicion.
            if (probe_) {
                // The tasks go on meanwhile; their results wait in the channel.
                const FetchedMetadata probed = co_await context_->fetch(*probe_);
                offline = probed.outcome == PageFetchOutcome::timeout ||
                          probed.outcome == PageFetchOutcome::network;
                // Some other outcome shows that the network is there, so both the streak and the
                // set of sites start from nothing.
                if (!offline) {
                    streak_ = 0;
                    unreachable_sites_.clear();
                }
            }
            if (offline) {
                // Network trouble is not the bookmarks' fault: the streak is not counted
                // against them, and nothing of the running tasks is stored from now on.
                // Pages they stored before are in the library and count, also those whose
                // results still wait in the channel (the probe ran meanwhile).
                const std::uint32_t stored = co_await abort_stores();
                // Stores can be ahead of the results handled. With 7 pages stored and 5 seen here,
                // 2 are added to updated and to done. The test also keeps the unsigned subtraction
                // from wrapping.
                if (stored > updated_seen_) {
                    status_.updated += stored - updated_seen_;
                    status_.done += stored - updated_seen_;
                }
                running_.clear();
                // With 9 failures and a streak of 8, one failure remains. The minimum guards
                // against going below zero, and done is left as it is.
                status_.failed -= std::min(status_.failed, streak_);
                publish();
                stopping_ = Stopping::offline;
                co_return;
            }
        }
        publish();
    }

    // Sets the abort under the library lock, where every store checks it, and gives the
    // number of pages stored before it.
    asio::awaitable<std::uint32_t> abort_stores() {
        // Runs on the pool because taking the library lock may block. The flag is set whether or
        // not the lock gives a connection.
        auto abort = [context = context_] {
            auto connection = context->db->connection.lock();
            context->aborted->store(true, std::memory_order_release);
            return context->stored->load(std::memory_order_acquire);
        };
        if (BlockingPool* pool = in_.app.services().blocking_pool())
            if (auto got = co_await run_blocking(*pool, std::move(abort)))
                co_return *got;
        // Reached without a pool or when the job failed: the flag is then set directly, so that
        // later stores still see it.
        context_->aborted->store(true, std::memory_order_release);
        co_return context_->stored->load(std::memory_order_acquire);
    }

    bool discarded() const { return in_.refresher->discarded() || in_.inbox->discarded(); }

    // After a reset nothing goes out any more, so the emptied status is not replaced by that of
    // the old run.
    void publish() {
        if (discarded())
            return;
        in_.refresher->publish(status_);
        in_.app.emit("preview-refresh", refresh_status_json(status_));
    }

    void end() {
        // Comes first, so that tasks still under way get an error from their send instead of
        // waiting for a receiver that no longer exists.
        channel_->close();
        status_.state = stopping_ == Stopping::offline   ? RefreshState::offline
                        : stopping_ == Stopping::stopped ? RefreshState::stopped
                                                         : RefreshState::done;
        // Unregistered, drained and published in one hold of the registration, so that a
        // start coming after it finds no run and its status follows this final one.
        bool was_discarded = false;
        // Whether the run was discarded is noted inside the callback, while the registration is
        // held. Once that is released, a new start may clear the refresher's flag and the answer
        // could differ.
        const std::vector<std::int64_t> late = in_.refresher->finish_run(in_.inbox, [&] {
            was_discarded = discarded();
            if (status_.state == RefreshState::done && !was_discarded)
                status_.check_ids = failed_ids_;
            else
                status_.check_ids.clear();
            publish();
        });
        if (was_discarded)
            return;
        // Only a run that went through to its end passes its failures on. After a stop or an
        // offline ending the list is empty.
        if (status_.state == RefreshState::done && !status_.check_ids.empty()) {
            if (auto checker = in_.app.states().get<Checker>()) {
                spawn(in_.app.runtime(),
                      check_links_after_refresh(in_.app, checker, in_.db, status_.check_ids,
                                                in_.refresher->limits().link_check_wait),
                      [](TaskResult<std::expected<void, std::string>>) {});
            }
        }
        // These targets came too late for the loop. They begin a run of their own through start
        // with append set, so they join a newer run if one has registered meanwhile. It runs on
        // the pool, since reading the targets takes the library lock.
        if (!late.empty()) {
            if (BlockingPool* pool = in_.app.services().blocking_pool()) {
                spawn(in_.app.runtime(),
                      [](BlockingPool& p, shell::AppHandle app, std::shared_ptr<shell::DbState> db,
                         std::shared_ptr<Refresher> refresher,
                         std::vector<std::int64_t> ids) -> asio::awaitable<void> {
                          // Its answer is not needed: the new run publishes for itself.
                          co_await run_blocking(p, [&] {
                              static_cast<void>(refresher->start(app, db, RefreshRequest{ids}, true));
                          });
                      }(*pool, in_.app, in_.db, in_.refresher, late),
                      [](TaskResult<void>) {});
            }
        }
    }

    struct Running {
        std::string key;
        std::string url;
        std::int64_t id = 0;
    };

    RunInput in_;
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<TaskContext> context_;
    RefreshQueue queue_;
    RefreshStatus status_;
    std::unordered_map<std::uint64_t, Running> running_;
    // The first task gets 1, so an unreachable_mark_ of 0 lies before every task.
    std::uint64_t task_counter_ = 0;
    std::vector<std::int64_t> failed_ids_;
    std::uint32_t streak_ = 0;
    // The last task started when the latest unreachable result came in.
    std::uint64_t unreachable_mark_ = 0;
    std::set<std::string> unreachable_sites_;
    std::optional<std::string> probe_;
    // The updated results handled, against the stores' own tally.
    std::uint32_t updated_seen_ = 0;
    Stopping stopping_ = Stopping::no;
};

}  // namespace

// Gives the status of the run already registered or the first status of a new one. Without append,
// a start during a run has no effect beyond that answer.
std::expected<RefreshStatus, std::string> Refresher::start(const shell::AppHandle& app,
                                                           std::shared_ptr<shell::DbState> db,
                                                           const RefreshRequest& request,
                                                           bool append) {
    // The registration is never held while the library lock is taken: a restore resets this
    // refresher under the library lock.
    const auto select = [&] { return select_refresh_targets(*db, request); };
    std::optional<std::vector<RefreshTarget>> targets;
    // Read before the registration is locked, because the targets must be at hand when a running
    // job is found. Without append the reading waits until the slot has been won, so a start that
    // finds a run does not touch the library.
    if (append)
        targets = NT_TRY(select());

    auto inbox = std::make_shared<RefreshInbox>();
    {
        auto job = job_.lock();
        if (!job)
            return std::unexpected(std::string(k_poisoned_lock_message));
        // Sent while the registration is held. finish_run unregisters and closes the inbox under
        // the same hold, so a registered inbox still accepts the batch.
        if (**job) {
            if (append && !targets->empty())
                static_cast<void>((**job)->send(std::move(*targets)));
            return status();
        }
        **job = inbox;
        stop_requested_.store(false, std::memory_order_release);
    }
    if (!targets) {
        auto selected = select();
        if (!selected) {
            // A failed selection has to free the slot, or later starts would find a run that never
            // began. The comparison makes sure that only this start's own registration is removed.
            if (auto job = job_.lock(); job && **job == inbox)
                (*job)->reset();
            return std::unexpected(std::move(selected.error()));
        }
        targets = std::move(*selected);
    }
    RefreshStatus first;
    first.started_at = now_timestamp_text();
    first.state = RefreshState::running;
    // May be 0: the run is spawned all the same, finds nothing to start and ends as done.
    first.total = clamp_u32(targets->size());
    // A reset between the registration and here has silenced the run already.
    if (!discarded() && !inbox->discarded()) {
        publish(first);
        app.emit("preview-refresh", refresh_status_json(first));
    }
    auto run = std::make_shared<RefreshRun>(
        RunInput{app, std::move(db), shared_from_this(), inbox, std::move(*targets), first});
    // The shared pointer is a parameter of the coroutine, so the frame keeps the run alive until
    // it has finished.
    spawn(app.runtime(), [](std::shared_ptr<RefreshRun> r) -> asio::awaitable<void> {
        co_await r->run();
    }(run), [self = shared_from_this(), inbox](TaskResult<void> result) {
        if (!result) {
            report_unhandled_task_error(result.error());
            // A run that broke must not keep the slot: later starts would only ever be
            // answered with its status.
            self->finish_run(inbox, [] {});
        }
    });
    return first;
}

RefreshStatus Refresher::status() {
    auto status = status_.lock();
    if (!status)
        return RefreshStatus{};
    return **status;
}

// Does nothing when no run is registered. The run stays registered until its tasks have reported,
// so is_running can remain true for a while after this.
void Refresher::request_stop() {
    auto job = job_.lock();
    if (job && **job)
        (**job)->set_stop();
}

void Refresher::reset() {
    stop_requested_.store(true, std::memory_order_release);
    // Discarded before it is stopped, so the run is already silent when the stop wakes it. The
    // slot is not emptied here; the run does that itself in finish_run.
    if (auto job = job_.lock(); job && **job) {
        (**job)->discard();
        (**job)->set_stop();
    }
    if (auto status = status_.lock())
        **status = RefreshStatus{};
}

void Refresher::publish(const RefreshStatus& status) {
    if (auto stored = status_.lock())
        **stored = status;
}

bool Refresher::is_running() {
    auto job = job_.lock();
    return job && **job != nullptr;
}

// The registration stays locked until the function returns, also while `last` runs. A second call
// for the same inbox removes nothing and finds no batches, which allows the error handler in start
// to call it after a run that got as far as its end.
std::vector<std::int64_t> Refresher::finish_run(const std::shared_ptr<RefreshInbox>& inbox,
                                                const std::function<void()>& last) {
    std::vector<std::int64_t> late;
    auto job = job_.lock();
    // Compares the inbox, so that the end of an old run cannot unregister a newer one.
    if (job && **job == inbox)
        (*job)->reset();
    for (const auto& batch : inbox->close_and_take())
        for (const RefreshTarget& target : batch)
            late.push_back(target.id);
    last();
    return late;
}

// `merge` is handed on as append: true adds the bookmarks to a run in progress, false only reports
// on it.
std::expected<RefreshStatus, std::string> start_preview_refresh_job(
    const shell::AppHandle& app, std::shared_ptr<shell::DbState> db, const RefreshRequest& request,
    bool merge) {
    auto refresher = app.states().get<Refresher>();
    if (!refresher)
        return std::unexpected(std::string("the preview refresh is not running in this build"));
    return refresher->start(app, std::move(db), request, merge);
}

}  // namespace nt::web
