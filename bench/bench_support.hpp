#pragma once

// What the library benchmarks share: failing loudly, timing, medians, the stored time-stamp
// text of a generated row and a small repeatable random sequence, so that two runs build the
// same library.

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db_error.hpp"

namespace nt::bench {

using Clock = std::chrono::steady_clock;

// Ends the run with "<program>: <what>" on stderr.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

template <typename T>
T must(std::expected<T, DbError> r, const char* what) {
    if (!r)
        die(std::string(what) + ": " + r.error().message);
    if constexpr (!std::is_void_v<T>)
        return std::move(*r);
}

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The stored form of the moment `seconds` after 2023-11-14T22:13:20Z.
inline std::string stamp(long seconds) {
    const std::time_t t = static_cast<std::time_t>(1'700'000'000 + seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// A linear congruential sequence; each call gives a number below n.
class Random {
  public:
    explicit Random(unsigned long seed) : x_(seed) {}
    unsigned long operator()(unsigned long n) {
        x_ = x_ * 6364136223846793005ul + 1442695040888963407ul;
        return (x_ >> 33) % n;
    }

  private:
    unsigned long x_;
};

}  // namespace nt::bench
