#pragma once

// Two process-wide switches that background work watches: `running` (work may go on) and
// `library_hold` (the library must stay closed). Nothing changes them today; the waits keep
// their meaning so that a later pause or hold needs no change in the waiters.

#include <memory>

namespace nt::shell {

class AppHandle;

namespace detail {
struct WatchChannel;
}

// One watcher's view of a switch: the latest value, and whether the switch is gone.
class WatchReceiver {
  public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchChannel> channel);

    bool value() const;
    bool closed() const;
    // Blocks until the value equals `wanted` or the switch is gone.
    void wait_for(bool wanted) const;

  private:
    std::shared_ptr<detail::WatchChannel> channel_;
};

class Lifecycle {
  public:
    Lifecycle();
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;
    // Releases every waiter.
    ~Lifecycle();

    WatchReceiver subscribe_running() const;
    WatchReceiver subscribe_library_hold() const;

  private:
    std::shared_ptr<detail::WatchChannel> running_;
    std::shared_ptr<detail::WatchChannel> library_hold_;
};

// Without a registered Lifecycle: a closed switch holding true.
WatchReceiver subscribe_lifecycle_running(const AppHandle& app);
// Without a registered Lifecycle: a closed switch holding false.
WatchReceiver subscribe_library_hold(const AppHandle& app);

// Returns once `running` is true (or gone).
void block_until_lifecycle_running(const WatchReceiver& running);
// Returns once `library_hold` is false (or gone).
void block_until_lifecycle_signal(const WatchReceiver& library_hold);

}  // namespace nt::shell
