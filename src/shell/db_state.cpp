#include "shell/db_state.hpp"

#include "store/settings.hpp"

namespace nt::shell {

std::shared_ptr<DbState> create_db_state(db::Connection connection) {
    auto state = std::make_shared<DbState>(std::move(connection));
    // A poisoned lock cannot happen on a state nobody else holds yet; should it, the
    // defaults stand.
    if (auto guard = state->connection.lock())
        load_window_close_settings(*state, **guard);
    return state;
}

void load_window_close_settings(DbState& state, db::Connection& connection) {
    state.close_to_tray.store(store::read_close_to_tray(connection));
    const auto explained = store::read_app_setting_value(connection, "background_explained");
    state.background_explained.store(explained.has_value() && *explained == "true");
}

}  // namespace nt::shell
