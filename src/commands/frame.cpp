#include "commands/frame.hpp"

#include <chrono>

#include "sqlite3.h"
#include "store/db.hpp"

namespace nt::commands {

namespace {

// How often a job refused the write lock looks whether the writer beside has ended.
constexpr auto k_beside_writer_poll = std::chrono::milliseconds(20);

}  // namespace

CommandError join_error_to_command_error(TaskError error) {
    return internal_error(std::move(error.message));
}

namespace detail {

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

boost::asio::awaitable<void> wait_for_beside_writers(std::shared_ptr<DbState> state) {
    while (state->beside_writers.active())
        co_await sleep_for(k_beside_writer_poll);
}

}  // namespace detail

}  // namespace nt::commands
