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
