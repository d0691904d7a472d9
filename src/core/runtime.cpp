#include "core/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "core/runtime_asio.hpp"

namespace nt {

TaskError task_error_from_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return TaskError{e.what()};
    } catch (...) {
        return TaskError{"a task failed with an unknown exception"};
    }
}

void report_unhandled_task_error(const TaskError& error) {
    std::fprintf(stderr, "A background task failed: %s\n", error.message.c_str());
}

namespace {

std::size_t processors() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : n;
}

std::function<void()> catching(std::function<void()> fn) {
    return [fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            report_unhandled_task_error(task_error_from_current_exception());
        }
    };
}

}  // namespace

// ---- Runtime ----

struct Runtime::Impl {
    explicit Impl(std::size_t threads)
        : io(static_cast<int>(threads)), work(boost::asio::make_work_guard(io)) {}

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
};

std::size_t Runtime::default_thread_count() {
    return std::clamp<std::size_t>(processors(), 2, 4);
}

Runtime::Runtime(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {
    const std::size_t count = std::max<std::size_t>(threads, 1);
    impl_->threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        impl_->threads.emplace_back([io = &impl_->io] {
            // A handler that throws must not end the thread; the loop goes on.
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (...) {
                    report_unhandled_task_error(task_error_from_current_exception());
                }
            }
        });
    }
}

Runtime::~Runtime() {
    stop_and_join();
}

void Runtime::stop_and_join() {
    stop();
    for (auto& t : impl_->threads) {
        if (t.joinable())
            t.join();
    }
}

std::size_t Runtime::thread_count() const {
    return impl_->threads.size();
}

void Runtime::post(std::function<void()> fn) {
    boost::asio::post(impl_->io, catching(std::move(fn)));
}

void Runtime::stop() {
    impl_->work.reset();
    impl_->io.stop();
}

bool Runtime::running_in_this_thread() const {
    return impl_->io.get_executor().running_in_this_thread();
}

boost::asio::io_context& io_context_of(Runtime& runtime) {
    return runtime.impl().io;
}

// ---- BlockingPool ----

struct BlockingPool::Impl {
    explicit Impl(std::size_t threads) : pool(threads), count(threads) {}
    boost::asio::thread_pool pool;
    std::size_t count;
};

std::size_t BlockingPool::default_thread_count() {
    return std::clamp<std::size_t>(processors(), 2, 8);
}

BlockingPool::BlockingPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

BlockingPool::~BlockingPool() {
    impl_->pool.join();
}

std::size_t BlockingPool::thread_count() const {
    return impl_->count;
}

void BlockingPool::post(std::function<void()> fn) {
    boost::asio::post(impl_->pool, catching(std::move(fn)));
}

boost::asio::thread_pool& thread_pool_of(BlockingPool& pool) {
    return pool.impl().pool;
}

}  // namespace nt
