/*
 * Registers the native-messaging host, turns a failure into a capture problem, records the outcome
 * on the channel and then emits the status, either on the calling thread or on a detached one.
 */
#include "capture/host_registration.hpp"

#include <system_error>
#include <thread>

#include "capture/capture_server.hpp"
#include "platform/native_messaging.hpp"
#include "shell/app_handle.hpp"
#include "shell/managed_states.hpp"

namespace nt::capture {

void register_native_host_and_emit_status(const shell::AppHandle& app, ChannelState& channel) {
    if (!platform::host_registration_wanted())
        return;
    HostRegistrationOutcome outcome;
    if (auto done = platform::register_native_host(platform::current_native_host_places()); !done) {
        const auto kind = done.error().kind == platform::RegistrationFailure::host_missing
                              ? store::CaptureProblemKind::host_missing
                              : store::CaptureProblemKind::registration;
        // A success leaves the problem empty and is still recorded and emitted below.
        outcome.problem = store::CaptureProblem{kind, done.error().text};
    }
    record_registration_outcome(channel, outcome);
    emit_capture_status(app, channel);
}

void spawn_native_host_registration_thread(const shell::AppHandle& app) {
    auto channel = app.states().get<shell::ChannelState>();
    if (!channel)
        return;
    try {
        // Both captures are copies, so the detached thread holds nothing that belongs to the
        // caller's stack.
        std::thread([app, channel] { register_native_host_and_emit_status(app, *channel); })
            .detach();
    } catch (const std::system_error& e) {
        // std::thread throws when no thread can be started; the failure ends in the log and the
        // caller goes on.
        write_capture_log("Capture pipe: ", e.what());
    }
}

}  // namespace nt::capture
