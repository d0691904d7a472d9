#include "account/session.hpp"

#include <cstdio>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/client.hpp"
#include "core/json_write.hpp"
#include "core/runtime_asio.hpp"
#include "core/state_file.hpp"
#include "core/time.hpp"

#ifndef NT_ACCOUNT_SERVICE_HOST
#define NT_ACCOUNT_SERVICE_HOST ""
#endif
#ifndef NT_ACCOUNT_PUBLISHABLE_KEY
#define NT_ACCOUNT_PUBLISHABLE_KEY ""
#endif
#ifndef NT_APP_VERSION
#define NT_APP_VERSION "0.0.0"
#endif

namespace nt::account {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::mutex g_clock_mutex;
std::function<std::int64_t()> g_clock;

const json::RecordReader<Session>& session_reader() {
    static const json::RecordReader<Session> reader{
        "Session",
        {
            json::field("access_token", &Session::access_token),
            json::field("refresh_token", &Session::refresh_token),
            json::field("expires_at", &Session::expires_at),
            json::field("email", &Session::email),
        }};
    return reader;
}

const json::RecordReader<AccountRecord>& account_record_reader() {
    static const json::RecordReader<AccountRecord> reader{
        "AccountRecord",
        {
            json::optional_field("session", &AccountRecord::session,
                                 [](const nlohmann::json& v) { return session_reader()(v); }),
            json::optional_field("deletion_sent", &AccountRecord::deletion_sent,
                                 &records::deserialize_SentDeletion_from_value),
            json::optional_field("delete_at", &AccountRecord::delete_at, &json::read_datetime_utc),
        }};
    return reader;
}

void write_line_to_stderr(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Bytes that are not UTF-8 were read all the same: they just do not parse.
bool read_but_unparsable(std::error_code ec) {
    return ec == std::errc::illegal_byte_sequence;
}

struct FileRead {
    AccountRecord record;
    // Set when the file could not be read at all, or its tokens cannot be opened yet.
    std::optional<std::string> failure;
};

// The tokens opened; a session whose tokens cannot be opened at all is dropped, and one
// whose key store did not answer makes the whole read fail for now.
FileRead open_record(AccountRecord stored, TokenSealer* sealer) {
    FileRead out;
    if (stored.session && sealer != nullptr) {
        auto access = sealer->open(stored.session->access_token);
        auto refresh = access ? sealer->open(stored.session->refresh_token)
                              : std::expected<std::string, TokenSealer::OpenFailure>(
                                    std::unexpected(access.error()));
        if (!access || !refresh) {
            const auto& failure = !access ? access.error() : refresh.error();
            if (failure.unreachable) {
                out.failure = failure.message;
                return out;
            }
            stored.session.reset();
        } else {
            stored.session->access_token = std::move(*access);
            stored.session->refresh_token = std::move(*refresh);
        }
    }
    out.record = std::move(stored);
    return out;
}

FileRead read_account_file(const fs::path& path, TokenSealer* sealer) {
    FileRead out;
    auto text = read_text_if_present(path);
    if (!text) {
        if (read_but_unparsable(text.error()))
            return out;
        out.failure = text.error().message();
        return out;
    }
    if (!*text)
        return out;
    auto stored = deserialize_account_file(**text);
    if (!stored)
        return out;
    return open_record(std::move(*stored), sealer);
}

}  // namespace

// ---- Settings and the clock ----------------------------------------------------------------

AccountService account_service_from_build() {
    AccountService service;
    service.base_address = NT_ACCOUNT_SERVICE_HOST;
    while (!service.base_address.empty() && service.base_address.back() == '/')
        service.base_address.pop_back();
    service.publishable_key = NT_ACCOUNT_PUBLISHABLE_KEY;
    service.app_version = NT_APP_VERSION;
    return service;
}

std::int64_t account_now_seconds() {
    {
        std::lock_guard hold(g_clock_mutex);
        if (g_clock)
            return g_clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::system_clock::time_point account_now() {
    {
        std::lock_guard hold(g_clock_mutex);
        if (g_clock)
            return std::chrono::system_clock::time_point(std::chrono::seconds(g_clock()));
    }
    return std::chrono::system_clock::now();
}

void set_account_clock_for_tests(std::function<std::int64_t()> clock) {
    std::lock_guard hold(g_clock_mutex);
    g_clock = std::move(clock);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    return out;
}

bool session_is_fresh(const Session& session, std::int64_t now) {
    return now < saturating_sub(session.expires_at, 60);
}

// ---- The file --------------------------------------------------------------------------------

namespace {

// account.json's text with the session's tokens stored as the texts given (sealed or plain).
std::string account_file_text(const AccountRecord& record, std::string_view access_text,
                              std::string_view refresh_text) {
    json::JsonWriter w(json::Layout::pretty);
    w.reserve(256 + access_text.size() + refresh_text.size());
    w.begin_object();
    w.key("session");
    if (record.session) {
        w.begin_object();
        w.key("access_token").string(access_text);
        w.key("refresh_token").string(refresh_text);
        w.key("expires_at").integer(record.session->expires_at);
        w.key("email").string(record.session->email);
        w.end_object();
    } else {
        w.null();
    }
    w.key("delete_at");
    if (record.delete_at)
        w.string(format_datetime_utc(*record.delete_at));
    else
        w.null();
    w.key("deletion_sent");
    if (record.deletion_sent)
        records::serialize_SentDeletion(*record.deletion_sent, w);
    else
        w.null();
    w.end_object();
    std::string text = w.take();
    text += '\n';
    return text;
}

}  // namespace

std::string serialize_account_file(const AccountRecord& record) {
    if (!record.session)
        return account_file_text(record, {}, {});
    return account_file_text(record, record.session->access_token, record.session->refresh_token);
}

json::ReadResult<AccountRecord> deserialize_account_file(std::string_view text) {
    return json::read_json_text(text, account_record_reader());
}

json::ReadResult<Session> deserialize_session_from_value(const nlohmann::json& value) {
    return session_reader()(value);
}

fs::path account_file_path(const fs::path& library_db_path) {
    const fs::path folder = library_db_path.parent_path();
    return folder.empty() ? fs::path("account.json") : folder / "account.json";
}

// ---- The state -------------------------------------------------------------------------------

AccountState::AccountState(fs::path path, AccountService service, AccountRecord record,
                           bool reread, std::shared_ptr<TokenSealer> sealer)
    : path_(std::move(path)),
      service_(std::move(service)),
      sealer_(std::move(sealer)),
      record_(std::move(record)),
      reread_(reread) {}

AccountRecord AccountState::snapshot() const {
    std::lock_guard hold(snapshot_mutex_);
    return record_;
}

void AccountState::keep(AccountRecord record) {
    std::lock_guard hold(snapshot_mutex_);
    record_ = std::move(record);
}

void AccountState::set_disable_sync(DisableSync disable) {
    std::lock_guard hold(hooks_mutex_);
    disable_sync_ = std::move(disable);
}

AccountResult<void> AccountState::disable_sync(const shell::AppHandle& app) const {
    DisableSync disable;
    {
        std::lock_guard hold(hooks_mutex_);
        disable = disable_sync_;
    }
    return disable ? disable(app) : AccountResult<void>{};
}

void AccountState::add_session_ended_listener(SessionEndedListener listener) {
    std::lock_guard hold(hooks_mutex_);
    listeners_.push_back(std::move(listener));
}

void AccountState::tell_session_ended(const shell::AppHandle& app) const {
    std::vector<SessionEndedListener> listeners;
    {
        std::lock_guard hold(hooks_mutex_);
        listeners = listeners_;
    }
    for (const auto& listener : listeners) {
        try {
            listener(app);
        } catch (const std::exception& e) {
            write_line_to_stderr(std::string("The end of the session could not be passed on: ") +
                                 e.what());
        }
    }
}

std::expected<void, std::string> AccountState::reread_locked() {
    auto read = read_account_file(path_, sealer_.get());
    if (read.failure)
        return std::unexpected(std::move(*read.failure));
    keep(std::move(read.record));
    reread_.store(false);
    return {};
}

AccountRecord AccountState::reread_on_pool() {
    std::lock_guard hold(file_mutex_);
    if (reread_.load())
        static_cast<void>(reread_locked());
    return snapshot();
}

AccountResult<void> AccountState::change_on_pool(
    const std::function<void(AccountRecord&)>& change) {
    std::lock_guard hold(file_mutex_);
    if (reread_.load()) {
        if (auto again = reread_locked(); !again)
            return std::unexpected(internal_error(std::move(again).error()));
    }
    AccountRecord copy = snapshot();
    change(copy);
    std::string bytes;
    if (copy.session && sealer_) {
        auto access = sealer_->seal(copy.session->access_token);
        auto refresh = access && *access ? sealer_->seal(copy.session->refresh_token)
                                         : std::expected<std::optional<std::string>, std::string>();
        // Sealed both or neither: a key store that fails half-way leaves both plain, in a
        // file only the owner can read.
        if (access && *access && refresh && *refresh)
            bytes = account_file_text(copy, **access, **refresh);
    }
    if (bytes.empty())
        bytes = serialize_account_file(copy);
    if (auto written = write_json_file(path_, bytes, WriteMode::durable, FileAccess::secret);
        !written)
        return std::unexpected(internal_error(written.error().message()));
    keep(std::move(copy));
    return {};
}

std::shared_ptr<AccountState> load_account_at_start(shell::StateRegistry& states,
                                                    const fs::path& library_db_path,
                                                    AccountService service,
                                                    std::shared_ptr<TokenSealer> sealer) {
    const fs::path path = account_file_path(library_db_path);
    FileRead read = read_account_file(path, sealer.get());
    bool reread = false;
    if (read.failure) {
        write_line_to_stderr("Noral Tac: the account can't be read yet, it is read again before use: " +
                             *read.failure);
        read.record = {};
        reread = true;
    }
    auto state = std::make_shared<AccountState>(path, std::move(service), std::move(read.record),
                                                reread, std::move(sealer));
    states.manage(state);
    return state;
}

// ---- Using the state ---------------------------------------------------------------------

std::shared_ptr<AccountState> account_state_of(const shell::AppHandle& app) {
    return app.states().get<AccountState>();
}

namespace {

CommandError no_account_state() {
    return internal_error("the account state is not set up");
}

template <typename F>
asio::awaitable<TaskResult<std::invoke_result_t<F&>>> on_pool(const shell::AppHandle& app, F fn) {
    BlockingPool* pool = app.services().blocking_pool();
    if (pool == nullptr) {
        // A host without a pool (some tests) does the file work where it stands.
        co_return nt::detail::invoke_as_task(fn);
    }
    co_return co_await run_blocking(*pool, std::move(fn));
}

}  // namespace

asio::awaitable<AccountResult<AccountRecord>> read_account_state(shell::AppHandle app) {
    const auto state = account_state_of(app);
    if (!state)
        co_return std::unexpected(no_account_state());
    if (!state->needs_reread())
        co_return state->snapshot();
    auto job6 = [state] { return state->reread_on_pool(); };
    auto read = co_await on_pool(app, std::move(job6));
    if (!read)
        co_return std::unexpected(internal_error(read.error().message));
    co_return std::move(*read);
}

asio::awaitable<AccountResult<std::optional<std::string>>> signed_in_email(shell::AppHandle app) {
    auto record_or_error = co_await read_account_state(app);
    if (!record_or_error)
        co_return std::unexpected(std::move(record_or_error).error());
    auto record = std::move(*record_or_error);
    if (!record.session)
        co_return std::optional<std::string>();
    co_return std::optional<std::string>(record.session->email);
}

std::string account_info_json(const AccountRecord& record) {
    json::JsonWriter w;
    w.begin_object();
    w.key("email").optional_string(record.session ? std::optional(record.session->email)
                                                  : std::nullopt);
    w.key("pending_deletion")
        .optional_string(record.deletion_sent ? std::optional(record.deletion_sent->email)
                                              : std::nullopt);
    w.end_object();
    return w.take();
}

asio::awaitable<AccountResult<void>> update_account_state(
    shell::AppHandle app, std::function<void(AccountRecord&)> change) {
    const auto state = account_state_of(app);
    if (!state)
        co_return std::unexpected(no_account_state());
    const std::string before = account_info_json(state->snapshot());
    auto job7 = [state, change = std::move(change)] { return state->change_on_pool(change); };
    auto done = co_await on_pool(
        app, std::move(job7));
    if (!done)
        co_return std::unexpected(internal_error(done.error().message));
    if (*done) {
        std::string after = account_info_json(state->snapshot());
        if (after != before)
            app.emit(k_account_changed_event, after);
    }
    co_return std::move(*done);
}

void reset_account_record(AccountRecord& record) {
    record = AccountRecord{};
}

asio::awaitable<AccountResult<std::optional<std::string>>> refresh_account_session(
    shell::AppHandle app, bool force) {
    using Token = std::optional<std::string>;
    const auto state = account_state_of(app);
    if (!state)
        co_return std::unexpected(no_account_state());
    auto held = co_await state->refresh_lock().lock();
    auto record_or_error = co_await read_account_state(app);
    if (!record_or_error)
        co_return std::unexpected(std::move(record_or_error).error());
    auto record = std::move(*record_or_error);
    if (!record.session)
        co_return Token();
    if (!force && session_is_fresh(*record.session, account_now_seconds()))
        co_return Token(record.session->access_token);

    const std::string sent = record.session->refresh_token;
    auto answer_or_error = co_await send_refresh_request(app, sent);
    if (!answer_or_error)
        co_return std::unexpected(std::move(answer_or_error).error());
    auto answer = std::move(*answer_or_error);
    if (answer.status >= 200 && answer.status <= 299) {
        auto renewed = parse_token_answer(answer.body, account_now_seconds());
        if (!renewed)
            co_return std::unexpected(service_answered_error("auth refresh", answer.status));
        // Someone signed out or in meanwhile: that newer state stands, and the caller gets
        // the token of whatever session is stored now.
        Token now_stored;
        std::function<void(AccountRecord&)> change8 = [&](AccountRecord& r) {
            if (r.session && r.session->refresh_token == sent)
                r.session = *renewed;
            if (r.session)
                now_stored = r.session->access_token;
        };
        auto done_34 = co_await update_account_state(app, std::move(change8));
        if (!done_34)
            co_return std::unexpected(std::move(done_34).error());
        co_return now_stored;
    }
    if (answer.status >= 400 && answer.status <= 499 && answer.status != 408 &&
        answer.status != 429) {
        bool removed = false;
        Token now_stored;
        std::function<void(AccountRecord&)> change9 = [&](AccountRecord& r) {
            if (r.session && r.session->refresh_token == sent) {
                r.session.reset();
                removed = true;
            }
            if (r.session)
                now_stored = r.session->access_token;
        };
        auto done_35 = co_await update_account_state(app, std::move(change9));
        if (!done_35)
            co_return std::unexpected(std::move(done_35).error());
        if (removed)
            state->tell_session_ended(app);
        co_return now_stored;
    }
    co_return std::unexpected(service_answered_error("auth refresh", answer.status));
}

asio::awaitable<AccountResult<void>> disable_sync_for_account(shell::AppHandle app) {
    const auto state = account_state_of(app);
    if (!state)
        co_return std::unexpected(no_account_state());
    auto job10 = [state, app] { return state->disable_sync(app); };
    auto done = co_await on_pool(app, std::move(job10));
    if (!done)
        co_return std::unexpected(internal_error(done.error().message));
    co_return std::move(*done);
}

asio::awaitable<AccountResult<std::optional<std::string>>> sync_account_session(
    shell::AppHandle app, bool force) {
    co_return co_await refresh_account_session(std::move(app), force);
}

}  // namespace nt::account
