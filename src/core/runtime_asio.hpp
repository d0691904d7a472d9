#pragma once

// Coroutine helpers over the runtime and the blocking pool. Include only where a module
// writes coroutines: it brings in the Asio headers.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace nt {

boost::asio::io_context& io_context_of(Runtime& runtime);

// Reports a failure that has no caller left to receive it (a detached task's callback).
void report_unhandled_task_error(const TaskError& error);

namespace detail {

template <typename F>
auto invoke_as_task(F& fn) noexcept -> TaskResult<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return TaskResult<R>(fn());
        }
    } catch (...) {
        return std::unexpected(task_error_from_current_exception());
    }
}

template <typename T, typename Done>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> task, Done on_done) {
    std::optional<TaskResult<T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.emplace();
        } else {
            result.emplace(co_await std::move(task));
        }
    } catch (...) {
        result.emplace(std::unexpected(task_error_from_current_exception()));
    }
    try {
        on_done(std::move(*result));
    } catch (...) {
        report_unhandled_task_error(task_error_from_current_exception());
    }
}

}  // namespace detail

// Runs fn on the blocking pool and resumes the calling coroutine on its own executor with
// fn's result, or with the TaskError of the exception fn threw.
template <typename F>
boost::asio::awaitable<TaskResult<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool,
                                                                          F fn) {
    using Result = TaskResult<std::invoke_result_t<F&>>;
    auto initiate = [&pool](auto handler, F work_fn) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        pool.post([handler = std::move(handler), work_fn = std::move(work_fn),
                   work = std::move(work)]() mutable {
            Result result = detail::invoke_as_task(work_fn);
            // Everything this thread holds of the task's home goes before the result does:
            // once the handler runs, the caller may stop and destroy the runtime, and a
            // work count or captured value released here afterwards would touch freed
            // memory. The guard travels with the result and ends on the runtime's thread.
            static_cast<void>(F(std::move(work_fn)));
            auto home = boost::asio::prefer(work.get_executor(),
                                            boost::asio::execution::outstanding_work.untracked);
            boost::asio::post(home, [handler = std::move(handler), result = std::move(result),
                                     work = std::move(work)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(Result)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(fn));
}

// Starts a coroutine on the runtime; on_done receives its TaskResult on a runtime thread.
template <typename T, typename Done>
void spawn(Runtime& runtime, boost::asio::awaitable<T> task, Done on_done) {
    boost::asio::co_spawn(io_context_of(runtime),
                          detail::run_task<T, Done>(std::move(task), std::move(on_done)),
                          boost::asio::detached);
}

// Starts a coroutine on the runtime and answers its result through a future, for callers
// outside the runtime. Never wait on it from a runtime thread. When the runtime stops
// before the task ends, the future reports a broken promise.
template <typename T>
std::future<TaskResult<T>> spawn_future(Runtime& runtime, boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<TaskResult<T>>>();
    auto future = promise->get_future();
    spawn(runtime, std::move(task),
          [promise](TaskResult<T> result) { promise->set_value(std::move(result)); });
    return future;
}

// Suspends the calling coroutine for the given time without holding a thread.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace nt
