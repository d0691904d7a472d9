#include "commands/library_replaced.hpp"

#include "shell/managed_states.hpp"

namespace nt::commands {

// Broken offline copies are swept here once those copies run in this build.
void after_library_replaced(const shell::AppHandle& app, db::Connection&) {
    // A running check's later batches are dropped: they would describe the replaced rows.
    if (auto checker = app.states().get<shell::Checker>())
        checker->reset();
    // Likewise a running preview refresh: it stores, publishes and restarts nothing more.
    if (auto refresher = app.states().get<shell::Refresher>())
        refresher->reset();
}

}  // namespace nt::commands
