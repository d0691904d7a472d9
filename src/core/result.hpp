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
// coroutines, which must co_return. Both are GCC statement expressions: use each as a whole
// statement or initializer, never twice inside one expression, since the order in which the
// operands of one expression run is not fixed.
#define NT_TRY(...)                                                         \
    __extension__({                                                         \
        auto&& nt_try_result_ = (__VA_ARGS__);                              \
        if (!nt_try_result_)                                                \
            return std::unexpected(std::move(nt_try_result_).error());      \
        *std::move(nt_try_result_);                                         \
    })

#define NT_CO_TRY(...)                                                      \
    __extension__({                                                         \
        auto&& nt_try_result_ = (__VA_ARGS__);                              \
        if (!nt_try_result_)                                                \
            co_return std::unexpected(std::move(nt_try_result_).error());   \
        *std::move(nt_try_result_);                                         \
    })
