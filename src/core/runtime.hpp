#pragma once

// The async runtime (a few threads running one event loop: command tasks, timers,
// background jobs, sockets) and the blocking pool (every database access and other work
// that may block). Coroutine helpers live in core/runtime_asio.hpp, which carries the
// Asio headers; this header stays light.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace nt {

// A task that failed by throwing: the exception's text. It is turned into a value at the
// task's boundary so that no exception reaches another task or thread.
struct TaskError {
    std::string message;
    friend bool operator==(const TaskError&, const TaskError&) = default;
};

template <typename T>
using TaskResult = std::expected<T, TaskError>;

// Call only inside a catch block: the current exception as a TaskError.
TaskError task_error_from_current_exception();

class Runtime {
  public:
    // Between 2 and 4, following the number of processors.
    static std::size_t default_thread_count();

    explicit Runtime(std::size_t threads = default_thread_count());
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the loop and joins its threads; tasks not yet finished are dropped.
    ~Runtime();

    std::size_t thread_count() const;
    // Runs fn on a runtime thread. An exception it throws is caught there and reported on
    // the standard error stream.
    void post(std::function<void()> fn);
    // Stops the loop; may be called from any thread, also from a task.
    void stop();
    // Stops the loop and waits until its threads have ended, so that no task runs any more
    // (their frames stay until the runtime is destroyed). Again later, it does nothing.
    // Not from a runtime thread.
    void stop_and_join();
    bool running_in_this_thread() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// Work that blocks (the database, files) runs here, never on the runtime threads.
// Shut down in this order: stop and join the runtime whose tasks use the pool (so no task
// posts to the pool any more), then destroy the pool (it finishes its queued work, whose
// results wait unrun in the stopped runtime), then destroy the runtime. Declaring the pool
// after the runtime and calling runtime.stop_and_join() before either goes gives that order.
class BlockingPool {
  public:
    // Between 2 and 8, following the number of processors.
    static std::size_t default_thread_count();

    explicit BlockingPool(std::size_t threads = default_thread_count());
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Finishes the queued work, then joins the threads.
    ~BlockingPool();

    std::size_t thread_count() const;
    // Runs fn on a pool thread, the one idle for the shortest time when any is idle; an
    // exception it throws is caught there and reported on the standard error stream.
    void post(std::move_only_function<void()> fn);

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nt
