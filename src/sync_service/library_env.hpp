#pragma once

// What a sync client's session reaches of the open library: the six library operations run
// under the library lock behind a guard that notices a library swapped in under the client,
// and the library key kept in its own file (sync-key.json) instead of the library database.
// Also the small blocking jobs with which the start task and the change watcher prepare and
// watch the library.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "shell/db_state.hpp"
#include "sync/library.hpp"
#include "sync/replica_id.hpp"
#include "sync/session_types.hpp"
#include "sync/store_error.hpp"
#include "sync_service/protection.hpp"

namespace nt::sync_service {

class SyncState;

// ---- The key file ------------------------------------------------------------------------

// The key of a key file's `key` text: 32 decoded bytes are the key itself (the plain form of
// a run that had no protection); other bytes must open with this user's protection to 32.
struct OpenedStoredKey {
    enum class Outcome : std::uint8_t {
        key,
        damaged,      // not base64, or not this user's seal of 32 bytes
        unavailable,  // the protection cannot be opened now: try again later
    };
    Outcome outcome = Outcome::damaged;
    sync::Bytes32 key{};
    bool plain_form = false;
    std::string reason;  // unavailable: why
    OpenedStoredKey() = default;
    OpenedStoredKey(const OpenedStoredKey&) = delete;
    OpenedStoredKey& operator=(const OpenedStoredKey&) = delete;
    ~OpenedStoredKey();
};
void open_stored_key(std::string_view text, DataProtection& protection, OpenedStoredKey& out);

// What the key file gave: the key and epoch when the file holds the given account's key (or
// names no account); whether an unreadable file was set aside.
struct KeyFileRead {
    std::optional<sync::LibraryKey> key;
    bool set_aside = false;
};

// Reads the key file. A missing file gives no key; a file that does not parse, or whose key
// does not open to 32 bytes, is set aside as "sync-key.json.damaged". A file that names no
// account is taken as this account's and rewritten with it; a key kept in the plain form is
// written protected again at once. Another account's file gives no key and is left as it
// is. The error is an input or output error, or a protection that cannot be opened now (the
// file is left alone and read again later).
std::expected<KeyFileRead, std::string> read_key_file(const std::filesystem::path& path,
                                                      std::string_view account_id,
                                                      DataProtection& protection);

// With a key: writes {v 1, account, epoch, protected key} over whatever file is there
// (0600). Without one: removes a file of this account or of no account; a missing or
// unreadable file, or another account's, is left alone.
std::expected<void, std::string> write_key_file(const std::filesystem::path& path,
                                                std::string_view account_id,
                                                const std::optional<sync::LibraryKey>& key,
                                                DataProtection& protection);

// ---- The environment ------------------------------------------------------------------

// The library of one sync client, as its session sees it.
class LibraryEnvironment final : public sync::LibraryEnvironment {
  public:
    struct Parts {
        std::filesystem::path key_path;
        std::string account_id;
        std::shared_ptr<shell::DbState> library;
        std::shared_ptr<std::atomic<bool>> library_replaced;
        std::shared_ptr<std::atomic<bool>> key_lost;
        sync::ReplicaId library_id{};
        std::shared_ptr<DataProtection> protection;
    };
    explicit LibraryEnvironment(Parts parts);

    sync::SyncResult<sync::VersionVector> load_vector() override;
    sync::SyncResult<sync::DeltaResult> collect_changes(const sync::VersionVector& peer,
                                                        const std::optional<sync::DeltaResume>& resume,
                                                        std::uint64_t byte_budget,
                                                        std::uint64_t batch_limit) override;
    sync::SyncResult<sync::ApplyAnswer> apply_changes(std::vector<sync::Group> groups) override;
    sync::SyncResult<void> merge_vector(const sync::VersionVector& entries) override;
    sync::SyncResult<sync::LibrarySyncState> load_state() override;
    sync::SyncResult<void> save_state(const sync::LibrarySyncState& state) override;

  private:
    // Whether an operation may write: one that does waits out a bookmark import's
    // transaction before it takes the library lock, and holds no lock meanwhile.
    enum class Access : bool { reads, writes };
    template <typename F>
    auto guarded(Access access, F body) -> decltype(body(std::declval<db::Connection&>()));

    sync::SyncResult<sync::LibrarySyncState> load_state_with_key_file(db::Connection& connection);
    sync::SyncResult<void> save_state_with_key_file(db::Connection& connection,
                                                    const sync::LibrarySyncState& state);
    // Saves the state without its key; when a key was still in the library, its rows went
    // with secure delete and the log is checkpointed so that no copy stays in it either.
    sync::SyncResult<void> save_without_key(db::Connection& connection,
                                            const sync::LibrarySyncState& state);

    Parts parts_;
    // A checkpoint that did not complete (a reader held the log) is tried again after the
    // next operation.
    bool checkpoint_owed_ = false;
};

// Truncates the library's write-ahead log into the database file; false when a reader kept
// it from completing.
db::DbResult<bool> checkpoint_library_log(db::Connection& connection);

// ---- Preparing and watching the library -------------------------------------------------

// The library's replica id; a library that has none becomes a replica now, with its
// baseline, in one immediate transaction.
sync::SyncResult<sync::ReplicaId> prepare_library_for_sync(db::Connection& connection);

// This replica's own change counter (0 before the first change); none on a database error.
std::optional<std::int64_t> read_own_sync_counter(db::Connection& connection);

// The uids (hyphenated, lower case) of the given feeds that are no longer followed.
db::DbResult<std::vector<std::string>> list_departed_feeds(db::Connection& connection,
                                                           std::span<const sync::SyncId> uids);

struct PreparedLibrary {
    sync::ReplicaId id{};
    std::optional<std::int64_t> own_counter;
};

// Blocking, for the start task: the library lock, then the preparation and the counter.
// Nothing without a library, with a poisoned lock, or when the library could not be prepared
// (told on standard error and in the sync log).
std::optional<PreparedLibrary> prepare_library_job(const std::shared_ptr<shell::DbState>& library,
                                                   SyncState& state);

// Blocking, for the change watcher: the own counter under the library lock, or nothing.
std::optional<std::int64_t> read_own_counter_job(const std::shared_ptr<shell::DbState>& library);

}  // namespace nt::sync_service
