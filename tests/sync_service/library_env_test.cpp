// The library side of a sync client on a real library: the guard that notices a library
// swapped in under the client, the library key kept in sync-key.json (and never left in the
// library database or its log), and the preparation and counter the start task and the
// change watcher read.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "core/state_file.hpp"
#include "records/base64.hpp"
#include "sync/baseline.hpp"
#include "sync/capture_functions.hpp"
#include "sync/library.hpp"
#include "sync/sync_library_support.hpp"
#include "sync/values.hpp"
#include "sync_service/files.hpp"
#include "sync_service/library_env.hpp"
#include "sync_service_support.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;
using sync::LibraryKey;

constexpr std::string_view k_account = "acct-1";

// Random bytes make a chance match in files_holding out of the question, and the different epochs
// the tests pass tell which of two keys was used.
LibraryKey random_key(std::uint32_t epoch) {
    LibraryKey key;
    key.epoch = epoch;
    randombytes_buf(key.key.data(), key.key.size());
    return key;
}

std::string hex_of(std::span<const std::uint8_t> bytes, bool upper) {
    static constexpr char lower_digits[] = "0123456789abcdef";
    static constexpr char upper_digits[] = "0123456789ABCDEF";
    const char* digits = upper ? upper_digits : lower_digits;
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Every file of the folder (and below) holding the key raw, in base64 or in hex.
std::vector<std::string> files_holding(const fs::path& folder, const LibraryKey& key) {
    const std::string raw(reinterpret_cast<const char*>(key.key.data()), key.key.size());
    const std::vector<std::string> forms = {raw, sync::encode_fixed_bytes(key.key), hex_of(key.key, false),
                                            hex_of(key.key, true)};
    std::vector<std::string> found;
    // Going through all files reaches the database's write-ahead log as well. A file that holds
    // the key in two forms is listed twice, which does no harm: the callers only ask whether the
    // list is empty.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = read_file(entry.path());
        for (const auto& form : forms)
            if (bytes.find(form) != std::string::npos)
                found.push_back(entry.path().filename().string());
    }
    return found;
}

enum class FileAfter { absent, unchanged, this_account, set_aside };

// A test app with a real library that has been prepared for sync. Environments made by env() share
// the library and the two flags, so what one of them sets can be read by the test and is met by
// the next.
struct EnvApp : SyncApp {
    std::shared_ptr<shell::DbState> db;
    sync::ReplicaId id{};
    std::shared_ptr<std::atomic<bool>> replaced = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> key_lost = std::make_shared<std::atomic<bool>>(false);

    // Uses EXPECT, as the fatal asserts return from the function and do not compile in a
    // constructor. If preparation fails, id stays zero.
    explicit EnvApp(std::string_view name) : SyncApp(fresh_folder(name)) {
        db = open_library();
        auto prepared = prepare_library_job(db, *state);
        EXPECT_TRUE(prepared);
        if (prepared)
            id = prepared->id;
    }

    // The members of state are read at the time of the call, so a test that puts a new SyncState
    // in place must do it before asking for an environment. Each call gives a new object that
    // remembers nothing from earlier ones beyond the shared parts.
    std::unique_ptr<LibraryEnvironment> env(std::string_view account = k_account) {
        return std::make_unique<LibraryEnvironment>(LibraryEnvironment::Parts{
            .key_path = state->key_path,
            .account_id = std::string(account),
            .library = db,
            .library_replaced = replaced,
            .key_lost = key_lost,
            .library_id = id,
            .protection = state->protection,
        });
    }

    // Holds the library lock while f runs. An ASSERT inside f returns from f only, and the test
    // goes on after the call.
    template <typename F>
    auto with_db(F f) {
        auto guard = db->connection.lock();
        EXPECT_TRUE(guard);
        return f(**guard);
    }

    // Puts a key where load_state and save_state must clear it away: two text rows in sync_meta,
    // the key in base64 and its epoch in decimal.
    void put_legacy_key(const LibraryKey& key) {
        with_db([&](db::Connection& c) {
            ASSERT_TRUE(sync::write_sync_meta_value(c, "library_key", sync::encode_fixed_bytes(key.key)));
            ASSERT_TRUE(sync::write_sync_meta_value(c, "key_epoch", std::to_string(key.epoch)));
        });
    }
    // Gives the library a hub. Without a hub or roster, a load takes the library's sync state as
    // lost and removes this account's key file, so rows that expect the key to survive call this
    // first.
    void put_hub() {
        with_db([&](db::Connection& c) {
            sync::LibrarySyncState s;
            s.hub = sync::DeviceId{0x11};
            ASSERT_TRUE(sync::save_library_sync_state(c, s));
        });
    }
    // One row left behind is enough for true, so a half-done clearing is caught.
    bool library_holds_key_rows() {
        return with_db([](db::Connection& c) {
            auto key = sync::read_sync_meta_value(c, "library_key");
            auto epoch = sync::read_sync_meta_value(c, "key_epoch");
            EXPECT_TRUE(key && epoch);
            return (key && *key) || (epoch && *epoch);
        });
    }

    // The key file as this user's protection opens it.
    struct FileKey {
        std::optional<std::string> account;
        LibraryKey key;
    };
    // Goes the whole way back from the file to the key: JSON, base64, then the seal. Nullopt means
    // there is no usable key, from a missing file to a wrong length.
    std::optional<FileKey> file_key() {
        auto text = read_text_if_present(state->key_path);
        if (!text || !*text)
            return std::nullopt;
        auto stored = parse_json_StoredKey(**text);
        EXPECT_TRUE(stored) << **text;
        if (!stored)
            return std::nullopt;
        auto raw = records::decode_base64(stored->key);
        EXPECT_TRUE(raw);
        auto opened = state->protection->unprotect(
            ProtectedUse::library_key,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()));
        EXPECT_TRUE(opened) << "the stored key is not sealed";
        if (!opened || opened->size() != 32)
            return std::nullopt;
        FileKey out{stored->account, {}};
        out.key.epoch = stored->epoch;
        std::copy(opened->begin(), opened->end(), out.key.key.begin());
        return out;
    }
    // The key file after a load or save: as `before`, gone, set aside, or this account's
    // sealed key, 0600, with no copy of the key in the clear anywhere in the folder.
    void expect_key_file(FileAfter after, const std::string& before, const std::optional<LibraryKey>& key) {
        const fs::path damaged = state_set_aside_path(state->key_path);
        switch (after) {
            case FileAfter::absent:
                EXPECT_FALSE(fs::exists(state->key_path));
                break;
            case FileAfter::unchanged:
                EXPECT_EQ(read_file(state->key_path), before);
                break;
            case FileAfter::this_account: {
                // A row may have left the store locked; it has to answer again before file_key can
                // open the seal.
                keys->unavailable = false;
                auto file = file_key();
                ASSERT_TRUE(file);
                ASSERT_TRUE(key);
                EXPECT_EQ(file->account, std::string(k_account));
                EXPECT_EQ(file->key, *key);
                // Position 4 is after the brace, the newline and two spaces, so v comes first in
                // the pretty form, and it is 1.
                EXPECT_EQ(read_file(state->key_path).find("\"v\": 1"), 4u);
                EXPECT_EQ(fs::status(state->key_path).permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write);
                // The whole folder is searched, not just this file, since a copy could remain in
                // the database or its log.
                EXPECT_EQ(files_holding(folder, *key), std::vector<std::string>{});
                break;
            }
            case FileAfter::set_aside:
                EXPECT_FALSE(fs::exists(state->key_path));
                EXPECT_EQ(read_file(damaged), before);
                break;
        }
        // The other outcomes must leave no set-aside file, so a load that sets one aside and then
        // writes a new key is caught too.
        if (after != FileAfter::set_aside) {
            EXPECT_FALSE(fs::exists(damaged));
        }
    }
    void write_key_text(const StoredKey& stored) {
        write_file(state->key_path, serialize_StoredKey(stored));
        ::chmod(state->key_path.c_str(), 0600);
    }
    // Seals with the protection that env() hands on, so the environment can open the record. v is
    // passed through to let a row write another format number.
    StoredKey sealed_record(std::optional<std::string> account, const LibraryKey& key, std::uint32_t v = 1) {
        auto sealed = state->protection->protect(ProtectedUse::library_key, key.key);
        EXPECT_TRUE(sealed);
        return StoredKey{v, std::move(account), key.epoch, records::encode_base64(*sealed)};
    }
};

// ---- Loading the state with the key file --------------------------------------------

struct LoadRow {
    std::string name;
    // Writes the key file and the library's rows; answers the key the load must give.
    std::function<std::optional<LibraryKey>(EnvApp&)> arrange;
    FileAfter file = FileAfter::unchanged;
    // Whether the load must set the shared flag; it goes with a file set aside, not with a
    // missing, foreign or locked one.
    bool key_lost = false;
    std::string error;  // the load's error text, when it must fail
};

TEST(SyncLibraryEnvironment, LoadingTheStateWithTheKeyFile) {
    const LibraryKey k = random_key(7);
    const LibraryKey legacy = random_key(3);
    const std::vector<LoadRow> rows = {
        {"no file and no key in the library",
         [](EnvApp& a) { a.put_hub(); return std::optional<LibraryKey>(); }, FileAfter::absent},
        {"this account's file",
         [&](EnvApp& a) {
             a.put_hub();
             a.write_key_text(a.sealed_record(std::string(k_account), k));
             return std::optional(k);
         },
         FileAfter::unchanged},
        {"a file of format 7 reads as format 1",
         [&](EnvApp& a) {
             a.put_hub();
             // Only the number differs. The key is used and the file keeps its 7, with no rewrite.
             a.write_key_text(a.sealed_record(std::string(k_account), k, 7));
             return std::optional(k);
         },
         FileAfter::unchanged},
        {"a file without account is used and gets the account",
         [&](EnvApp& a) {
             a.put_hub();
             a.write_key_text(a.sealed_record(std::nullopt, k));
             return std::optional(k);
         },
         FileAfter::this_account},
        {"a key kept plain is used and sealed at once",
         [&](EnvApp& a) {
             a.put_hub();
             // The key is plain base64 here, not sealed. It still counts, but the file must be
             // rewritten sealed in the same load.
             a.write_key_text(StoredKey{1, std::string(k_account), k.epoch, sync::encode_fixed_bytes(k.key)});
             return std::optional(k);
         },
         FileAfter::this_account},
        {"another account's file is neither used nor changed",
         [&](EnvApp& a) {
             a.put_hub();
             // No key comes back and key_lost stays false: a file of another account is not
             // damage.
             a.write_key_text(a.sealed_record(std::string("acct-2"), k));
             return std::optional<LibraryKey>();
         },
         FileAfter::unchanged},
        {"another account's file stays when the library lost roster and hub",
         [&](EnvApp& a) {
             a.write_key_text(a.sealed_record(std::string("acct-2"), k));
             return std::optional<LibraryKey>();
         },
         FileAfter::unchanged},
        {"this account's file goes when the library lost roster and hub",
         [&](EnvApp& a) {
             // No put_hub in this row: the key has no library state to go with, so it is dropped
             // and the load still succeeds. The same kind of file for acct-2 in the row above
             // stays.
             a.write_key_text(a.sealed_record(std::string(k_account), k));
             return std::optional<LibraryKey>();
         },
         FileAfter::absent},
        {"a key in the library moves into a new file",
         [&](EnvApp& a) {
             a.put_hub();
             a.put_legacy_key(legacy);
             return std::optional(legacy);
         },
         FileAfter::this_account},
        {"a key in the library goes when the file holds this account's key",
         [&](EnvApp& a) {
             a.put_hub();
             a.put_legacy_key(legacy);
             // Both places hold a key. The file's, of epoch 7, wins; the library's, of epoch 3, is
             // deleted without being used.
             a.write_key_text(a.sealed_record(std::string(k_account), k));
             return std::optional(k);
         },
         FileAfter::unchanged},
        {"a key in the library replaces another account's file",
         [&](EnvApp& a) {
             a.put_hub();
             a.put_legacy_key(legacy);
             // Here the library's key wins, because the file's belongs to acct-2; that file is
             // overwritten, and the key in it is gone.
             a.write_key_text(a.sealed_record(std::string("acct-2"), k));
             return std::optional(legacy);
         },
         FileAfter::this_account},
        {"a file that does not parse is set aside",
         [](EnvApp& a) {
             a.put_hub();
             // The JSON breaks off after epoch. The load itself succeeds without a key, and
             // key_lost tells that there was one.
             write_file(a.state->key_path, "{\"v\": 1, \"epoch\": ");
             return std::optional<LibraryKey>();
         },
         FileAfter::set_aside, true},
        {"a key of 31 bytes is set aside",
         [&](EnvApp& a) {
             a.put_hub();
             // The seal opens properly; only the length, one byte short, gives the damage away.
             auto sealed = a.state->protection->protect(ProtectedUse::library_key,
                                                       std::span<const std::uint8_t>(k.key.data(), 31));
             a.write_key_text(StoredKey{1, std::string(k_account), 1, records::encode_base64(*sealed)});
             return std::optional<LibraryKey>();
         },
         FileAfter::set_aside, true},
        {"a key sealed for another use is set aside",
         [&](EnvApp& a) {
             a.put_hub();
             // A key of full length under a sound seal, but made for device_key, so opening it as
             // library_key fails and counts as damage.
             auto sealed = a.state->protection->protect(ProtectedUse::device_key, k.key);
             a.write_key_text(StoredKey{1, std::string(k_account), 1, records::encode_base64(*sealed)});
             return std::optional<LibraryKey>();
         },
         FileAfter::set_aside, true},
        {"a locked secret store is a read error and the file stays",
         [&](EnvApp& a) {
             a.put_hub();
             a.write_key_text(a.sealed_record(std::string(k_account), k));
             // The file cannot be judged while the store is locked, so the load must fail with an
             // error and leave both the file and key_lost alone; taking it for damage would throw
             // away a good key.
             a.keys->unavailable = true;
             return std::optional<LibraryKey>();
         },
         FileAfter::unchanged, false, "damaged sync data: the library key file: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EnvApp app("load");
        auto expected_key = row.arrange(app);
        if (!row.error.empty()) {
            // A protection that has not read the store yet, as after a restart.
            app.state = std::make_shared<SyncState>(app.folder, SyncServiceOptions{
                                                                    .relay_address = "wss://relay.example/v1/sync",
                                                                    .app_version = "1.2.3",
                                                                    .protection = make_sync_protection(app.keys, {}),
                                                                });
        }
        const std::string before = read_file(app.state->key_path);
        auto env = app.env();
        auto loaded = env->load_state();
        if (!row.error.empty()) {
            ASSERT_FALSE(loaded);
            EXPECT_TRUE(loaded.error().message().starts_with(row.error)) << loaded.error().message();
        } else {
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(loaded->library_key, expected_key);
        }
        EXPECT_EQ(app.key_lost->load(), row.key_lost);
        // Whatever became of the file, the library's two rows must be empty after a load.
        EXPECT_FALSE(app.library_holds_key_rows());
        app.expect_key_file(row.file, before, expected_key);
    }
}

// A key found in the library moves to the file, and no copy of it stays in any file of the
// data folder: not in the database, not in its write-ahead log.
TEST(SyncLibraryEnvironment, AKeyMovedOutOfTheLibraryLeavesNoCopyBehind) {
    EnvApp app("moved");
    app.put_hub();
    const LibraryKey legacy = random_key(4);
    app.put_legacy_key(legacy);
    // Shows that the search does find the key while it is in the library; without this, the empty
    // results below would prove nothing.
    ASSERT_FALSE(files_holding(app.folder, legacy).empty()) << "the key was never written";

    auto loaded = app.env()->load_state();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->library_key, legacy);
    EXPECT_EQ(files_holding(app.folder, legacy), std::vector<std::string>{});
    EXPECT_EQ(app.file_key()->key, legacy);

    // A save that finds the key still in the library (left there by an older run) does the
    // same.
    const LibraryKey again = random_key(5);
    app.put_legacy_key(again);
    // The state being saved carries the legacy key, so the one just put in the library has to
    // disappear without ever being used.
    sync::LibrarySyncState state = *loaded;
    ASSERT_TRUE(app.env()->save_state(state));
    EXPECT_EQ(files_holding(app.folder, again), std::vector<std::string>{});
    EXPECT_EQ(files_holding(app.folder, legacy), std::vector<std::string>{});
}

struct SaveRow {
    std::string name;
    std::optional<std::string> file_account;  // a file there before, of this account
    // Whether the saved state carries a key. Without one, a file of the same account is removed, a
    // foreign file is not.
    bool with_key = false;
    FileAfter file = FileAfter::unchanged;
};

TEST(SyncLibraryEnvironment, SavingTheStateWithTheKeyFile) {
    const LibraryKey old_key = random_key(2);
    const LibraryKey key = random_key(9);
    const std::vector<SaveRow> rows = {
        {"a key goes to a new file", std::nullopt, true, FileAfter::this_account},
        {"a key replaces this account's file", std::string(k_account), true, FileAfter::this_account},
        // The signed-in account's key must be kept somewhere.
        {"a key replaces another account's file", std::string("acct-2"), true, FileAfter::this_account},
        {"no key removes this account's file", std::string(k_account), false, FileAfter::absent},
        {"no key leaves another account's file", std::string("acct-2"), false, FileAfter::unchanged},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EnvApp app("save");
        if (row.file_account)
            app.write_key_text(app.sealed_record(*row.file_account, old_key));
        const std::string before = read_file(app.state->key_path);
        sync::LibrarySyncState state;
        // The later load needs a hub in the library, or it would remove this account's file that
        // the save has just written.
        state.hub = sync::DeviceId{0x22};
        if (row.with_key)
            state.library_key = key;
        auto saved = app.env()->save_state(state);
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_FALSE(app.library_holds_key_rows());
        auto stored = app.with_db([](db::Connection& c) { return sync::load_library_sync_state(c); });
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->hub, state.hub);
        EXPECT_FALSE(stored->library_key);
        app.expect_key_file(row.file, before, key);
        // The state loads back with the key the file keeps.
        auto loaded = app.env()->load_state();
        ASSERT_TRUE(loaded);
        // Another environment does this load, so the key comes from the file and not from memory.
        // With acct-2's file left in place the answer is still no key.
        EXPECT_EQ(loaded->library_key, row.with_key ? std::optional(key) : std::nullopt);
    }
}

// ---- The guard ----------------------------------------------------------------------------

TEST(SyncLibraryEnvironment, TheGuardNoticesAReplacedLibrary) {
    struct Row {
        std::string name;
        std::function<void(EnvApp&)> arrange;
        std::string error;
        // False only for the poisoned lock, which is an error of the lock and says nothing about
        // which library is there.
        bool replaced_after = true;
    };
    const std::vector<Row> rows = {
        {"another replica id (a restore)",
         [](EnvApp& a) {
             a.with_db([](db::Connection& c) {
                 // Puts a new random id in the replica row, which no longer matches the library_id
                 // the environment was given.
                 ASSERT_TRUE(c.execute("UPDATE sync_meta SET value = ?1 WHERE key = 'replica'",
                                       sync::replica_id_text(sync::new_random_replica_id())));
             });
         },
         "sync is not turned on for this library"},
        {"no replica id any more",
         [](EnvApp& a) {
             a.with_db([](db::Connection& c) { ASSERT_TRUE(c.execute("DELETE FROM sync_meta WHERE key = 'replica'")); });
         },
         "sync is not turned on for this library"},
        {"the flag already set", [](EnvApp& a) { a.replaced->store(true); },
         "sync is not turned on for this library"},
        {"a poisoned library lock",
         [](EnvApp& a) {
             // The exception leaves while guard is held; unwinding releases the lock and marks it
             // poisoned, and later calls report that.
             try {
                 auto guard = a.db->connection.lock();
                 throw std::runtime_error("a job failed inside");
             } catch (const std::runtime_error&) {
             }
         },
         "damaged sync data: the library lock is poisoned", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EnvApp app("guard");
        auto env = app.env();
        // The same environment must work before the change, so the failure after it can only come
        // from arrange.
        ASSERT_TRUE(env->load_vector());
        row.arrange(app);
        auto vector = env->load_vector();
        ASSERT_FALSE(vector);
        EXPECT_EQ(vector.error().message(), row.error);
        EXPECT_EQ(app.replaced->load(), row.replaced_after);
        // Every later operation fails the same way.
        auto state = env->load_state();
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().message(), row.error);
    }
}

TEST(SyncLibraryEnvironment, AReplacedLibraryStaysReplacedForTheClient) {
    EnvApp app("stays");
    auto env = app.env();
    const auto original = sync::replica_id_text(app.id);
    app.with_db([](db::Connection& c) {
        ASSERT_TRUE(c.execute("UPDATE sync_meta SET value = ?1 WHERE key = 'replica'",
                              sync::replica_id_text(sync::new_random_replica_id())));
    });
    // A merge notices the change as well, even one of an empty vector, and sets the lasting mark.
    ASSERT_FALSE(env->merge_vector({}));
    app.with_db([&](db::Connection& c) {
        // The library now has its first id again, so a guard that only compared ids would let the
        // client go on. The flag set by the merge keeps it stopped.
        ASSERT_TRUE(c.execute("UPDATE sync_meta SET value = ?1 WHERE key = 'replica'", original));
    });
    auto again = env->load_vector();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "sync is not turned on for this library");
}

// ---- Preparing and watching ---------------------------------------------------------------

TEST(SyncLibraryPreparation, AFirstPreparationMakesAReplicaWithItsBaselineInOneTransaction) {
    SyncApp app(fresh_folder("prepare"));
    auto db = app.open_library();
    {
        auto c = db->connection.lock();
        sync::testing::add_bookmark(**c, 1);
        sync::testing::add_bookmark(**c, 2);
    }
    // Count the statements of one preparation on a copy, then fail its commit on the real one.
    std::uint64_t statements = 0;
    {
        // The probe holds the same two bookmarks as the real library, so that both preparations
        // run the same number of statements.
        SyncApp probe(fresh_folder("prepare-probe"));
        auto other = probe.open_library();
        auto c = other->connection.lock();
        sync::testing::add_bookmark(**c, 1);
        sync::testing::add_bookmark(**c, 2);
        // The count is far beyond what one preparation runs, so the fault never fires and serves
        // only to count the exec calls.
        db::arm_fault(db::FaultSite::exec, 1'000'000, 0);
        ASSERT_TRUE(prepare_library_for_sync(**c));
        statements = db::disarm_fault().calls;
        ASSERT_GT(statements, 0u);
    }
    {
        auto c = db->connection.lock();
        // The fault is set for the last exec call counted on the probe, the commit, when all the
        // work is done but not yet kept.
        db::arm_fault(db::FaultSite::exec, statements, 13 /* SQLITE_FULL */);
        auto failed = prepare_library_for_sync(**c);
        const auto report = db::disarm_fault();
        EXPECT_TRUE(report.fired);
        ASSERT_FALSE(failed);
        // The failed commit must be followed by a rollback, or the connection would go back to its
        // other users with a transaction open.
        EXPECT_FALSE((**c).in_transaction());
        auto none = sync::read_sync_replica_id(**c);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none) << "a failed preparation left a replica id";
        auto clocks = (**c).query_row("SELECT COUNT(*) FROM sync_clock", [](const db::Row& r) { return r.get<std::int64_t>(0); });
        ASSERT_TRUE(clocks);
        EXPECT_EQ(*clocks, 0);
        // Nothing is captured after the failed attempt.
        sync::testing::add_bookmark(**c, 3);
        // The write after the failure leaves no clock either, so no capture was left switched on.
        // This third bookmark also has to be in the baseline made below.
        clocks = (**c).query_row("SELECT COUNT(*) FROM sync_clock", [](const db::Row& r) { return r.get<std::int64_t>(0); });
        EXPECT_EQ(*clocks, 0);
    }
    auto prepared = prepare_library_job(db, *app.state);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(prepared->own_counter);
    EXPECT_GT(*prepared->own_counter, 0);
    {
        auto c = db->connection.lock();
        // One row can have several clocks, so rows are counted once each; all three bookmarks,
        // made before the replica existed, must be there.
        auto clocks = (**c).query_row("SELECT COUNT(DISTINCT row) FROM sync_clock WHERE entity = 2",
                                      [](const db::Row& r) { return r.get<std::int64_t>(0); });
        EXPECT_EQ(*clocks, 3);
    }
    // Later preparations only read the id; the counter follows the library's own changes.
    auto again = prepare_library_job(db, *app.state);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, prepared->id);
    {
        auto c = db->connection.lock();
        sync::testing::add_bookmark(**c, 4);
    }
    // One bookmark added is one step of the counter, and the second preparation added none.
    EXPECT_EQ(read_own_counter_job(db), std::optional<std::int64_t>(*prepared->own_counter + 1));
}

TEST(SyncLibraryPreparation, ALibraryThatCannotBePreparedIsToldOnce) {
    SyncApp app(fresh_folder("unprepared"));
    auto db = app.open_library();
    {
        auto c = db->connection.lock();
        ASSERT_TRUE((**c).exec_batch("DROP TABLE sync_meta"));
    }
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(prepare_library_job(db, *app.state));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // An exact match, so the message may appear once only; the log's last line carries the same
    // reason.
    EXPECT_EQ(err, "Sync cannot use the library: the library has no sync tables\n");
    EXPECT_TRUE(app.state->sync_log->ring().back().ends_with(" library has no sync tables"));
    EXPECT_EQ(read_own_counter_job(db), std::nullopt);
    // A null library is answered with no result, not a crash.
    EXPECT_FALSE(prepare_library_job(nullptr, *app.state));
}

TEST(SyncLibraryPreparation, DepartedFeeds) {
    SyncApp app(fresh_folder("feeds"));
    auto db = app.open_library();
    auto c = db->connection.lock();
    const auto kept = sync::new_random_replica_id();
    const auto gone = sync::new_random_replica_id();
    ASSERT_TRUE((**c).execute(
        "INSERT INTO feeds (uid, url, created_at, updated_at) VALUES (?1, 'https://example.com/feed', "
        "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
        sync::replica_id_text(kept)));
    // The uid in gone comes first and the one in kept second, so the answer is picked by the feeds
    // table and not by position: uids with no row there are departed.
    const std::vector<sync::SyncId> uids = {gone, kept};
    auto departed = list_departed_feeds(**c, uids);
    ASSERT_TRUE(departed) << departed.error().message;
    EXPECT_EQ(*departed, std::vector<std::string>{sync::replica_id_text(gone)});
}

}  // namespace
}  // namespace nt::sync_service
