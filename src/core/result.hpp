#pragma once

#include <expected>
#include <string>

namespace nt {

// Every operation that can fail answers a value or an error; nothing is thrown across
// module boundaries.
template <typename T, typename E>
using Result = std::expected<T, E>;

// The error of operations whose callers only word or pass on the text.
struct TextError {
    std::string message;
    friend bool operator==(const TextError&, const TextError&) = default;
};

template <typename T>
using TextResult = std::expected<T, TextError>;

inline std::unexpected<TextError> text_error(std::string message) {
    return std::unexpected(TextError{std::move(message)});
}

}  // namespace nt

// NT_TRY(expr): expr yields a std::expected. On an error the enclosing function returns that
// error (as std::unexpected, so it converts to the function's own expected type); otherwise the
// macro's value is the moved-out value (nothing for expected<void>). NT_CO_TRY is the same for
// coroutines, which must co_return. NT_TRY_MAP(expr, fn) returns fn(error) instead, for callers
// whose error type wraps the one of expr. All are GCC statement expressions: use each as a whole
// statement or initializer, never twice inside one expression, since the order in which the
// operands of one expression run is not fixed. Each use names its own local, so expr may hold a
// lambda that uses them again.
#define NT_TRY(...) NT_TRY_IMPL_(return, NT_TRY_NAME_(__COUNTER__), , __VA_ARGS__)
#define NT_CO_TRY(...) NT_TRY_IMPL_(co_return, NT_TRY_NAME_(__COUNTER__), , __VA_ARGS__)
#define NT_TRY_MAP(expr, fn) NT_TRY_IMPL_(return, NT_TRY_NAME_(__COUNTER__), fn, expr)

#define NT_TRY_IMPL_(keyword, name, fn, ...)                      \
    __extension__({                                               \
        auto&& name = (__VA_ARGS__);                              \
        if (!name)                                                \
            keyword std::unexpected(fn(std::move(name).error())); \
        *std::move(name);                                         \
    })
#define NT_TRY_NAME_(n) NT_TRY_CAT_(nt_try_result_, n)
#define NT_TRY_CAT_(a, b) a##b
