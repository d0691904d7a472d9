#pragma once

// The person's account session for the whole run: the tokens of the last sign-in, kept in
// account.json beside the library and renewed before they run out. Signed in means that a
// session is stored.
//
// Locks, in the order they are taken: the refresh lock (one renewal at a time) and the
// asynchronous account lock (sign-out and account deletion around their reset) come before
// the account lock, a plain mutex held on the blocking pool for one read or one whole change
// of the file, never across a request. Readers on the runtime take a copy of the last saved
// record without waiting for a change in progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/async_mutex.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "records/account_records.hpp"
#include "shell/app_handle.hpp"
#include "shell/state_registry.hpp"

namespace nt::account {

template <typename T>
using AccountResult = std::expected<T, CommandError>;

struct Session {
    std::string access_token;
    std::string refresh_token;
    // Unix seconds, UTC.
    std::int64_t expires_at = 0;
    std::string email;

    friend bool operator==(const Session&, const Session&) = default;
};

// What account.json holds.
struct AccountRecord {
    std::optional<Session> session;
    std::optional<records::SentDeletion> deletion_sent;
    std::optional<std::chrono::system_clock::time_point> delete_at;

    friend bool operator==(const AccountRecord&, const AccountRecord&) = default;
};

// How long a request to the account service may take to connect, and in all.
inline constexpr std::chrono::milliseconds k_account_connect_timeout{5'000};
inline constexpr std::chrono::milliseconds k_account_total_timeout{15'000};

// The account service the build talks to: its https origin (no slash at the end), its
// publishable key, and for test runs a CA bundle to trust instead of the system's and
// shorter time-outs.
struct AccountService {
    std::string base_address;
    std::string publishable_key;
    std::optional<std::string> ca_file;
    std::string app_version;
    std::chrono::milliseconds connect_timeout = k_account_connect_timeout;
    std::chrono::milliseconds total_timeout = k_account_total_timeout;
};

// The build's own settings.
AccountService account_service_from_build();

// How sync is turned off after this computer's account was deleted; the sync service fills
// it in at set-up.
using DisableSync = std::function<AccountResult<void>(const shell::AppHandle& app)>;

// Told on the runtime once a reset to signed out was saved (sign-out, a refused renewal,
// a deleted account forgotten), so that whatever acts for the account stops doing so.
using SessionEndedListener = std::function<void(const shell::AppHandle& app)>;

// Seals tokens before they are written and opens them after they are read: a per-user key
// kept in the desktop's keyring, or in an owner-only file where a keyring is there but does
// not take it. Installed by the program; without it, or without any keyring, tokens are
// written plain into a file only the owner can read.
struct TokenSealer {
    virtual ~TokenSealer() = default;
    // The text to store for a token; nothing means the token is stored plain.
    virtual std::expected<std::optional<std::string>, std::string> seal(std::string_view token) = 0;
    // The token of a stored text, which is plain unless it carries the sealed form's mark;
    // an error when the text is sealed and the key is not there to open it. `unreachable`
    // is set when the store did not answer (the key may come back), not when it answered
    // without the key.
    struct OpenFailure {
        std::string message;
        bool unreachable = false;
    };
    virtual std::expected<std::string, OpenFailure> open(std::string_view stored) = 0;
};

class AccountState {
  public:
    AccountState(std::filesystem::path path, AccountService service, AccountRecord record,
                 bool reread, std::shared_ptr<TokenSealer> sealer);

    const std::filesystem::path& path() const { return path_; }
    const AccountService& service() const { return service_; }

    // The last saved record (or, when account.json could not be read, the empty one).
    AccountRecord snapshot() const;
    bool needs_reread() const { return reread_.load(); }

    AsyncMutex& refresh_lock() { return refresh_lock_; }
    AsyncMutex& async_account_lock() { return async_account_lock_; }

    void set_disable_sync(DisableSync disable);
    AccountResult<void> disable_sync(const shell::AppHandle& app) const;
    void add_session_ended_listener(SessionEndedListener listener);
    void tell_session_ended(const shell::AppHandle& app) const;

    // On the blocking pool, under the account lock: reads the file again when it could not
    // be read before (the error when it still cannot), then applies change to a copy, writes
    // it and keeps it only once written.
    AccountResult<void> change_on_pool(const std::function<void(AccountRecord&)>& change);
    // On the blocking pool: the re-read that a reader needs while the flag is set.
    AccountRecord reread_on_pool();

  private:
    std::expected<void, std::string> reread_locked();
    void keep(AccountRecord record);

    const std::filesystem::path path_;
    const AccountService service_;
    std::shared_ptr<TokenSealer> sealer_;
    // The account lock.
    std::mutex file_mutex_;
    mutable std::mutex snapshot_mutex_;
    AccountRecord record_;
    std::atomic<bool> reread_;
    AsyncMutex refresh_lock_;
    AsyncMutex async_account_lock_;
    mutable std::mutex hooks_mutex_;
    DisableSync disable_sync_;
    std::vector<SessionEndedListener> listeners_;
};

// ---- The file ----------------------------------------------------------------------------

// account.json's text as written: pretty, two-space indentation, members session, delete_at,
// deletion_sent. The token texts are given already as they are to be stored.
std::string serialize_account_file(const AccountRecord& record);
// The record as stored (token texts as they stand in the file), or the reader's refusal.
json::ReadResult<AccountRecord> deserialize_account_file(std::string_view text);
// A session as its own JSON form, members in the order access_token, refresh_token,
// expires_at, email; the reader also takes the array of the four values.
json::ReadResult<Session> deserialize_session_from_value(const nlohmann::json& value);

// Where account.json lives: beside the library file.
std::filesystem::path account_file_path(const std::filesystem::path& library_db_path);

// Reads account.json and registers the AccountState; never fails. A file that cannot be read
// at all leaves a line on standard error and the re-read flag set.
std::shared_ptr<AccountState> load_account_at_start(shell::StateRegistry& states,
                                                    const std::filesystem::path& library_db_path,
                                                    AccountService service,
                                                    std::shared_ptr<TokenSealer> sealer);

// Where the sealer keeps its keys: the desktop's keyring, and an owner-only file beside
// account.json for when no keyring takes a key. Each place is asked without unlocking
// anything (no prompt while the account lock is held).
struct SealingKeyStore {
    virtual ~SealingKeyStore() = default;
    struct Found {
        enum class Place : std::uint8_t {
            // Looked into: key_text is the key, or nothing when none is kept there.
            open,
            // Not on this computer (no session bus): it keeps nothing.
            none,
            // It may hold a key it cannot show now (locked, silent, failing): ask again later.
            unavailable,
        };
        std::optional<std::string> key_text;
        Place place = Place::open;
        std::string reason;
    };
    virtual Found keyring_key() = 0;
    virtual std::expected<void, std::string> store_in_keyring(std::string_view key_text) = 0;
    virtual Found file_key() = 0;
    virtual std::expected<void, std::string> store_in_file(std::string_view key_text) = 0;
};

// How long a write that found the keyring unable to give or take the key leaves it alone:
// its tokens and those of the writes meanwhile are sealed under the file's key (plain when
// there is no keyring and the file holds no key), and the keyring is asked again at the
// first write after it.
inline constexpr std::chrono::seconds k_sealing_key_retry{60};

// The sealer over a key store; clock is the monotonic time the retry waits on.
std::shared_ptr<TokenSealer> make_token_sealer(
    std::shared_ptr<SealingKeyStore> store,
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now);

// The sealer over the desktop's secret store (src/platform/secrets).
std::shared_ptr<TokenSealer> make_secret_store_sealer(std::filesystem::path data_folder);

// ---- Using the state ---------------------------------------------------------------------

std::shared_ptr<AccountState> account_state_of(const shell::AppHandle& app);

// A copy of the record; re-reads the file on the blocking pool while the flag is set.
boost::asio::awaitable<AccountResult<AccountRecord>> read_account_state(shell::AppHandle app);

boost::asio::awaitable<AccountResult<std::optional<std::string>>> signed_in_email(
    shell::AppHandle app);

// What the page is told of the account: {email, pending_deletion}, each text or null; no
// token.
std::string account_info_json(const AccountRecord& record);

// The event that carries account_info_json whenever the signed-in e-mail or the pending
// deletion changes (sign-in, sign-out, deletion, a session that ended).
inline constexpr std::string_view k_account_changed_event = "account-changed";

// One change, saved; the file work runs on the blocking pool. Tells the page through
// k_account_changed_event when what it shows of the account changed.
boost::asio::awaitable<AccountResult<void>> update_account_state(
    shell::AppHandle app, std::function<void(AccountRecord&)> change);

// The change that empties the record: no session, no deletion members.
void reset_account_record(AccountRecord& record);

// The access token of the stored session, renewed first when it runs out within 60 seconds
// or when forced; nothing when signed out.
boost::asio::awaitable<AccountResult<std::optional<std::string>>> refresh_account_session(
    shell::AppHandle app, bool force);

// Turns sync off through the sync service's hook, on the blocking pool.
boost::asio::awaitable<AccountResult<void>> disable_sync_for_account(shell::AppHandle app);

// The token the sync service connects with, as refresh_account_session gives it.
boost::asio::awaitable<AccountResult<std::optional<std::string>>> sync_account_session(
    shell::AppHandle app, bool force);

// Current UTC time in whole Unix seconds; tests may set another clock.
std::int64_t account_now_seconds();
// The same as a time point (whole seconds only under a test clock).
std::chrono::system_clock::time_point account_now();
void set_account_clock_for_tests(std::function<std::int64_t()> clock);

// a + b and a - b held at the ends of the 64-bit range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// Whether the stored token is still good for another minute at `now`.
bool session_is_fresh(const Session& session, std::int64_t now);

}  // namespace nt::account
