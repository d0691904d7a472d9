#pragma once

// The application's update state, wired to the runtime, the blocking pool and the page.

#include <memory>

#include "updates/updates.hpp"

namespace nt::shell {

class AppCore;

// Creates the update state with the built-in updater settings, registers it and starts
// the checks; its status reaches every window as the update-status event. periodic_checks
// is for a copy that can replace itself.
std::shared_ptr<updates::Updates> start_app_update_checks(AppCore& core, bool periodic_checks);

// The same with an updater of the caller's (a test feed and key).
std::shared_ptr<updates::Updates> start_app_update_checks(AppCore& core, bool periodic_checks,
                                                          updates::UpdaterFactory make_updater);

}  // namespace nt::shell
