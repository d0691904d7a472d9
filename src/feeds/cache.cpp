/*
 * Opens, checks and upgrades the SQLite file that holds fetched feed data, and replaces it when it
 * cannot be used. make_feed_cache starts the chain: open_or_remake_feed_cache tries
 * open_feed_cache, whose check_and_prepare inspects, configures and migrates the file; on failure
 * set_aside clears the path for a new one, and memory is the last resort. k_steps is the one
 * source of the schema: run_steps applies it both to real caches and to the in-memory databases
 * that reference_schema offers for comparison. The connections handed out carry nt_feed_match,
 * which compares texts folded by fold_for_match.
 */
#include "feeds/cache.hpp"

#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/ucasemap.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/transaction.hpp"
#include "core/utf8.hpp"
#include "store/library_inspection.hpp"
#include "store/text_match.hpp"

namespace nt::feeds {

namespace {

namespace fs = std::filesystem;

// Element n - 1 takes a cache from version n - 1 to n, so the number of elements has to equal
// k_feed_cache_version. A step already in use must keep its text: files made with another wording
// would differ from the reference schema and be refused as changed. New columns and indexes belong
// in a further step at the end.
constexpr std::array<std::string_view, 5> k_steps = {
    R"sql(
CREATE TABLE feed_state (
  feed_uid TEXT PRIMARY KEY,
  title TEXT,
  site_url TEXT,
  icon_url TEXT,
  description TEXT,
  etag TEXT,
  last_modified TEXT,
  fetched_at TEXT,
  succeeded_at TEXT,
  next_fetch_at TEXT,
  failures INTEGER NOT NULL DEFAULT 0,
  failing_since TEXT,
  last_error TEXT,
  moved_to TEXT
);
CREATE TABLE feed_items (
  id INTEGER PRIMARY KEY,
  feed_uid TEXT NOT NULL,
  key TEXT NOT NULL,
  url TEXT,
  title TEXT,
  author TEXT,
  excerpt TEXT,
  content_html TEXT,
  full INTEGER NOT NULL DEFAULT 0,
  thumbnail_url TEXT,
  published_at TEXT,
  fetched_at TEXT NOT NULL,
  read_at TEXT,
  bookmark_uid TEXT,
  UNIQUE (feed_uid, key)
);
CREATE TABLE feed_seen (
  feed_uid TEXT NOT NULL,
  key TEXT NOT NULL,
  until TEXT NOT NULL,
  PRIMARY KEY (feed_uid, key)
) WITHOUT ROWID;
CREATE INDEX feed_items_list ON feed_items (feed_uid, published_at DESC, id DESC);
CREATE INDEX feed_items_unread ON feed_items (feed_uid) WHERE read_at IS NULL;
)sql",
    "ALTER TABLE feed_state ADD COLUMN ttl_minutes INTEGER;",
    "ALTER TABLE feed_state ADD COLUMN max_age_secs INTEGER;",
    R"sql(
DROP INDEX feed_items_list;
DROP INDEX feed_items_unread;
CREATE INDEX feed_items_list ON feed_items (feed_uid, COALESCE(published_at, fetched_at) DESC, id DESC);
CREATE INDEX feed_items_all ON feed_items (COALESCE(published_at, fetched_at) DESC, id DESC);
CREATE INDEX feed_items_counts ON feed_items (feed_uid, read_at, fetched_at);
)sql",
    "ALTER TABLE feed_state ADD COLUMN language TEXT;",
};

void write_error_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

db::DbResult<std::int64_t> read_pragma(db::Connection& connection, std::string_view name) {
    return connection.query_row("PRAGMA " + std::string(name),
                                [](const db::Row& row) { return row.get<std::int64_t>(0); });
}

// SQLite's application id is a signed 32-bit number. Narrowing it first keeps a negative one at
// eight digits: -1 prints as 0xffffffff.
std::string hex_id(std::int64_t id) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx",
                  static_cast<unsigned long long>(static_cast<std::uint32_t>(id)));
    return buffer;
}

// The statement text with white space runs made one space and none next to brackets and
// commas, so a file written by the same steps compares equal however it was laid out.
std::string normalised_sql(std::string_view sql) {
    std::string out;
    bool space = false;
    for (const char c : sql) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            space = true;
            continue;
        }
        // "feed_items (feed_uid, key)" becomes "feed_items(feed_uid,key)", while ") DESC" keeps
        // its space. Leading white space vanishes because out is still empty, trailing because no
        // character follows to write it.
        const bool tight = c == '(' || c == ')' || c == ',';
        if (space && !out.empty() && !tight && out.back() != '(' && out.back() != ',')
            out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

using Schema = store::SchemaObjects;

// The schema with each statement's text normalised.
db::DbResult<Schema> read_schema(db::Connection& connection) {
    Schema schema = NT_TRY(store::read_schema_objects(connection));
    for (auto& [name, object] : schema)
        if (object.sql)
            *object.sql = normalised_sql(*object.sql);
    return schema;
}

// Each step commits together with its version number, so an interrupted run resumes after the last
// finished step. From 3 to 5 runs k_steps[3] and k_steps[4]. Callers keep both bounds between 0
// and k_feed_cache_version, which keeps the index inside the array.
db::DbResult<void> run_steps(db::Connection& connection, std::int64_t from, std::int64_t to) {
    for (std::int64_t step = from + 1; step <= to; ++step) {
        auto transaction = NT_TRY(db::Transaction::begin(connection));
        NT_TRY(connection.exec_batch(k_steps[static_cast<std::size_t>(step - 1)]));
        NT_TRY(connection.exec_batch("PRAGMA application_id = " + std::to_string(k_feed_cache_application_id) +
                                     "; PRAGMA user_version = " + std::to_string(step) + ";"));
        NT_TRY(transaction.commit());
    }
    return {};
}

// What the steps make at a version, built once per version in memory.
db::DbResult<Schema> reference_schema(std::int64_t version) {
    static std::mutex lock;
    static std::map<std::int64_t, Schema> built;
    // The lock is held through the build, so threads asking for the same version wait for one
    // build instead of repeating it. A failed build stores nothing and is tried again at the next
    // call.
    std::lock_guard guard(lock);
    if (auto it = built.find(version); it != built.end())
        return it->second;
    auto opened = NT_TRY(db::Connection::open(":memory:"));
    NT_TRY(run_steps(opened, 0, version));
    auto schema = NT_TRY(read_schema(opened));
    return built.emplace(version, std::move(schema)).first->second;
}

// A text naming the tables, indexes, triggers and views of the file that the steps up to
// its version do not make (or make otherwise); none when there are none.
db::DbResult<std::optional<std::string>> foreign_schema_objects(db::Connection& connection,
                                                                std::int64_t version) {
    // Version 0 expects an empty schema, so there every object counts as unexpected.
    const Schema expected = NT_TRY(reference_schema(version));
    const Schema actual = NT_TRY(read_schema(connection));
    std::string text;
    for (const auto& [name, object] : actual) {
        const auto it = expected.find(name);
        // ANALYZE makes these tables, not the steps, so they are no sign of a foreign file.
        if (object.type == "table" && (name == "sqlite_stat1" || name == "sqlite_stat4"))
            continue;
        if (it != expected.end() && it->second == object)
            continue;
        if (!text.empty())
            text += "; ";
        text += (it == expected.end() ? "unexpected " : "changed ") + object.type + " \"" + name + "\"";
    }
    if (text.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

// The order matters: hardening precedes the queries here, and all the checks precede
// configure_feed_cache and migrate_feed_cache, which may write to the file.
std::expected<void, std::string> check_and_prepare(db::Connection& connection) {
    auto fail = [](const DbError& e) { return std::unexpected(e.message); };
    if (auto r = store::harden_connection(connection); !r)
        return fail(r.error());
    auto check = connection.query_row("PRAGMA quick_check",
                                      [](const db::Row& row) { return row.get<std::string>(0); });
    if (!check)
        return fail(check.error());
    // quick_check answers with the single row "ok" when it finds nothing; otherwise the first row
    // describes a problem and goes into the error text.
    if (*check != "ok")
        return std::unexpected("damaged: " + *check);
    auto id = read_pragma(connection, "application_id");
    if (!id)
        return fail(id.error());
    auto version = read_pragma(connection, "user_version");
    if (!version)
        return fail(version.error());
    auto objects = connection.query_row("SELECT count(*) FROM sqlite_schema",
                                        [](const db::Row& row) { return row.get<std::int64_t>(0); });
    if (!objects)
        return fail(objects.error());
    // Two kinds of file pass: one with the cache's own id and a version this build knows, and a
    // wholly empty database, which is what opening a missing file gives. Id 0 with even one table
    // is refused, so an unmarked database of another kind is not migrated. The version limit also
    // keeps reference_schema within k_steps.
    if (*id == k_feed_cache_application_id) {
        if (*version > k_feed_cache_version)
            return std::unexpected("cache version " + std::to_string(*version) + " is newer than " +
                                   std::to_string(k_feed_cache_version));
    } else if (!(*id == 0 && *version == 0 && *objects == 0)) {
        return std::unexpected("not a feed cache (application id " + hex_id(*id) + ")");
    }
    // The file may come from outside: nothing it brings besides what the steps make may
    // stay, before a migration runs statements on it.
    auto foreign = foreign_schema_objects(connection, std::max<std::int64_t>(*version, 0));
    if (!foreign)
        return fail(foreign.error());
    if (*foreign)
        return std::unexpected("not a feed cache (" + **foreign + ")");
    if (auto r = configure_feed_cache(connection); !r)
        return fail(r.error());
    if (auto r = migrate_feed_cache(connection); !r)
        return fail(r.error());
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Moves feeds.db and its companions to feeds.damaged.db; deletes them when the move fails.
std::optional<fs::path> set_aside(const fs::path& path) {
    const fs::path damaged = path.parent_path() / "feeds.damaged.db";
    // Companions of an earlier damaged file go first, or SQLite would take a leftover log for that
    // of the file about to be moved here.
    for (const char* suffix : {"-wal", "-journal", "-shm"})
        remove_quietly(damaged.native() + suffix);
    std::error_code ec;
    fs::rename(path, damaged, ec);
    const bool moved = !ec;
    // The companions must leave the old path in either case, since the new database opened there
    // would meet the old "-wal". A companion that does not exist is normal, so errors are ignored.
    for (const char* suffix : {"-wal", "-journal", "-shm"}) {
        if (moved) {
            std::error_code ignored;
            fs::rename(path.native() + suffix, damaged.native() + suffix, ignored);
        } else {
            remove_quietly(path.native() + suffix);
        }
    }
    if (!moved) {
        remove_quietly(path);
        return std::nullopt;
    }
    return damaged;
}

// The texts a query word and a post text are compared in.
struct FoldedQuery {
    std::string text;
};

}  // namespace

namespace {

// One case map per thread: folding runs inside SQL statements on any thread of the pool.
UCaseMap* root_case_map() {
    // Built at the first call in each thread and closed when the thread ends. A null result sends
    // fold_for_match down its other path, through UnicodeString.
    thread_local std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(
        [] {
            UErrorCode status = U_ZERO_ERROR;
            UCaseMap* m = ucasemap_open("", 0, &status);
            return U_SUCCESS(status) ? m : nullptr;
        }(),
        [](UCaseMap* m) {
            if (m)
                ucasemap_close(m);
        });
    return map.get();
}

// ё as е and ς as σ, on the UTF-8 bytes (D1 91 -> D0 B5, CF 82 -> CF 83).
void fold_special_letters(std::string& text) {
    // Both replacements are two bytes for two, so the text can be changed in place. D1 and CF are
    // lead bytes, so in well-formed text a match cannot begin inside a character.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\xD1' && text[i + 1] == '\x91') {
            text[i] = '\xD0';
            text[i + 1] = '\xB5';
        } else if (text[i] == '\xCF' && text[i + 1] == '\x82') {
            text[i + 1] = '\x83';
        }
    }
}

}  // namespace

// Query and post text both come through here, so they stay comparable when the folding changes.
// "Ёлка" becomes "ёлка", then "елка". Capital sigma lowers to ς at the end of a word and to σ
// elsewhere; folding the two together lets part of a word match.
std::string fold_for_match(std::string_view text) {
    // ASCII, the common case, needs no case map.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + ('a' - 'A'));
        return out;
    }
    // Declared outside the block because text is made to point at it and is read further below.
    std::string valid;
    if (!utf8::is_valid(text)) {
        valid = utf8::to_valid(text);
        text = valid;
    }
    UCaseMap* map = root_case_map();
    std::string out;
    if (map) {
        // Lower case can take more bytes than the original: 20 bytes get room for 20 + 10 + 16 =
        // 46. On overflow ICU returns the length it needs, and the second attempt has exactly
        // that.
        out.resize(text.size() + text.size() / 2 + 16);
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            const int32_t length =
                ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                out.resize(static_cast<std::size_t>(length));
                continue;
            }
            if (U_SUCCESS(status)) {
                out.resize(static_cast<std::size_t>(length));
                fold_special_letters(out);
                return out;
            }
            break;
        }
    }
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    // toUTF8String appends, so whatever the attempts above left has to go.
    out.clear();
    s.toUTF8String(out);
    fold_special_letters(out);
    return out;
}

// Argument 0 is the query, and -1 allows any number of texts after it. The first text that matches
// gives 1; a query alone gives 0.
db::DbResult<void> register_feed_match(db::Connection& connection) {
    return connection.create_scalar_function(
        "nt_feed_match", -1, db::FunctionFlags::deterministic,
        [](db::FunctionContext& context) -> db::FunctionResult {
            if (context.arg_count() < 1)
                return std::unexpected(std::string("nt_feed_match needs a query"));
            // SQLite keeps auxiliary data from row to row only for an argument that is constant in
            // the statement, so a fixed query is folded once and a varying one again each time.
            // The local shared pointer keeps the value usable even if SQLite drops the stored one
            // at once.
            auto folded = context.get_auxdata<FoldedQuery>(0);
            if (!folded) {
                const auto query = context.arg_text(0);
                if (!query)
                    return std::unexpected(std::string("nt_feed_match: the query must be text"));
                folded = std::make_shared<FoldedQuery>(FoldedQuery{fold_for_match(*query)});
                context.set_auxdata(0, folded);
            }
            for (int i = 1; i < context.arg_count(); ++i) {
                const auto text = context.arg_text(i);
                // An argument that yields no text is passed over, so a post lacking one column can
                // still match on another.
                if (!text)
                    continue;
                if (store::holds_bytes(fold_for_match(*text), folded->text))
                    return db::SqlValue(std::int64_t{1});
            }
            return db::SqlValue(std::int64_t{0});
        });
}

db::DbResult<void> configure_feed_cache(db::Connection& connection) {
    // Set first, so that the statements after it can already wait for a lock held by another
    // connection.
    NT_TRY(connection.busy_timeout(k_feed_cache_busy_timeout_ms));
    NT_TRY(connection.exec_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"));
    return register_feed_match(connection);
}

db::DbResult<void> migrate_feed_cache(db::Connection& connection) {
    const std::int64_t stored = std::max<std::int64_t>(NT_TRY(read_pragma(connection, "user_version")), 0);
    if (stored >= k_feed_cache_version)
        return {};
    return run_steps(connection, stored, k_feed_cache_version);
}

std::expected<db::Connection, std::string> open_feed_cache(const fs::path& path) {
    auto opened = db::Connection::open(path.string(), db::OpenFlags::read_write_create);
    if (!opened)
        return std::unexpected(opened.error().message);
    if (auto checked = check_and_prepare(*opened); !checked)
        return std::unexpected(checked.error());
    return std::move(*opened);
}

db::DbResult<OpenedFeedCache> open_or_remake_feed_cache(const fs::path& folder) {
    const fs::path path = folder.empty() ? fs::path("feeds.db") : folder / "feeds.db";
    if (auto opened = open_feed_cache(path))
        return OpenedFeedCache{std::move(*opened), std::nullopt};
    else
        write_error_line("The feed cache cannot be used (" + opened.error() + "); making it again");
    OpenedFeedCache made;
    // The path has to be free before the open below, which then makes a new file. That file comes
    // from the steps alone, so it is configured and migrated without check_and_prepare.
    made.set_aside = set_aside(path);
    made.connection = NT_TRY(db::Connection::open(path.string(), db::OpenFlags::read_write_create));
    NT_TRY(configure_feed_cache(made.connection));
    NT_TRY(migrate_feed_cache(made.connection));
    return made;
}

db::DbResult<db::Connection> open_memory_feed_cache() {
    auto connection = NT_TRY(db::Connection::open(":memory:"));
    NT_TRY(register_feed_match(connection));
    NT_TRY(migrate_feed_cache(connection));
    return connection;
}

// The path is filled in even when the connection is to memory, so it does not tell whether a file
// is in use. Nothing is returned only when the memory database fails too.
std::optional<MadeFeedCache> make_feed_cache(const fs::path& library_folder) {
    const fs::path path = library_folder.empty() ? fs::path("feeds.db") : library_folder / "feeds.db";
    auto opened = open_or_remake_feed_cache(library_folder);
    if (opened)
        return MadeFeedCache{path, std::move(opened->connection)};
    write_error_line("The feed cache cannot be made (" + opened.error().message + "); keeping it in memory for this run");
    auto memory = open_memory_feed_cache();
    if (!memory)
        return std::nullopt;
    return MadeFeedCache{path, std::move(*memory)};
}

db::DbResult<void> clear_feed_cache(db::Connection& connection) {
    {
        // The inner block ends the transaction before VACUUM, which SQLite refuses inside one. If
        // the compacting fails, an error comes back although the rows are already gone.
        auto transaction = NT_TRY(db::Transaction::begin(connection));
        NT_TRY(connection.exec_batch("DELETE FROM feed_items; DELETE FROM feed_seen; DELETE FROM feed_state;"));
        NT_TRY(transaction.commit());
    }
    // In write-ahead mode the compacted pages reach the file at the next checkpoint.
    return connection.exec_batch("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
}

fs::path feed_cache_path_for_library(const fs::path& library_file) {
    const fs::path folder = library_file.parent_path();
    return folder.empty() ? fs::path("feeds.db") : folder / "feeds.db";
}

}  // namespace nt::feeds
