#pragma once

// Hands every event of the application to each connected event-stream client. Publishing
// never waits for a client: each has a bounded queue, and a client whose queue is full is
// dropped, so one stalled reader cannot hold up the others or the application.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nt::testhost {

// One server-sent event message: "data: {"event": NAME, "payload": VALUE}\n\n".
std::string event_message(std::string_view event, std::string_view payload_json);

class EventHub {
  public:
    inline static constexpr std::size_t k_default_queue_limit = 1024;

    class Client {
      public:
        // The next message, waiting at most `wait`; none when the wait ran out or the
        // client was dropped (then `dropped()` is true).
        std::optional<std::string> next(std::chrono::steady_clock::duration wait);
        bool dropped() const;

      private:
        friend class EventHub;
        mutable std::mutex mutex_;
        std::condition_variable changed_;
        std::deque<std::string> queue_;
        bool dropped_ = false;
    };

    explicit EventHub(std::size_t queue_limit = k_default_queue_limit)
        : queue_limit_(queue_limit) {}

    // Registers a client; it receives every event published from now on. The first
    // registration runs the callback given to `on_first_client`, once.
    std::shared_ptr<Client> connect();
    void disconnect(const std::shared_ptr<Client>& client);
    void on_first_client(std::function<void()> callback);

    void publish(std::string_view event, std::string_view payload_json);

    std::size_t client_count() const;

  private:
    std::size_t queue_limit_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::function<void()> first_client_;
};

}  // namespace nt::testhost
