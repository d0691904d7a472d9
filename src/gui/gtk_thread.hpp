#pragma once

// Handing work to the GTK main thread, which alone may touch the window, the web view and
// the tray.

#include <functional>
#include <future>
#include <utility>

namespace nt::gui {

// Call once on the thread that runs the GTK main loop, before any other function here.
void mark_gtk_thread();
bool on_gtk_thread();

// Queues fn to run on the GTK thread from its main loop; never runs it in the caller, even
// while the loop is not running yet.
void post_to_gtk(std::function<void()> fn);

// Runs fn on the GTK thread and gives its result: directly when called there, else queued
// and waited for. Only while the main loop runs (or will run).
template <typename F>
auto run_on_gtk(F fn) -> decltype(fn()) {
    if (on_gtk_thread())
        return fn();
    using R = decltype(fn());
    std::promise<R> promise;
    auto future = promise.get_future();
    post_to_gtk([&] {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise.set_value();
        } else {
            promise.set_value(fn());
        }
    });
    return future.get();
}

}  // namespace nt::gui
