#pragma once

// The frame of every command body that works on the library database: the command's task
// has read its arguments, hands one job to the blocking pool and waits for it; the job
// takes the library lock (and, for the edits that can be undone, the journal lock after
// it), runs its store work on the connection, turns a failure into the command error while
// the lock is still held, and gives the value back. The task then emits its events (the
// locks are released by then) and answers.
//
//     co_return co_await run_library_job(app, state, [](db::Connection& c) {
//         return store::query_tag_counts(c);          // DbResult<T>: mapped by the table
//     });
//     co_await run_journaled_job(app, state,
//         [=](db::Connection& c, store::UndoJournal& j) { ... });
//
// A read that emits nothing can skip the task: its row is a shell::pool_command whose body
// returns library_job(state, fn, write), and the call is answered from the pool thread.
//
// A job may return db::DbResult<T> (its DbError is converted with
// database_error_to_command_error) or CommandResult<T> (it chose its own conversion). A job
// that throws poisons the locks it held; every later job on them answers the poisoned-lock
// error, and the waiting task answers join_error_to_command_error. These are coroutines, so
// they take the application handle by value: a handle given as a temporary would be gone by
// the time the job runs.
//
// While a writer beside the library connection (the bookmark file import) holds the
// database's write lock, run_library_job and run_journaled_job run their job on a copy and
// without waiting for that lock; a job refused it before changing anything runs again once
// that writer has ended, its task waiting off the pool. Reads answer meanwhile, and writes
// wait for the import's commit instead of failing. A job may thus run twice: only its
// database work and its answer count, and a job that cannot be copied runs once, as ever.

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/lock.hpp"
#include "core/runtime.hpp"
#include "core/runtime_asio.hpp"
#include "core/sqlite.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/db_state.hpp"
#include "shell/library_writes.hpp"
#include "store/undo_journal.hpp"

namespace nt::commands {

using shell::AppHandle;
using shell::CommandResult;
using shell::DbState;

// The pool's report that a job ended by throwing: {internal, the failure's text}.
CommandError join_error_to_command_error(TaskError error);

namespace detail {

template <typename R>
struct JobValue;
template <typename T>
struct JobValue<std::expected<T, DbError>> {
    using type = T;
};
template <typename T>
struct JobValue<std::expected<T, CommandError>> {
    using type = T;
};

template <typename R>
using job_value_t = typename JobValue<std::remove_cvref_t<R>>::type;

// The job's own result as a command result; a database error is mapped here, while the
// caller still holds the lock.
template <typename T, typename E>
CommandResult<T> to_command_result(std::expected<T, E>&& result) {
    if constexpr (std::is_same_v<E, CommandError>) {
        return std::move(result);
    } else if (!result) {
        return std::unexpected(database_error_to_command_error(std::move(result).error()));
    } else if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Runs fn on the blocking pool and waits for it; a job that threw is the internal error.
template <typename T, typename F>
boost::asio::awaitable<CommandResult<T>> run_on_pool(AppHandle app, F fn) {
    BlockingPool* pool = app.services().blocking_pool();
    if (pool == nullptr)
        co_return std::unexpected(internal_error("no blocking pool to run the command on"));
    auto done = co_await run_blocking(*pool, std::move(fn));
    if (!done)
        co_return std::unexpected(join_error_to_command_error(std::move(done).error()));
    co_return std::move(*done);
}

}  // namespace detail

// The job itself, for a caller that runs it where it likes (a pool command answers from
// the pool thread): the library lock, fn, the lock's failure or fn's as the command error.
// The job owns the state reference and the captured values; both go when it ends.
template <typename F>
requires std::invocable<F&, db::Connection&>
auto library_job(std::shared_ptr<DbState> state, F fn) {
    using T = detail::job_value_t<std::invoke_result_t<F&, db::Connection&>>;
    return [state = std::move(state), fn = std::move(fn)]() mutable -> CommandResult<T> {
        auto connection = state->connection.lock();
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        return detail::to_command_result(fn(**connection));
    };
}

// The same, with the job's value turned into the answer's value by write(T&&) on the job's
// thread once the lock is released: the rows are still in that thread's caches and the
// lock is held only for the queries.
template <typename F, typename W>
requires std::invocable<F&, db::Connection&>
auto library_job(std::shared_ptr<DbState> state, F fn, W write) {
    using T = detail::job_value_t<std::invoke_result_t<F&, db::Connection&>>;
    using U = std::invoke_result_t<W&, T&&>;
    return [read = library_job(std::move(state), std::move(fn)),
            write = std::move(write)]() mutable -> CommandResult<U> {
        CommandResult<T> value = read();
        if (!value)
            return std::unexpected(std::move(value).error());
        return write(std::move(*value));
    };
}

namespace detail {

// One run of fn with the locks held. While a writer beside the library is at work, fn runs
// as a copy, so that a run again starts from the same captured values, and `again` tells
// whether it was refused the write lock.
template <typename T, typename F, typename... Rest>
CommandResult<T> attempt_job(const DbState& state, F& fn, bool& again, db::Connection& c,
                             Rest&... rest) {
    if constexpr (std::is_copy_constructible_v<F>) {
        if (state.beside_writers.active()) {
            F run = fn;
            const shell::WithoutWriteWait without_wait(c);
            CommandResult<T> result = to_command_result(run(c, rest...));
            again = !result && without_wait.refused(result.error());
            return result;
        }
    }
    return to_command_result(fn(c, rest...));
}

// Runs attempt(bool& again) on the blocking pool until a run does not ask to run again,
// waiting for the writers beside the library in between: a write that meets the bookmark
// import's transaction waits for its commit instead of failing with "database is locked",
// and holds no lock meanwhile.
template <typename U, typename A>
boost::asio::awaitable<CommandResult<U>> run_attempts(AppHandle app, std::shared_ptr<DbState> state,
                                                      std::shared_ptr<A> attempt) {
    for (;;) {
        auto again = std::make_shared<bool>(false);
        auto job = [attempt, again]() -> CommandResult<U> { return (*attempt)(*again); };
        CommandResult<U> result = co_await run_on_pool<U>(app, std::move(job));
        if (!*again)
            co_return std::move(result);
        auto waited = shell::wait_for_beside_writers(state);
        co_await std::move(waited);
    }
}

}  // namespace detail

// A job under the library lock alone: fn(db::Connection&).
template <typename F>
requires std::invocable<F&, db::Connection&>
auto run_library_job(AppHandle app, std::shared_ptr<DbState> state, F fn)
    -> boost::asio::awaitable<
        CommandResult<detail::job_value_t<std::invoke_result_t<F&, db::Connection&>>>> {
    using T = detail::job_value_t<std::invoke_result_t<F&, db::Connection&>>;
    auto attempt = [state, fn = std::move(fn)](bool& again) mutable -> CommandResult<T> {
        auto connection = state->connection.lock();
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        return detail::attempt_job<T>(*state, fn, again, **connection);
    };
    auto shared = std::make_shared<decltype(attempt)>(std::move(attempt));
    auto runs = detail::run_attempts<T>(std::move(app), std::move(state), std::move(shared));
    co_return co_await std::move(runs);
}

// The same with write(T&&) on the pool thread, so that the runtime thread gets the
// finished reply.
template <typename F, typename W>
requires std::invocable<F&, db::Connection&>
auto run_library_job(AppHandle app, std::shared_ptr<DbState> state, F fn, W write)
    -> boost::asio::awaitable<CommandResult<std::invoke_result_t<
        W&, detail::job_value_t<std::invoke_result_t<F&, db::Connection&>>&&>>> {
    using T = detail::job_value_t<std::invoke_result_t<F&, db::Connection&>>;
    using U = std::invoke_result_t<W&, T&&>;
    auto attempt = [state, fn = std::move(fn),
                    write = std::move(write)](bool& again) mutable -> CommandResult<U> {
        CommandResult<T> value = [&]() -> CommandResult<T> {
            auto connection = state->connection.lock();
            if (!connection)
                return std::unexpected(poisoned_lock_error());
            return detail::attempt_job<T>(*state, fn, again, **connection);
        }();
        if (!value)
            return std::unexpected(std::move(value).error());
        return write(std::move(*value));
    };
    auto shared = std::make_shared<decltype(attempt)>(std::move(attempt));
    auto runs = detail::run_attempts<U>(std::move(app), std::move(state), std::move(shared));
    co_return co_await std::move(runs);
}

// A job that changes what undo can take back, or undoes it: the library lock, then the
// journal lock; fn(db::Connection&, store::UndoJournal&). The journal lock is released
// first.
template <typename F>
requires std::invocable<F&, db::Connection&, store::UndoJournal&>
auto run_journaled_job(AppHandle app, std::shared_ptr<DbState> state, F fn)
    -> boost::asio::awaitable<CommandResult<
        detail::job_value_t<std::invoke_result_t<F&, db::Connection&, store::UndoJournal&>>>> {
    using T = detail::job_value_t<std::invoke_result_t<F&, db::Connection&, store::UndoJournal&>>;
    auto attempt = [state, fn = std::move(fn)](bool& again) mutable -> CommandResult<T> {
        auto connection = state->connection.lock();
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        auto journal = state->journal.lock();
        if (!journal)
            return std::unexpected(poisoned_lock_error());
        return detail::attempt_job<T>(*state, fn, again, **connection, **journal);
    };
    auto shared = std::make_shared<decltype(attempt)>(std::move(attempt));
    auto runs = detail::run_attempts<T>(std::move(app), std::move(state), std::move(shared));
    co_return co_await std::move(runs);
}

namespace detail {
template <typename R>
struct Flattened {
    using type = R;
};
template <typename T>
struct Flattened<CommandResult<T>> {
    using type = T;
};
}  // namespace detail

// Work on the blocking pool that takes no lock of this frame (files, reports, the
// network). fn returns a plain value or a CommandResult.
template <typename F>
auto run_blocking_job(AppHandle app, F fn) -> boost::asio::awaitable<
    CommandResult<typename detail::Flattened<std::invoke_result_t<F&>>::type>> {
    using R = std::invoke_result_t<F&>;
    using T = typename detail::Flattened<R>::type;
    auto job = [fn = std::move(fn)]() mutable -> CommandResult<T> {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    };
    co_return co_await detail::run_on_pool<T>(app, std::move(job));
}

}  // namespace nt::commands
