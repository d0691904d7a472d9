/*
 * Keeps functions that other parts install and runs them on request, and counts background threads
 * so that a host can wait for them. The services share one mutex: a caller copies what it needs
 * under the lock and calls it after unlocking, so an installed function may use the services
 * itself without a deadlock. A function that was not installed is skipped.
 */
#include "shell/app_handle.hpp"

#include <exception>

#include "shell/desktop.hpp"

namespace nt::shell {

// A thread counts only from here on: a stop_and_wait() that takes the lock earlier does not wait
// for it.
BackgroundThreads::Presence::Presence(BackgroundThreads& owner) : owner_(owner) {
    const std::lock_guard lock(owner_.mutex_);
    ++owner_.running_;
}

BackgroundThreads::Presence::~Presence() {
    const std::lock_guard lock(owner_.mutex_);
    --owner_.running_;
    // Notified under the lock, so stop_and_wait() cannot see 0 and return, after which the owner
    // may be destroyed, before this call is done.
    owner_.changed_.notify_all();
}

bool BackgroundThreads::sleep_for(std::chrono::steady_clock::duration duration) {
    std::unique_lock lock(mutex_);
    // The wait gives the value of stopping_, hence the negation. The test also keeps a sleeper
    // asleep when changed_ is notified only because another thread has left.
    return !changed_.wait_for(lock, duration, [this] { return stopping_; });
}

bool BackgroundThreads::stopping() const {
    const std::lock_guard lock(mutex_);
    return stopping_;
}

// A thread that holds a Presence must not call this, as it would wait for itself. stopping_ is not
// set back, so each later sleep_for() returns false at once.
void BackgroundThreads::stop_and_wait() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return running_ == 0; });
}

void AppServices::set_event_sink(EventSink sink) {
    // An empty sink becomes a null pointer, which emit() tests for.
    auto shared = sink ? std::make_shared<EventSink>(std::move(sink)) : nullptr;
    const std::lock_guard lock(mutex_);
    sink_ = std::move(shared);
}

void AppServices::emit(std::string_view event, std::string_view payload_json) const {
    // Shared pointers keep the sink and listeners alive through the calls even if the sink is
    // replaced meanwhile; this event then still goes to the old one.
    std::shared_ptr<EventSink> sink;
    std::vector<std::shared_ptr<EventListener>> listeners;
    {
        const std::lock_guard lock(mutex_);
        sink = sink_;
        for (const auto& [name, listener] : listeners_)
            if (name == event)
                listeners.push_back(listener);
    }
    if (sink) {
        try {
            (*sink)(event, payload_json);
        } catch (const std::exception&) {
            // The page may be gone; the sender goes on regardless.
        }
    }
    for (const auto& listener : listeners) {
        try {
            (*listener)(payload_json);
        } catch (const std::exception&) {
            // One listener's failure is its own; the others and the sender go on.
        }
    }
}

void AppServices::listen_app_event(std::string event, EventListener listener) {
    // An empty function would throw at each emission of its event.
    if (!listener)
        return;
    auto shared = std::make_shared<EventListener>(std::move(listener));
    const std::lock_guard lock(mutex_);
    listeners_.emplace_back(std::move(event), std::move(shared));
}

void AppServices::set_desktop(std::shared_ptr<Desktop> desktop) {
    const std::lock_guard lock(mutex_);
    desktop_ = std::move(desktop);
}

// May be null. The returned pointer keeps the desktop alive even if set_desktop() replaces it.
std::shared_ptr<Desktop> AppServices::desktop() const {
    const std::lock_guard lock(mutex_);
    return desktop_;
}

void AppServices::add_library_open_hook(std::function<void(const AppHandle&)> hook) {
    const std::lock_guard lock(mutex_);
    open_hooks_.push_back(std::move(hook));
}

void AppServices::add_maintenance_job(MaintenanceJob job) {
    const std::lock_guard lock(mutex_);
    maintenance_jobs_.push_back(std::move(job));
}

// Returns a copy, so the jobs can run without the lock; one added later is seen at the next call.
std::vector<MaintenanceJob> AppServices::maintenance_jobs() const {
    const std::lock_guard lock(mutex_);
    return maintenance_jobs_;
}

void AppServices::run_library_open_hooks(const AppHandle& app) const {
    std::vector<std::function<void(const AppHandle&)>> hooks;
    {
        const std::lock_guard lock(mutex_);
        // A hook that adds another hook changes only open_hooks_, not this copy, so the new one
        // does not run in this round.
        hooks = open_hooks_;
    }
    for (const auto& hook : hooks) {
        try {
            hook(app);
        } catch (const std::exception&) {
            // A part that cannot start leaves the library running without it.
        }
    }
}

void AppServices::set_picture_cleanup(std::function<void()> wake) {
    const std::lock_guard lock(mutex_);
    picture_cleanup_ = std::move(wake);
}

void AppServices::wake_picture_cleanup() const {
    std::function<void()> wake;
    {
        const std::lock_guard lock(mutex_);
        wake = picture_cleanup_;
    }
    // Called without a catch, unlike the open hooks, so an exception reaches the caller.
    if (wake)
        wake();
}

void AppServices::set_captured_metadata_fetch(MetadataFetch fetch) {
    const std::lock_guard lock(mutex_);
    metadata_fetch_ = std::move(fetch);
}

void AppServices::start_captured_metadata_fetch(const AppHandle& app, std::string url,
                                                std::int64_t id, std::int64_t revision) const {
    MetadataFetch fetch;
    {
        const std::lock_guard lock(mutex_);
        fetch = metadata_fetch_;
    }
    if (fetch)
        fetch(app, std::move(url), id, revision);
}

void AppServices::set_copy_sender(CopySender sender) {
    const std::lock_guard lock(mutex_);
    copy_sender_ = std::move(sender);
}

// The path is passed by reference, so a sender that goes on in another thread must take its own
// copy before it returns.
void AppServices::send_copy_to_backup_places(const AppHandle& app,
                                             const std::filesystem::path& copy) const {
    CopySender sender;
    {
        const std::lock_guard lock(mutex_);
        sender = copy_sender_;
    }
    if (sender)
        sender(app, copy);
}

}  // namespace nt::shell
