#include "shell/db_state.hpp"

#include "store/settings.hpp"

namespace nt::shell {

void BesideWriters::begin() {
    const std::lock_guard hold(mutex_);
    count_.fetch_add(1, std::memory_order_acq_rel);
}

void BesideWriters::end() {
    {
        const std::lock_guard hold(mutex_);
        count_.fetch_sub(1, std::memory_order_acq_rel);
    }
    ended_.notify_all();
}

void BesideWriters::wait_until_none() {
    std::unique_lock hold(mutex_);
    ended_.wait(hold, [this] { return count_.load(std::memory_order_acquire) == 0; });
}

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
