/*
 * Drives updates through a stored status that is also emitted at each change, from looking for a
 * build to downloading and installing it. run_update_check leaves a found build in pending_;
 * install_update passes a copy to download_and_install_update, which asks the feed once more
 * before it transfers anything. Blocking updater calls run on the pool, and a DownloadRace settles
 * whether the download's answer or a cancel counts. Status, pending update, last check time and
 * cancel handle each have their own lock. The coroutines hold a shared_ptr to the Updates object,
 * so it stays alive while they are suspended.
 */
#include "updates/updates.hpp"
#include "core/text.hpp"

#include <cstdio>

#include "core/result.hpp"
#include "core/runtime_asio.hpp"
#include "core/state_file.hpp"
#include "core/utf8.hpp"

namespace nt::updates {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The periodic task wakes hourly but asks the feed only when a day has passed since the last
// check: 24 looks of 3600 s make up the 86400 s.
constexpr auto k_first_check_delay = 10s;
constexpr auto k_look_interval = 3600s;
constexpr auto k_check_interval = 86400s;
// The least time between two progress statuses of one download, however small the chunks are.
constexpr auto k_progress_gap = 150ms;

// Removes a whole run of markers, so `--x` gives `x`, but stops at the first other character, a
// space included: `- -5` gives ` -5`. The bullet takes several bytes in UTF-8, so it is matched as
// a prefix and not as one char.
std::string_view strip_bullets(std::string_view line) {
    constexpr std::string_view k_bullet = "\u2022";
    while (!line.empty()) {
        if (line.front() == '*' || line.front() == '-')
            line.remove_prefix(1);
        else if (line.starts_with(k_bullet))
            line.remove_prefix(k_bullet.size());
        else
            break;
    }
    return line;
}

template <typename State>
bool holds(const UpdateStatus& s) {
    return std::holds_alternative<State>(s);
}

// The switch has no default, so a compiler can warn when a new error kind is not handled; the
// return after it covers values outside the enum.
UpdateProblem problem_of(const UpdaterError& error) {
    switch (error.kind) {
        case UpdaterErrorKind::network:
            return UpdateProblem::no_connection;
        case UpdaterErrorKind::bad_signature:
            return UpdateProblem::bad_signature;
        case UpdaterErrorKind::no_build_for_system:
        case UpdaterErrorKind::other:
            return UpdateProblem::failed;
    }
    return UpdateProblem::failed;
}

using CheckAnswer = std::expected<std::optional<Update>, UpdaterError>;

// A task that threw: the exception's text as an ordinary updater failure.
template <typename T>
std::expected<T, UpdaterError> flatten(TaskResult<std::expected<T, UpdaterError>> result) {
    if (!result)
        return std::unexpected(UpdaterError{UpdaterErrorKind::other, result.error().message});
    return std::move(*result);
}

// The end of a download race: the download's answer, or the cancel that came first.
struct RaceEnd {
    // When this is set, `package` is only a filler and must not be read as a download.
    bool cancelled = false;
    std::expected<std::string, UpdaterError> package;
};

// A download running on the blocking pool against a cancel notification. The first to
// finish resolves the race and wakes the waiting task; the other is ignored.
struct DownloadRace {
    // Guards the fields below except `stop`, which is thread-safe by itself.
    std::mutex mutex;
    bool resolved = false;
    // Holds the end when the race is decided before wait_for has stored `finish`, as happens when
    // the cancel came during the second feed check.
    std::optional<RaceEnd> early;
    std::function<void(RaceEnd)> finish;
    std::stop_source stop;
    std::uint64_t received = 0;
    std::chrono::steady_clock::time_point last_progress;
};

// May be called from any thread and any number of times; only the first call has an effect. The
// end goes to `finish` if a task is already waiting, otherwise into `early` for wait_for to pick
// up.
void resolve(const std::shared_ptr<DownloadRace>& race, RaceEnd end) {
    std::function<void(RaceEnd)> finish;
    {
        std::lock_guard lock(race->mutex);
        if (race->resolved)
            return;
        race->resolved = true;
        if (!race->finish) {
            race->early = std::move(end);
            return;
        }
        finish = std::move(race->finish);
    }
    // Called after the lock is released, so code run by `finish` can take the race mutex.
    finish(std::move(end));
}

// The work guard keeps the handler's executor from running out of work while nothing but the pool
// or a cancel can wake the coroutine.
template <typename Handler, typename Work>
struct PendingWait {
    Handler handler;
    Work work;
};

boost::asio::awaitable<RaceEnd> wait_for(std::shared_ptr<DownloadRace> race) {
    auto initiate = [race](auto handler) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        using Pending = PendingWait<decltype(handler), decltype(work)>;
        // std::function needs a copyable callable, but the completion handler can only be moved,
        // so both parts sit behind a shared_ptr.
        auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(work)});
        std::function<void(RaceEnd)> finish = [pending](RaceEnd end) {
            auto home = pending->work.get_executor();
            // resolve may run on a pool thread, so the handler is posted to its own executor; the
            // coroutine then resumes there and not on the thread that decided the race.
            boost::asio::post(home, [pending, end = std::move(end)]() mutable {
                std::move(pending->handler)(std::move(end));
                pending->work.reset();
            });
        };
        std::optional<RaceEnd> early;
        {
            // Looking for `early` and storing `finish` happen under one lock. If they were
            // separate, an end arriving in between would be saved in `early` after it was looked
            // for, and the coroutine would never wake.
            std::lock_guard lock(race->mutex);
            if (race->early)
                early = std::move(race->early);
            else
                race->finish = finish;
        }
        if (early)
            finish(std::move(*early));
    };
    RaceEnd end =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(RaceEnd)>(
            std::move(initiate), boost::asio::use_awaitable);
    co_return end;
}

}  // namespace

bool is_aur_copy(const std::filesystem::path& marker) {
    const auto text = read_text_if_present(marker);
    // A read that fails and a file that is not there both count as no.
    if (!text || !*text)
        return false;
    return trim_white_space(**text) == "aur";
}

// Blank lines and lines made only of bullets are dropped. The notes `- Fix A\r\n\n* Fix B` give
// `Fix A` and `Fix B`.
std::vector<std::string> release_note_lines(std::string_view notes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= notes.size()) {
        std::size_t end = notes.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last)
            end = notes.size();
        std::string_view line = notes.substr(start, end - start);
        if (!last && line.ends_with('\r'))
            line.remove_suffix(1);
        // The first trim brings an indented bullet to the front where strip_bullets can see it;
        // the second removes the gap the bullet leaves behind.
        line = trim_white_space(strip_bullets(trim_white_space(line)));
        if (!line.empty())
            lines.emplace_back(line);
        if (last)
            break;
        start = end + 1;
    }
    return lines;
}

update_state::Available make_available_status(const Update& update,
                                              std::string_view changelog_address) {
    update_state::Available a;
    a.version = update.version;
    a.notes = release_note_lines(update.notes.value_or(std::string()));
    // The version serves as the fragment, so version 1.4.0 links to the changelog address followed
    // by `#1.4.0`.
    a.notes_url = std::string(changelog_address) + "#" + update.version;
    return a;
}

bool periodic_check_due(std::optional<Clock::time_point> last_check, Clock::time_point now) {
    if (!last_check)
        return true;
    // These are wall clock times. If the clock was set back, the stored time lies in the future
    // and would hold off checks until the clock caught up, so the check is due at once.
    if (now < *last_check)
        return true;
    return now - *last_check >= k_check_interval;
}

// Only the first call does anything. The listener is moved out and run after the lock is released,
// so it may use this handle itself.
void CancelHandle::notify() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (fired_)
            return;
        fired_ = true;
        fn = std::move(listener_);
    }
    if (fn)
        fn();
}

// If notify came first, `fn` runs right here on the caller's thread. A cancel is therefore not
// lost when it arrives before the listener does.
void CancelHandle::on_notify(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (!fired_) {
            listener_ = std::move(fn);
            return;
        }
    }
    fn();
}

UpdaterFactory built_in_updater_factory() {
    // The settings are built anew on each call of the factory, and any refusal by
    // make_http_updater reaches whoever calls it.
    return [] { return make_http_updater(built_in_update_settings()); };
}

Updates::Updates(UpdatesContext context) : context_(std::move(context)) {}

std::shared_ptr<Updates> Updates::create(UpdatesContext context) {
    return std::shared_ptr<Updates>(new Updates(std::move(context)));
}

void Updates::set_update_status(UpdateStatus status) {
    // The guard ends with this statement, so the lock is free when emit runs and the receiver may
    // call get_update_status.
    if (auto guard = status_.lock())
        **guard = status;
    if (!context_.emit)
        return;
    try {
        context_.emit(status);
    } catch (...) {
        // A window that cannot take the event misses it; the status is stored all the same.
    }
}

UpdateStatus Updates::get_update_status() {
    auto guard = status_.lock();
    if (!guard)
        return update_state::Unknown{};
    return **guard;
}

std::optional<Update> Updates::pending_update() {
    auto guard = pending_.lock();
    if (!guard)
        return std::nullopt;
    return **guard;
}

std::optional<Clock::time_point> Updates::last_check() {
    auto guard = last_check_.lock();
    if (!guard)
        return std::nullopt;
    return **guard;
}

// If the lock cannot be had, the old value stays.
void Updates::set_pending(std::optional<Update> update) {
    if (auto guard = pending_.lock())
        **guard = std::move(update);
}

void Updates::write_line(std::string_view text) {
    if (context_.write_line) {
        context_.write_line(text);
        return;
    }
    // A string_view need not end in a null byte, so the length is passed as the precision, which
    // printf takes as an int.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

Clock::time_point Updates::utc_now() {
    return context_.utc_now ? context_.utc_now() : Clock::now();
}

boost::asio::awaitable<UpdateStatus> Updates::run_update_check() {
    return run_update_check(shared_from_this());
}

boost::asio::awaitable<UpdateStatus> Updates::run_update_check(
    [[maybe_unused]] std::shared_ptr<Updates> self) {
    const UpdateStatus current = get_update_status();
    // A check, transfer or installation already under way is left alone and its status returned.
    // Pacman is set by start_update_checks and keeps the feed from being asked at all.
    if (holds<update_state::Checking>(current) || holds<update_state::Downloading>(current) ||
        holds<update_state::Installing>(current) || holds<update_state::Pacman>(current)) {
        co_return current;
    }
    // An Available or Failed status stays visible during the check and is put back if the check
    // fails, so a background check does not hide an offer. From other states Checking is shown,
    // and a failure ends in CheckFailed.
    std::optional<UpdateStatus> fallback;
    if (holds<update_state::Available>(current) || holds<update_state::Failed>(current))
        fallback = current;
    else
        set_update_status(update_state::Checking{});

    // Stored before the feed is asked, so a failed check also counts and the next periodic one
    // waits the full interval.
    const Clock::time_point started = utc_now();
    if (auto guard = last_check_.lock())
        **guard = started;

    // Lambdas and temporaries stay out of co_await expressions: g++ 12 can destroy such
    // captures twice.
    auto ask = [factory = context_.make_updater]() -> CheckAnswer {
        auto updater = NT_TRY(factory());
        return updater->check();
    };
    auto asked = co_await run_blocking(*context_.pool, std::move(ask));
    CheckAnswer answer = flatten(std::move(asked));

    UpdateStatus next;
    // Three outcomes: a build, nothing newer, or an error. Only the first two and
    // no_build_for_system change pending_; after any other error the earlier offer can still be
    // installed.
    if (answer && *answer) {
        next = make_available_status(**answer, context_.changelog_address);
        set_pending(std::move(**answer));
    } else if (answer) {
        set_pending(std::nullopt);
        next = update_state::UpToDate{started};
    } else if (answer.error().kind == UpdaterErrorKind::no_build_for_system) {
        write_line("Noral Tac: no update for this system: " + answer.error().message);
        set_pending(std::nullopt);
        next = update_state::UpToDate{started};
    } else {
        write_line("Noral Tac: the update check failed: " + answer.error().message);
        next = fallback ? *fallback : UpdateStatus(update_state::CheckFailed{started});
    }
    set_update_status(next);
    co_return next;
}

boost::asio::awaitable<UpdateStatus> Updates::check_for_updates() {
    return check_for_updates(shared_from_this());
}

boost::asio::awaitable<UpdateStatus> Updates::check_for_updates(std::shared_ptr<Updates> self) {
    auto read_marker = [marker = context_.channel_marker] { return is_aur_copy(marker); };
    auto aur = co_await run_blocking(*context_.pool, std::move(read_marker));
    // If reading the marker threw, `aur` holds an error and the normal check goes ahead. The
    // Pacman answer here is returned without being stored or emitted.
    if (aur && *aur)
        co_return update_state::Pacman{};
    UpdateStatus status = co_await run_update_check(self);
    co_return status;
}

boost::asio::awaitable<void> Updates::run_periodic_update_checks() {
    return run_periodic_update_checks(shared_from_this());
}

boost::asio::awaitable<void> Updates::run_periodic_update_checks(std::shared_ptr<Updates> self) {
    co_await sleep_for(k_first_check_delay);
    for (;;) {
        // The check is due if the lock cannot be had. A check the user asked for sets the same
        // time, so it puts off the next periodic one as well.
        bool due = true;
        if (auto guard = last_check_.lock())
            due = periodic_check_due(**guard, utc_now());
        if (due)
            (void)co_await run_update_check(self);
        co_await sleep_for(k_look_interval);
    }
}

// Returns as soon as the task is spawned, so later failures show only in the status. A call during
// a running download or installation succeeds without starting a second one.
std::expected<void, CommandError> Updates::install_update() {
    const UpdateStatus current = get_update_status();
    if (holds<update_state::Downloading>(current) || holds<update_state::Installing>(current))
        return {};
    std::optional<Update> handed;
    {
        auto guard = pending_.lock();
        if (!guard)
            return std::unexpected(poisoned_lock_error());
        handed = **guard;
    }
    if (!handed)
        return std::unexpected(invalid_request_error("No update to install"));
    // The handle is stored before the status changes and the task starts, so a cancel sent in
    // answer to the Downloading status finds it.
    auto cancel = std::make_shared<CancelHandle>();
    {
        auto guard = cancel_.lock();
        if (!guard)
            return std::unexpected(poisoned_lock_error());
        **guard = cancel;
    }
    set_update_status(update_state::Downloading{handed->version, 0, std::nullopt});
    spawn(*context_.runtime,
          download_and_install_update(shared_from_this(), std::move(*handed), std::move(cancel)),
          [](TaskResult<void> result) {
              if (!result)
                  report_unhandled_task_error(result.error());
          });
    return {};
}

void Updates::cancel_update() {
    std::shared_ptr<CancelHandle> cancel;
    // Taking the handle out makes a second cancel do nothing. The listener runs after this lock is
    // released, since it goes on to settle the race.
    if (auto guard = cancel_.lock())
        cancel = std::exchange(**guard, nullptr);
    if (cancel)
        cancel->notify();
}

boost::asio::awaitable<void> Updates::download_and_install_update(
    std::shared_ptr<Updates> self, Update handed, std::shared_ptr<CancelHandle> cancel) {
    // The feed may have moved on since the pending update was found.
    using Built = std::expected<std::shared_ptr<Updater>, UpdaterError>;
    // Keeps the updater together with its answer, because the same updater object later downloads
    // and installs.
    struct Recheck {
        Built updater;
        CheckAnswer answer;
    };
    auto ask = [factory = context_.make_updater] {
        Recheck r{std::unexpected(UpdaterError{}), std::unexpected(UpdaterError{})};
        auto updater = factory();
        if (!updater) {
            r.updater = std::unexpected(updater.error());
            r.answer = std::unexpected(updater.error());
            return r;
        }
        r.updater = std::shared_ptr<Updater>(std::move(*updater));
        r.answer = (*r.updater)->check();
        return r;
    };
    auto recheck = co_await run_blocking(*context_.pool, std::move(ask));
    if (!recheck) {
        // A task that threw is turned into the same shape as a factory that failed, so the code
        // below needs only one path.
        recheck = Recheck{
            std::unexpected(UpdaterError{UpdaterErrorKind::other, recheck.error().message}),
            std::unexpected(UpdaterError{UpdaterErrorKind::other, recheck.error().message})};
    }
    Update chosen = std::move(handed);
    const CheckAnswer& answer = recheck->answer;
    // The offer has been withdrawn or no longer fits this system, so it is dropped instead of
    // installed. Any other feed error keeps the update that was handed in.
    if ((answer && !*answer) ||
        (!answer && answer.error().kind == UpdaterErrorKind::no_build_for_system)) {
        set_pending(std::nullopt);
        set_update_status(update_state::UpToDate{utc_now()});
        co_return;
    }
    // What the feed offers now takes precedence: if 1.4.0 was pending and 1.5.0 is out, 1.5.0 is
    // downloaded and becomes the pending update.
    if (answer)
        chosen = **answer;
    set_pending(chosen);

    // A cancelled download returns to this offer. pending_ still holds the same build, so
    // install_update can start it again.
    const update_state::Available fallback =
        make_available_status(chosen, context_.changelog_address);
    const std::string version = chosen.version;

    auto race = std::make_shared<DownloadRace>();
    race->last_progress = std::chrono::steady_clock::now();
    // If the cancel came during the second feed check, this listener runs at once and the race is
    // decided before any download is queued.
    cancel->on_notify([race] {
        // The cancel decides the race before it stops the transfer: a stopped download answers
        // with an error of its own, which must not win and show as a failed download.
        resolve(race, RaceEnd{true, std::string()});
        race->stop.request_stop();
    });
    // Runs on the pool thread that downloads. The race mutex stays held while the status is set,
    // which puts every progress status before the cancel's own; the emit callback must therefore
    // not call cancel_update directly.
    const DownloadChunk on_chunk = [race, self, version](std::uint64_t length,
                                                         std::optional<std::uint64_t> total) {
        std::lock_guard lock(race->mutex);
        // Nothing more is shown once the race is decided, so a cancel is never followed by
        // a late progress status.
        if (race->resolved)
            return;
        // Bytes are counted even when no status is shown. With chunks at 50, 100 and 160 ms, only
        // the third is reported, carrying the sum of all three.
        race->received += length;
        const auto now = std::chrono::steady_clock::now();
        if (now - race->last_progress < k_progress_gap)
            return;
        race->last_progress = now;
        self->set_update_status(update_state::Downloading{version, race->received, total});
    };
    bool cancelled_already = false;
    {
        std::lock_guard lock(race->mutex);
        cancelled_already = race->resolved;
    }
    // With the race already decided no transfer starts, and wait_for below returns the stored end.
    if (!cancelled_already) {
        context_.pool->post([race, updater = recheck->updater, chosen, on_chunk] {
            RaceEnd end;
            if (!updater) {
                end.package = std::unexpected(updater.error());
            } else {
                // An exception must become an answer too: without a call to resolve, the coroutine
                // would wait until someone cancelled.
                try {
                    end.package = (*updater)->download(chosen, on_chunk, race->stop.get_token());
                } catch (...) {
                    end.package = std::unexpected(UpdaterError{
                        UpdaterErrorKind::other, task_error_from_current_exception().message});
                }
            }
            resolve(race, std::move(end));
        });
    }

    RaceEnd end = co_await wait_for(race);
    if (end.cancelled) {
        set_update_status(fallback);
        co_return;
    }
    // The download is over, so its handle is withdrawn and a later cancel finds nothing to stop.
    // The comparison keeps a handle stored by another install_update call from being removed.
    if (auto guard = cancel_.lock()) {
        if (**guard == cancel)
            (*guard)->reset();
    }
    if (!end.package) {
        write_line("Noral Tac: the update download failed: " + end.package.error().message);
        set_update_status(update_state::Failed{version, problem_of(end.package.error())});
        co_return;
    }
    set_update_status(update_state::Installing{version});
    // The package is moved into the lambda, which keeps the bytes alive while install reads them
    // through a string_view.
    auto install = [updater = recheck->updater,
                    package = std::move(*end.package)]() -> std::expected<void, UpdaterError> {
        if (!updater)
            return std::unexpected(updater.error());
        return (*updater)->install(package);
    };
    auto install_result = co_await run_blocking(*context_.pool, std::move(install));
    auto installed = flatten(std::move(install_result));
    if (!installed) {
        write_line("Noral Tac: the installer did not start: " + installed.error().message);
        set_update_status(update_state::Failed{version, UpdateProblem::failed});
    }
}

// The marker is read here on the calling thread, before any task exists. A copy that has it gets
// the Pacman status and no periodic task.
std::shared_ptr<Updates> start_update_checks(UpdatesContext context) {
    auto updates = Updates::create(std::move(context));
    if (is_aur_copy(updates->context_.channel_marker)) {
        updates->set_update_status(update_state::Pacman{});
        return updates;
    }
    if (updates->context_.periodic_checks) {
        // The spawned coroutine holds its own shared_ptr, so the checks go on even if the caller
        // drops the returned one.
        spawn(*updates->context_.runtime, updates->run_periodic_update_checks(updates),
              [](TaskResult<void> result) {
                  if (!result)
                      report_unhandled_task_error(result.error());
              });
    }
    return updates;
}

}  // namespace nt::updates
