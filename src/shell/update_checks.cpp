#include "shell/update_checks.hpp"

#include <utility>

#include "shell/app_core.hpp"
#include "updates/update_settings.hpp"
#include "updates/update_status.hpp"

namespace nt::shell {

std::shared_ptr<updates::Updates> start_app_update_checks(AppCore& core, bool periodic_checks) {
    return start_app_update_checks(core, periodic_checks, updates::built_in_updater_factory());
}

std::shared_ptr<updates::Updates> start_app_update_checks(AppCore& core, bool periodic_checks,
                                                          updates::UpdaterFactory make_updater) {
    updates::UpdatesContext context;
    context.runtime = &core.runtime();
    context.pool = &core.blocking_pool();
    context.make_updater = std::move(make_updater);
    context.emit = [&services = core.services()](const updates::UpdateStatus& status) {
        services.emit("update-status", updates::write_update_status(status));
    };
    context.changelog_address = updates::built_in_update_settings().changelog_address;
    context.periodic_checks = periodic_checks;
    auto state = updates::start_update_checks(std::move(context));
    core.states().manage(state);
    return state;
}

}  // namespace nt::shell
