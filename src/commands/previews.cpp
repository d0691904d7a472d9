// Preview refresh and link checks: rows whose bodies come with those background jobs.

#include <optional>
#include <utility>
#include <vector>

#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "records/link_check_records.hpp"
#include "updates/shell_records.hpp"
#include "web/linkcheck/checker.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

boost::asio::awaitable<CommandResult<JsonText>> get_link_check(AppHandle app,
                                                               std::shared_ptr<DbState> state) {
    auto checker = app.states().get<shell::Checker>();
    auto job = [checker](db::Connection& c) -> db::DbResult<JsonText> {
        const auto status = NT_TRY(checker->report(c));
        return JsonText{records::serialize_link_check_status(status)};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Answers null also when a check was running already: it goes on untouched.
boost::asio::awaitable<CommandResult<JsonText>> start_link_check(
    AppHandle app, std::shared_ptr<DbState> state, std::optional<std::vector<std::int64_t>> ids,
    bool resume) {
    auto checker = app.states().get<shell::Checker>();
    auto job = [app, checker, state = std::move(state), ids = std::move(ids),
                resume]() mutable -> CommandResult<JsonText> {
        auto started = checker->start(app, std::move(state), std::move(ids), resume);
        if (!started)
            return std::unexpected(CommandError{std::move(started.error()),
                                                ErrorCode::database_error, std::nullopt});
        return JsonText{"null"};
    };
    co_return co_await run_blocking_job(app, std::move(job));
}

}  // namespace

void add_preview_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("get_link_check", params(db()), &get_link_check));
    rows.add(async_command("get_preview_counts", params(db()), later));
    rows.add(async_command("refresh_preview", params(db(), integer("id")), later));
    rows.add(async_command("start_link_check",
                           params(db(), optional_integer_list("ids"), boolean("resume")),
                           &start_link_check));
    rows.add(async_command(
        "start_preview_refresh",
        params(db(), optional_enumeration("scope", "Scope", reader_of(&updates::scope_reader)),
               optional_integer_list("ids")),
        later));
}

}  // namespace nt::commands
