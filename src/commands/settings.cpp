// The application settings kept in the library: reading, window-close and sort-language
// settings.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "commands/frame.hpp"
#include "commands/registration.hpp"
#include "feeds/feed_clock.hpp"
#include "feeds/refresh_timing.hpp"
#include "records/file_replies.hpp"
#include "shell/managed_states.hpp"
#include "store/settings.hpp"
#include "store/sql_functions.hpp"

namespace nt::commands {

namespace {

using shell::JsonText;

// The stored spelling of a flag. read_close_to_tray_setting compares with exactly "true", so the
// two have to change together.
std::string_view flag_text(bool enabled) {
    return enabled ? "true" : "false";
}

// A library made before the window-close choice existed has no row for it; like the
// library state's own loading, that reads as the choice a new library starts with. Any
// other failure of the read is the command's failure.
db::DbResult<bool> read_close_to_tray_setting(db::Connection& c) {
    auto value = store::read_app_setting_value(c, "close_to_tray");
    if (!value) {
        if (value.error().kind == DbError::Kind::no_row)
            return true;
        return std::unexpected(std::move(value.error()));
    }
    // Only the exact text "true" is on; "True", "1" or an empty value reads as off.
    return *value == "true";
}

// Gathers the settings in one library job, so they are read over the same connection before the
// reply is written.
boost::asio::awaitable<CommandResult<JsonText>> get_app_settings(AppHandle app,
                                                                 std::shared_ptr<DbState> state) {
    auto job = [](db::Connection& c) -> db::DbResult<JsonText> {
        records::AppSettings settings;
        // This read can end the command with an error. The three after it return plain values, so
        // they have no failure to pass on here.
        settings.close_to_tray = NT_TRY(read_close_to_tray_setting(c));
        settings.reading_mark_at_end = store::read_reading_mark_at_end(c);
        settings.reading_save_offline = store::read_reading_save_offline(c);
        settings.feeds_refresh_minutes =
            static_cast<std::uint32_t>(store::read_feeds_refresh_minutes(c));
        return JsonText{records::serialize_AppSettings(settings)};
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// Shared by the on/off settings. It takes the app by reference and the key as a view, and both
// must stay valid while the coroutine is suspended. The callers ensure this by awaiting it
// directly and passing string literals; a key built at run time would have to be kept alive by its
// caller.
boost::asio::awaitable<CommandResult<void>> write_flag(const AppHandle& app,
                                                       std::shared_ptr<DbState> state,
                                                       std::string_view key, bool enabled) {
    auto job = [key, enabled](db::Connection& c) {
        return store::upsert_app_setting(c, key, flag_text(enabled));
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

boost::asio::awaitable<CommandResult<void>> set_reading_mark_at_end(AppHandle app,
                                                                    std::shared_ptr<DbState> state,
                                                                    bool enabled) {
    // Writing the row is the whole change here; unlike the window-close choice, no in-memory flag
    // is updated.
    co_return co_await write_flag(app, std::move(state), "reading_mark_at_end", enabled);
}

boost::asio::awaitable<CommandResult<void>> set_reading_save_offline(AppHandle app,
                                                                     std::shared_ptr<DbState> state,
                                                                     bool enabled) {
    // This key has a dot where the neighbouring keys use only underscores. Respelling it to match
    // would write a different row and leave the stored choice behind.
    co_return co_await write_flag(app, std::move(state), "reading.save_offline", enabled);
}

// The window's close handling reads the in-memory flag, changed only once the row holds
// the new choice.
boost::asio::awaitable<CommandResult<void>> set_close_to_tray(AppHandle app,
                                                              std::shared_ptr<DbState> state,
                                                              bool enabled) {
    // The state is copied into the call because the flag inside it is set after the write returns.
    auto written = co_await write_flag(app, state, "close_to_tray", enabled);
    // If the write fails, the flag keeps its old value, so the window goes on behaving as before
    // and the caller gets the error.
    if (written)
        state->close_to_tray.store(enabled);
    co_return written;
}

// The language is moved into the job, which may outlast the caller's string. The boolean answer is
// whatever the sort-key refresh reports.
boost::asio::awaitable<CommandResult<bool>> set_sort_language(AppHandle app,
                                                              std::shared_ptr<DbState> state,
                                                              std::string language) {
    auto job = [language = std::move(language)](db::Connection& c) {
        return store::refresh_sort_keys(c, language);
    };
    co_return co_await run_library_job(app, std::move(state), std::move(job));
}

// 0 (only on request) or 5 minutes to a day; replanned at once so that a shorter interval
// applies before the next fetch that was planned with the longer one.
boost::asio::awaitable<CommandResult<void>> set_feeds_refresh_minutes(AppHandle app,
                                                                      std::shared_ptr<DbState> state,
                                                                      std::uint32_t minutes) {
    // Checked before anything is written, so a refused value leaves the stored interval alone. 0,
    // 5 and 1440 pass; 4 and 1441 are refused.
    if (minutes != 0 && (minutes < 5 || minutes > 1440))
        co_return std::unexpected(
            invalid_request_error("Check feeds every 5 minutes to once a day, or only on refresh"));
    auto write = [minutes](db::Connection& c) {
        // Settings are stored as text, so 30 is written as "30".
        return store::upsert_app_setting(c, "feeds_refresh_minutes", std::to_string(minutes));
    };
    auto written = co_await run_library_job(app, std::move(state), std::move(write));
    // Without a stored interval there is nothing to plan by, so the fetch times stay as they were.
    if (!written)
        co_return written;
    auto cache = app.states().get<shell::FeedCache>();
    // With no feed cache registered there are no fetch times to move. The setting is already
    // stored, so this is a success.
    if (!cache)
        co_return CommandResult<void>{};
    // The feed cache has a connection and lock of its own, so this runs as a blocking job, not a
    // library job. The shared cache pointer and the clock are captured so that both last until the
    // job runs.
    auto replan = [cache, minutes, clock = feeds::feed_clock_of(app)]() -> CommandResult<void> {
        // The guard is held to the end of the lambda, so the whole replanning happens under the
        // cache's lock. An empty result means the lock could not be taken, and the command reports
        // that as an error.
        auto connection = cache->connection.lock();
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        // The time is read after the lock is obtained, so a long wait for it does not make the new
        // plan start from an old moment. A failure here is reported, while the interval written
        // earlier stays stored.
        if (auto moved = feeds::replan_feed_fetch_times(**connection, clock->now(), minutes); !moved)
            return std::unexpected(database_error_to_command_error(std::move(moved).error()));
        return {};
    };
    co_return co_await run_blocking_job(app, std::move(replan));
}

}  // namespace

// The minutes argument is read as an unsigned 32-bit number, so the body has no negative values to
// consider, only the range.
void add_settings_commands(CommandRows& rows) {
    using namespace shell;
    using namespace shell::arg;
    rows.add(async_command("get_app_settings", params(db()), &get_app_settings));
    rows.add(
        async_command("set_close_to_tray", params(db(), boolean("enabled")), &set_close_to_tray));
    rows.add(async_command("set_feeds_refresh_minutes", params(db(), u32("minutes")),
                           &set_feeds_refresh_minutes));
    rows.add(async_command("set_reading_mark_at_end", params(db(), boolean("enabled")),
                           &set_reading_mark_at_end));
    rows.add(async_command("set_reading_save_offline", params(db(), boolean("enabled")),
                           &set_reading_save_offline));
    rows.add(
        async_command("set_sort_language", params(db(), text("language")), &set_sort_language));
}

}  // namespace nt::commands
