#pragma once

// The one clock the feed reader reads: when a fetch happened and when the next is due,
// since when a feed has been failing, whether it has failed for a week, when posts were
// read, and the scheduler's waits. The application uses the system's clocks; a host made
// for tests registers a set clock (read from a file) as a managed state, and every reader
// of feed time then follows it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/app_handle.hpp"

namespace nt::feeds {

class FeedClock {
  public:
    // The system's clocks: the wall clock, and the boot clock that runs on while the
    // computer sleeps.
    FeedClock() = default;
    // A set clock: `since_epoch` answers the time since 1970-01-01T00:00:00Z; the
    // scheduler's waits count on the same reading.
    explicit FeedClock(std::function<std::chrono::nanoseconds()> since_epoch) : set_(std::move(since_epoch)) {}

    // The moment feed times are taken from.
    std::chrono::system_clock::time_point now() const;
    // now() as a stored time stamp.
    std::string now_text() const;
    // Time that goes on while the computer sleeps, for the scheduler to tell a wake-up.
    std::chrono::nanoseconds running() const;

  private:
    std::function<std::chrono::nanoseconds()> set_;
};

// A set clock reading the seconds since 1970 written in `file` (a decimal number, read at
// every look; the last good reading stays while the file is being replaced).
FeedClock file_feed_clock(std::filesystem::path file);

// The registered clock, else the system's.
std::shared_ptr<const FeedClock> feed_clock_of(const shell::AppHandle& app);

}  // namespace nt::feeds
