#include "account/deletion.hpp"

#include <cstdio>
#include <utility>

#include "account/client.hpp"
#include "core/json_write.hpp"
#include "core/runtime_asio.hpp"
#include "core/time.hpp"

namespace nt::account {
namespace {

namespace asio = boost::asio;
using records::DeletionStatus;

CommandError not_signed_in() {
    return invalid_request_error_with_reason(ErrorReason::signed_out, "Not signed in");
}

CommandError unreadable_answer(std::string_view action) {
    return command_error_with_reason(ErrorCode::network, ErrorReason::service_failed,
                                     std::string(action) + ": an answer the app does not know");
}

CommandError deletion_unknown(std::string message) {
    return command_error_with_reason(ErrorCode::network, ErrorReason::deletion_unknown,
                                     std::move(message));
}

void write_line_to_stderr(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A date-time member: a text that reads as RFC 3339; anything else is none.
std::optional<TimePoint> date_member(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return parse_rfc3339_utc(found->get_ref<const std::string&>());
}

void write_date(json::JsonWriter& w, const std::optional<TimePoint>& at) {
    if (at)
        w.string(format_datetime_utc(*at));
    else
        w.null();
}

nlohmann::json action(std::string_view name) {
    nlohmann::json body = nlohmann::json::object();
    body["action"] = name;
    return body;
}

struct DeletionSession {
    std::string email;
    std::string token;
};

asio::awaitable<AccountResult<bool>> sent_recently(shell::AppHandle app, std::string email) {
    auto record_or_error = co_await read_account_state(app);
    if (!record_or_error)
        co_return std::unexpected(std::move(record_or_error).error());
    auto record = std::move(*record_or_error);
    co_return deletion_sent_recently(record, email, account_now());
}

asio::awaitable<CommandError> session_gone_after_deletion(shell::AppHandle app, std::string email,
                                                          CommandError error) {
    if (error.detail != ErrorReason::signed_out)
        co_return error;
    auto recent = co_await sent_recently(app, std::move(email));
    if (recent && *recent)
        co_return deletion_unknown("The session no longer works after a deletion was sent");
    co_return error;
}

asio::awaitable<void> note_deletion_sent(shell::AppHandle app, std::optional<std::string> email) {
    const auto at = account_now();
    std::function<void(AccountRecord&)> change2 = [&](AccountRecord& record) {
        if (email)
            record.deletion_sent = records::SentDeletion{*email, at};
        else
            record.deletion_sent.reset();
    };
    auto changed = co_await update_account_state(app, std::move(change2));
    if (!changed)
        write_line_to_stderr("The deletion's send could not be noted: " + changed.error().message);
}

asio::awaitable<AccountResult<void>> set_scheduled_deletion(shell::AppHandle app,
                                                            std::string email,
                                                            std::optional<TimePoint> at) {
    std::function<void(AccountRecord&)> change3 = [&](AccountRecord& record) {
        if (record.session && record.session->email == email)
            record.delete_at = at;
    };
    co_return co_await update_account_state(app, std::move(change3));
}

asio::awaitable<AccountResult<DeletionSession>> deletion_session(shell::AppHandle app,
                                                                 std::optional<std::string> code) {
    auto email_or_error = co_await signed_in_email(app);
    if (!email_or_error)
        co_return std::unexpected(std::move(email_or_error).error());
    auto email = std::move(*email_or_error);
    if (!email) {
        auto record_or_error = co_await read_account_state(app);
        if (!record_or_error)
            co_return std::unexpected(std::move(record_or_error).error());
        auto record = std::move(*record_or_error);
        if (record.deletion_sent &&
            deletion_sent_recently(record, record.deletion_sent->email, account_now())) {
            CommandError error = not_signed_in();
            CommandError gone = co_await session_gone_after_deletion(
                app, record.deletion_sent->email, std::move(error));
            co_return std::unexpected(std::move(gone));
        }
        co_return std::unexpected(not_signed_in());
    }
    if (code) {
        auto token_or_error = co_await verify_code_of_signed_in_email(app, std::move(*code));
        if (!token_or_error)
            co_return std::unexpected(std::move(token_or_error).error());
        auto token = std::move(*token_or_error);
        co_return DeletionSession{std::move(*email), std::move(token)};
    }
    auto token_or_error = co_await refresh_account_session(app, false);
    if (!token_or_error)
        co_return std::unexpected(std::move(token_or_error).error());
    auto token = std::move(*token_or_error);
    if (!token) {
        CommandError error = not_signed_in();
        CommandError gone = co_await session_gone_after_deletion(app, *email, std::move(error));
        co_return std::unexpected(std::move(gone));
    }
    co_return DeletionSession{std::move(*email), std::move(*token)};
}

asio::awaitable<AccountResult<nlohmann::json>> call_deletion_function(shell::AppHandle app,
                                                                      std::string token,
                                                                      nlohmann::json request) {
    auto answer_or_error = co_await call_account_function(app, std::move(request), std::move(token));
    if (!answer_or_error)
        co_return std::unexpected(std::move(answer_or_error).error());
    auto answer = std::move(*answer_or_error);
    if (answer.status >= 200 && answer.status <= 299)
        co_return std::move(answer.body);
    co_return std::unexpected(map_deletion_error(answer.status, answer.body));
}

// Arguments of an awaited call are named values handed over with std::move: g++ 12 can
// destroy a temporary made inside a co_await expression twice.

// Forgets the account when the signed-in one is `email` (or, with `or_nobody`, when nobody is
// signed in); tells whether it did.
asio::awaitable<AccountResult<bool>> forget_account(shell::AppHandle app, std::string email,
                                                    bool or_nobody) {
    bool forgot = false;
    std::function<void(AccountRecord&)> change4 = [&](AccountRecord& record) {
        if ((record.session && record.session->email == email) || (or_nobody && !record.session)) {
            forgot = record.session.has_value();
            reset_account_record(record);
        }
    };
    auto done_13 = co_await update_account_state(app, std::move(change4));
    if (!done_13)
        co_return std::unexpected(std::move(done_13).error());
    co_return forgot;
}

}  // namespace

std::optional<DeletionInfo> read_deletion_info(const nlohmann::json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    const auto email = answer.find("email");
    const auto can_wait = answer.find("can_wait");
    if (email == answer.end() || !email->is_string() || can_wait == answer.end() ||
        !can_wait->is_boolean())
        return std::nullopt;
    return DeletionInfo{email->get<std::string>(), can_wait->get<bool>(),
                        date_member(answer, "wait_until"), date_member(answer, "scheduled")};
}

std::optional<DeletionState> read_deletion_state(const nlohmann::json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    const auto status = answer.find("status");
    if (status == answer.end() || !status->is_string())
        return std::nullopt;
    const auto& name = status->get_ref<const std::string&>();
    DeletionState state;
    if (name == "deleted")
        state.status = DeletionStatus::deleted;
    else if (name == "scheduled")
        state.status = DeletionStatus::scheduled;
    else if (name == "kept")
        state.status = DeletionStatus::kept;
    else
        return std::nullopt;
    state.delete_at = date_member(answer, "delete_at");
    if (state.status == DeletionStatus::scheduled && !state.delete_at)
        return std::nullopt;
    return state;
}

std::string deletion_info_json(const DeletionInfo& info) {
    json::JsonWriter w;
    w.begin_object();
    w.key("email").string(info.email);
    w.key("can_wait").boolean(info.can_wait);
    w.key("wait_until");
    write_date(w, info.wait_until);
    w.key("scheduled");
    write_date(w, info.scheduled);
    w.end_object();
    return w.take();
}

std::string deletion_state_json(const DeletionState& state) {
    json::JsonWriter w;
    w.begin_object();
    w.key("status");
    records::serialize_DeletionStatus(state.status, w);
    w.key("delete_at");
    write_date(w, state.delete_at);
    w.end_object();
    return w.take();
}

CommandError map_deletion_error(std::uint16_t status, const nlohmann::json& body) {
    if (status == 401)
        return not_signed_in();
    std::string code;
    bool pending = false;
    if (body.is_object()) {
        if (const auto e = body.find("error"); e != body.end() && e->is_string())
            code = e->get<std::string>();
        if (const auto p = body.find("pending"); p != body.end() && p->is_boolean())
            pending = p->get<bool>();
    }
    if (code == "when")
        return invalid_request_error_with_reason(ErrorReason::no_paid_time,
                                                 "No paid time is left to wait for");
    if (code == "fresh")
        return invalid_request_error_with_reason(ErrorReason::fresh_sign_in,
                                                 "The sign-in is too old to delete the account");
    if (code == "review")
        return invalid_request_error_with_reason(ErrorReason::review_account,
                                                 "The review account is not deleted");
    if (code == "session")
        return not_signed_in();
    if (code == "payments")
        return pending ? command_error_with_reason(
                             ErrorCode::network, ErrorReason::payment_pending,
                             "A payment is still being processed; nothing was deleted")
                       : command_error_with_reason(
                             ErrorCode::network, ErrorReason::payments_not_stopped,
                             "Payments could not be stopped; nothing was deleted");
    return command_error_with_reason(ErrorCode::network, ErrorReason::service_failed,
                                     "billing answered " + std::to_string(status));
}

bool deletion_sent_recently(const AccountRecord& record, std::string_view email, TimePoint now) {
    if (!record.deletion_sent)
        return false;
    const auto& note = *record.deletion_sent;
    if (!(now - note.at < k_deletion_note_life))
        return false;
    if (record.session && record.session->email != note.email)
        return false;
    return email == note.email;
}

asio::awaitable<AccountResult<std::string>> send_account_code(shell::AppHandle app) {
    auto email_or_error = co_await send_code_to_signed_in_email(std::move(app));
    if (!email_or_error)
        co_return std::unexpected(std::move(email_or_error).error());
    auto email = std::move(*email_or_error);
    std::string out;
    json::write_json_string_value(out, email);
    co_return out;
}

asio::awaitable<AccountResult<std::string>> get_account_deletion(shell::AppHandle app,
                                                                 std::optional<std::string> code) {
    auto session_or_error = co_await deletion_session(app, std::move(code));
    if (!session_or_error)
        co_return std::unexpected(std::move(session_or_error).error());
    auto session = std::move(*session_or_error);
    nlohmann::json request = action("delete_info");
    auto answer = co_await call_deletion_function(app, session.token, std::move(request));
    if (!answer) {
        CommandError error = std::move(answer).error();
        CommandError gone = co_await session_gone_after_deletion(app, session.email, std::move(error));
        co_return std::unexpected(std::move(gone));
    }
    const auto info = read_deletion_info(*answer);
    if (!info)
        co_return std::unexpected(unreadable_answer("delete_info"));
    co_await note_deletion_sent(app, std::nullopt);
    auto done_16 = co_await set_scheduled_deletion(app, session.email, info->scheduled);
    if (!done_16)
        co_return std::unexpected(std::move(done_16).error());
    co_return deletion_info_json(*info);
}

asio::awaitable<AccountResult<std::string>> keep_account(shell::AppHandle app,
                                                         std::optional<std::string> code) {
    auto session_or_error = co_await deletion_session(app, std::move(code));
    if (!session_or_error)
        co_return std::unexpected(std::move(session_or_error).error());
    auto session = std::move(*session_or_error);
    nlohmann::json request = action("delete_cancel");
    auto answer_or_error = co_await call_deletion_function(app, session.token, std::move(request));
    if (!answer_or_error)
        co_return std::unexpected(std::move(answer_or_error).error());
    auto answer = std::move(*answer_or_error);
    const auto state = read_deletion_state(answer);
    if (!state || state->status != DeletionStatus::kept)
        co_return std::unexpected(unreadable_answer("delete_cancel"));
    auto done_19 = co_await set_scheduled_deletion(app, session.email, std::nullopt);
    if (!done_19)
        co_return std::unexpected(std::move(done_19).error());
    co_return deletion_state_json(DeletionState{DeletionStatus::kept, state->delete_at});
}

asio::awaitable<AccountResult<std::string>> delete_account(shell::AppHandle app,
                                                           records::DeleteWhen when) {
    auto session_or_error = co_await deletion_session(app, std::nullopt);
    if (!session_or_error)
        co_return std::unexpected(std::move(session_or_error).error());
    auto session = std::move(*session_or_error);
    auto sent_before_or_error = co_await sent_recently(app, session.email);
    if (!sent_before_or_error)
        co_return std::unexpected(std::move(sent_before_or_error).error());
    const bool sent_before = std::move(*sent_before_or_error);
    co_await note_deletion_sent(app, session.email);
    nlohmann::json request = action("delete_account");
    request["when"] = records::delete_when_name(when);
    auto answer = co_await call_deletion_function(app, session.token, std::move(request));
    if (!answer) {
        CommandError e = std::move(answer).error();
        if (e.detail == ErrorReason::signed_out && sent_before)
            co_return std::unexpected(
                deletion_unknown("The session no longer works after a deletion was sent"));
        static constexpr ErrorReason k_clear_refusals[] = {
            ErrorReason::no_connection,        ErrorReason::signed_out,
            ErrorReason::fresh_sign_in,        ErrorReason::review_account,
            ErrorReason::no_paid_time,         ErrorReason::payments_not_stopped,
            ErrorReason::payment_pending,
        };
        if (e.detail && std::ranges::find(k_clear_refusals, *e.detail) != std::end(k_clear_refusals)) {
            co_await note_deletion_sent(app, std::nullopt);
            co_return std::unexpected(std::move(e));
        }
        co_return std::unexpected(deletion_unknown("The deletion's answer did not come: " + e.message));
    }
    const auto state = read_deletion_state(*answer);
    if (!state || state->status == DeletionStatus::kept)
        co_return std::unexpected(deletion_unknown("The deletion's answer did not come: " +
                                                   unreadable_answer("delete_account").message));
    if (state->status == DeletionStatus::scheduled) {
        co_await note_deletion_sent(app, std::nullopt);
        auto done_22 = co_await set_scheduled_deletion(app, session.email, state->delete_at);
        if (!done_22)
            co_return std::unexpected(std::move(done_22).error());
        co_return deletion_state_json(DeletionState{DeletionStatus::scheduled, state->delete_at});
    }
    // Deleted.
    const auto account = account_state_of(app);
    if (!account)
        co_return std::unexpected(internal_error("the account state is not set up"));
    {
        auto held = co_await account->async_account_lock().lock();
        bool was_signed_in = false;
        std::function<void(AccountRecord&)> change5 = [&](AccountRecord& record) {
            if (record.session && record.session->email == session.email) {
                was_signed_in = true;
                reset_account_record(record);
            }
        };
        auto forgot = co_await update_account_state(app, std::move(change5));
        if (!forgot)
            write_line_to_stderr("The deleted account could not be forgotten here: " +
                                 forgot.error().message);
        if (was_signed_in) {
            if (forgot)
                account->tell_session_ended(app);
            if (auto off = co_await disable_sync_for_account(app); !off)
                write_line_to_stderr("Sync could not be turned off after the account was deleted: " +
                                     off.error().message);
        }
    }
    co_return deletion_state_json(DeletionState{DeletionStatus::deleted, std::nullopt});
}

asio::awaitable<AccountResult<std::string>> check_account_deletion(shell::AppHandle app) {
    const auto now = account_now();
    auto record_or_error = co_await read_account_state(app);
    if (!record_or_error)
        co_return std::unexpected(std::move(record_or_error).error());
    auto record = std::move(*record_or_error);
    std::optional<std::string> noted;
    if (record.deletion_sent && now - record.deletion_sent->at < k_deletion_note_life &&
        (!record.session || record.session->email == record.deletion_sent->email))
        noted = record.deletion_sent->email;
    std::optional<std::string> address =
        record.session ? std::optional<std::string>(record.session->email) : noted;
    if (!address)
        co_return std::unexpected(not_signed_in());

    bool retried = false;
    bool signed_out_now = false;
    for (;;) {
        auto current_or_error = co_await read_account_state(app);
        if (!current_or_error)
            co_return std::unexpected(std::move(current_or_error).error());
        auto current = std::move(*current_or_error);
        if (!current.session) {
            signed_out_now = true;
            break;
        }
        auto token_or_error = co_await refresh_account_session(app, retried);
        if (!token_or_error)
            co_return std::unexpected(std::move(token_or_error).error());
        auto token = std::move(*token_or_error);
        if (!token) {
            signed_out_now = true;
            break;
        }
        auto email_or_error = co_await signed_in_email(app);
        if (!email_or_error)
            co_return std::unexpected(std::move(email_or_error).error());
        auto email = std::move(*email_or_error);
        if (!email || *email != *address)
            co_return std::unexpected(not_signed_in());
        nlohmann::json request = action("delete_info");
        auto answer_or_error = co_await call_account_function(app, std::move(request), std::move(*token));
        if (!answer_or_error)
            co_return std::unexpected(std::move(answer_or_error).error());
        auto answer = std::move(*answer_or_error);
        if (answer.status == 401) {
            if (!retried) {
                retried = true;
                continue;
            }
            co_return std::unexpected(deletion_unknown("The session was refused after a refresh"));
        }
        if (answer.status < 200 || answer.status > 299) {
            CommandError e = map_deletion_error(answer.status, answer.body);
            if (e.detail == ErrorReason::fresh_sign_in || e.detail == ErrorReason::review_account) {
                co_await note_deletion_sent(app, std::nullopt);
                co_return deletion_state_json(DeletionState{DeletionStatus::active, std::nullopt});
            }
            co_return std::unexpected(std::move(e));
        }
        const auto info = read_deletion_info(answer.body);
        if (!info)
            co_return std::unexpected(unreadable_answer("delete_info"));
        co_await note_deletion_sent(app, std::nullopt);
        auto done_28 = co_await set_scheduled_deletion(app, *address, info->scheduled);
        if (!done_28)
            co_return std::unexpected(std::move(done_28).error());
        if (info->scheduled)
            co_return deletion_state_json(DeletionState{DeletionStatus::scheduled, info->scheduled});
        co_return deletion_state_json(DeletionState{DeletionStatus::active, std::nullopt});
    }
    if (signed_out_now) {
        auto recent_or_error = co_await sent_recently(app, *address);
        if (!recent_or_error)
            co_return std::unexpected(std::move(recent_or_error).error());
        const bool recent = std::move(*recent_or_error);
        if (recent) {
            auto forgot_or_error = co_await forget_account(app, *address, true);
            if (!forgot_or_error)
                co_return std::unexpected(std::move(forgot_or_error).error());
            const bool forgot = std::move(*forgot_or_error);
            if (forgot) {
                if (const auto account = account_state_of(app))
                    account->tell_session_ended(app);
            }
            co_return deletion_state_json(DeletionState{DeletionStatus::signed_out, std::nullopt});
        }
    }
    co_return std::unexpected(not_signed_in());
}

}  // namespace nt::account
