/*
 * Fans events out to connected clients as server-sent event messages. Publishing formats a message
 * once and copies it into each client's bounded queue, from which that client's reader takes it
 * with a timed wait. The hub's mutex guards the client list and each client's own mutex its queue;
 * where both are held, the hub's is taken first.
 */
#include "event_hub.hpp"

#include <algorithm>
#include <utility>

#include "core/json_write.hpp"

namespace nt::testhost {

std::string event_message(std::string_view event, std::string_view payload_json) {
    std::string data = "data: {\"event\":";
    json::write_json_string_value(data, event);
    data += ",\"payload\":";
    // A line break inside JSON text can only be white space between tokens (strings carry
    // theirs escaped), and it would end the data line of the event.
    for (const char c : payload_json)
        data += (c == '\n' || c == '\r') ? ' ' : c;
    // An empty payload becomes null, since the data would not be valid JSON without a value there.
    if (payload_json.empty())
        data += "null";
    data += "}\n\n";
    return data;
}

std::optional<std::string> EventHub::Client::next(std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return dropped_ || !queue_.empty(); });
    // Both a timeout and a dropped client give no message; dropped() tells them apart.
    if (dropped_ || queue_.empty())
        return std::nullopt;
    std::string message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

bool EventHub::Client::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::shared_ptr<EventHub::Client> EventHub::connect() {
    auto client = std::make_shared<Client>();
    std::function<void()> first;
    {
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        // Taking the callback out under the lock makes it run once. It is called after the lock is
        // released, so it may publish itself, and the new client, already listed, receives that.
        first = std::exchange(first_client_, nullptr);
    }
    if (first)
        first();
    return client;
}

void EventHub::disconnect(const std::shared_ptr<Client>& client) {
    {
        std::lock_guard lock(mutex_);
        std::erase(clients_, client);
    }
    std::lock_guard lock(client->mutex_);
    client->dropped_ = true;
    client->changed_.notify_all();
}

void EventHub::on_first_client(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    first_client_ = std::move(callback);
}

void EventHub::publish(std::string_view event, std::string_view payload_json) {
    const std::string message = event_message(event, payload_json);
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [&](const std::shared_ptr<Client>& client) {
        std::lock_guard client_lock(client->mutex_);
        // A full queue means the reader fell behind, so the client is dropped rather than left
        // with a gap in its events.
        if (client->queue_.size() >= queue_limit_) {
            client->dropped_ = true;
            client->queue_.clear();
        } else {
            client->queue_.push_back(message);
        }
        client->changed_.notify_all();
        return client->dropped_;
    });
}

std::size_t EventHub::client_count() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

}  // namespace nt::testhost
