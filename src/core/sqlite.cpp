/*
 * Wraps SQLite's C handles in owning C++ types and turns its result codes into DbError values
 * handed back through DbResult. A connection compiles SQL into a Statement, which is bound,
 * stepped row by row and read through the column functions while a row is current. Statements
 * taken through cached go back to a list on the connection when their handle is destroyed, and
 * that list is held weakly so the connection may close first. In the other direction, SQLite calls
 * registered C++ functions through a bridge that turns exceptions into SQL errors. A process-wide
 * fault plan, guarded by a mutex, can make a chosen prepare, step or batch call fail.
 */
#include "core/sqlite.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "sqlite3.h"

namespace nt::db {

namespace {

constexpr int k_backup_pages_per_step = 100;
constexpr auto k_backup_busy_pause = std::chrono::milliseconds(100);
// Enough for the settings reads and the tag clean-up; the oldest unused one goes first.
constexpr std::size_t k_statement_cache_capacity = 32;

// Call this before anything else uses the connection, because the next SQLite call may replace the
// code and message read here. For example, rc 19 with a connection code of 2067 keeps 2067, since
// 2067 & 0xff is 19, while rc 5 with the same connection code falls back to 5.
DbError error_from_db(sqlite3* db, int rc) {
    if (!db)
        return DbError::from_sqlite(rc, sqlite3_errstr(rc));
    int extended = sqlite3_extended_errcode(db);
    // The connection's code can belong to an earlier call when the failing one does not
    // record it (backup steps, for instance); trust the call's own code then.
    if ((extended & 0xff) != (rc & 0xff))
        extended = rc;
    return DbError::from_sqlite(extended, sqlite3_errmsg(db));
}

// After the first statement only white space, empty statements and comments may follow.
bool only_comments_left(std::string_view rest) {
    // Each pass of the loop moves i past one blank, semicolon or whole comment. A lone '-' or '/'
    // matches neither two-character test and so counts as further SQL.
    std::size_t i = 0;
    while (i < rest.size()) {
        const char c = rest[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
            ++i;
        } else if (rest.substr(i, 2) == "--") {
            const auto end = rest.find('\n', i);
            if (end == std::string_view::npos)
                return true;
            i = end + 1;
        } else if (rest.substr(i, 2) == "/*") {
            const auto end = rest.find("*/", i + 2);
            if (end == std::string_view::npos)
                return true;  // SQLite ends it at the text's end
            i = end + 2;
        } else {
            return false;
        }
    }
    return true;
}


ValueType value_type_of(int sqlite_type) {
    switch (sqlite_type) {
        case SQLITE_INTEGER:
            return ValueType::integer;
        case SQLITE_FLOAT:
            return ValueType::real;
        case SQLITE_TEXT:
            return ValueType::text;
        case SQLITE_BLOB:
            return ValueType::blob;
        default:
            return ValueType::null;
    }
}

// ---- failure injection ----

struct FaultPlan {
    FaultSite site = FaultSite::prepare;
    // Counts from 1, because armed_fault raises calls before it compares. The default of 0
    // therefore matches no first call.
    std::uint64_t nth = 0;
    int code = 0;
    // Counts calls of the planned site only, and goes on counting after the failure has fired, so
    // that disarm_fault can report the total.
    std::uint64_t calls = 0;
    bool fired = false;
};

// Lets calls skip the mutex while nothing is armed. Relaxed order is enough because the plan
// itself is read and written under the mutex.
std::atomic<bool> g_fault_armed{false};
std::mutex g_fault_mutex;
FaultPlan g_fault_plan;

// Fires once per plan. With nth at 3, the first two calls of the site raise calls to 1 and 2 and
// pass, the third fails, and the fourth raises it to 4 and passes again.
[[gnu::noinline]] std::optional<DbError> armed_fault(FaultSite site) {
    const std::lock_guard lock(g_fault_mutex);
    FaultPlan& plan = g_fault_plan;
    if (plan.site != site)
        return std::nullopt;
    if (++plan.calls != plan.nth)
        return std::nullopt;
    plan.fired = true;
    return DbError::from_sqlite(plan.code, sqlite3_errstr(plan.code));
}

// The injected failure for this call of the site, when it is the planned one.
inline std::optional<DbError> injected_fault(FaultSite site) {
    if (!g_fault_armed.load(std::memory_order_relaxed)) [[likely]]
        return std::nullopt;
    return armed_fault(site);
}

DbError closed_connection() {
    return DbError::other("the database connection is closed");
}

}  // namespace

DbError detail::integer_out_of_range(int index, std::int64_t value) {
    return DbError::other("integer " + std::to_string(value) + " at column " +
                          std::to_string(index) + " is out of range");
}

// ---- Row ----

int Row::column_count() const {
    // Forwarded to the statement, so the answer is about whichever row the statement stands on
    // now.
    return statement_->column_count();
}
DbResult<bool> Row::is_null(int index) const {
    return statement_->column_is_null(index);
}

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt) : stmt_(stmt) {
    // One flag per parameter index. SQLite answers the largest index, so a statement that uses
    // only ?3 gets three flags, and step asks for all three to be bound.
    bound_.assign(static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)), false);
}

// The source keeps a null handle, which sqlite3_finalize ignores, so the SQLite statement is
// finalized by one owner only.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      bound_(std::move(other.bound_)),
      running_(std::exchange(other.running_, false)),
      row_columns_(std::exchange(other.row_columns_, 0)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized before its handle is overwritten, or it would
        // leak. The self-assignment test above keeps this from destroying the very statement that
        // should stay.
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        bound_ = std::move(other.bound_);
        running_ = std::exchange(other.running_, false);
        row_columns_ = std::exchange(other.row_columns_, 0);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const {
    return static_cast<int>(bound_.size());
}

DbError Statement::last_error(int rc) const {
    return error_from_db(sqlite3_db_handle(stmt_), rc);
}

DbResult<void> Statement::check_bind(int index, int rc) {
    // Runs after the SQLite bind call and judges its result. The range test comes first, both for
    // the clearer message and because the flag access below relies on an index between 1 and the
    // parameter count.
    if (rc == SQLITE_RANGE || index < 1 || index > parameter_count()) {
        return std::unexpected(
            DbError::other("wrong number of parameters: parameter " + std::to_string(index) +
                           " given, the statement takes " + std::to_string(parameter_count())));
    }
    if (rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    // SQLite numbers parameters from 1 and the flags start at 0. An explicit NULL sets its flag
    // too, which is how step tells it from a parameter that was forgotten.
    bound_[static_cast<std::size_t>(index - 1)] = true;
    return {};
}

DbResult<void> Statement::bind_null(int index) {
    // SQLite refuses to bind while a statement is in the middle of a run, so every bind function
    // resets first. The other parameters keep their values across the reset, so a second run may
    // change just one of them.
    reset();
    return check_bind(index, sqlite3_bind_null(stmt_, index));
}

DbResult<void> Statement::bind_int64(int index, std::int64_t value) {
    reset();
    return check_bind(index, sqlite3_bind_int64(stmt_, index, value));
}

DbResult<void> Statement::bind_double(int index, double value) {
    reset();
    return check_bind(index, sqlite3_bind_double(stmt_, index, value));
}

DbResult<void> Statement::bind_text(int index, std::string_view value) {
    reset();
    // A null pointer would bind NULL; an empty text must stay an empty text.
    const char* data = value.data() ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's buffer
    // need not outlive the bind.
    return check_bind(index, sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT,
                                                 SQLITE_UTF8));
}

DbResult<void> Statement::bind_blob(int index, BlobView value) {
    reset();
    // A null pointer would bind NULL; an empty blob must stay a zero-length blob.
    static constexpr std::uint8_t k_empty = 0;
    const void* data = value.empty() ? &k_empty : value.data();
    return check_bind(index,
                      sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

// Forgets the flags together with the values, so step refuses to run until each parameter has been
// bound again.
void Statement::clear_bindings() {
    reset();
    sqlite3_clear_bindings(stmt_);
    bound_.assign(bound_.size(), false);
}

DbResult<bool> Statement::step() {
    if (!stmt_)
        return std::unexpected(DbError::other("the statement was moved away"));
    // The parameters are checked only when a run starts; later steps of the same run go straight
    // on to the next row.
    if (!running_) {
        std::size_t bound = 0;
        for (const bool b : bound_)
            bound += b ? 1 : 0;
        if (bound != bound_.size()) {
            return std::unexpected(
                DbError::other("wrong number of parameters: " + std::to_string(bound) +
                               " bound, the statement takes " + std::to_string(bound_.size())));
        }
        running_ = true;
    }
    // An injected failure leaves by the same way as a real one: the statement is reset, so the
    // next step starts a new run with its bindings kept.
    if (auto fault = injected_fault(FaultSite::step)) {
        reset();
        return std::unexpected(std::move(*fault));
    }
    const int rc = sqlite3_step(stmt_);
    // Non-zero only while a row is current; column_type relies on this to skip its full check.
    // After SQLITE_DONE it is 0 although running_ stays true, so a read then ends in the "no
    // current row" error.
    row_columns_ = rc == SQLITE_ROW ? sqlite3_data_count(stmt_) : 0;
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Taken before the reset, so that the code and message are those of this step.
    DbError error = last_error(rc);
    reset();
    return std::unexpected(std::move(error));
}

void Statement::reset() {
    if (!stmt_)
        return;
    // The error of the last step was already reported by step().
    sqlite3_reset(stmt_);
    running_ = false;
    // Views handed out for the row are dead from here on, and with no columns recorded the readers
    // refuse until the next step gives a row.
    row_columns_ = 0;
}

DbResult<std::int64_t> Statement::execute() {
    reset();
    sqlite3* db = sqlite3_db_handle(stmt_);
    // The total also counts rows changed by triggers, while the answer below counts only direct
    // changes. An update of 3 rows whose trigger changes 2 more moves the total from 10 to 15 and
    // answers 3; a CREATE TABLE afterwards leaves it at 15 and answers 0.
    const std::int64_t total_before = sqlite3_total_changes64(db);
    auto has_row = step();
    // Ends the run before the result is looked at, so the statement holds no locks of its own
    // afterwards, whether the step failed, gave a row or finished. The error is already stored in
    // has_row.
    reset();
    if (!has_row)
        return std::unexpected(std::move(has_row.error()));
    if (*has_row) {
        return std::unexpected(
            DbError::other("the statement returned a row; run it as a query instead"));
    }
    // sqlite3_changes64 keeps the count of the last write, so a statement that wrote
    // nothing (a schema change, a query without rows) would report someone else's count.
    if (sqlite3_total_changes64(db) == total_before)
        return 0;
    return sqlite3_changes64(db);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::string_view Statement::column_name(int index) const {
    // SQLite answers null for an index out of range, which becomes an empty view. The view points
    // into the statement's memory and does not outlive it.
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? std::string_view(name) : std::string_view();
}

DbResult<void> Statement::check_column(int index) const {
    // The index is tested before the row, so a wrong column number is reported as such even when
    // no row is current.
    if (index < 0 || index >= sqlite3_column_count(stmt_)) {
        return std::unexpected(DbError::other("invalid column index " + std::to_string(index)));
    }
    if (!running_ || sqlite3_data_count(stmt_) == 0) {
        return std::unexpected(
            DbError::other("no current row to read column " + std::to_string(index) + " from"));
    }
    return {};
}

DbResult<ValueType> Statement::column_type(int index) const {
    // A column of the row the last step gave needs no further check.
    if (index < 0 || index >= row_columns_)
        NT_TRY(check_column(index));
    return value_type_of(sqlite3_column_type(stmt_, index));
}

DbError Statement::type_error(int index, ValueType found, ValueType wanted) const {
    return DbError::other("invalid column type " + std::string(value_type_name(found)) +
                          " at index " + std::to_string(index) + " (" +
                          std::string(column_name(index)) + "), expected " +
                          std::string(value_type_name(wanted)));
}

DbResult<bool> Statement::column_is_null(int index) const {
    auto type = NT_TRY(column_type(index));
    return type == ValueType::null;
}

// The readers below take the type column_type answered, so that a column is checked once
// however it is read (an optional reads the type first, then the value).

DbResult<std::int64_t> Statement::int64_of(int index, ValueType type) const {
    // Types are matched strictly: text such as "12" is an error here and is not converted by
    // SQLite.
    if (type != ValueType::integer)
        return std::unexpected(type_error(index, type, ValueType::integer));
    return sqlite3_column_int64(stmt_, index);
}

DbResult<double> Statement::double_of(int index, ValueType type) const {
    // REAL columns hold integers when a whole number was stored; read them as reals.
    if (type == ValueType::integer)
        return static_cast<double>(sqlite3_column_int64(stmt_, index));
    if (type != ValueType::real)
        return std::unexpected(type_error(index, type, ValueType::real));
    return sqlite3_column_double(stmt_, index);
}

DbResult<std::string_view> Statement::text_view_of(int index, ValueType type) const {
    if (type != ValueType::text)
        return std::unexpected(type_error(index, type, ValueType::text));
    // The text is fetched before its size, so that the byte count belongs to the UTF-8 form just
    // returned. The type is already known to be text, so a null pointer can only mean that memory
    // ran out. The view lasts until the next step, reset or finalize.
    const auto* text = sqlite3_column_text(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (!text)
        return std::unexpected(DbError::from_sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

DbResult<BlobView> Statement::blob_view_of(int index, ValueType type) const {
    if (type != ValueType::blob)
        return std::unexpected(type_error(index, type, ValueType::blob));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    // SQLite gives a null pointer for a zero-length blob, so the size decides here and the pointer
    // is not used.
    if (size == 0)
        return BlobView();
    return BlobView(data, static_cast<std::size_t>(size));
}

DbResult<std::int64_t> Statement::column_int64(int index) const {
    return int64_of(index, NT_TRY(column_type(index)));
}

DbResult<double> Statement::column_double(int index) const {
    return double_of(index, NT_TRY(column_type(index)));
}

DbResult<std::string_view> Statement::column_text_view(int index) const {
    return text_view_of(index, NT_TRY(column_type(index)));
}

DbResult<std::string> Statement::column_text(int index) const {
    auto view = NT_TRY(column_text_view(index));
    // The copy stays valid after the statement moves on, unlike the view it is made from.
    return std::string(view);
}

DbResult<BlobView> Statement::column_blob_view(int index) const {
    return blob_view_of(index, NT_TRY(column_type(index)));
}

DbResult<Blob> Statement::column_blob(int index) const {
    auto view = NT_TRY(column_blob_view(index));
    return Blob(view.begin(), view.end());
}

// ---- statement cache ----

struct CachedStatement::Cache {
    // Most recently returned first.
    std::list<std::pair<std::string, Statement>> entries;
    std::size_t capacity = k_statement_cache_capacity;

    // Drops from the back, where the entry returned longest ago stands. With a capacity of 2,
    // returning C in front of A and B leaves C and A, and B is finalized. A capacity of 0 keeps
    // nothing.
    void trim() {
        while (entries.size() > capacity)
            entries.pop_back();
    }
};

CachedStatement::~CachedStatement() {
    if (!statement_)
        return;
    // Once the connection has dropped its cache there is no place to return to, and the statement
    // is finalized with this object instead.
    auto cache = cache_.lock();
    if (!cache)
        return;
    // Clearing also resets, so a statement waiting in the cache holds no open read and no old
    // values, and its next user has to bind everything anew.
    statement_.clear_bindings();
    // The same SQL can be in the list more than once, when two handles for it were out together;
    // each is a statement of its own.
    cache->entries.emplace_front(std::move(sql_), std::move(statement_));
    cache->trim();
}

// ---- FunctionContext ----

sqlite3_value* FunctionContext::value(int index) const {
    // An index outside the arguments gives null, which arg_type reports as a NULL value. The arg
    // functions below then answer nullopt without reading past argv_.
    return index >= 0 && index < argc_ ? argv_[index] : nullptr;
}

ValueType FunctionContext::arg_type(int index) const {
    sqlite3_value* v = value(index);
    return v ? value_type_of(sqlite3_value_type(v)) : ValueType::null;
}

std::optional<std::int64_t> FunctionContext::arg_int64(int index) const {
    if (arg_type(index) != ValueType::integer)
        return std::nullopt;
    return sqlite3_value_int64(value(index));
}

std::optional<double> FunctionContext::arg_double(int index) const {
    // Stricter than a column read as double: an integer argument such as 5 gives nullopt here.
    if (arg_type(index) != ValueType::real)
        return std::nullopt;
    return sqlite3_value_double(value(index));
}

std::optional<std::string_view> FunctionContext::arg_text(int index) const {
    if (arg_type(index) != ValueType::text)
        return std::nullopt;
    const auto* text = sqlite3_value_text(value(index));
    if (!text)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_value_bytes(value(index))));
}

std::optional<BlobView> FunctionContext::arg_blob(int index) const {
    if (arg_type(index) != ValueType::blob)
        return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(value(index)));
    const int size = sqlite3_value_bytes(value(index));
    if (size == 0)
        return BlobView();
    return BlobView(data, static_cast<std::size_t>(size));
}

void* FunctionContext::raw_get_auxdata(int index) const {
    if (index < 0 || index >= argc_)
        return nullptr;
    // SQLite may drop the stored data between calls, so a null answer is normal and means that the
    // caller has to build it again.
    return sqlite3_get_auxdata(context_, index);
}

// Takes ownership of holder on every path: it is deleted at once for a bad index and by SQLite's
// callback otherwise. SQLite may do that even during the call below, so fetch the pointer again
// before using it.
void FunctionContext::raw_set_auxdata(int index, AuxHolder* holder) {
    if (index < 0 || index >= argc_) {
        delete holder;
        return;
    }
    sqlite3_set_auxdata(context_, index, holder,
                        [](void* p) { delete static_cast<AuxHolder*>(p); });
}

namespace {

void set_function_result(sqlite3_context* context, const SqlValue& value) {
    struct Visitor {
        sqlite3_context* ctx;
        void operator()(std::monostate) const { sqlite3_result_null(ctx); }
        void operator()(std::int64_t v) const { sqlite3_result_int64(ctx, v); }
        void operator()(double v) const { sqlite3_result_double(ctx, v); }
        void operator()(const std::string& v) const {
            sqlite3_result_text64(ctx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        void operator()(const Blob& v) const {
            static constexpr std::uint8_t k_empty = 0;
            // A null pointer would turn the empty blob into NULL. The bytes are copied, because
            // the value dies when call_scalar_function returns.
            sqlite3_result_blob64(ctx, v.empty() ? &k_empty : v.data(), v.size(), SQLITE_TRANSIENT);
        }
    };
    std::visit(Visitor{context}, value);
}

// SQLite is C code that an exception must not unwind through, so each one is turned into an SQL
// error here and the query fails with that message.
void call_scalar_function(sqlite3_context* context, int argc, sqlite3_value** argv) noexcept {
    auto* fn = static_cast<ScalarFunction*>(sqlite3_user_data(context));
    try {
        FunctionContext ctx(context, argc, argv);
        FunctionResult result = (*fn)(ctx);
        if (result) {
            set_function_result(context, *result);
        } else {
            const std::string& message = result.error();
            sqlite3_result_error(context, message.data(), static_cast<int>(message.size()));
        }
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is also a std::exception, so this handler has to stand before the general
        // one to be reached.
        sqlite3_result_error_nomem(context);
    } catch (const std::exception& e) {
        sqlite3_result_error(context, e.what(), -1);
    } catch (...) {
        sqlite3_result_error(context, "the SQL function failed", -1);
    }
}

}  // namespace

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<CachedStatement::Cache>()) {}

// The listener object keeps its place on the heap when its pointer moves, so the address given to
// SQLite's hook stays valid. The source is left with a null handle and reports a closed
// connection.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      commit_listener_(std::move(other.commit_listener_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Has to run while db_ and the listener still belong together, as it unhooks the old
        // listener before freeing it.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        commit_listener_ = std::move(other.commit_listener_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    // Cached statements go first; statements still held elsewhere keep the connection
    // alive until they are finalized (close_v2).
    cache_.reset();
    if (db_) {
        // A statement that outlives the handle must not reach the listener freed below.
        if (commit_listener_)
            sqlite3_wal_hook(db_, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }
    // Makes a second close harmless: the destructor runs this function again after an explicit
    // call.
    db_ = nullptr;
    commit_listener_.reset();
}

DbError Connection::last_error(int rc) const {
    return error_from_db(db_, rc);
}

DbResult<Connection> Connection::open(const std::string& path, OpenFlags flags) {
    int sqlite_flags = SQLITE_OPEN_EXRESCODE;
    // Read-only wins over create, which is looked at only for a writable connection.
    if (has_flag(flags, OpenFlags::read_only)) {
        sqlite_flags |= SQLITE_OPEN_READONLY;
    } else {
        sqlite_flags |= SQLITE_OPEN_READWRITE;
        if (has_flag(flags, OpenFlags::create))
            sqlite_flags |= SQLITE_OPEN_CREATE;
    }
    if (has_flag(flags, OpenFlags::uri))
        sqlite_flags |= SQLITE_OPEN_URI;
    if (has_flag(flags, OpenFlags::no_mutex))
        sqlite_flags |= SQLITE_OPEN_NOMUTEX;

    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, sqlite_flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and the message lives in it.
        // It is therefore read first and closed next; with no handle at all, error_from_db falls
        // back to the code's general text.
        DbError error = error_from_db(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

namespace {

// SQLite's own default for the automatic checkpoint, in pages of the log.
constexpr int k_auto_checkpoint_pages = 1000;

// SQLite's automatic checkpoint is itself a WAL hook, so installing this one replaces it and the
// work has to be done here. A commit that leaves 999 pages in the log only calls the listener; at
// 1000 a checkpoint runs too. Its result is dropped because the commit already stands, and an
// error returned here would be reported by the statement that committed.
int after_wal_commit(void* listener, sqlite3* db, const char* database, int pages) {
    (*static_cast<std::function<void()>*>(listener))();
    if (pages >= k_auto_checkpoint_pages)
        (void)sqlite3_wal_checkpoint(db, database);
    return SQLITE_OK;
}

}  // namespace

void Connection::set_commit_listener(std::function<void()> listener) {
    if (!db_)
        return;
    if (!listener) {
        // This call installs SQLite's own hook in place of ours, so the listener can be freed
        // after it but not before.
        sqlite3_wal_autocheckpoint(db_, k_auto_checkpoint_pages);
        commit_listener_.reset();
        return;
    }
    auto held = std::make_unique<std::function<void()>>(std::move(listener));
    // The hook is switched to the new listener before the assignment below frees the old one, so
    // SQLite does not hold a dangling pointer in between.
    sqlite3_wal_hook(db_, &after_wal_commit, held.get());
    commit_listener_ = std::move(held);
}

DbResult<void> Connection::busy_timeout(int milliseconds) {
    if (!db_)
        return std::unexpected(closed_connection());
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    return {};
}

// Stops at the first failure. Statements that ran before it keep their effect unless the caller
// has wrapped the batch in a transaction. Rows are read and thrown away, and parameters are not
// checked, so an unbound one counts as NULL.
DbResult<void> Connection::exec_batch(std::string_view sql) {
    if (!db_)
        return std::unexpected(closed_connection());
    const char* pos = sql.data();
    const char* const end = sql.data() + sql.size();
    while (pos < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // Each statement is compiled only after the ones before it have run, so it may use a table
        // they have just created. The length is passed because a string_view need not end in a
        // zero byte.
        int rc = sqlite3_prepare_v3(db_, pos, static_cast<int>(end - pos), 0, &raw, &tail);
        if (rc != SQLITE_OK)
            return std::unexpected(last_error(rc));
        pos = tail;
        if (!raw)
            continue;  // white space or a comment
        Statement statement(raw);
        // Counted once per statement in the batch; blank or comment-only pieces were skipped above
        // and do not count.
        if (auto fault = injected_fault(FaultSite::exec))
            return std::unexpected(std::move(*fault));
        do {
            rc = sqlite3_step(raw);
        } while (rc == SQLITE_ROW);
        if (rc != SQLITE_DONE)
            return std::unexpected(last_error(rc));
    }
    return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
    return prepare_with_flags(sql, 0);
}

DbResult<Statement> Connection::prepare_with_flags(std::string_view sql, unsigned prepare_flags) {
    if (!db_)
        return std::unexpected(closed_connection());
    if (auto fault = injected_fault(FaultSite::prepare))
        return std::unexpected(std::move(*fault));
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), prepare_flags,
                                      &raw, &tail);
    if (rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    if (!raw)
        return std::unexpected(DbError::other("the SQL text holds no statement"));
    // Owns the handle before the tail is looked at, so a statement refused below is still
    // finalized.
    Statement statement(raw);
    // For "SELECT 1; -- x" the tail starts behind the semicolon, so used is 9 and the rest " -- x"
    // is accepted. For "SELECT 1; SELECT 2" the rest holds another statement and the call fails.
    const auto used = static_cast<std::size_t>(tail - sql.data());
    if (!only_comments_left(sql.substr(used))) {
        return std::unexpected(
            DbError::other("multiple statements given; a statement must be prepared alone"));
    }
    return statement;
}

DbResult<CachedStatement> Connection::cached(std::string_view sql) {
    if (!db_)
        return std::unexpected(closed_connection());
    for (auto it = cache_->entries.begin(); it != cache_->entries.end(); ++it) {
        // The text must match exactly; a different space or letter case is a miss and compiles a
        // new statement.
        if (it->first == sql) {
            // The entry is moved out of the list, not shared, so two users never step the same
            // statement. Asking for the same SQL while the first handle is still out prepares a
            // second one.
            CachedStatement found(std::move(it->first), std::move(it->second), cache_);
            cache_->entries.erase(it);
            return found;
        }
    }
    // The flag tells SQLite that the statement will be kept for long and reused many times.
    auto statement = NT_TRY(prepare_with_flags(sql, SQLITE_PREPARE_PERSISTENT));
    return CachedStatement(std::string(sql), std::move(statement), cache_);
}

void Connection::set_cache_capacity(std::size_t statements) {
    if (!cache_)
        return;
    // Takes effect at once: entries over the new limit are finalized now. Statements that are lent
    // out are not counted until they return.
    cache_->capacity = statements;
    cache_->trim();
}

std::size_t Connection::cache_capacity() const {
    return cache_ ? cache_->capacity : 0;
}

std::int64_t Connection::changes() const {
    return db_ ? sqlite3_changes64(db_) : 0;
}

std::int64_t Connection::last_insert_rowid() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

bool Connection::in_transaction() const {
    // SQLite switches autocommit off from BEGIN until COMMIT or ROLLBACK. Some errors roll back by
    // themselves, so ask again after a failure instead of assuming.
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

// An arg_count of -1 lets the SQL function take any number of arguments.
DbResult<void> Connection::create_scalar_function(std::string_view name, int arg_count,
                                                  FunctionFlags flags, ScalarFunction fn) {
    if (!db_)
        return std::unexpected(closed_connection());
    int text_rep = SQLITE_UTF8;
    if (has_flag(flags, FunctionFlags::deterministic))
        text_rep |= SQLITE_DETERMINISTIC;
    if (has_flag(flags, FunctionFlags::innocuous))
        text_rep |= SQLITE_INNOCUOUS;
    if (has_flag(flags, FunctionFlags::direct_only))
        text_rep |= SQLITE_DIRECTONLY;
    // The copy supplies the closing zero byte that SQLite needs and a string_view does not
    // promise.
    const std::string function_name(name);
    // From the registration call on, this belongs to SQLite, which passes it to
    // call_scalar_function as user data and deletes it when the function is replaced or the
    // connection goes.
    auto* holder = new ScalarFunction(std::move(fn));
    // SQLite calls the destructor itself when the registration fails.
    const int rc = sqlite3_create_function_v2(
        db_, function_name.c_str(), arg_count, text_rep, holder, &call_scalar_function, nullptr,
        nullptr, [](void* p) { delete static_cast<ScalarFunction*>(p); });
    if (rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    return {};
}

// ---- failure injection ----

void arm_fault(FaultSite site, std::uint64_t nth, int extended_code) {
    const std::lock_guard lock(g_fault_mutex);
    // Replaces any earlier plan and starts its count from zero, so one plan is active at a time
    // for the whole process.
    g_fault_plan = FaultPlan{site, nth, extended_code, 0, false};
    g_fault_armed.store(true, std::memory_order_relaxed);
}

FaultReport disarm_fault() {
    const std::lock_guard lock(g_fault_mutex);
    g_fault_armed.store(false, std::memory_order_relaxed);
    // Read before the plan is cleared. A thread that saw the flag just before it went down then
    // meets the default plan, whose nth of 0 does not fire.
    const FaultReport report{g_fault_plan.calls, g_fault_plan.fired};
    g_fault_plan = FaultPlan{};
    return report;
}

// ---- backup ----

DbResult<void> copy_database(Connection& source, Connection& destination) {
    if (!source || !destination)
        return std::unexpected(closed_connection());
    // SQLite takes the destination first and records backup errors there, which is why the errors
    // below are read from the destination.
    sqlite3_backup* backup = sqlite3_backup_init(destination.raw(), "main", source.raw(), "main");
    if (!backup) {
        return std::unexpected(
            error_from_db(destination.raw(), sqlite3_errcode(destination.raw())));
    }
    int rc = SQLITE_OK;
    for (;;) {
        // A database of 250 pages takes three steps: two answer SQLITE_OK and the third
        // SQLITE_DONE. The source is unlocked between steps so others can write to it, and SQLite
        // starts the copy over when another connection has done so.
        rc = sqlite3_backup_step(backup, k_backup_pages_per_step);
        if (rc == SQLITE_DONE)
            break;
        if (rc == SQLITE_OK)
            continue;
        // The mask reduces an extended code to its primary one: 261, a busy variant, becomes 5.
        // The same step is tried again after the pause, for as long as the lock lasts.
        if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
            std::this_thread::sleep_for(k_backup_busy_pause);
            continue;
        }
        break;
    }
    // Has to run after a failed step as well, since it is what releases the backup object and its
    // locks.
    const int finish_rc = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE && finish_rc == SQLITE_OK)
        return {};
    // A failed step takes precedence; the code from finish matters only when all pages were
    // copied.
    const int failed = rc != SQLITE_DONE ? rc : finish_rc;
    // finish leaves the step's error and message on the destination connection.
    return std::unexpected(error_from_db(destination.raw(), failed));
}

std::string_view value_type_name(ValueType type) {
    switch (type) {
        case ValueType::integer:
            return "INTEGER";
        case ValueType::real:
            return "REAL";
        case ValueType::text:
            return "TEXT";
        case ValueType::blob:
            return "BLOB";
        case ValueType::null:
            return "NULL";
    }
    // Reached only by a value outside the enumeration. With no default case above, compilers can
    // warn when a new type is left without a name.
    return "unknown";
}

}  // namespace nt::db
