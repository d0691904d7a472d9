#pragma once

// A thin owner of SQLite connections and statements. Every failure is a DbError carrying
// SQLite's extended result code and message, so the command layer can map it once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/db_error.hpp"
#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace nt::db {

template <typename T>
using DbResult = std::expected<T, DbError>;

using Blob = std::vector<std::uint8_t>;
using BlobView = std::span<const std::uint8_t>;

// How a connection is opened; combine with |.
enum class OpenFlags : unsigned {
    read_write = 1u << 0,
    create = 1u << 1,
    read_only = 1u << 2,
    uri = 1u << 3,
    no_mutex = 1u << 4,
    read_write_create = read_write | create,
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
    return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(OpenFlags set, OpenFlags flag) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) ==
           static_cast<unsigned>(flag);
}

// SQLite's own function flags; every function is registered for UTF-8 text.
enum class FunctionFlags : unsigned {
    none = 0,
    deterministic = 1u << 0,
    innocuous = 1u << 1,
    direct_only = 1u << 2,
};
constexpr FunctionFlags operator|(FunctionFlags a, FunctionFlags b) {
    return static_cast<FunctionFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(FunctionFlags set, FunctionFlags flag) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

enum class ValueType { integer, real, text, blob, null };
// SQLite's own name of a storage class ("INTEGER", "TEXT", ...), for error texts.
std::string_view value_type_name(ValueType type);

class Statement;
class Connection;

// The current row of a running statement. Text and blob views stay valid until the
// statement steps again or is reset.
class Row {
  public:
    explicit Row(const Statement& statement) : statement_(&statement) {}

    int column_count() const;
    template <typename T>
    DbResult<T> get(int index) const;
    DbResult<bool> is_null(int index) const;
    const Statement& statement() const { return *statement_; }

  private:
    const Statement* statement_;
};

// One prepared SQL statement. Parameters are numbered from 1; columns from 0.
class Statement {
  public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    sqlite3_stmt* raw() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

    // The highest parameter number the statement uses.
    int parameter_count() const;

    template <typename T>
    [[nodiscard]] DbResult<void> bind(int index, const T& value);
    [[nodiscard]] DbResult<void> bind_null(int index);
    [[nodiscard]] DbResult<void> bind_int64(int index, std::int64_t value);
    [[nodiscard]] DbResult<void> bind_double(int index, double value);
    [[nodiscard]] DbResult<void> bind_text(int index, std::string_view value);
    [[nodiscard]] DbResult<void> bind_blob(int index, BlobView value);
    // Clears every binding, then binds the values to parameters 1, 2, ...
    template <typename... Args>
    [[nodiscard]] DbResult<void> bind_all(const Args&... values);
    void clear_bindings();

    // Advances to the next row: true when a row is there, false when the statement is
    // done. The first step after a reset checks that every parameter is bound.
    [[nodiscard]] DbResult<bool> step();
    // Ends the current run; the bindings are kept.
    void reset();

    // Runs the statement for its effect and answers the number of rows it changed. A
    // statement that yields a row is an error: it should have been run as a query.
    [[nodiscard]] DbResult<std::int64_t> execute();

    // The first row mapped by fn (fn takes a Row and answers T or DbResult<T>); no row is
    // DbError::no_row().
    template <typename F>
    auto query_row(F&& fn);
    // As query_row, but no row is an empty optional.
    template <typename F>
    auto query_optional(F&& fn);
    // Every row mapped by fn, in order.
    template <typename F>
    auto query_all(F&& fn);
    // Calls fn for every row; fn answers void or DbResult<void> (an error stops the loop).
    template <typename F>
    DbResult<void> for_each_row(F&& fn);

    Row row() const { return Row(*this); }
    int column_count() const;
    std::string_view column_name(int index) const;
    DbResult<ValueType> column_type(int index) const;
    DbResult<bool> column_is_null(int index) const;
    DbResult<std::int64_t> column_int64(int index) const;
    DbResult<double> column_double(int index) const;
    DbResult<std::string_view> column_text_view(int index) const;
    DbResult<std::string> column_text(int index) const;
    DbResult<BlobView> column_blob_view(int index) const;
    DbResult<Blob> column_blob(int index) const;
    template <typename T>
    DbResult<T> get(int index) const;

  private:
    friend class Connection;
    explicit Statement(sqlite3_stmt* stmt);
    DbError last_error(int rc) const;
    DbResult<void> check_bind(int index, int rc);
    // Why a column cannot be read, if it cannot: seldom asked, so kept out of the way of the
    // readers.
    [[gnu::cold]] DbResult<void> check_column(int index) const;
    DbError type_error(int index, ValueType found, ValueType wanted) const;
    // The value of a column whose storage class (or failure to read it) is already known.
    DbResult<std::int64_t> int64_of(int index, ValueType type) const;
    DbResult<double> double_of(int index, ValueType type) const;
    DbResult<std::string_view> text_view_of(int index, ValueType type) const;
    DbResult<BlobView> blob_view_of(int index, ValueType type) const;
    template <typename T>
    DbResult<T> get_of(int index, ValueType type) const;

    template <typename Arg, typename... Rest>
    DbResult<void> bind_from(int index, const Arg& first, const Rest&... rest) {
        NT_TRY(bind(index, first));
        if constexpr (sizeof...(Rest) > 0) {
            return bind_from(index + 1, rest...);
        } else {
            return {};
        }
    }

    sqlite3_stmt* stmt_ = nullptr;
    std::vector<bool> bound_;
    bool running_ = false;
    // The number of columns of the row the last step gave (0 without one): a column read of
    // the current row is checked against it without asking SQLite.
    int row_columns_ = 0;
};

// A statement borrowed from a connection's cache; it goes back (reset, bindings cleared)
// when this handle is destroyed. Use it like a pointer to the statement.
class CachedStatement {
  public:
    CachedStatement(CachedStatement&&) noexcept = default;
    CachedStatement& operator=(CachedStatement&&) noexcept = default;
    ~CachedStatement();

    Statement& operator*() { return statement_; }
    Statement* operator->() { return &statement_; }

  private:
    friend class Connection;
    struct Cache;
    CachedStatement(std::string sql, Statement statement, std::weak_ptr<Cache> cache)
        : sql_(std::move(sql)), statement_(std::move(statement)), cache_(std::move(cache)) {}

    std::string sql_;
    Statement statement_;
    std::weak_ptr<Cache> cache_;
};

// The value a scalar function answers; std::monostate is NULL.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using FunctionResult = std::expected<SqlValue, std::string>;

// The arguments of one call of a scalar function, and SQLite's per-statement auxiliary
// data kept for constant arguments (for example a query compiled once per statement).
class FunctionContext {
  public:
    FunctionContext(sqlite3_context* context, int argc, sqlite3_value** argv)
        : context_(context), argc_(argc), argv_(argv) {}

    int arg_count() const { return argc_; }
    ValueType arg_type(int index) const;
    bool arg_is_null(int index) const { return arg_type(index) == ValueType::null; }
    // The value when it is of the asked type, else none (no conversions).
    std::optional<std::int64_t> arg_int64(int index) const;
    std::optional<double> arg_double(int index) const;
    std::optional<std::string_view> arg_text(int index) const;
    std::optional<BlobView> arg_blob(int index) const;

    // Auxiliary data attached to argument `index`, when SQLite kept it and it is a T.
    template <typename T>
    std::shared_ptr<T> get_auxdata(int index) const {
        auto* holder = static_cast<AuxHolder*>(raw_get_auxdata(index));
        if (!holder)
            return nullptr;
        return std::static_pointer_cast<T>(holder->type == &aux_type_tag<T> ? holder->value
                                                                            : nullptr);
    }
    // Offers data for later calls of this statement; SQLite may drop it at any time, so the
    // caller keeps its own reference for the current call.
    template <typename T>
    void set_auxdata(int index, std::shared_ptr<T> value) {
        raw_set_auxdata(index, new AuxHolder{&aux_type_tag<T>, std::move(value)});
    }

    sqlite3_context* raw() const { return context_; }

  private:
    struct AuxHolder {
        const void* type;
        std::shared_ptr<void> value;
    };
    template <typename T>
    static constexpr char aux_type_tag = 0;
    void* raw_get_auxdata(int index) const;
    void raw_set_auxdata(int index, AuxHolder* holder);
    sqlite3_value* value(int index) const;

    sqlite3_context* context_;
    int argc_;
    sqlite3_value** argv_;
};

using ScalarFunction = std::function<FunctionResult(FunctionContext&)>;

// A SQLite database connection; closed when destroyed.
class Connection {
  public:
    static DbResult<Connection> open(const std::string& path,
                                     OpenFlags flags = OpenFlags::read_write_create);

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* raw() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    DbResult<void> busy_timeout(int milliseconds);
    // Runs every statement of the text in order, ignoring rows; for control statements
    // and option batches.
    DbResult<void> exec_batch(std::string_view sql);
    // Prepares exactly one statement; text with a second statement is refused.
    DbResult<Statement> prepare(std::string_view sql);
    // A prepared statement reused across calls with the same text.
    DbResult<CachedStatement> cached(std::string_view sql);
    // How many idle statements the cache keeps; the least recently used go first.
    void set_cache_capacity(std::size_t statements);
    std::size_t cache_capacity() const;

    // Prepare, bind the values to 1, 2, ..., run for effect.
    template <typename... Args>
    DbResult<std::int64_t> execute(std::string_view sql, const Args&... values) {
        auto st = NT_TRY(prepare(sql));
        NT_TRY(st.bind_all(values...));
        return st.execute();
    }
    // Prepare, bind, answer the first row mapped by fn.
    template <typename F, typename... Args>
    auto query_row(std::string_view sql, F&& fn, const Args&... values)
        -> decltype(std::declval<Statement&>().query_row(std::forward<F>(fn))) {
        auto st = NT_TRY(prepare(sql));
        NT_TRY(st.bind_all(values...));
        return st.query_row(std::forward<F>(fn));
    }

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    // Whether a transaction is open (the connection is not in autocommit mode).
    bool in_transaction() const;

    // Registers (or replaces) a scalar function. An exception thrown by fn fails the
    // statement with its text; it never reaches SQLite.
    DbResult<void> create_scalar_function(std::string_view name, int arg_count, FunctionFlags flags,
                                          ScalarFunction fn);

    // Calls `listener` after each commit of this connection that wrote to a database in WAL
    // mode, once other connections can read it (an empty function removes it). It runs
    // inside SQLite's step and must not use the connection. SQLite's automatic checkpoint
    // lives on the same hook, so it is kept: a checkpoint once the log holds 1,000 pages.
    void set_commit_listener(std::function<void()> listener);

  private:
    explicit Connection(sqlite3* db);
    DbResult<Statement> prepare_with_flags(std::string_view sql, unsigned prepare_flags);
    void close();
    DbError last_error(int rc) const;

    sqlite3* db_ = nullptr;
    std::shared_ptr<CachedStatement::Cache> cache_;
    // On the heap: SQLite holds its address across moves of the connection.
    std::unique_ptr<std::function<void()>> commit_listener_;
};

// ---- failure injection, for tests ----
//
// Makes the nth prepare, step or exec (one statement of exec_batch) after arming fail with
// the given extended result code, once, without SQLite running it; every later call runs
// as usual. Calls on every connection and thread count. Unarmed, the cost is one relaxed
// atomic load per call.
enum class FaultSite : std::uint8_t { prepare, step, exec };

struct FaultReport {
    std::uint64_t calls = 0;  // calls of the armed site since arming
    bool fired = false;
};

void arm_fault(FaultSite site, std::uint64_t nth, int extended_code);
// Ends the plan and answers what happened under it.
FaultReport disarm_fault();

// Copies the source's "main" database into the destination's "main" through the online
// backup interface, 100 pages per step; while the source is busy or locked it waits 100 ms
// and tries the step again.
DbResult<void> copy_database(Connection& source, Connection& destination);

// ---- templates ----

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_db_result : std::false_type {};
template <typename T>
struct is_db_result<std::expected<T, DbError>> : std::true_type {};

template <typename F>
auto call_mapper(F& fn, const Row& row) {
    using R = std::invoke_result_t<F&, const Row&>;
    if constexpr (is_db_result<R>::value) {
        return fn(row);
    } else {
        return DbResult<R>(fn(row));
    }
}
template <typename F>
using mapped_t =
    typename decltype(call_mapper(std::declval<F&>(), std::declval<const Row&>()))::value_type;
DbError integer_out_of_range(int index, std::int64_t value);
}  // namespace detail

template <typename T>
DbResult<void> Statement::bind(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t> ||
                  std::is_same_v<T, std::monostate>) {
        return bind_null(index);
    } else if constexpr (detail::is_optional<T>::value) {
        if (!value)
            return bind_null(index);
        return bind(index, *value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
        static_assert(sizeof(T) < 8 || std::is_signed_v<T>,
                      "SQLite integers are signed 64-bit; convert explicitly");
        return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return bind_text(index, std::string_view(value));
    } else if constexpr (std::is_convertible_v<const T&, BlobView>) {
        return bind_blob(index, BlobView(value));
    } else {
        static_assert(sizeof(T) == 0, "no SQLite binding for this type");
    }
}

template <typename... Args>
DbResult<void> Statement::bind_all(const Args&... values) {
    clear_bindings();
    if constexpr (sizeof...(Args) == 0) {
        return {};
    } else {
        return bind_from(1, values...);
    }
}

template <typename T>
DbResult<T> Statement::get(int index) const {
    const ValueType type = NT_TRY(column_type(index));
    if constexpr (detail::is_optional<T>::value) {
        if (type == ValueType::null)
            return T{};
        return T(NT_TRY(get_of<typename T::value_type>(index, type)));
    } else {
        return get_of<T>(index, type);
    }
}

template <typename T>
DbResult<T> Statement::get_of(int index, ValueType type) const {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return int64_of(index, type);
    } else if constexpr (std::is_same_v<T, bool>) {
        return NT_TRY(int64_of(index, type)) != 0;
    } else if constexpr (std::is_integral_v<T>) {
        const std::int64_t v = NT_TRY(int64_of(index, type));
        if (!std::in_range<T>(v))
            return std::unexpected(detail::integer_out_of_range(index, v));
        return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return double_of(index, type);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return T(NT_TRY(text_view_of(index, type)));
    } else if constexpr (std::is_same_v<T, Blob>) {
        const BlobView view = NT_TRY(blob_view_of(index, type));
        return Blob(view.begin(), view.end());
    } else if constexpr (std::is_same_v<T, BlobView>) {
        return blob_view_of(index, type);
    } else {
        static_assert(sizeof(T) == 0, "no SQLite column conversion for this type");
    }
}

template <typename T>
DbResult<T> Row::get(int index) const {
    return statement_->get<T>(index);
}

template <typename F>
auto Statement::query_row(F&& fn) {
    using T = detail::mapped_t<F>;
    reset();
    auto has_row = step();
    DbResult<T> out = has_row ? (*has_row ? detail::call_mapper(fn, row())
                                          : DbResult<T>(std::unexpected(DbError::no_row())))
                              : DbResult<T>(std::unexpected(std::move(has_row.error())));
    reset();
    return out;
}

template <typename F>
auto Statement::query_optional(F&& fn) {
    using T = detail::mapped_t<F>;
    reset();
    DbResult<std::optional<T>> out;
    if (auto has_row = step(); !has_row) {
        out = std::unexpected(std::move(has_row.error()));
    } else if (*has_row) {
        auto mapped = detail::call_mapper(fn, row());
        if (mapped) {
            out = std::optional<T>(std::move(*mapped));
        } else {
            out = std::unexpected(std::move(mapped.error()));
        }
    }
    reset();
    return out;
}

template <typename F>
auto Statement::query_all(F&& fn) {
    using T = detail::mapped_t<F>;
    std::vector<T> rows;
    auto done = for_each_row([&](const Row& r) -> DbResult<void> {
        auto mapped = NT_TRY(detail::call_mapper(fn, r));
        rows.push_back(std::move(mapped));
        return {};
    });
    if (!done)
        return DbResult<std::vector<T>>(std::unexpected(std::move(done.error())));
    return DbResult<std::vector<T>>(std::move(rows));
}

template <typename F>
DbResult<void> Statement::for_each_row(F&& fn) {
    reset();
    DbResult<void> out;
    for (;;) {
        auto has_row = step();
        if (!has_row) {
            out = std::unexpected(std::move(has_row.error()));
            break;
        }
        if (!*has_row)
            break;
        const Row current = row();
        if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
            fn(current);
        } else {
            if (auto r = fn(current); !r) {
                out = std::unexpected(std::move(r.error()));
                break;
            }
        }
    }
    reset();
    return out;
}

}  // namespace nt::db
