/*
 * Brings an SQLite library file up to a target schema version, or fails and rolls its changes
 * back. The entry point reads user_version, copies an existing library when a backups folder is
 * given, then runs the missing steps in one transaction that also writes the new version. A step
 * is an SQL batch followed by an optional hook, which computes values in program code, edits
 * stored CHECK clauses or reinstalls triggers. Step order matters because later hooks search for
 * the exact schema text that earlier ones wrote. Errors travel upwards as text and gain the step
 * number on the way.
 */
#include "store/migrations.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "core/uid.hpp"
#include "core/utf8.hpp"
#include "sqlite3.h"
#include "store/library_copies.hpp"
#include "store/migration_sql.hpp"
#include "store/position_keys.hpp"
#include "store/sorting.hpp"
#include "store/url_key.hpp"
#include "sync/schema.hpp"

namespace nt::store {

namespace {

// Keeps the message and drops the error kind, so a caller that must tell kinds apart, as
// rewrite_table_check does for a missing row, has to look before converting.
std::unexpected<TextError> db_text_error(const DbError& error) {
    return text_error(error.message);
}

// The statement as it appears in an error: its first line, shortened.
std::string statement_excerpt(std::string_view sql) {
    // The text after a previous semicolon usually starts with a line break; without this trim the
    // first line would be empty and the error would name nothing.
    while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '\t' ||
                            sql.front() == '\r'))
        sql.remove_prefix(1);
    sql = sql.substr(0, sql.find('\n'));
    // The limit counts bytes: a first line of 100 bytes gives 80 of them plus the three dots.
    constexpr std::size_t k_limit = 80;
    std::string out(sql.substr(0, k_limit));
    if (sql.size() > k_limit)
        out += "...";
    return out;
}

// Runs a batch statement by statement so that a failure can name the statement.
TextResult<void> run_batch(db::Connection& connection, std::string_view sql) {
    // SQLite's own parser finds the end of a statement through the tail pointer. Splitting at
    // semicolons would cut a trigger apart, since its body contains them.
    const char* pos = sql.data();
    const char* const end = sql.data() + sql.size();
    while (pos < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc =
            sqlite3_prepare_v3(connection.raw(), pos, static_cast<int>(end - pos), 0, &raw, &tail);
        // When prepare reports no tail, the excerpt is taken from the rest of the batch.
        const std::string_view text(pos, static_cast<std::size_t>((tail ? tail : end) - pos));
        if (rc != SQLITE_OK) {
            return text_error("\"" + statement_excerpt(text) +
                              "\": " + sqlite3_errmsg(connection.raw()));
        }
        pos = tail;
        // A stretch holding just whitespace or comments prepares without error but yields no
        // statement, so there is nothing to step or finalize.
        if (!raw)
            continue;
        do {
            rc = sqlite3_step(raw);
        } while (rc == SQLITE_ROW);
        // The message is copied before finalizing, as later calls on the connection can overwrite
        // SQLite's error buffer. Finalizing comes before the return so that a failed statement is
        // released too.
        std::string message = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(connection.raw());
        sqlite3_finalize(raw);
        if (rc != SQLITE_DONE)
            return text_error("\"" + statement_excerpt(text) + "\": " + message);
    }
    return {};
}

TextResult<void> exec_text(db::Connection& connection, std::string_view sql) {
    if (auto r = connection.exec_batch(sql); !r)
        return db_text_error(r.error());
    return {};
}

// ---- hooks ----

TextResult<void> first_run_settings(db::Transaction& tx) {
    // Belongs to step 1, so these settings are written when a file starts at version 0; a library
    // upgraded from a later version does not pass through here.
    auto& c = tx.connection();
    if (auto r = c.execute(
            "INSERT INTO app_settings (key, value) VALUES ('starter_collections', 'pending')");
        !r)
        return db_text_error(r.error());
    if (auto r = c.execute("INSERT INTO app_settings (key, value) VALUES ('capture_token', ?1), "
                           "('close_to_tray', 'true')",
                           new_capture_token());
        !r)
        return db_text_error(r.error());
    // "NTLB" read as one big-endian 32-bit integer.
    return exec_text(c, "PRAGMA application_id = 1314147394");
}

// Hook of step 5. The rows are collected in memory before the first update, so the table is not
// modified while a SELECT is still walking over it.
TextResult<void> fill_url_keys(db::Transaction& tx) {
    auto& c = tx.connection();
    struct Row {
        std::int64_t id;
        std::optional<std::string> key;
    };
    auto select = c.prepare("SELECT id, url FROM bookmarks");
    if (!select)
        return db_text_error(select.error());
    auto rows = select->query_all([](const db::Row& row) -> db::DbResult<Row> {
        auto id = NT_TRY(row.get<std::int64_t>(0));
        auto url = NT_TRY(row.get<std::optional<std::string>>(1));
        // A bookmark without a URL gets an empty key, as does one for which compute_url_key finds
        // none; neither case stops the migration.
        return Row{id, url ? compute_url_key(*url) : std::nullopt};
    });
    if (!rows)
        return db_text_error(rows.error());
    auto update = c.prepare("UPDATE bookmarks SET url_key = ?1 WHERE id = ?2");
    if (!update)
        return db_text_error(update.error());
    for (const auto& row : *rows) {
        if (auto b = update->bind_all(row.key, row.id); !b)
            return db_text_error(b.error());
        if (auto r = update->execute(); !r)
            return db_text_error(r.error());
    }
    return {};
}

// These fragments must match the stored table text character for character. Including the closing
// parentheses ties a match to the end of the list: once 'mcp' follows 'import', the first fragment
// no longer occurs.
constexpr std::string_view k_source_check_v1 = "'extension','bookmarklet','import'))";
constexpr std::string_view k_source_check_v8 = "'extension','bookmarklet','import','mcp'))";
// The whole clause is spelled out here because step 10 replaces the complete check, while steps 8
// and 9 just swap the end of its list.
constexpr std::string_view k_source_check_v9 =
    "CHECK (source IN "
    "('app','chrome','edge','firefox','extension','bookmarklet','import','mcp','safari'))";

TextResult<void> widen_source_by_mcp(db::Transaction& tx) {
    return rewrite_table_check(tx, "bookmarks", k_source_check_v1, k_source_check_v8,
                               "the bookmarks table is not the one schema 1 made");
}

TextResult<void> widen_source_by_safari(db::Transaction& tx) {
    return rewrite_table_check(tx, "bookmarks", k_source_check_v8,
                               "'extension','bookmarklet','import','mcp','safari'))",
                               "the bookmarks table is not the one schema 8 made");
}

// Falls back to "en" when the row is missing, its value is NULL or it cannot be read as text.
// Failures of the query itself are still returned as errors.
db::DbResult<std::string> stored_sort_language(db::Connection& c) {
    auto st = NT_TRY(c.prepare("SELECT value FROM app_settings WHERE key = 'sort_language'"));
    auto value = NT_TRY(st.query_optional([](const db::Row& row) -> db::DbResult<std::string> {
        auto type = row.get<std::optional<std::string>>(0);
        // A value that is not text counts as missing.
        if (!type)
            return std::string("en");
        return type->value_or("en");
    }));
    return value.value_or("en");
}

// Turns the old integer order into position keys, keeping the order people saw: collections
// with a position first, by position, then the rest by name in the library's language.
TextResult<void> fill_position_keys(db::Connection& c) {
    struct Collection {
        std::int64_t id;
        // Equal positions share a rank: 5, 5, 9 become 1, 1, 2. NULL positions sort first in
        // SQLite and shift the other ranks up, which is harmless because ranks are merely compared
        // with one another.
        std::optional<std::int64_t> rank;  // the position's rank among all positions
        std::string name_key;
    };
    // dense_rank lets SQLite compare positions of any stored type as it would sort them.
    auto select = c.prepare(
        "SELECT id, CASE WHEN position IS NULL THEN NULL ELSE dense_rank() OVER (ORDER BY "
        "position) END, name FROM collections");
    if (!select)
        return db_text_error(select.error());
    struct Raw {
        std::int64_t id;
        std::optional<std::int64_t> rank;
        std::string name;
    };
    auto rows = select->query_all([](const db::Row& row) -> db::DbResult<Raw> {
        auto id = NT_TRY(row.get<std::int64_t>(0));
        auto rank = NT_TRY(row.get<std::optional<std::int64_t>>(1));
        // Unlike the id and rank, a name that cannot be read as text is replaced by an empty one
        // instead of failing the migration.
        auto name = row.get<std::optional<std::string>>(2);
        return Raw{id, rank, name && *name ? **name : std::string()};
    });
    if (!rows)
        return db_text_error(rows.error());
    // With no position set there is no order to preserve, so position_key is left alone. An empty
    // table leaves here as well.
    if (std::none_of(rows->begin(), rows->end(), [](const Raw& r) { return r.rank.has_value(); }))
        return {};

    auto language = stored_sort_language(c);
    if (!language)
        return db_text_error(language.error());
    const SortCollator collator = SortCollator::make(*language);
    std::vector<Collection> collections;
    collections.reserve(rows->size());
    for (auto& r : *rows) {
        // The name is made valid UTF-8 before collation. One that yields no sort key is treated as
        // empty and comes first among names of equal rank.
        collections.push_back(
            {r.id, r.rank, collator.sort_key(utf8::to_valid(r.name)).value_or(std::string())});
    }
    // The id settles remaining ties, which makes the result repeatable. Ranks 2, none and 1 end up
    // as 1, 2, none; two collections sharing a rank are ordered by name, then id.
    std::sort(collections.begin(), collections.end(), [](const Collection& a, const Collection& b) {
        if (a.rank.has_value() != b.rank.has_value())
            return a.rank.has_value();
        if (a.rank != b.rank)
            return *a.rank < *b.rank;
        if (a.name_key != b.name_key)
            return a.name_key < b.name_key;
        return a.id < b.id;
    });
    // Yields as many ascending keys as there are collections, so the key at index i belongs to the
    // collection sorted to i. Three collections receive "G", "V" and "l".
    const auto keys = position_keys::n_keys_between(std::nullopt, std::nullopt, collections.size());
    auto update = c.prepare("UPDATE collections SET position_key = ?1 WHERE id = ?2");
    if (!update)
        return db_text_error(update.error());
    for (std::size_t i = 0; i < collections.size(); ++i) {
        if (auto b = update->bind_all(keys[i], collections[i].id); !b)
            return db_text_error(b.error());
        if (auto r = update->execute(); !r)
            return db_text_error(r.error());
    }
    return {};
}

// Hook of step 10. The check that listed the permitted sources is replaced by one on the type
// alone, so a new source name needs no further table rewrite.
TextResult<void> install_sync_schema(db::Transaction& tx) {
    auto& c = tx.connection();
    NT_TRY(rewrite_table_check(tx, "bookmarks", k_source_check_v9,
                               "CHECK (typeof(source) IN ('text','null'))",
                               "the bookmarks table is not the one schema 9 made"));
    // The schema text is split so that the position keys can be filled after its tables are
    // created and before its capture triggers start to record changes.
    const auto sections = sync::split_sync_schema_text(sync::sync_schema_text());
    NT_TRY(run_batch(c, sections.tables));
    // Before the capture triggers exist, so the new keys record no clocks.
    NT_TRY(fill_position_keys(c));
    NT_TRY(run_batch(c, sections.capture));
    return run_batch(c, search_and_sort_triggers_with_pause_sql());
}

// Hook of step 11. Step 13 runs the same trigger builder with 17 watched fields instead of 16.
TextResult<void> capture_reading_fields(db::Transaction& tx) {
    return run_batch(tx.connection(), bookmarks_update_capture_trigger_sql(16));
}

TextResult<void> capture_site_name(db::Transaction& tx) {
    return run_batch(tx.connection(), bookmarks_update_capture_trigger_sql(17));
}

// Hook of step 14. SQLite stores the rewritten definition without parsing it, so the query below
// forces a read while the transaction can still be rolled back.
TextResult<void> capture_feeds(db::Transaction& tx) {
    auto& c = tx.connection();
    NT_TRY(rewrite_table_check(tx, "tombstones", "CHECK (kind IN ('bookmark','collection','tag'))",
                               "CHECK (kind IN ('bookmark','collection','tag','feed'))",
                               "the tombstones table is not the one schema 10 left"));
    // The rewritten definition must still read.
    auto count = c.query_row("SELECT count(*) FROM tombstones",
                             [](const db::Row& row) { return row.get<std::int64_t>(0); });
    if (!count)
        return db_text_error(count.error());
    return run_batch(c, feeds_capture_triggers_sql());
}

// Hook of step 15. The update trigger is dropped, the colours are cleaned and the trigger is
// installed again; the last step must stay, or later edits to collections would go uncaptured.
TextResult<void> nest_collections(db::Transaction& tx) {
    auto& c = tx.connection();
    // Without the update trigger the colour clean-up records no clocks.
    NT_TRY(run_batch(c, "DROP TRIGGER IF EXISTS sync_collections_update;"));
    // Colours outside these five names become NULL.
    NT_TRY(run_batch(c,
                     "UPDATE collections SET color = NULL WHERE color IS NOT NULL AND color "
                     "NOT IN ('terracotta', 'green', 'ochre', 'blue', 'lilac');"));
    return run_batch(c, collections_update_capture_trigger_sql());
}

}  // namespace

// Index n - 1 holds step n, so steps[4] is step 5. A step keeps a view of its SQL rather than a
// copy, so the text must outlive the returned list.
std::vector<MigrationStep> library_migrations() {
    std::vector<MigrationStep> steps;
    steps.reserve(k_library_schema_version);
    for (int n = 1; n <= k_library_schema_version; ++n)
        steps.push_back({migration_step_sql(n), {}});
    steps[0].hook = first_run_settings;
    steps[4].hook = fill_url_keys;
    steps[7].hook = widen_source_by_mcp;
    steps[8].hook = widen_source_by_safari;
    steps[9].hook = install_sync_schema;
    steps[10].hook = capture_reading_fields;
    steps[12].hook = capture_site_name;
    steps[13].hook = capture_feeds;
    steps[14].hook = nest_collections;
    return steps;
}

// SQLite reports 0 for a file in which the version was never set, which is why 0 stands for a new
// library in the code below.
db::DbResult<std::int64_t> read_user_version(db::Connection& connection) {
    return connection.query_row("PRAGMA user_version",
                                [](const db::Row& row) { return row.get<std::int64_t>(0); });
}

// EXISTS yields one row in either case, so a missing table reads as false and not as a no_row
// error.
db::DbResult<bool> library_table_exists(db::Connection& connection, std::string_view name) {
    return connection.query_row(
        "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)",
        [](const db::Row& row) { return row.get<bool>(0); }, name);
}

// Edits the definition text alone: rows are neither copied nor checked again, so the new clause
// has to accept what the table already holds.
TextResult<void> rewrite_table_check(db::Transaction& transaction, std::string_view table,
                                     std::string_view old_fragment, std::string_view new_fragment,
                                     std::string_view message) {
    auto& c = transaction.connection();
    auto sql = c.query_row(
        "SELECT sql FROM sqlite_schema WHERE type='table' AND name=?1",
        [](const db::Row& row) { return row.get<std::string>(0); }, table);
    if (!sql) {
        // A table that is not there is not the table this step expects either.
        if (sql.error().kind == DbError::Kind::no_row)
            return text_error(std::string(message));
        return db_text_error(sql.error());
    }
    std::size_t count = 0;
    std::size_t found = std::string::npos;
    // An empty fragment would match at every position; skipping the search leaves the count at 0
    // and the call fails with the message.
    if (!old_fragment.empty()) {
        // Advancing by one character also counts overlapping matches, so an ambiguous fragment is
        // refused instead of replaced at its first occurrence.
        for (auto pos = sql->find(old_fragment); pos != std::string::npos;
             pos = sql->find(old_fragment, pos + 1)) {
            if (count++ == 0)
                found = pos;
        }
    }
    if (count != 1)
        return text_error(std::string(message));
    auto version = c.query_row("PRAGMA schema_version",
                               [](const db::Row& row) { return row.get<std::int64_t>(0); });
    if (!version)
        return db_text_error(version.error());
    std::string rewritten = *sql;
    rewritten.replace(found, old_fragment.size(), new_fragment);

    NT_TRY(exec_text(c, "PRAGMA writable_schema = ON"));
    auto stored = c.execute("UPDATE sqlite_schema SET sql=?1 WHERE type='table' AND name=?2",
                            rewritten, table);
    // Every connection must reload the schema, this one included.
    auto bumped = stored ? c.exec_batch("PRAGMA schema_version = " + std::to_string(*version + 1))
                         : db::DbResult<void>{};
    // writable_schema never stays on past the rewrite, whatever happened.
    auto off = c.exec_batch("PRAGMA writable_schema = OFF");
    // Results are examined after writable_schema has been switched off, so an early return cannot
    // skip that. The earliest failure is the one reported.
    if (!stored)
        return db_text_error(stored.error());
    if (!bumped)
        return db_text_error(bumped.error());
    if (!off)
        return db_text_error(off.error());
    return {};
}

TextResult<void> run_migration_steps(db::Connection& connection,
                                     const std::vector<MigrationStep>& migrations,
                                     std::int64_t current, std::int64_t target) {
    // Steps are found by index, so the target may not exceed the list's length and a negative
    // version has no step to start from.
    if (target > static_cast<std::int64_t>(migrations.size()) || current < 0) {
        return text_error("no migration path from version " + std::to_string(current) + " to " +
                          std::to_string(target));
    }
    auto tx = db::Transaction::begin(connection);
    if (!tx)
        return text_error("migration could not begin: " + tx.error().message);
    // From version 9 to 15 this runs steps 10 to 15. The SQL goes before the hook, which may rely
    // on what the batch created.
    for (std::int64_t n = current + 1; n <= target; ++n) {
        const MigrationStep& step = migrations[static_cast<std::size_t>(n - 1)];
        const std::string label = "migration step " + std::to_string(n);
        if (auto r = run_batch(connection, step.sql); !r)
            return text_error(label + " failed at " + r.error().message);
        if (step.hook) {
            if (auto r = step.hook(*tx); !r)
                return text_error(label + " hook failed: " + r.error().message);
        }
    }
    if (auto r = connection.exec_batch("PRAGMA user_version = " + std::to_string(target)); !r)
        return text_error("setting the schema version failed: " + r.error().message);
    if (auto r = tx->commit(); !r)
        return text_error("the migration did not commit: " + r.error().message);
    return {};
}

MigrationOutcome migrate_library_with_backup(
    const std::vector<MigrationStep>& migrations, std::int64_t target, db::Connection& connection,
    const std::optional<std::filesystem::path>& backups_folder) {
    MigrationOutcome outcome;
    // Set before the first exit so that failures report the target too.
    outcome.target = target;
    auto version = read_user_version(connection);
    if (!version) {
        outcome.kind = MigrationOutcome::Kind::migration_failed;
        outcome.error = version.error().message;
        return outcome;
    }
    // A file at the target or newer is left untouched and reported as success, without a copy.
    if (*version >= target)
        return outcome;
    // Version 0 has no earlier library content to preserve. A failed copy ends the call before the
    // schema is changed.
    if (backups_folder && *version > 0) {
        auto copy = backup_library_before_migration(connection, *backups_folder, target);
        if (!copy) {
            outcome.kind = MigrationOutcome::Kind::copy_failed;
            outcome.error = copy.error().message;
            return outcome;
        }
        // Stored before the steps run, so a failed migration still tells the caller where the copy
        // is.
        outcome.copy_path = std::move(*copy);
    }
    if (auto r = run_migration_steps(connection, migrations, *version, target); !r) {
        outcome.kind = MigrationOutcome::Kind::migration_failed;
        outcome.error = r.error().message;
        return outcome;
    }
    // Pruning waits for the commit; after a failure the older copies remain available.
    if (backups_folder)
        prune_pre_update_copies(*backups_folder, target);
    return outcome;
}

}  // namespace nt::store
