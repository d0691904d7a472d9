#pragma once

// The test host's HTTP side on the loopback interface: the command bridge, the event
// stream and the embedded front end, all behind the run's token. One thread per
// connection; a test tool has few clients.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "dialog_queue.hpp"
#include "event_hub.hpp"
#include "shell/app_handle.hpp"

namespace nt::testhost {

// Large enough for a command carrying a 256 MiB text (an import file, a library copy)
// with room for its JSON escapes.
inline constexpr std::size_t k_max_text_argument = 256 * 1024 * 1024;
inline constexpr std::size_t k_max_request_body = 2 * k_max_text_argument + 1024 * 1024;

struct ServerSettings {
    std::string token;
    std::string platform_script;  // run in the page before the bridge script
    shell::AppHandle app;
    std::shared_ptr<EventHub> events;
    // The file dialogs' answers and asks (the test-only /test/dialogs).
    std::shared_ptr<DialogQueue> dialogs;
};

// Requests being answered; the host waits for them before it ends the process, so that
// the answer to a quit request still reaches its caller.
class InFlight {
  public:
    void enter();
    void leave();
    void wait_until_idle(std::chrono::steady_clock::duration at_most);

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int count_ = 0;
};

class HttpServer {
  public:
    // Listens on 127.0.0.1:port (0: any free port); the failure's text otherwise.
    static std::expected<std::unique_ptr<HttpServer>, std::string> listen(ServerSettings settings,
                                                                          std::uint16_t port);
    // Stays alive until the process ends: the accepting thread uses it.
    ~HttpServer();

    std::uint16_t port() const;
    // Accepts connections on a thread of its own until the process ends.
    void start();
    InFlight& in_flight();

  private:
    struct State;
    explicit HttpServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace nt::testhost
