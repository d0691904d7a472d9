/*
 * Loads and saves the sync group's record as text rows in sync_meta, where an absent optional
 * stands for an absent row. A load decodes each row it finds and wipes its own copies of the key
 * on the way, so that only the returned state holds it. A save runs save_steps inside a savepoint,
 * with secure_delete switched on around it. Saving a state that was loaded with a key therefore
 * removes that key from the table.
 */
#include "sync/library.hpp"

#include <sodium.h>


namespace nt::sync {

namespace {

constexpr auto db_err = SyncStoreError::database;

SyncStoreError damaged_row(std::string_view key) {
    return SyncStoreError::damaged("sync_meta " + std::string(key));
}

// Ignores state.library_key and deletes both key rows whatever it holds. The first failing step
// returns at once and leaves the earlier writes to the caller's rollback.
SyncResult<void> save_steps(db::Connection& connection, const LibrarySyncState& state) {
    NT_TRY(write_sync_meta_value(connection, "library_key", std::nullopt));
    NT_TRY(write_sync_meta_value(connection, "key_epoch", std::nullopt));
    NT_TRY(write_sync_meta_value(
        connection, "hub",
        state.hub ? std::optional<std::string>(replica_id_text(*state.hub)) : std::nullopt));
    NT_TRY(write_sync_meta_value(
        connection, "roster",
        state.roster ? std::optional<std::string>(roster_json_text(*state.roster)) : std::nullopt));
    return {};
}

}  // namespace

// The declared copy operations leave the type without a move, so handing a state on copies the
// key, and each source clears its own bytes here. sodium_memzero is used because a plain memset
// before the end of a lifetime may be optimised away.
LibraryKey::~LibraryKey() {
    sodium_memzero(key.data(), key.size());
}

// Only one plus sign is taken off: "+7" gives 7, while "+" and "++7" give nothing.
std::optional<std::uint32_t> parse_key_epoch(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value is at most 4294967295 before the next multiplication
        // and can't overflow 64 bits. "4294967296" is refused at its last digit.
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

SyncResult<std::optional<std::string>> read_sync_meta_value(db::Connection& connection,
                                                            std::string_view key) {
    auto st = NT_TRY_MAP(connection.prepare("SELECT CAST(value AS TEXT) FROM sync_meta WHERE key = ?1"),
                         db_err);
    NT_TRY_MAP(st.bind_all(key), db_err);
    auto v = NT_TRY_MAP(st.query_optional([](const db::Row& r) {
        return r.get<std::optional<std::string>>(0);
    }),
                        db_err);
    // The outer optional is empty when no row matched, the inner one when the value is NULL;
    // callers see both as absent.
    if (!v)
        return std::optional<std::string>();
    return *v;
}

SyncResult<void> write_sync_meta_value(db::Connection& connection, std::string_view key,
                                       const std::optional<std::string>& value) {
    if (value) {
        NT_TRY_MAP(connection.execute("INSERT INTO sync_meta (key, value) VALUES (?1, ?2) ON "
                                      "CONFLICT DO UPDATE SET value = excluded.value",
                                      key, *value),
                   db_err);
    } else {
        NT_TRY_MAP(connection.execute("DELETE FROM sync_meta WHERE key = ?1", key), db_err);
    }
    return {};
}

SyncResult<LibrarySyncState> load_library_sync_state(db::Connection& connection) {
    LibrarySyncState state;
    auto key_text = NT_TRY(read_sync_meta_value(connection, "library_key"));
    auto epoch_text = NT_TRY(read_sync_meta_value(connection, "key_epoch"));
    if (key_text && epoch_text) {
        auto key = decode_base64_bytes32(*key_text);
        // Wiped before the decode result is looked at, so the error return leaves no key text
        // behind either.
        sodium_memzero(key_text->data(), key_text->size());
        if (!key)
            return std::unexpected(damaged_row("library_key"));
        const auto epoch = parse_key_epoch(*epoch_text);
        if (!epoch) {
            sodium_memzero(key->data(), key->size());
            return std::unexpected(damaged_row("key_epoch"));
        }
        state.library_key.emplace(*epoch, *key);
        sodium_memzero(key->data(), key->size());
    } else if (key_text) {
        // A key without an epoch is not used, but its text was still read into memory.
        sodium_memzero(key_text->data(), key_text->size());
    }
    if (auto hub = NT_TRY(read_sync_meta_value(connection, "hub"))) {
        auto id = parse_replica_id(*hub);
        if (!id)
            return std::unexpected(damaged_row("hub"));
        state.hub = *id;
    }
    if (auto roster = NT_TRY(read_sync_meta_value(connection, "roster"))) {
        auto r = parse_json_Roster(*roster);
        if (!r)
            return std::unexpected(damaged_row("roster"));
        state.roster = std::move(*r);
    }
    return state;
}

SyncResult<void> save_library_sync_state(db::Connection& connection, const LibrarySyncState& state) {
    // The deleted key rows must not stay readable in free pages of the file.
    const auto was_secure = connection.query_row(
        "PRAGMA secure_delete", [](const db::Row& r) { return r.get<std::int64_t>(0); });
    NT_TRY_MAP(connection.exec_batch("PRAGMA secure_delete = ON"), db_err);
    const auto restore_secure = [&] {
        // Only a setting known to have been off is put back; if it could not be read, secure
        // deletion stays on.
        if (was_secure && *was_secure == 0)
            (void)connection.exec_batch("PRAGMA secure_delete = OFF");
    };
    // A savepoint also works inside a transaction the caller has already opened, where BEGIN would
    // fail.
    if (auto begun = connection.exec_batch("SAVEPOINT noral_sync_meta"); !begun) {
        restore_secure();
        return std::unexpected(SyncStoreError::database(std::move(begun.error())));
    }
    auto done = save_steps(connection, state);
    if (!done) {
        // ROLLBACK TO undoes the writes but leaves the savepoint open, so it has to be released as
        // well. If the undo itself fails, that error is returned in place of the first one.
        auto undone = connection.exec_batch("ROLLBACK TO noral_sync_meta; RELEASE noral_sync_meta");
        restore_secure();
        if (!undone)
            return std::unexpected(SyncStoreError::database(std::move(undone.error())));
        return done;
    }
    // The result is held back until the setting is restored, because NT_TRY_MAP returns straight
    // away on an error.
    auto released = connection.exec_batch("RELEASE noral_sync_meta");
    restore_secure();
    NT_TRY_MAP(std::move(released), db_err);
    return {};
}

}  // namespace nt::sync
