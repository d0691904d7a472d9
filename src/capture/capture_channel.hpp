#pragma once

// What the application knows about the browser connection for the whole run: the browser
// contacts in memory (stored as the setting `capture_connections`), whether the pipe server
// failed to start, and what the last registration of the native-messaging host left wrong.
// Kept free of the shell so that the state registry can hold it.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "store/capture_summary.hpp"

namespace nt::capture {

// The outcome of one registration of the native-messaging host.
struct HostRegistrationOutcome {
    // None: registered.
    std::optional<store::CaptureProblem> problem;
};

// Plain mutexes: a holder that failed leaves nothing half written that the next holder
// could not use, so these locks are used all the same after a failure.
struct ChannelState {
    // The capture-state lock; taken after the library lock whenever both are held.
    std::mutex connections_mutex;
    store::Connections connections;

    // Taken before the registration lock when both are held.
    std::mutex start_failure_mutex;
    std::optional<std::string> start_failure;

    std::mutex registration_mutex;
    std::optional<store::CaptureProblem> registration_problem;
};

// None after a start that worked, the failure's text after one that did not.
void record_server_start_result(ChannelState& state, std::optional<std::string> failure);
void record_registration_outcome(ChannelState& state, const HostRegistrationOutcome& outcome);
std::optional<std::string> recorded_start_failure(ChannelState& state);

// Never fails and never takes the library lock, so any thread may call it.
store::CaptureStatus build_capture_status(ChannelState& state,
                                          std::chrono::system_clock::time_point now);

}  // namespace nt::capture
