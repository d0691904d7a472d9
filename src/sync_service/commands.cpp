/*
 * Runs the sync commands against the one SyncState that is looked up from the app handle. An
 * action for a live session goes through the running client's channel. Without a client, a command
 * that can still go ahead changes the stored state, clears the pause and wakes the start task. The
 * client slot, the live session facts and the kept start-over sign-in each have their own mutex,
 * held for short blocks and not across a co_await. Where two are held together, the start-over
 * mutex is taken before the live one. The status is emitted after those blocks have ended.
 */
#include "sync_service/commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <variant>

#include "account/client.hpp"
#include "account/session.hpp"
#include "core/runtime_asio.hpp"
#include "core/text.hpp"
#include "shell/db_state.hpp"
#include "shell/desktop.hpp"
#include "shell/library_writes.hpp"
#include "sync/replica_id.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/library_env.hpp"
#include "sync_service/reducer.hpp"
#include "sync_service/start_task.hpp"

namespace nt::sync_service {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

CommandError refusal(std::string_view message) { return invalid_request_error(std::string(message)); }

CommandError identity_failure(IdentityError error) { return internal_error(std::move(error.message)); }

std::shared_ptr<SyncState> state_or_null(const shell::AppHandle& app) { return sync_state_of(app); }

// Turns a missing state into an internal error, so a command can pass it straight on. The sign-out
// listener uses state_or_null instead, because it has nobody to answer an error to.
SyncCommandResult<std::shared_ptr<SyncState>> state_of(const shell::AppHandle& app) {
    if (auto state = state_or_null(app))
        return state;
    return std::unexpected(internal_error("the sync state is not set up"));
}

// A database error by the shared conversion; any other engine error as a database error
// with its own text.
CommandError library_preparation_error(const sync::SyncStoreError& error) {
    if (const auto* database = std::get_if<sync::SyncStoreError::Database>(&error.value))
        return database_error_to_command_error(database->error);
    return CommandError{error.message(), ErrorCode::database_error, std::nullopt};
}

// The parser's own error text is dropped: whatever is wrong with the text, the caller gets the one
// shared refusal.
SyncCommandResult<sync::DeviceId> device_id_argument(std::string_view text) {
    auto id = sync::parse_replica_id(text);
    if (!id)
        return std::unexpected(refusal(k_not_a_device_id));
    return *id;
}

// Takes the running client's handle out; the caller drops it (which stops the client)
// outside the client lock.
std::optional<ClientSlot> take_client(SyncState& state) {
    std::lock_guard hold(state.client_mutex);
    // The exchange leaves nullopt behind, so of two callers racing to stop the client only one
    // receives the slot and the other gets nothing.
    return std::exchange(state.client, std::nullopt);
}

// The id is parsed before the client is looked for, so a malformed id is refused as such even
// while sync is not running. The factory is a plain function pointer, which means the lambdas
// passed in cannot capture anything.
SyncCommandResult<SyncStatus> send_action(const shell::AppHandle& app, std::string_view device,
                                          sync::SessionAction (*make)(sync::DeviceId)) {
    auto state = NT_TRY(state_of(app));
    auto id = NT_TRY(device_id_argument(device));
    return send_sync_session_command(app, *state, make(id));
}

}  // namespace

// ---- Turning sync on and off --------------------------------------------------------------

asio::awaitable<SyncCommandResult<SyncStatus>> enable_sync(shell::AppHandle app,
                                                           std::optional<std::string> name) {
    // A coroutine has to leave with co_return, so failures are handed on by hand in this function.
    auto state_or_error = state_of(app);
    if (!state_or_error)
        co_return std::unexpected(std::move(state_or_error).error());
    auto state = std::move(*state_or_error);
    // The relay address and the library are checked before anything is written, so a refusal for
    // either reason leaves the identity and the settings as they were.
    if (state->relay_address().empty())
        co_return std::unexpected(refusal("This build has no sync service"));
    auto db = app.states().get<shell::DbState>();
    if (!db)
        co_return std::unexpected(command_error_with_reason(
            ErrorCode::database_busy, ErrorReason::library_opening, "The library is still opening"));
    // Renewal comes before ensure_device_identity, so that the identity read below, and perhaps
    // saved under a new name, is the one that holds after the renewal.
    if (auto renewed = renew_revoked_identity(*state); !renewed)
        co_return std::unexpected(identity_failure(std::move(renewed).error()));
    auto identity = ensure_device_identity(*state);
    if (!identity)
        co_return std::unexpected(identity_failure(std::move(identity).error()));
    // A missing name and a name of nothing but white space both keep the present one. "  Desk  "
    // is trimmed to "Desk" and then clipped before it is saved.
    if (name) {
        const std::string_view trimmed = trim_white_space(*name);
        if (!trimmed.empty()) {
            DeviceIdentity renamed = *identity;
            renamed.name = sync::clip_device_name(trimmed);
            if (auto saved = save_device_identity(*state, std::move(renamed)); !saved)
                co_return std::unexpected(identity_failure(std::move(saved).error()));
        }
    }
    BlockingPool* pool = app.services().blocking_pool();
    if (!pool)
        co_return std::unexpected(internal_error("no blocking pool"));
    // The write lock is taken inside the job and released when the job returns, so it is held on
    // the pool's thread and not while this coroutine is suspended.
    auto prepare = [db]() -> SyncCommandResult<void> {
        auto connection = shell::lock_library_for_writing(*db);
        if (!connection)
            return std::unexpected(poisoned_lock_error());
        auto prepared = prepare_library_for_sync(**connection);
        if (!prepared)
            return std::unexpected(library_preparation_error(prepared.error()));
        return {};
    };
    co_await shell::wait_for_beside_writers(db);
    auto prepared = co_await run_blocking(*pool, std::move(prepare));
    // The result has two layers. The outer error means the pool could not finish the job; the
    // inner one, tested next, is the library's own failure and keeps its error code.
    if (!prepared)
        co_return std::unexpected(internal_error(prepared.error().message));
    if (!*prepared)
        co_return std::unexpected(std::move(*prepared).error());
    // The setting is written only after the library was prepared, so a failed preparation does not
    // turn sync on. A new device name has already been saved by then.
    if (auto written = state->write_sync_settings(true, false); !written)
        co_return std::unexpected(std::move(written).error());
    log_sync_line(*state, "sync turned on");
    {
        std::lock_guard hold(state->live_mutex);
        state->live.rejoining = false;
    }
    if (auto forgot = state->forget_known_devices(); !forgot)
        co_return std::unexpected(std::move(forgot).error());
    // The pause is lifted before the start task is woken; the other way round, the task could look
    // while the old pause still stood.
    state->clear_sync_pause();
    state->wake_sync_start();
    co_return emit_sync_status(app, *state);
}

// The off setting is written before the client is taken out, so a start task that looks in between
// already finds sync off. If the write fails, the command ends there and the client keeps running.
SyncCommandResult<SyncStatus> disable_sync(const shell::AppHandle& app) {
    auto state = NT_TRY(state_of(app));
    NT_TRY(state->write_sync_settings(false, false));
    log_sync_line(*state, "sync turned off");
    // Dropped outside the client lock: the stop goes into the client's channel.
    static_cast<void>(take_client(*state));
    {
        // A sign-in kept for the next client is dropped too, otherwise it could start the group
        // over when sync is turned on again later.
        std::lock_guard hold(state->start_over_mutex);
        state->pending_start_over.reset();
    }
    {
        std::lock_guard hold(state->live_mutex);
        // The facts and the last error describe a session that has ended, so they go before the
        // status is emitted.
        clear_session_facts(state->live);
        state->live.status_error.reset();
        state->live.rejoining = false;
    }
    state->wake_sync_start();
    return emit_sync_status(app, *state);
}

// The action is sent first: with no running client this returns before the flag, the settings or
// the notices are touched. The status that the send answers is discarded, because the flag and the
// notices change after it and a newer status is emitted at the end.
SyncCommandResult<SyncStatus> join_sync_again(const shell::AppHandle& app) {
    auto state = NT_TRY(state_of(app));
    NT_TRY(send_sync_session_command(app, *state, sync::action::JoinAgain{}));
    {
        std::lock_guard hold(state->live_mutex);
        state->live.rejoining = true;
    }
    log_sync_line(*state, "join again: asked to pair with the main computer");
    // Saved after the flag is set and its lock released, so the written settings can include the
    // new value.
    state->save_sync_settings();
    bool removed = false;
    {
        std::lock_guard hold(state->live_mutex);
        // Only the started-over notices go; device-added ones stay. The erase count tells whether
        // the notices file has to be written again.
        removed = std::erase_if(state->live.notices.list, [](const SyncNotice& notice) {
                      return std::holds_alternative<StartedOver>(notice);
                  }) > 0;
    }
    if (removed)
        NT_TRY(state->save_sync_notices());
    return emit_sync_status(app, *state);
}

// ---- Starting over ------------------------------------------------------------------------

asio::awaitable<SyncCommandResult<std::string>> send_start_over_code(shell::AppHandle app) {
    co_return co_await account::send_code_to_signed_in_email(std::move(app));
}

// Takes one of two paths once the code is verified. A client that was running at the start gets
// the token at once; otherwise the token is kept with its time, and deliver_start_over_sign_in
// passes it on when a client is there.
asio::awaitable<SyncCommandResult<SyncStatus>> start_over(shell::AppHandle app, std::string code) {
    auto state_or_error = state_of(app);
    if (!state_or_error)
        co_return std::unexpected(std::move(state_or_error).error());
    auto state = std::move(*state_or_error);
    if (!state->sync_enabled())
        co_return std::unexpected(refusal(k_sync_is_off));
    // The client is looked up before the wait for the code check, and that answer decides the path
    // afterwards. If this client stops meanwhile, the send below fails and the command is refused
    // as not running.
    const auto sender = state->running_client();
    std::optional<StopReason> remembered;
    if (!sender) {
        {
            std::lock_guard hold(state->live_mutex);
            remembered = state->live.stop_reason;
        }
        // Without a client, the remembered stop reason decides. No reason, Shutdown, Auth and
        // Revoked go on; any other is refused here, before the code is checked.
        if (remembered && *remembered != StopReason::Shutdown && *remembered != StopReason::Auth &&
            *remembered != StopReason::Revoked)
            co_return std::unexpected(
                refusal("Sync is paused for a reason starting over doesn't change"));
    }
    auto token = co_await account::verify_code_of_signed_in_email(app, std::move(code));
    if (!token)
        co_return std::unexpected(std::move(token).error());

    if (sender) {
        {
            // Cleared together with the send, so an error the session reports for this very
            // action is not wiped afterwards.
            std::lock_guard hold(state->live_mutex);
            if (!sync::send_sync_command(*sender, sync::action::StartOver{std::move(*token)}))
                co_return std::unexpected(refusal(k_sync_not_running));
            state->live.status_error.reset();
        }
        log_sync_line(*state, "start over: signed in again, sent to the running client");
        co_return emit_sync_status(app, *state);
    }

    if (auto renewed = renew_revoked_identity(*state); !renewed)
        co_return std::unexpected(identity_failure(std::move(renewed).error()));
    {
        std::lock_guard hold(state->start_over_mutex);
        // The time is taken from the steady clock, so changing the system clock neither ages the
        // sign-in nor keeps it alive. An earlier kept sign-in is replaced.
        state->pending_start_over = PendingStartOver{std::move(*token), steady_clock::now()};
    }
    log_sync_line(*state, "start over: signed in again, kept for the next client (stop " +
                              std::string(remembered ? stop_reason_name(*remembered) : "none") +
                              ")");
    state->clear_sync_pause();
    {
        std::lock_guard hold(state->live_mutex);
        state->live.status_error.reset();
    }
    state->wake_sync_start();
    // A client may have started while the code was being checked, so delivery is tried at once. If
    // none is there, the sign-in stays kept.
    deliver_start_over_sign_in(app, *state);
    // The follow-up runs on its own after this command has answered, so a failure in it can only
    // be reported, not returned.
    spawn(app.runtime(), start_over_follow_up(app), [](TaskResult<void> ended) {
        if (!ended)
            report_unhandled_task_error(ended.error());
    });
    co_return emit_sync_status(app, *state);
}

// Expiry is settled first, then a client is looked for, and only then is the sign-in taken out.
// That order keeps an old token from being sent, and keeps a fresh one in place while no client
// runs.
void deliver_start_over_sign_in(const shell::AppHandle& app, SyncState& state) {
    bool expired = false;
    {
        // Both locks are held so that dropping the sign-in and recording StaleSignIn appear as one
        // change. Code that needs both must take them in this order, or two threads could block
        // each other.
        std::lock_guard hold_pending(state.start_over_mutex);
        std::lock_guard hold_live(state.live_mutex);
        // The limit itself still counts as fresh: at exactly 540 seconds the sign-in is kept, and
        // anything above that drops it. The follow-up's 541 seconds therefore lie past the limit.
        if (state.pending_start_over &&
            steady_clock::now() - state.pending_start_over->obtained > k_start_over_sign_in_life) {
            state.pending_start_over.reset();
            push_event_line(state.live, std::chrono::system_clock::now(),
                            "start over: the sign-in grew too old before sync connected");
            state.live.status_error = SyncErrorCode::StaleSignIn;
            expired = true;
        }
    }
    if (expired) {
        emit_sync_status(app, state);
        return;
    }
    const auto sender = state.running_client();
    if (!sender)
        return;
    std::optional<PendingStartOver> pending;
    {
        std::lock_guard hold(state.start_over_mutex);
        // Taking the sign-in out under the lock lets only one of several concurrent calls send it;
        // the others find it empty and return.
        pending = std::exchange(state.pending_start_over, std::nullopt);
    }
    if (!pending)
        return;
    // A failed send is only logged, and the sign-in is not put back.
    const bool sent = sync::send_sync_command(*sender, sync::action::StartOver{std::move(pending->token)});
    log_sync_line(state, sent ? "start over: the sign-in went to the client"
                              : "start over: the client stopped before it got the sign-in");
}

// ---- Device and session commands ----------------------------------------------------------

SyncCommandResult<SyncStatus> send_sync_session_command(const shell::AppHandle& app,
                                                        SyncState& state,
                                                        sync::SessionAction action) {
    const auto sender = state.running_client();
    if (!sender)
        return std::unexpected(refusal(k_sync_not_running));
    {
        // The error is cleared only once the action went out, and with the send under the
        // live lock: a send that fails changes nothing, and the session's own answer to the
        // action, recorded under that lock, comes after the clearing.
        std::lock_guard hold(state.live_mutex);
        if (!sync::send_sync_command(*sender, std::move(action)))
            return std::unexpected(refusal(k_sync_not_running));
        state.live.status_error.reset();
    }
    return emit_sync_status(app, state);
}

SyncCommandResult<SyncStatus> approve_device(const shell::AppHandle& app, std::string_view device) {
    return send_action(app, device, [](sync::DeviceId id) -> sync::SessionAction {
        return sync::action::Approve{id};
    });
}

SyncCommandResult<SyncStatus> reject_device(const shell::AppHandle& app, std::string_view device) {
    return send_action(app, device, [](sync::DeviceId id) -> sync::SessionAction {
        return sync::action::Reject{id};
    });
}

SyncCommandResult<SyncStatus> remove_device(const shell::AppHandle& app, std::string_view device) {
    return send_action(app, device, [](sync::DeviceId id) -> sync::SessionAction {
        return sync::action::Remove{id};
    });
}

// A device's own name is kept in its identity and can be changed without a client. Another
// device's name can only be changed through the running client.
SyncCommandResult<SyncStatus> rename_device(const shell::AppHandle& app, std::string_view device,
                                            std::string_view name) {
    auto state = NT_TRY(state_of(app));
    const auto id = NT_TRY(device_id_argument(device));
    // The name is trimmed and clipped before anything is saved, so a name made up of spaces is
    // refused with the old one untouched.
    std::string clipped = sync::clip_device_name(trim_white_space(name));
    if (clipped.empty())
        return std::unexpected(refusal("A device needs a name"));
    DeviceIdentity identity = peek_device_identity(*state);
    const bool own = identity.device_id == id;
    if (own) {
        identity.name = clipped;
        // Saved before the action is sent, so the new name holds on this device even if the send
        // is then refused. The identity received a copy, which leaves the clipped text free to be
        // moved into the action.
        if (auto saved = save_device_identity(*state, std::move(identity)); !saved)
            return std::unexpected(identity_failure(std::move(saved).error()));
    }
    if (state->running_client())
        return send_sync_session_command(app, *state,
                                         sync::action::Rename{std::move(clipped), id});
    if (!own)
        return std::unexpected(refusal(k_sync_not_running));
    return emit_sync_status(app, *state);
}

SyncCommandResult<SyncStatus> request_main(const shell::AppHandle& app) {
    auto state = NT_TRY(state_of(app));
    return send_sync_session_command(app, *state, sync::action::AskToBeHub{});
}

SyncCommandResult<SyncStatus> answer_main_request(const shell::AppHandle& app, bool allow) {
    auto state = NT_TRY(state_of(app));
    return send_sync_session_command(app, *state, sync::action::AnswerHubRequest{allow});
}

// Does one of three things: asks a pending client to pair with the hub, asks any other running
// client to sync, or, with no client, clears the way for the start task to bring one up.
SyncCommandResult<SyncStatus> sync_now(const shell::AppHandle& app) {
    auto state = NT_TRY(state_of(app));
    if (!state->sync_enabled())
        return std::unexpected(refusal(k_sync_is_off));
    bool pending = false;
    {
        std::lock_guard hold(state->live_mutex);
        const auto& phase = state->live.session.phase;
        // A session without a phase counts as not pending. The answer is copied out because
        // send_sync_session_command locks the live mutex itself, so it must be free by then.
        pending = phase && phase->kind == sync::PhaseSummary::Kind::Pending;
    }
    if (state->running_client()) {
        if (pending)
            return send_sync_session_command(app, *state, sync::action::PairWithHub{});
        return send_sync_session_command(app, *state, sync::action::SyncNow{});
    }
    if (auto renewed = renew_revoked_identity(*state); !renewed)
        return std::unexpected(identity_failure(std::move(renewed).error()));
    state->clear_sync_pause();
    state->wake_sync_start();
    return emit_sync_status(app, *state);
}

SyncCommandResult<SyncStatus> dismiss_sync_notice(const shell::AppHandle& app, std::string_view id) {
    auto state = NT_TRY(state_of(app));
    bool removed = false;
    {
        std::lock_guard hold(state->live_mutex);
        // An id that matches nothing is not an error: the file is left alone and the current
        // status is still answered.
        removed = std::erase_if(state->live.notices.list,
                                [&](const SyncNotice& notice) { return notice_id(notice) == id; }) > 0;
    }
    if (removed)
        NT_TRY(state->save_sync_notices());
    return emit_sync_status(app, *state);
}

SyncCommandResult<void> reveal_sync_log(const shell::AppHandle& app) {
    auto state = NT_TRY(state_of(app));
    // The flush comes before the file is looked for, so lines still waiting can reach it before it
    // is shown.
    flush_sync_log(*state->sync_log, std::chrono::milliseconds(500));
    auto desktop = app.desktop();
    if (!desktop)
        return std::unexpected(internal_error("this host has no desktop to open with"));
    const fs::path& path = state->sync_log->path();
    std::error_code ec;
    // The error_code form reports a failed lookup instead of throwing. Such a failure is treated
    // like a missing file, and the folder is opened instead.
    if (fs::exists(path, ec) && !ec) {
        if (auto shown = desktop->show_file_selected(path); !shown)
            return std::unexpected(internal_error(std::move(shown).error()));
        return {};
    }
    ec.clear();
    const fs::path folder = path.parent_path();
    // A bare file name has an empty parent path: "a.log" gives "". There would be no folder to
    // create or open.
    if (folder.empty())
        return std::unexpected(internal_error("the sync log has no folder"));
    // A folder that already exists is not an error here, so this only matters when the log was
    // never written.
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(internal_error(ec.message()));
    if (auto opened = desktop->open_folder(folder); !opened)
        return std::unexpected(internal_error(std::move(opened).error()));
    return {};
}

// ---- The account's hooks ------------------------------------------------------------------

void stop_sync_after_sign_out(const shell::AppHandle& app) {
    auto state = state_or_null(app);
    if (!state)
        return;
    auto taken = take_client(*state);
    if (taken) {
        // The log line needs the slot's number, so it is written before the slot is released.
        log_sync_line(*state, "client " + std::to_string(taken->number) + " stopped: signed out");
        std::lock_guard hold(state->live_mutex);
        // With a stop reason recorded, the session facts stay as they are; they are cleared only
        // when the client had not already stopped for a reason of its own.
        if (!state->live.stop_reason)
            clear_session_facts(state->live);
    }
    // The client is let go here, after the live lock has been released. With no client taken this
    // does nothing, and the start task is woken all the same.
    taken.reset();
    state->wake_sync_start();
    emit_sync_status(app, *state);
}

void install_sync_account_hooks(const shell::AppHandle& app) {
    auto account = account::account_state_of(app);
    if (!account)
        return;
    // The account's hook has no use for a status, so success is reduced to an empty result while
    // an error is passed on unchanged.
    account->set_disable_sync([](const shell::AppHandle& on) -> account::AccountResult<void> {
        auto off = disable_sync(on);
        if (!off)
            return std::unexpected(std::move(off).error());
        return {};
    });
    account->add_session_ended_listener(&stop_sync_after_sign_out);
}

}  // namespace nt::sync_service
