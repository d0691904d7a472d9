#pragma once

// What every fuzz target provides: one function that takes any bytes. It must not keep
// state between calls that changes what a later call does (the engine runs many inputs in
// one process), must not print, and reports a broken invariant with fuzz_check, which
// aborts so that both the engine and the replay test see a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

void fuzz_one(const std::uint8_t* data, std::size_t size);

namespace nt::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz invariant broken: %s\n", file, line, what);
    std::abort();
}

// Splits the text at the first occurrence of separator; the second part is empty when the
// separator does not occur.
inline std::pair<std::string_view, std::string_view> split_at(std::string_view text,
                                                              std::string_view separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, at), text.substr(at + separator.size())};
}

// A temporary folder for the whole run, removed at exit; the engine runs many inputs in one
// process.
class TempFolder {
  public:
    explicit TempFolder(std::string_view prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace nt::fuzz

#define NT_FUZZ_CHECK(condition)                                \
    do {                                                        \
        if (!(condition))                                       \
            ::nt::fuzz::fail(#condition, __FILE__, __LINE__);   \
    } while (false)
