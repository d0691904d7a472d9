/*
 * Keeps what is known about the browser connection and condenses it into one status. Each piece is
 * written and copied under its own mutex, so the pipe server and other threads can use the
 * functions at once.
 */
#include "capture/capture_channel.hpp"

namespace nt::capture {

void record_server_start_result(ChannelState& state, std::optional<std::string> failure) {
    const std::lock_guard lock(state.start_failure_mutex);
    state.start_failure = std::move(failure);
}

void record_registration_outcome(ChannelState& state, const HostRegistrationOutcome& outcome) {
    const std::lock_guard lock(state.registration_mutex);
    state.registration_problem = outcome.problem;
}

std::optional<std::string> recorded_start_failure(ChannelState& state) {
    const std::lock_guard lock(state.start_failure_mutex);
    return state.start_failure;
}

// The problem is copied out and its locks released before connections_mutex is taken, so that one
// is never held together with them. The start failure's lock stays held while the registration's
// is taken, which is the order ChannelState asks for.
store::CaptureStatus build_capture_status(ChannelState& state,
                                          std::chrono::system_clock::time_point now) {
    std::optional<store::CaptureProblem> problem;
    {
        // A start failure hides a registration problem: without a server nothing else
        // matters to the person.
        const std::lock_guard start(state.start_failure_mutex);
        if (state.start_failure) {
            problem = store::CaptureProblem{store::CaptureProblemKind::channel, *state.start_failure};
        } else {
            const std::lock_guard registration(state.registration_mutex);
            problem = state.registration_problem;
        }
    }
    const std::lock_guard lock(state.connections_mutex);
    return store::summarize_capture_connections(state.connections, problem, now);
}

}  // namespace nt::capture
