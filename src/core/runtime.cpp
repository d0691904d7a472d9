#include "core/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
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

// Work goes to the thread that went idle last. Under the usual load (one command at a time,
// each a short query) that is the thread that ran the previous job, with the database pages,
// the statement caches and its stack still warm in its processor's caches; the threads idle
// longest stay asleep. Each idle thread waits on its own condition variable so that a post
// wakes exactly the chosen one.
struct BlockingPool::Impl {
    struct Worker {
        std::condition_variable wake;
        bool woken = false;
    };

    std::mutex mutex;
    std::deque<std::move_only_function<void()>> queue;
    // Idle workers, the one idle for the shortest time last.
    std::vector<Worker*> idle;
    bool stopping = false;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;

    // Lets the threads finish the queued work, then joins them.
    void stop_and_join() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (Worker* worker : idle) {
                worker->woken = true;
                worker->wake.notify_one();
            }
            idle.clear();
        }
        for (auto& t : threads)
            t.join();
    }

    void run(Worker& me) {
        std::unique_lock lock(mutex);
        // Whether the thread has run a job since it last went idle.
        bool warm = true;
        for (;;) {
            if (!queue.empty()) {
                warm = true;
                auto fn = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                try {
                    fn();
                } catch (...) {
                    report_unhandled_task_error(task_error_from_current_exception());
                }
                // The job's captures go before the lock is taken again: their destructors
                // may post, or take locks of their own.
                fn = nullptr;
                lock.lock();
                continue;
            }
            // Queued work is finished before the thread ends.
            if (stopping)
                return;
            me.woken = false;
            // A thread woken for a job that a busy thread took first is no warmer than
            // before: it goes back under the others instead of on top.
            if (warm)
                idle.push_back(&me);
            else
                idle.insert(idle.begin(), &me);
            warm = false;
            me.wake.wait(lock, [&me] { return me.woken; });
        }
    }
};

std::size_t BlockingPool::default_thread_count() {
    return std::clamp<std::size_t>(processors(), 2, 8);
}

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
    const std::size_t count = std::max<std::size_t>(threads, 1);
    impl_->workers.reserve(count);
    impl_->idle.reserve(count);
    impl_->threads.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            auto& worker = *impl_->workers.emplace_back(std::make_unique<Impl::Worker>());
            impl_->threads.emplace_back([impl = impl_.get(), &worker] { impl->run(worker); });
        }
    } catch (...) {
        // No destructor runs for a pool that failed to start: end the threads started so far.
        impl_->stop_and_join();
        throw;
    }
}

BlockingPool::~BlockingPool() {
    impl_->stop_and_join();
}

std::size_t BlockingPool::thread_count() const {
    return impl_->threads.size();
}

void BlockingPool::post(std::move_only_function<void()> fn) {
    Impl::Worker* chosen = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->queue.push_back(std::move(fn));
        if (!impl_->idle.empty()) {
            chosen = impl_->idle.back();
            impl_->idle.pop_back();
            chosen->woken = true;
        }
    }
    // Notified outside the lock so that the woken thread does not block on it at once. The
    // worker cannot go away meanwhile: threads end only in the destructor, after every post.
    if (chosen != nullptr)
        chosen->wake.notify_one();
}

}  // namespace nt
