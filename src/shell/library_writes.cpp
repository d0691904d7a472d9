#include "shell/library_writes.hpp"

#include <chrono>

#include "core/runtime_asio.hpp"
#include "sqlite3.h"
#include "store/db.hpp"

namespace nt::shell {

namespace {

// How often a coroutine waiting for the writer beside looks whether it has ended.
constexpr auto k_beside_writer_poll = std::chrono::milliseconds(20);

}  // namespace

std::expected<LibraryGuard, PoisonedLock> lock_library_for_writing(DbState& state) {
    for (;;) {
        {
            auto guard = state.connection.lock();
            if (!guard || !state.beside_writers.active())
                return guard;
        }
        state.beside_writers.wait_until_none();
    }
}

boost::asio::awaitable<void> wait_for_beside_writers(std::shared_ptr<DbState> state) {
    while (state->beside_writers.active())
        co_await sleep_for(k_beside_writer_poll);
}

WithoutWriteWait::WithoutWriteWait(db::Connection& connection)
    : connection_(connection), changes_before_(sqlite3_total_changes64(connection.raw())) {
    (void)connection_.busy_timeout(0);
}

WithoutWriteWait::~WithoutWriteWait() {
    (void)connection_.busy_timeout(store::k_library_busy_timeout_ms);
}

bool WithoutWriteWait::refused(const CommandError& error) const {
    return error.code == ErrorCode::database_busy &&
           sqlite3_total_changes64(connection_.raw()) == changes_before_ &&
           !connection_.in_transaction();
}

}  // namespace nt::shell
