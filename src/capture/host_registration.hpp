#pragma once

// Registering the browsers' native-messaging host as part of a start and of the repair of
// the browser connection; the outcome goes into the capture status.

#include "capture/capture_channel.hpp"

namespace nt::shell {
class AppHandle;
}

namespace nt::capture {

// Nothing when registration is not wanted; else registers, records and emits the status.
void register_native_host_and_emit_status(const shell::AppHandle& app, ChannelState& channel);

// The start-up's own thread for it, detached; start-up never waits for the browsers' files.
void spawn_native_host_registration_thread(const shell::AppHandle& app);

}  // namespace nt::capture
