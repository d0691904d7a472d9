#pragma once

// Links handed over while the application may not run: one JSON file per link in a queue
// folder, saved through the add-link routine (source "share") each time the library opens.
// Files that cannot be understood, or whose link is refused, go into "rejected".

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace nt::shell {
class AppHandle;
struct DbState;
}  // namespace nt::shell

namespace nt::capture {

// Registered only by hosts that take shared links; the desktop program takes none.
struct Queue {
    std::filesystem::path folder;
    // Held for the whole of one drain.
    std::mutex lock;
};

struct Drained {
    std::size_t saved = 0;
    std::size_t rejected = 0;
    std::size_t left = 0;
    friend bool operator==(const Drained&, const Drained&) = default;
};

// Drained { saved: 2, rejected: 1, left: 0 }
std::string describe_drained(const Drained& drained);

struct SharedLink {
    std::string request_id;
    std::string url;
    std::string created_at;
    std::optional<std::string> title;
    Instant created;
};

// One object {"request_id","url","created_at","title"?}; the reason when it is none.
std::expected<SharedLink, std::string> read_shared_link_file(std::string_view text);

// Moves the file into "rejected" (keeping the 50 newest there); false when it stayed.
bool put_shared_link_aside(const Queue& queue, const std::filesystem::path& file,
                           std::string_view reason);

Drained drain_share_queue(Queue& queue, shell::DbState& db, const shell::AppHandle& app,
                          std::chrono::system_clock::time_point now);

// Once per library opening, on a thread of its own, when the host has a queue.
void spawn_share_queue_thread(const shell::AppHandle& app);

}  // namespace nt::capture
