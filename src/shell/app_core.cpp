/*
 * Builds and shuts down the core that the application's handles point into, and fills its state
 * registry.
 */
#include "shell/app_core.hpp"

#include "shell/managed_states.hpp"

namespace nt::shell {

// services_ takes the address of pool_ before that member is built, which holds because
// AppServices only stores the pointer when constructed.
AppCore::AppCore(AppCoreOptions options)
    : states_(std::make_shared<StateRegistry>()),
      services_(std::make_shared<AppServices>(&pool_)),
      runtime_(options.runtime_threads),
      pool_(options.pool_threads) {}

// The sink and desktop go first, so events emitted while the background threads finish start no
// new send to the page.
AppCore::~AppCore() {
    services_->set_event_sink(nullptr);
    services_->set_desktop(nullptr);
    services_->background().stop_and_wait();
    // Runtime tasks post to the pool; they must have stopped before the pool (a member
    // declared later) goes first.
    runtime_.stop_and_join();
}

void register_startup_states(StateRegistry& states) {
    states.manage(std::make_shared<ChannelState>());
    states.manage(std::make_shared<PendingOpens>());
    states.manage(std::make_shared<LastExport>());
    states.manage(std::make_shared<PickedBackup>());
    states.manage(std::make_shared<PickedImportFile>());
    states.manage(std::make_shared<Checker>());
    states.manage(std::make_shared<Refresher>());
    states.manage(std::make_shared<Lifecycle>());
}

std::shared_ptr<store::Library> register_library(StateRegistry& states,
                                                 const std::filesystem::path& db_path) {
    auto library = std::make_shared<store::Library>(db_path);
    states.manage(library);
    return states.get<store::Library>();
}

}  // namespace nt::shell
