#include "shell/lifecycle.hpp"

#include <condition_variable>
#include <mutex>

#include "shell/app_handle.hpp"

namespace nt::shell {

namespace detail {
struct WatchChannel {
    explicit WatchChannel(bool initial, bool is_closed = false)
        : value(initial), closed(is_closed) {}
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool value;
    bool closed;

    void close() {
        const std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
};
}  // namespace detail

WatchReceiver::WatchReceiver(std::shared_ptr<detail::WatchChannel> channel)
    : channel_(std::move(channel)) {}

bool WatchReceiver::value() const {
    const std::lock_guard lock(channel_->mutex);
    return channel_->value;
}

bool WatchReceiver::closed() const {
    const std::lock_guard lock(channel_->mutex);
    return channel_->closed;
}

void WatchReceiver::wait_for(bool wanted) const {
    std::unique_lock lock(channel_->mutex);
    channel_->changed.wait(lock, [&] { return channel_->closed || channel_->value == wanted; });
}

Lifecycle::Lifecycle()
    : running_(std::make_shared<detail::WatchChannel>(true)),
      library_hold_(std::make_shared<detail::WatchChannel>(false)) {}

Lifecycle::~Lifecycle() {
    running_->close();
    library_hold_->close();
}

WatchReceiver Lifecycle::subscribe_running() const {
    return WatchReceiver(running_);
}
WatchReceiver Lifecycle::subscribe_library_hold() const {
    return WatchReceiver(library_hold_);
}

WatchReceiver subscribe_lifecycle_running(const AppHandle& app) {
    if (auto lifecycle = app.states().get<Lifecycle>())
        return lifecycle->subscribe_running();
    return WatchReceiver(std::make_shared<detail::WatchChannel>(true, true));
}

WatchReceiver subscribe_library_hold(const AppHandle& app) {
    if (auto lifecycle = app.states().get<Lifecycle>())
        return lifecycle->subscribe_library_hold();
    return WatchReceiver(std::make_shared<detail::WatchChannel>(false, true));
}

void block_until_lifecycle_running(const WatchReceiver& running) {
    running.wait_for(true);
}

void block_until_lifecycle_signal(const WatchReceiver& library_hold) {
    library_hold.wait_for(false);
}

}  // namespace nt::shell
