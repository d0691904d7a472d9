/*
 * Gives a sync session its access to the library database and keeps the library key in a protected
 * file outside it. The session's calls go through guarded, which takes the library lock, checks
 * that the connection still belongs to the expected replica and settles an owed log checkpoint.
 * Loading and saving the state join the database rows with the key file: the key goes to the file
 * first and only then leaves the database. The free functions below make a library ready for sync,
 * read its own change counter and find feeds that are gone.
 */
#include "sync_service/library_env.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/state_file.hpp"
#include "records/base64.hpp"
#include "shell/library_writes.hpp"
#include "sync/baseline.hpp"
#include "sync/capture_functions.hpp"
#include "sync/store.hpp"
#include "store/sync_batch.hpp"
#include "sync_service/files.hpp"
#include "sync_service/log.hpp"
#include "sync_service/state.hpp"

namespace nt::sync_service {

namespace fs = std::filesystem;
using sync::SyncResult;
using sync::SyncStoreError;

namespace {

constexpr std::string_view k_key_file_prefix = "the library key file: ";

// Each key file failure reaches the session as damaged, even a secret store that is only locked
// for now; the text after the prefix tells them apart.
std::unexpected<SyncStoreError> key_file_error(std::string_view text) {
    return std::unexpected(SyncStoreError::damaged(std::string(k_key_file_prefix) + std::string(text)));
}

void wipe(std::string& bytes) { sodium_memzero(bytes.data(), bytes.size()); }

// The key is sealed before the file is touched, so a protection that fails leaves the earlier file
// as it was.
std::expected<void, std::string> write_stored_key(const fs::path& path, std::string_view account_id,
                                                  const sync::LibraryKey& key,
                                                  DataProtection& protection) {
    auto sealed = protection.protect(ProtectedUse::library_key, key.key);
    if (!sealed)
        return std::unexpected(std::move(sealed.error()));
    StoredKey record;
    record.v = 1;
    record.account = std::string(account_id);
    record.epoch = key.epoch;
    record.key = records::encode_base64(*sealed);
    if (auto written = write_json_file(path, serialize_StoredKey(record), WriteMode::durable,
                                       FileAccess::secret);
        !written)
        return std::unexpected(written.error().message());
    return {};
}

// sqlite's own text for a failed statement of the checkpoint, as a database error.
SyncResult<void> as_sync(db::DbResult<void> result) {
    if (!result)
        return sync::sync_db_error(std::move(result).error());
    return {};
}

}  // namespace

// ---- The key file ------------------------------------------------------------------------

OpenedStoredKey::~OpenedStoredKey() { sodium_memzero(key.data(), key.size()); }

// The key is copied straight into `out`, whose destructor clears it. The outcome starts as
// damaged, so each return that sets nothing else reports damage.
void open_stored_key(std::string_view text, DataProtection& protection, OpenedStoredKey& out) {
    using Outcome = OpenedStoredKey::Outcome;
    out.outcome = Outcome::damaged;
    auto raw = records::decode_base64(text);
    if (!raw)
        return;
    // The length alone tells the forms apart: decoded bytes exactly as long as a key are the key
    // itself, and any other length is taken as sealed.
    if (raw->size() == out.key.size()) {
        std::memcpy(out.key.data(), raw->data(), out.key.size());
        wipe(*raw);
        out.outcome = Outcome::key;
        out.plain_form = true;
        return;
    }
    const std::span<const std::uint8_t> sealed(reinterpret_cast<const std::uint8_t*>(raw->data()),
                                               raw->size());
    auto opened = protection.unprotect(ProtectedUse::library_key, sealed);
    wipe(*raw);
    if (!opened) {
        // Unavailable is kept apart because read_key_file sets a damaged file aside, while this
        // one may open at a later try.
        if (opened.error().kind == UnprotectError::Kind::unavailable) {
            out.outcome = Outcome::unavailable;
            out.reason = opened.error().message;
        }
        return;
    }
    // Opened bytes of another length leave the outcome at damaged; the wipe below covers both
    // cases.
    if (opened->size() == out.key.size()) {
        std::memcpy(out.key.data(), opened->data(), out.key.size());
        out.outcome = Outcome::key;
    }
    sodium_memzero(opened->data(), opened->size());
}

// Answers in four ways: an error when the file cannot be read or opened now, an empty result for
// no file or another account's, an empty result with set_aside for damage, or the key.
std::expected<KeyFileRead, std::string> read_key_file(const fs::path& path, std::string_view account_id,
                                                      DataProtection& protection) {
    auto text = read_text_if_present(path);
    KeyFileRead out;
    // A broken encoding is not returned as a read error. It passes on with `stored` empty and ends
    // in the branch that sets the file aside.
    if (!text && text.error() != std::errc::illegal_byte_sequence)
        return std::unexpected(text.error().message());
    std::optional<StoredKey> stored;
    OpenedStoredKey opened;
    if (text) {
        if (!*text)
            return out;  // no file: no key
        if (auto parsed = parse_json_StoredKey(**text))
            stored = std::move(*parsed);
        // The text may carry the key in its plain form, so it is cleared as soon as it has been
        // parsed.
        wipe(**text);
    }
    if (stored) {
        open_stored_key(stored->key, protection, opened);
        // The protection cannot be opened now (the store is locked or silent): a read error,
        // tried again later; only what fails to parse or to authenticate is damage.
        if (opened.outcome == OpenedStoredKey::Outcome::unavailable)
            return std::unexpected("the secret store cannot open the key now: " + opened.reason);
    }
    // Damage of three kinds meets here: text in a broken encoding, text that does not parse, and a
    // key that does not open or has the wrong length.
    if (!stored || opened.outcome != OpenedStoredKey::Outcome::key) {
        std::fputs("Sync's library key file doesn't read; it is set aside and the key asked for again\n",
                   stderr);
        set_aside_damaged(path);
        out.set_aside = true;
        return out;
    }
    sync::LibraryKey key(stored->epoch, opened.key);
    // This comes after the damage check, so an unreadable file is set aside whichever account it
    // names. A file that names no account counts as this account's.
    if (stored->account && *stored->account != account_id)
        return out;  // another account's key: never used, never changed
    if (!stored->account || opened.plain_form) {
        // The account is filled in, and a key kept plain is protected now rather than at a
        // next write that may never come.
        if (auto written = write_key_file(path, account_id, key, protection); !written)
            std::fprintf(stderr, "Sync could not write the account into its key file yet: %s\n",
                         written.error().c_str());
    }
    // Also reached when the rewrite above failed: the key in memory is good, and a file still
    // plain or without an account is rewritten at the next read.
    out.key = std::move(key);
    return out;
}

// With no key given this is a removal, and a careful one: the file goes only if it parses and
// names this account or none. One that cannot be read or parsed stays, and the call still
// succeeds.
std::expected<void, std::string> write_key_file(const fs::path& path, std::string_view account_id,
                                                const std::optional<sync::LibraryKey>& key,
                                                DataProtection& protection) {
    if (key)
        return write_stored_key(path, account_id, *key, protection);
    auto text = read_text_if_present(path);
    if (!text || !*text)
        return {};
    auto stored = parse_json_StoredKey(**text);
    wipe(**text);
    if (!stored || (stored->account && *stored->account != account_id))
        return {};
    std::error_code ec;
    // remove answers false without an error when the file is already gone, which counts as done.
    if (!fs::remove(path, ec) && ec)
        return std::unexpected(ec.message());
    return {};
}

// ---- The environment ------------------------------------------------------------------

LibraryEnvironment::LibraryEnvironment(Parts parts) : parts_(std::move(parts)) {}

// Runs `body` with the library lock held and only on the library this environment was made for.
// Once library_replaced is set, each later call fails with not_turned_on.
template <typename F>
auto LibraryEnvironment::guarded(Access access, F body) -> decltype(body(std::declval<db::Connection&>())) {
    // Checked before the lock to spare a useless wait, and again after it, because the flag may be
    // set while this call waits.
    if (parts_.library_replaced->load())
        return std::unexpected(SyncStoreError::not_turned_on());
    auto connection = access == Access::writes ? shell::lock_library_for_writing(*parts_.library)
                                               : parts_.library->connection.lock();
    if (!connection)
        return std::unexpected(SyncStoreError::damaged("the library lock is poisoned"));
    if (parts_.library_replaced->load())
        return std::unexpected(SyncStoreError::not_turned_on());
    auto replica = sync::read_sync_replica_id(**connection);
    if (!replica)
        return std::unexpected(std::move(replica).error());
    // A missing or different replica id means that another library now lies behind the connection.
    // Raising the flag stops later calls at the first check.
    if (!*replica || **replica != parts_.library_id) {
        parts_.library_replaced->store(true);
        return std::unexpected(SyncStoreError::not_turned_on());
    }
    auto result = body(**connection);
    // Tried even when `body` failed, and its outcome does not alter the result. Inside a
    // transaction the checkpoint cannot run, so the debt waits for a later call.
    if (checkpoint_owed_ && !(**connection).in_transaction()) {
        auto done = checkpoint_library_log(**connection);
        // Still owed when the statement failed or when a reader or writer kept it from finishing.
        checkpoint_owed_ = !done || !*done;
    }
    return result;
}

SyncResult<sync::VersionVector> LibraryEnvironment::load_vector() {
    return guarded(Access::reads, [](db::Connection& c) { return sync::load_sync_vector(c); });
}

SyncResult<sync::DeltaResult> LibraryEnvironment::collect_changes(
    const sync::VersionVector& peer, const std::optional<sync::DeltaResume>& resume,
    std::uint64_t byte_budget, std::uint64_t /*batch_limit*/) {
    // One batch per call, however many the session would take: it packs and sends that
    // batch with the library lock released before it asks for the next, which goes on from
    // the kept key listing. Reading four at once held the lock for up to 60 ms at a time in
    // a first sync, and the window's queries waited behind it.
    return guarded(Access::reads, [&](db::Connection& c) {
        return sync::collect_changes_since_vector(c, peer, resume, byte_budget, 1);
    });
}

SyncResult<sync::ApplyAnswer> LibraryEnvironment::apply_changes(std::vector<sync::Group> groups) {
    // The return type is spelled out because the body returns both an error, through NT_TRY, and a
    // plain ApplyAnswer; both convert to the SyncResult.
    return guarded(Access::writes, [&](db::Connection& c) -> SyncResult<sync::ApplyAnswer> {
        auto outcome = NT_TRY(store::apply_sync_batch_to_library(c, groups));
        sync::ApplyAnswer answer;
        answer.changes.bookmark_ids = std::move(outcome.bookmark_ids);
        // The apply names the feeds it removed; feeds it added are found among all
        // followed feeds when the feeds are reconciled.
        answer.changes.feed_uids = std::move(outcome.removed_feed_uids);
        answer.changes.whole_library = outcome.structure_changed;
        answer.changes.feeds = outcome.feeds_changed;
        answer.held = outcome.unresolved;
        return answer;
    });
}

SyncResult<void> LibraryEnvironment::merge_vector(const sync::VersionVector& entries) {
    return guarded(Access::writes, [&](db::Connection& c) { return sync::merge_into_sync_vector(c, entries); });
}

// Takes the writing lock although it loads: a key still in the database is moved to the file, and
// its rows are then deleted.
SyncResult<sync::LibrarySyncState> LibraryEnvironment::load_state() {
    return guarded(Access::writes, [this](db::Connection& c) { return load_state_with_key_file(c); });
}

SyncResult<void> LibraryEnvironment::save_state(const sync::LibrarySyncState& state) {
    return guarded(Access::writes, [&](db::Connection& c) { return save_state_with_key_file(c, state); });
}

SyncResult<void> LibraryEnvironment::save_without_key(db::Connection& connection,
                                                      const sync::LibrarySyncState& state) {
    // Read before the save, because the save removes the key rows and afterwards nothing would
    // show that the log may still hold them.
    auto legacy = NT_TRY(sync::read_sync_meta_value(connection, "library_key"));
    // The key is dropped from a copy, so the caller's state keeps it.
    sync::LibrarySyncState keyless = state;
    keyless.library_key.reset();
    NT_TRY(sync::save_library_sync_state(connection, keyless));
    if (legacy) {
        wipe(*legacy);
        // The rows went with secure delete, but the log still holds the pages that carried
        // the key until it is checkpointed; inside a transaction that waits for its end.
        checkpoint_owed_ = true;
        // Outside a transaction the checkpoint is tried at once; if it stays owed, guarded tries
        // again when the body returns.
        if (!connection.in_transaction()) {
            auto done = checkpoint_library_log(connection);
            checkpoint_owed_ = !done || !*done;
        }
    }
    return {};
}

// Joins the rows with the key file. A key in the rows is moved out, a key only in the file is
// added to the state, and a file key with no roster and no hub beside it is removed.
SyncResult<sync::LibrarySyncState> LibraryEnvironment::load_state_with_key_file(
    db::Connection& connection) {
    auto state = NT_TRY(sync::load_library_sync_state(connection));
    auto file = read_key_file(parts_.key_path, parts_.account_id, *parts_.protection);
    if (!file)
        return key_file_error(file.error());
    // Raised before the state is settled, so the loss is known even if a later step here fails.
    if (file->set_aside)
        parts_.key_lost->store(true);
    if (state.library_key) {
        // The file is written before the rows lose the key, so a stop between the two steps leaves
        // the key in both places and not in neither.
        if (!file->key) {
            if (auto written = write_key_file(parts_.key_path, parts_.account_id, state.library_key,
                                              *parts_.protection);
                !written)
                return key_file_error(written.error());
        }
        NT_TRY(save_without_key(connection, state));
        // Where both hold a key, the file's wins: with epoch 3 in the rows and 4 in the file, the
        // rows are cleared and the state returned carries epoch 4.
        if (file->key)
            state.library_key = file->key;
        return state;
    }
    // With neither roster nor hub the database knows of no sync state that this key could serve,
    // so the state goes back without it.
    if (file->key && !state.roster && !state.hub) {
        if (auto removed = write_key_file(parts_.key_path, parts_.account_id, std::nullopt,
                                          *parts_.protection);
            !removed)
            return key_file_error(removed.error());
        return state;
    }
    state.library_key = file->key;
    return state;
}

// The file comes first here too: if it cannot be written, the database is left unchanged and still
// holds a key it held before. A state without a key takes the removal path of write_key_file.
SyncResult<void> LibraryEnvironment::save_state_with_key_file(db::Connection& connection,
                                                              const sync::LibrarySyncState& state) {
    if (auto written =
            write_key_file(parts_.key_path, parts_.account_id, state.library_key, *parts_.protection);
        !written)
        return key_file_error(written.error());
    return save_without_key(connection, state);
}

// Copies the write-ahead log into the database and cuts the log file to zero length, so that old
// pages do not linger there. True only when it ran to the end.
db::DbResult<bool> checkpoint_library_log(db::Connection& connection) {
    return connection.query_row("PRAGMA wal_checkpoint(TRUNCATE)", [](const db::Row& row) -> db::DbResult<bool> {
        auto busy = NT_TRY(row.get<std::int64_t>(0));
        return busy == 0;
    });
}

// ---- Preparing and watching the library -------------------------------------------------

SyncResult<sync::ReplicaId> prepare_library_for_sync(db::Connection& connection) {
    // A library that already has a replica id keeps it, so calling this again changes nothing.
    auto existing = NT_TRY(sync::read_sync_replica_id(connection));
    if (existing)
        return *existing;
    const sync::ReplicaId id = sync::new_random_replica_id();
    // IMMEDIATE takes SQLite's write lock at the start, so a competing writer shows up here and
    // not halfway through the install.
    NT_TRY(as_sync(connection.exec_batch("BEGIN IMMEDIATE")));
    // Gathers a failure of the install, the baseline or the COMMIT into one result, so that a
    // single ROLLBACK serves all three. The id and the baseline are kept together or not at all.
    auto made = [&]() -> SyncResult<void> {
        NT_TRY(sync::install_sync_replica(connection, id));
        NT_TRY(sync::run_sync_baseline(connection));
        return as_sync(connection.exec_batch("COMMIT"));
    }();
    if (!made) {
        // The result is ignored so that the caller gets the error that caused the rollback.
        static_cast<void>(connection.exec_batch("ROLLBACK"));
        // The failed install may have switched capture to the replica it did not keep.
        static_cast<void>(sync::attach_sync_functions(connection));
        return std::unexpected(std::move(made).error());
    }
    return id;
}

namespace {

// The own counter's row: none when there is no row or its counter is NULL.
db::DbResult<std::optional<std::int64_t>> own_counter_row(db::Connection& connection) {
    // sync_meta names this library's own replica, sync_origins turns that name into a row id, and
    // sync_vector holds the counter under that id.
    auto select = NT_TRY(connection.cached(
        "SELECT v.counter FROM sync_vector v JOIN sync_origins o ON o.id = v.origin\n"
        "         WHERE o.origin = (SELECT CAST(value AS TEXT) FROM sync_meta WHERE key = 'replica')"));
    auto row = NT_TRY(select->query_optional(
        [](const db::Row& r) -> db::DbResult<std::optional<std::int64_t>> {
            if (NT_TRY(r.is_null(0)))
                return std::optional<std::int64_t>();
            return std::optional<std::int64_t>(NT_TRY(r.get<std::int64_t>(0)));
        }));
    if (!row)
        return std::optional<std::int64_t>();
    return *row;
}

}  // namespace

// No row or a NULL counter gives 0, while a failed query gives none, so a caller can tell "nothing
// counted yet" from "could not read".
std::optional<std::int64_t> read_own_sync_counter(db::Connection& connection) {
    auto counter = own_counter_row(connection);
    if (!counter)
        return std::nullopt;
    return counter->value_or(0);
}

// Returns the uids that have no row in feeds, in the order given; a uid given twice and missing is
// listed twice.
db::DbResult<std::vector<std::string>> list_departed_feeds(db::Connection& connection,
                                                           std::span<const sync::SyncId> uids) {
    std::vector<std::string> departed;
    if (uids.empty())
        return departed;
    auto exists = NT_TRY(connection.cached("SELECT EXISTS (SELECT 1 FROM feeds WHERE uid = ?1)"));
    for (const auto& uid : uids) {
        std::string text = sync::replica_id_text(uid);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // round resets before it binds.
        exists->reset();
        NT_TRY(exists->bind_all(text));
        const bool present = NT_TRY(exists->query_row([](const db::Row& row) { return row.get<bool>(0); }));
        if (!present)
            departed.push_back(std::move(text));
    }
    return departed;
}

// None stands for no library, a lock that could not be had or a failed preparation; only the last
// is reported and logged.
std::optional<PreparedLibrary> prepare_library_job(const std::shared_ptr<shell::DbState>& library,
                                                   SyncState& state) {
    if (!library)
        return std::nullopt;
    // The preparation may write the library's sync identity.
    auto connection = shell::lock_library_for_writing(*library);
    if (!connection)
        return std::nullopt;
    auto id = prepare_library_for_sync(**connection);
    if (!id) {
        std::fprintf(stderr, "Sync cannot use the library: %s\n", id.error().message().c_str());
        log_sync_line(state, id.error().is<SyncStoreError::NoSyncTables>() ? "library has no sync tables"
                                                                           : "library could not be prepared");
        return std::nullopt;
    }
    // The counter can be none here although the library was prepared: its query may fail by
    // itself.
    return PreparedLibrary{*id, read_own_sync_counter(**connection)};
}

// Unlike read_own_sync_counter, a missing row gives none and not 0, the same answer as a failed
// read. Only a counter really stored comes back as a number.
std::optional<std::int64_t> read_own_counter_job(const std::shared_ptr<shell::DbState>& library) {
    if (!library)
        return std::nullopt;
    auto connection = library->connection.lock();
    if (!connection)
        return std::nullopt;
    auto counter = own_counter_row(**connection);
    if (!counter)
        return std::nullopt;
    return *counter;
}

}  // namespace nt::sync_service
