#include "commands/library_replaced.hpp"

#include <cstdio>
#include <string>

#include "shell/managed_states.hpp"
#include "web/offline/offline_sweep.hpp"

namespace nt::commands {

void after_library_replaced(const shell::AppHandle& app, db::Connection& connection) {
    // A running check's later batches are dropped: they would describe the replaced rows.
    if (auto checker = app.states().get<shell::Checker>())
        checker->reset();
    // Likewise a running preview refresh: it stores, publishes and restarts nothing more.
    if (auto refresher = app.states().get<shell::Refresher>())
        refresher->reset();
    // Copies of bookmarks the new content lacks, or whose address it changed, go now; a
    // failure is left to the hourly round.
    if (auto swept = web::offline::sweep_broken_offline_copies(connection); !swept) {
        const std::string line =
            std::string(web::offline::k_sweep_failure_prefix) + swept.error().message + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace nt::commands
